// Local validation of configuration files: kinds, classification of parser
// messages, entries, parsed forms and the cross-file check references.
#include "configvalidate/validate.h"

#include <algorithm>
#include <map>
#include <memory>

#include <re2/re2.h>

#include "automationspec/parse.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/text.h"
#include "checks/parse.h"
#include "configschema/schema.h"
#include "configvalidate/convert.h"
#include "configvalidate/validate_internal.h"
#include "folderconfig/merge_rules.h"
#include "folderconfig/owners.h"
#include "proto/config/v1/validate.pb.h"

namespace tw::configvalidate {
namespace {

// Compiled once, read-only afterwards.
const RE2& unknownFieldPattern() {
  static const RE2 re("field .+ not found in type ");
  return re;
}
const RE2& yamlMarkPattern() {
  static const RE2 re("(^|\\s)yaml:");
  return re;
}
const RE2& linePattern() {
  static const RE2 re("\\bline (\\d+):");
  return re;
}

ParsedAutomations parseAutomations(std::string_view bytes) {
  automationspec::PartialParse r = automationspec::ParsePartial(bytes);
  ParsedAutomations p;
  p.file = std::move(r.file);
  p.problems = std::move(r.problems);
  p.err = std::move(r.err);
  return p;
}

ParsedChecks parseChecks(std::string_view bytes) {
  ParsedChecks p;
  Result<checks::File> f = checks::ParsePartial(bytes);
  if (!f.ok()) {
    p.err = f.error();
    return p;
  }
  p.problems = f->Problems;
  p.file = std::move(*f);
  return p;
}

// What one file leaves behind: its result and the parsed form it owns, which the cross-file check
// reads through pointers. automations and checks stay unset for a file that did not parse or is of
// another kind.
struct fileOutcome {
  cfgpb::FileValidationResult result;
  std::optional<automationspec::File> automations;
  std::optional<checks::File> checks;
  std::vector<checks::CheckProblem> checkProblems;
};

// Validates one file and is good for one Run, which moves the outcome out. It keeps a reference to
// the input, so the input has to outlive it. Within the class, addIssue is the one place that
// turns a file invalid.
class fileValidator {
 public:
  fileValidator(const cfgpb::ConfigFileInput& in, cfgpb::ValidationSeverity mode, bool includeParsed)
      : in_(in), warn_(mode == cfgpb::VALIDATION_SEVERITY_WARNING), includeParsed_(includeParsed) {}

  fileOutcome Run(const KindParsers& parsers) {
    int kind = in_.kind();
    if (kind == cfgpb::CONFIG_KIND_UNSPECIFIED) {
      auto k = KindFromPath(in_.path());
      kind = k ? *k : cfgpb::CONFIG_KIND_UNSPECIFIED;
    }
    out_.result.set_path(in_.path());
    // Set before the dispatch below because addIssue copies the kind from the result. Likewise
    // valid starts as true and is not set back to true later, so one error is enough to settle it.
    out_.result.set_kind(static_cast<cfgpb::ConfigKind>(kind));
    out_.result.set_valid(true);
    switch (kind) {
      case cfgpb::CONFIG_KIND_AUTOMATIONS: automations(parsers); break;
      case cfgpb::CONFIG_KIND_CHECKS: checks(parsers); break;
      case cfgpb::CONFIG_KIND_OWNERS: ownersFile(); break;
      case cfgpb::CONFIG_KIND_MERGE: mergeFile(); break;
      default:
        addIssue("", std::string(kUnsupportedConfig),
                 fmt::format("unsupported config file {} (supported under .tarnwick/: automations.yaml, checks.yaml, "
                             "owners.yaml, merge.yaml)",
                             GoQuote(in_.path())),
                 0);
    }
    return std::move(out_);
  }

 private:
  // Each issue repeats the file's path and kind so that it can stand alone in the response's flat
  // list. In warning mode the file stays valid however many issues it gets.
  void addIssue(const std::string& entry, const std::string& code, const std::string& message, int32_t line) {
    cfgpb::ValidationIssue* is = out_.result.add_issues();
    is->set_path(in_.path());
    is->set_kind(out_.result.kind());
    is->set_entry(entry);
    is->set_code(code);
    is->set_severity(warn_ ? cfgpb::VALIDATION_SEVERITY_WARNING : cfgpb::VALIDATION_SEVERITY_ERROR);
    is->set_message(message);
    is->set_line(line);
    if (!warn_) out_.result.set_valid(false);
  }
  void addParserIssue(const std::string& entry, const std::string& message) {
    addIssue(entry, classifyErrorCode(message), message, extractLine(message));
  }
  void setEntries(std::vector<std::string> entries) {
    out_.result.set_entry_count(static_cast<int32_t>(entries.size()));
    for (std::string& e : entries) out_.result.add_entries(std::move(e));
  }
  // Reports a failure of the file as a whole and returns true, after which the caller stops
  // without entries or a parsed form. Unsupported is tested first so that its err text does not go
  // through classifyErrorCode; a missing file without an err still yields an issue, "parse
  // failed".
  template <class Parsed>
  bool fileLevel(const Parsed& p) {
    if (p.unsupported) {
      addIssue("", std::string(kUnsupportedConfig), p.err.Text(), 0);
      return true;
    }
    if (p.err || !p.file) {
      addParserIssue("", p.err ? p.err.Text() : "parse failed");
      return true;
    }
    return false;
  }

  void automations(const KindParsers& parsers) {
    ParsedAutomations p = parsers.automations ? parsers.automations(in_.content()) : parseAutomations(in_.content());
    if (fileLevel(p)) return;
    // Problems of single automations do not end the work: those present in the parsed file are
    // still listed and converted.
    for (const auto& prob : p.problems) addParserIssue(prob.Name, prob.Message);
    std::vector<std::string> names;
    for (const auto& [name, a] : p.file->Automations) names.push_back(name);
    setEntries(std::move(names));
    // release() hands the converted message to the result, which then owns it. The conversion
    // reads p.file, so it has to come before the move that follows.
    if (includeParsed_) out_.result.set_allocated_automations(AutomationsToProto(&*p.file).release());
    out_.automations = std::move(p.file);
  }

  void checks(const KindParsers& parsers) {
    ParsedChecks p = parsers.checks ? parsers.checks(in_.content()) : parseChecks(in_.content());
    if (fileLevel(p)) return;
    for (const auto& prob : p.problems) addParserIssue(prob.Name, prob.Message);
    std::vector<std::string> names;
    for (const auto& [name, c] : p.file->Checks) names.push_back(name);
    setEntries(std::move(names));
    if (includeParsed_) out_.result.set_allocated_checks(ChecksToProto(&*p.file).release());
    out_.checkProblems = p.problems;
    out_.checks = std::move(p.file);
  }

  template <class File>
  void ruleEntries(const File& f) {
    std::vector<std::string> entries;
    for (const auto& r : f.Rules) entries.push_back(Join(r.Paths, ", "));
    setEntries(std::move(entries));
  }

  // Unlike with automations and checks, any parse failure here gives one issue and nothing else:
  // no entries and no converted form.
  void ownersFile() {
    Result<owners::File> f = owners::Parse(folderFromConfigPath(in_.path()), in_.content());
    if (!f.ok()) return addParserIssue("", f.error().Text());
    ruleEntries(*f);
    if (includeParsed_) out_.result.set_allocated_owners(OwnersToProto(&*f).release());
  }

  void mergeFile() {
    Result<mergerules::File> f = mergerules::Parse(folderFromConfigPath(in_.path()), in_.content());
    if (!f.ok()) return addParserIssue("", f.error().Text());
    ruleEntries(*f);
    if (includeParsed_) out_.result.set_allocated_merge(MergeToProto(&*f).release());
  }

  const cfgpb::ConfigFileInput& in_;
  bool warn_;
  bool includeParsed_;
  fileOutcome out_;
};

// The automations and checks of one folder, for the cross-file check.
struct folderBundle {
  cfgpb::FileValidationResult* automationsResult = nullptr;
  const automationspec::File* automations = nullptr;
  std::string checksPath;
  const checks::File* checks = nullptr;
  const std::vector<checks::CheckProblem>* checkProblems = nullptr;
  bool checksParsed = false;
};

}  // namespace

const KindParsers& DefaultParsers() {
  static const KindParsers kParsers{parseAutomations, parseChecks};
  return kParsers;
}

std::string cleanSlashPath(std::string_view path) {
  std::string s(path);
  std::replace(s.begin(), s.end(), '\\', '/');
  s = TrimSpace(s);
  if (s.empty()) return s;
  return CleanPath(s);
}

// Only the immediate parent folder counts, and names match in exact case:
// web/.tarnwick/checks.yaml is a checks file, while web/.tarnwick/old/checks.yaml has the parent
// old and gives nullopt.
std::optional<cfgpb::ConfigKind> KindFromPath(std::string_view path) {
  std::string p = cleanSlashPath(path);
  if (p.empty() || p == "." || p == "/") return std::nullopt;
  if (BaseName(DirName(p)) != ".tarnwick") return std::nullopt;
  std::string name = BaseName(p);
  if (name == "automations.yaml") return cfgpb::CONFIG_KIND_AUTOMATIONS;
  if (name == "checks.yaml") return cfgpb::CONFIG_KIND_CHECKS;
  if (name == "owners.yaml") return cfgpb::CONFIG_KIND_OWNERS;
  if (name == "merge.yaml") return cfgpb::CONFIG_KIND_MERGE;
  return std::nullopt;
}

std::string folderFromConfigPath(std::string_view path) {
  std::string p = cleanSlashPath(path);
  if (p.empty() || p == "." || p == "/") return "/";
  std::string folder = DirName(p);
  if (BaseName(folder) == ".tarnwick") folder = DirName(folder);
  if (folder.empty() || folder == "." || folder == "/") return "/";
  return "/" + std::string(TrimPrefix(folder, "/"));
}

std::string classifyErrorCode(std::string_view message) {
  re2::StringPiece msg(message.data(), message.size());
  if (RE2::PartialMatch(msg, unknownFieldPattern())) return std::string(kUnknownField);
  std::string lower = ToLowerUnicode(message);
  if (RE2::PartialMatch(lower, yamlMarkPattern()) || lower.find("unmarshal") != std::string::npos ||
      lower.find("yaml alias") != std::string::npos || lower.find("yaml node count") != std::string::npos) {
    return std::string(kSyntaxError);
  }
  // EOF is tested on the message as written, and only as the whole text or after a colon at the
  // end: "read: EOF" is a syntax error, while "unexpected EOF" falls through to schema_error.
  if ((message.size() >= 5 && HasSuffix(message, ": EOF")) || TrimSpace(message) == "EOF") {
    return std::string(kSyntaxError);
  }
  return std::string(kSchemaError);
}

int32_t extractLine(std::string_view message) {
  std::string digits;
  if (!RE2::PartialMatch(re2::StringPiece(message.data(), message.size()), linePattern(), &digits)) return 0;
  if (digits.size() > 10) return 0;
  int64_t n = std::stoll(digits);
  return n > 0 && n <= INT32_MAX ? static_cast<int32_t>(n) : 0;
}

std::vector<missingCheckRef> collectMissingCheckRefs(const std::set<std::string>& defined,
                                                     const automationspec::Action& action) {
  std::vector<missingCheckRef> out;
  // Shared by the action and its steps, so the first place to name a check gets the report. With
  // nothing defined, an action naming lint and a step s1 naming lint and unit give {lint, ""} and
  // {unit, "s1"}.
  std::set<std::string> reported;
  auto visit = [&](const std::vector<std::string>& names, const std::string& stepID) {
    for (const std::string& name : names) {
      if (defined.count(name) || !reported.insert(name).second) continue;
      out.push_back({name, stepID});
    }
  };
  visit(action.Check, "");
  for (const automationspec::StepSpec& s : action.Steps) visit(s.Action.Check, s.ID);
  return out;
}

// Works in three passes: each file alone, then automations against the checks of their folder,
// then the totals. The second can add issues and turn an automations file invalid, and the third
// moves the results away, so they cannot trade places.
cfgpb::ValidateConfigResponse validateFilesWith(const KindParsers& parsers,
                                                const std::vector<const cfgpb::ConfigFileInput*>& files,
                                                cfgpb::ValidationSeverity mode, bool includeParsed,
                                                std::map<std::string, automationspec::File>* automations) {
  configschema::RegisterConfigSchema();
  const bool warn = mode == cfgpb::VALIDATION_SEVERITY_WARNING;
  std::vector<const cfgpb::ConfigFileInput*> inputs;
  for (const cfgpb::ConfigFileInput* f : files) {
    if (f != nullptr) inputs.push_back(f);
  }
  std::stable_sort(inputs.begin(), inputs.end(),
                   [](const cfgpb::ConfigFileInput* a, const cfgpb::ConfigFileInput* b) { return a->path() < b->path(); });

  std::vector<fileOutcome> outcomes;
  outcomes.reserve(inputs.size());
  for (const cfgpb::ConfigFileInput* in : inputs) outcomes.push_back(fileValidator(*in, mode, includeParsed).Run(parsers));

  // The bundles point into outcomes, which must not grow or be reordered until the cross-file pass
  // is done. If a folder has two parsed files of one kind, the later one in path order is used.
  std::map<std::string, folderBundle> bundles;
  for (size_t i = 0; i < outcomes.size(); ++i) {
    fileOutcome& o = outcomes[i];
    if (o.automations) {
      folderBundle& b = bundles[folderFromConfigPath(inputs[i]->path())];
      b.automationsResult = &o.result;
      b.automations = &*o.automations;
    } else if (o.checks) {
      folderBundle& b = bundles[folderFromConfigPath(inputs[i]->path())];
      b.checksPath = inputs[i]->path();
      b.checks = &*o.checks;
      b.checkProblems = &o.checkProblems;
      b.checksParsed = true;
    }
  }
  for (auto& [folder, b] : bundles) {
    // Without a parsed checks.yaml there is no list to compare with: a missing or broken one would
    // make every reference look undefined.
    if (b.automations == nullptr || !b.checksParsed) continue;
    std::set<std::string> defined;
    for (const auto& [name, c] : b.checks->Checks) defined.insert(name);
    // A check with a problem of its own may be absent from Checks; counting its name as defined
    // avoids a second, misleading issue for the references to it.
    for (const checks::CheckProblem& p : *b.checkProblems) {
      if (!p.Name.empty()) defined.insert(p.Name);
    }
    for (const auto& [name, a] : b.automations->Automations) {
      for (const missingCheckRef& ref : collectMissingCheckRefs(defined, a.Action)) {
        cfgpb::ValidationIssue* is = b.automationsResult->add_issues();
        is->set_path(b.automationsResult->path());
        is->set_kind(cfgpb::CONFIG_KIND_AUTOMATIONS);
        is->set_entry(name);
        is->set_code(std::string(kMissingCheckRef));
        is->set_severity(warn ? cfgpb::VALIDATION_SEVERITY_WARNING : cfgpb::VALIDATION_SEVERITY_ERROR);
        is->set_message(ref.stepID.empty()
                            ? fmt::format("automation {} references check {}, which is not defined in {}", name,
                                          GoQuote(ref.check), b.checksPath)
                            : fmt::format("automation {} step {} references check {}, which is not defined in {}",
                                          name, ref.stepID, GoQuote(ref.check), b.checksPath));
        if (!warn) b.automationsResult->set_valid(false);
      }
    }
  }

  cfgpb::ValidateConfigResponse resp;
  resp.set_schema_version("v1");
  int32_t errors = 0, warnings = 0;
  for (fileOutcome& o : outcomes) {
    // The parsed form is moved out only now, as the bundles pointed at it during the cross-file
    // pass. emplace keeps an entry that is already there, so of two files with one path the first
    // stays.
    if (automations != nullptr && o.automations) automations->emplace(o.result.path(), std::move(*o.automations));
    // Issues are copied to the flat list before the file's result is moved into the response. A
    // file's cross-file issues come after its own, and any severity but WARNING counts as an
    // error.
    for (const cfgpb::ValidationIssue& is : o.result.issues()) {
      *resp.add_issues() = is;
      if (is.severity() == cfgpb::VALIDATION_SEVERITY_WARNING) {
        ++warnings;
      } else {
        ++errors;
      }
    }
    *resp.add_files() = std::move(o.result);
  }
  resp.set_error_count(errors);
  resp.set_warning_count(warnings);
  // Warnings do not count here, so in warning mode the response is valid whatever was found.
  resp.set_valid(errors == 0);
  return resp;
}

cfgpb::ValidateConfigResponse ValidateFiles(const std::vector<const cfgpb::ConfigFileInput*>& files,
                                            cfgpb::ValidationSeverity mode, bool includeParsed,
                                            std::map<std::string, automationspec::File>* automations) {
  return validateFilesWith(DefaultParsers(), files, mode, includeParsed, automations);
}

}  // namespace tw::configvalidate
