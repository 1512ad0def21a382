// One validation run: flag values, reading the discovered files, local
// validation with the script check, the server's findings merged in, and
// the report.
#include <sys/stat.h>

#include <chrono>
#include <map>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/url.h"
#include "base/yaml.h"
#include "cli/user_config.h"
#include "configvalidate/server_validate.h"
#include "configvalidate/validate.h"
#include "configvalidate/validate_cmd.h"
#include "proto/config/v1/validate.pb.h"
#include "rpc/target_policy.h"

namespace tw::configvalidate {
namespace {

// All three flag parsers compare against lower-case literals, so they go through this first: "
// Warn " becomes "warn". Their error messages quote the text as typed, not this form.
std::string normalised(std::string_view text) { return ToLowerUnicode(TrimSpace(text)); }

// The YAML reader refuses larger input: such a file is neither read nor
// sent to the server.
const size_t kMaxConfigBytes = yaml::Limits{}.maxBytes;

// The cause's own text is the default explanation. It is replaced only when errno is ELOOP and
// lstat confirms that the last path component is itself a link, because ELOOP can also come from a
// chain of links higher up in the path.
Err unreadableConfigFile(const discoveredConfigFile& f, const Err& cause) {
  std::string why = cause.Text();
  struct stat st {};
  if (FileErrno(cause) == ELOOP && ::lstat(f.absPath.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    why = f.absPath + " is a symbolic link, and only regular files are read";
  }
  return Err(Error("file_not_found", "cannot read " + f.displayPath + ": " + why));
}

// Takes an int because callers pass both enum values and the plain 0 that stands for no kind.
// Anything outside the four cases, 0 included, comes out as "unknown".
std::string kindName(int kind) {
  switch (kind) {
    case cfgpb::CONFIG_KIND_AUTOMATIONS: return "automations";
    case cfgpb::CONFIG_KIND_CHECKS: return "checks";
    case cfgpb::CONFIG_KIND_OWNERS: return "owners";
    case cfgpb::CONFIG_KIND_MERGE: return "merge";
    default: return "unknown";
  }
}

// Checks one worker or bash script text against the .tarnwick folder.
void checkScript(const std::string& tarnwickDir, const std::string& label, const std::string& name,
                 const std::string& script, int severity, cfgpb::FileValidationResult* result) {
  // The trimmed text is also what the message shows. Empty text and absolute paths end the check
  // without an issue.
  std::string text = TrimSpace(script);
  if (text.empty() || HasPrefix(text, "/")) return;
  // Cleaning comes before the test for leaving the folder, so that inner ".." parts are resolved
  // first: "./ci/../run.sh" becomes "run.sh" and is looked up, while "a/../../x" becomes "../x"
  // and is skipped by the next line.
  std::string rel = CleanPath(TrimPrefix(text, "./"));
  if (rel == "." || rel == ".." || HasPrefix(rel, "../")) return;
  std::string full = JoinPath(tarnwickDir, rel);
  struct stat st;
  // stat follows links, so a link to an existing file passes and a dangling link is reported. The
  // test is for existence only.
  if (::stat(full.c_str(), &st) == 0) return;
  cfgpb::ValidationIssue* is = result->add_issues();
  is->set_path(result->path());
  is->set_kind(cfgpb::CONFIG_KIND_AUTOMATIONS);
  is->set_entry(name);
  is->set_code("missing_script");
  is->set_severity(static_cast<cfgpb::ValidationSeverity>(severity));
  is->set_message(label + ": script " + text + " not found at " + full);
  // The check works from the parsed action, which brings no line number with it.
  is->set_line(0);
  // The flag is only ever cleared here, so a file already marked invalid stays so, and a warning
  // leaves it as it was.
  if (severity == cfgpb::VALIDATION_SEVERITY_ERROR) result->set_valid(false);
}

// `written`, when known, is the parsed action with the scripts as written.
void checkAction(const std::string& dir, const std::string& label, const std::string& name,
                 const cfgpb::Action& action, const automationspec::Action* written, int severity,
                 cfgpb::FileValidationResult* result) {
  // Worker and bash are looked at independently, so one action can yield two issues.
  if (!action.worker().empty()) {
    // The text as written is preferred, so that the path checked and quoted is the user's own.
    // Without a parsed action, or with an empty text in it, the schema form's value is used.
    bool known = written != nullptr && !written->WorkerText.empty();
    checkScript(dir, label, name, known ? written->WorkerText : action.worker(), severity, result);
  }
  if (action.has_bash() && !action.bash().script().empty()) {
    // Bash has to be tested before it is dereferenced, since the written action may lack it even
    // where the schema form has it.
    bool known = written != nullptr && written->Bash && !written->Bash->ScriptText.empty();
    checkScript(dir, label, name, known ? written->Bash->ScriptText : action.bash().script(), severity, result);
  }
}

// The server step; fills the outputs and the report's server fields.
struct serverStep {
  // The members are references to the caller's locals, so a serverStep must not outlive the
  // evaluateConfigValidation call that builds it. It is filled by position there, so a field added
  // or moved here needs the same change in that initialiser.
  const Context& ctx;
  const cli::Runner& r;
  const cli::Options& opts;
  const configValidateOptions& req;
  const std::string& target;
  int severity;
  // What goes to the server: every file but those over the size limit.
  const std::vector<const cfgpb::ConfigFileInput*>& inputs;
  // byPath holds indexes into this vector, so its elements must not be reordered or removed while
  // the step runs.
  std::vector<configValidateFileOutput>& outputs;
  const std::map<std::string, size_t>& byPath;
  configValidateOutput& report;

  // An empty Err means the run goes on, perhaps with a warning in the report; a filled one ends
  // the whole run without a report. The same trouble, such as a missing sign-in or a failed
  // exchange, is an error for target "server" or with strictServer, and otherwise at most a
  // warning.
  Err Run() {
    const bool serverOnly = target == "server";
    if (inputs.empty()) return {};  // every file is over the size limit
    auto cfg = cli::readUserConfig(r);
    // A token or address made up of blanks counts as not signed in.
    bool signedIn = cfg.ok() && !TrimSpace(cfg->Token).empty() && !TrimSpace(cfg->ServerAddr).empty();
    if (!signedIn) {
      if (serverOnly) {
        // With target "server" a failure to read the user config is returned as it is. With "both"
        // it is treated just like not being signed in.
        if (!cfg.ok()) return cfg.error();
        return Err(Error("not_logged_in", "not logged in; cannot run server validation",
                         "Run tw auth login or use --target=local."));
      }
      if (req.strictServer) {
        return Err(Error("server_validation_unavailable",
                         req.automationMode ? "not logged in; cannot verify compatibility with server"
                                            : "not logged in; skipped server schema validation",
                         "Run tw auth login or drop --strict-server."));
      }
      // In automation mode a run without sign-in passes silently, with no warning in the report.
      if (!req.automationMode) report.serverWarning = "not logged in; skipped server schema validation";
      return {};
    }

    const bool insecure = opts.Insecure || r.Insecure;
    std::string base = rpc::serverHTTPBaseURL(cfg->ServerAddr, insecure);
    Result<serverValidateResult> res = exchange(base, cfg->Token, rpc::insecureTransportRequested(insecure, r.envLookup()));
    if (!res.ok()) {
      std::string text = res.error().Text();
      if (serverOnly) {
        return Err(Error("server_validation_failed", text, "Check server connectivity or use --target=local."));
      }
      // Files that were never sent keep the size note they already carry, which explains their
      // case better than the exchange's error.
      for (auto& o : outputs) {
        if (!o.notSent) o.serverWarning = text;
      }
      if (req.strictServer) {
        return Err(Error("server_validation_failed", text, "Check server connectivity or drop --strict-server."));
      }
      report.serverWarning = text;
      return {};
    }
    return merge(base, *res);
  }

  // Applies the same plaintext rule twice, to the base address here and to each redirect target in
  // the policy below, then hands the request to validateConfigsOnServer.
  Result<serverValidateResult> exchange(const std::string& base, const std::string& token, bool insecureAllowed) {
    // A token goes in clear only to a loopback host or where the user
    // allowed plaintext, as on the gRPC side.
    auto u = ParseURL(base);
    if (u.ok() && u->Scheme == "http" && !rpc::isLoopbackHost(u->Hostname()) && !insecureAllowed) {
      return Err(MakeError("refusing to send the sign-in token to " + base +
                           " without TLS (use an https:// server address, or --insecure if this server is meant to "
                           "be reached without TLS)"));
    }
    HttpClientOptions co;
    co.timeout = std::chrono::seconds(15);
    // Without this check an https server could redirect the request to a plain http address and
    // get round the test above. The flag is captured by value, because the policy runs later, from
    // inside the client. Redirects that pass still have to satisfy the default policy.
    co.redirectPolicy = [insecureAllowed](const URL& next, const std::vector<URL>& via) -> Err {
      if (next.Scheme == "http" && !rpc::isLoopbackHost(next.Hostname()) && !insecureAllowed) {
        return MakeError("refusing a redirect to a plain http:// address");
      }
      return DefaultHttpRedirectPolicy(next, via);
    };
    HttpClient client(co);
    return validateConfigsOnServer(ctx, client, base, token, severity, inputs);
  }

  // Folds the server's findings into the outputs by path, then works out which sent files got no
  // verdict. It fails only when such files remain, a warning is at hand, and the run is
  // server-only or strict. res.resp must be set, as it is dereferenced at once.
  Err merge(const std::string& base, const serverValidateResult& res) {
    const bool serverOnly = target == "server";
    const cfgpb::ValidateConfigResponse& resp = *res.resp;
    // With target "both" the version from local validation stands.
    if (serverOnly && !resp.schema_version().empty()) report.schemaVersion = resp.schema_version();
    for (const cfgpb::FileValidationResult& f : resp.files()) {
      auto it = byPath.find(f.path());
      // A path that was not among the inputs is ignored.
      if (it == byPath.end()) continue;
      configValidateFileOutput& o = outputs[it->second];
      // Only paths in validatedPaths count as validated; the issues of a file are merged below
      // whether or not it is among them.
      if (res.validatedPaths.count(f.path())) {
        o.serverValidated = true;
        report.serverValidated = true;
      }
      // Local results win for kind and entries. The server's values fill them in only where no
      // local validation ran.
      if (!o.localValidated) {
        o.kind = kindName(f.kind());
        o.entryCount = f.entry_count();
        o.entries.assign(f.entries().begin(), f.entries().end());
      }
      for (const cfgpb::ValidationIssue& is : f.issues()) {
        configValidateIssueOutput out = protoIssueToOutput(is, "server");
        // With --severity warn the server's errors are lowered too, so they cannot make the report
        // invalid.
        if (severity == cfgpb::VALIDATION_SEVERITY_WARNING) out.severity = "warning";
        bool dup = false;
        for (auto& have : o.issues) {
          // Severity is not part of the comparison, so the finding already held keeps its own. If
          // local and server both report entry "build" with the same code, line and message, one
          // issue remains, with source "local+server". Repeats among the server's own findings
          // collapse as well and stay "server".
          if (have.entry == out.entry && have.code == out.code && have.line == out.line &&
              have.message == out.message) {
            if (have.source == "local") have.source = "local+server";
            dup = true;
            break;
          }
        }
        if (!dup) o.issues.push_back(std::move(out));
      }
    }

    std::string warning = res.warning;
    bool partial = false;
    std::vector<std::string> left;
    for (const auto& o : outputs) {
      // A file held back for its size is not the server's omission, so it does not make the result
      // partial.
      if (o.serverValidated || o.notSent) continue;
      partial = true;
      left.push_back(o.path);
    }
    // A server that leaves files out without saying why has not verified
    // them either: when the run asks for the server's verdict, say so.
    if (warning.empty() && partial && (serverOnly || req.strictServer)) {
      // With two files sent and only the first in validatedPaths, the warning names just the
      // second.
      warning = "connected server (" + base + ") did not validate " + Join(left, ", ");
    }
    // With target "both" and no strictServer, files left out without a reason from the server end
    // here and produce no warning.
    if (warning.empty()) return {};
    report.serverWarning = warning;
    for (auto& o : outputs) {
      if (!o.serverValidated && !o.notSent) o.serverWarning = warning;
    }
    // A warning that came with full coverage is reported but never fails the run, not even a
    // strict one.
    if (!partial) return {};
    if (serverOnly) {
      return Err(Error("server_validation_unavailable", warning,
                       "Deploy an updated server supporting /config/validate or use --target=local."));
    }
    if (req.strictServer) {
      return Err(Error("server_validation_unavailable", warning,
                       "Deploy an updated server supporting /config/validate or drop --strict-server."));
    }
    return {};
  }
};

}  // namespace

// The name returned ends up in the report's severity field as "warn", whereas single issues use
// the word "warning". Blank text means "error".
Result<parsedSeverity> parseValidateSeverity(std::string_view text) {
  std::string v = normalised(text);
  if (v.empty() || v == "error") return parsedSeverity{"error", cfgpb::VALIDATION_SEVERITY_ERROR};
  if (v == "warn" || v == "warning") return parsedSeverity{"warn", cfgpb::VALIDATION_SEVERITY_WARNING};
  return Err(Error("invalid_argument", "invalid --severity " + GoQuote(text), "Use error or warn."));
}

// Returns one of three fixed words, which the rest of the run compares as plain strings.
Result<std::string> parseValidateTarget(std::string_view text) {
  std::string v = normalised(text);
  if (v.empty() || v == "both") return std::string("both");
  if (v == "local" || v == "server") return v;
  return Err(Error("invalid_argument", "invalid --target " + GoQuote(text), "Use both, server, or local."));
}

// Blank text gives 0, meaning no kind was chosen. Singular and plural forms are both accepted,
// except for "merge".
Result<int> parseValidateKind(std::string_view text) {
  std::string v = normalised(text);
  if (v.empty()) return 0;
  if (v == "automation" || v == "automations") return static_cast<int>(cfgpb::CONFIG_KIND_AUTOMATIONS);
  if (v == "check" || v == "checks") return static_cast<int>(cfgpb::CONFIG_KIND_CHECKS);
  if (v == "owner" || v == "owners") return static_cast<int>(cfgpb::CONFIG_KIND_OWNERS);
  if (v == "merge") return static_cast<int>(cfgpb::CONFIG_KIND_MERGE);
  return Err(Error("invalid_argument", "invalid --kind " + GoQuote(text), "Use automations, checks, owners, or merge."));
}

void checkLocalAutomationScripts(const std::string& absPath, cfgpb::FileValidationResult* result, int severity,
                                 const automationspec::File* parsed) {
  // The caller passes an empty path when it does not know where the file lies; scripts could not
  // be resolved then.
  if (absPath.empty() || !result->has_automations()) return;
  std::string dir = DirName(absPath);
  // Script paths are resolved against the folder that holds the file, and only when that folder is
  // itself named .tarnwick.
  if (BaseName(dir) != ".tarnwick") return;
  const auto& autos = result->automations().automations();
  // Protobuf maps iterate in no fixed order. Sorting by name keeps the order of issues the same
  // from run to run. The pointers stay good because the checks below only add issues and clear the
  // valid flag, leaving the automations untouched.
  std::map<std::string, const cfgpb::Automation*> sorted;
  for (const auto& [name, a] : autos) sorted.emplace(name, &a);
  for (const auto& [name, a] : sorted) {
    if (!a->has_action()) continue;
    const automationspec::Action* written = nullptr;
    if (parsed != nullptr) {
      auto it = parsed->Automations.find(name);
      // If the name is not found, written stays null and checkAction falls back to the schema
      // form.
      if (it != parsed->Automations.end()) written = &it->second.Action;
    }
    checkAction(dir, "automation " + name, name, a->action(), written, severity, result);
    const auto& steps = a->action().steps();
    for (int i = 0; i < steps.size(); ++i) {
      const cfgpb::Step& step = steps[i];
      if (!step.has_action()) continue;
      // Steps keep their order from the file to the schema form.
      const automationspec::Action* stepWritten =
          written != nullptr && static_cast<size_t>(i) < written->Steps.size() ? &written->Steps[i].Action : nullptr;
      // The label names the step while the entry stays the automation's name, so a message reads
      // like "automation nightly: step lint: script run.sh not found at ...".
      checkAction(dir, "automation " + name + ": step " + step.id(), name, step.action(), stepWritten, severity,
                  result);
    }
  }
}

// Every severity other than warning, an unset one included, becomes "error" and so counts against
// validity.
configValidateIssueOutput protoIssueToOutput(const cfgpb::ValidationIssue& is, std::string source) {
  configValidateIssueOutput o;
  o.path = is.path();
  o.kind = kindName(is.kind());
  o.entry = is.entry();
  o.code = is.code();
  o.severity = is.severity() == cfgpb::VALIDATION_SEVERITY_WARNING ? "warning" : "error";
  o.message = is.message();
  o.line = is.line();
  o.source = std::move(source);
  return o;
}

// The flags are parsed before any file is touched. One unreadable file ends the whole run, while
// an oversize file becomes an issue. Findings do not come back as an Err: they yield a report
// whose valid field is false.
Result<configValidateOutput> evaluateConfigValidation(const Context& ctx, const cli::Runner& r,
                                                      const cli::Options& opts, const configValidateOptions& req) {
  auto sev = parseValidateSeverity(req.severity);
  if (!sev.ok()) return sev.error();
  auto target = parseValidateTarget(req.target);
  if (!target.ok()) return target.error();
  auto kind = parseValidateKind(req.kind);
  if (!kind.ok()) return kind.error();

  auto found = discoverConfigFiles(r, req.paths, *kind, req.automationMode);
  if (!found.ok()) return found.error();

  std::vector<cfgpb::ConfigFileInput> inputs;
  inputs.reserve(found->size());
  std::map<std::string, std::string> absByPath;
  std::map<std::string, uint64_t> oversize;  // display path -> size
  for (const discoveredConfigFile& f : *found) {
    struct stat st {};
    // lstat does not follow links, so a link is never measured by its target and goes on to the
    // reader below. The comparison is strict: a file of exactly kMaxConfigBytes is still read.
    if (::lstat(f.absPath.c_str(), &st) == 0 && S_ISREG(st.st_mode) &&
        static_cast<uint64_t>(st.st_size) > kMaxConfigBytes) {
      // The entry has a path and kind but no content. It keeps the file's place in the output
      // order, and ptrs leaves it out later.
      cfgpb::ConfigFileInput& in = inputs.emplace_back();
      in.set_path(f.displayPath);
      in.set_kind(static_cast<cfgpb::ConfigKind>(f.kind));
      oversize[f.displayPath] = static_cast<uint64_t>(st.st_size);
      continue;
    }
    // Only a regular file is read: a link to a device or a named pipe in
    // a config file's place would never end or never answer.
    auto bytes = ReadRegularFile(f.absPath, kMaxConfigBytes);
    if (!bytes.ok()) return unreadableConfigFile(f, bytes.error());
    cfgpb::ConfigFileInput& in = inputs.emplace_back();
    in.set_path(f.displayPath);
    in.set_kind(static_cast<cfgpb::ConfigKind>(f.kind));
    in.set_content(std::move(*bytes));
    absByPath[f.displayPath] = f.absPath;
  }

  configValidateOutput report;
  std::vector<configValidateFileOutput> outputs;
  std::map<std::string, size_t> byPath;
  for (const auto& in : inputs) {
    configValidateFileOutput o;
    o.path = in.path();
    int k = in.kind();
    if (k == 0) {
      // The kind guessed from the path is provisional; validation results replace it below. If no
      // guess is possible the output says "unknown".
      auto fromPath = KindFromPath(in.path());
      k = fromPath ? static_cast<int>(*fromPath) : 0;
    }
    o.kind = kindName(k);
    // emplace keeps the first index should a path occur twice.
    byPath.emplace(o.path, outputs.size());
    outputs.push_back(std::move(o));
  }

  const bool local = *target == "local" || *target == "both";
  // The files within the size limit, for the validators; one over it gets
  // the reader's refusal as its issue whatever the target, and stays here.
  std::vector<const cfgpb::ConfigFileInput*> ptrs;
  // The pointers are taken only now that inputs is complete, because growing the vector could move
  // its elements.
  for (const auto& in : inputs) {
    if (!oversize.count(in.path())) ptrs.push_back(&in);
  }
  for (const auto& [path, size] : oversize) {
    // at() cannot throw here: each oversize path also went into inputs, and from there into
    // byPath.
    configValidateFileOutput& o = outputs[byPath.at(path)];
    o.localValidated = local;
    o.notSent = true;
    o.serverWarning = "not sent to the server: larger than " + std::to_string(kMaxConfigBytes) + " bytes";
    configValidateIssueOutput is;
    is.path = path;
    is.kind = o.kind;
    is.code = "syntax_error";
    is.severity = sev->value == cfgpb::VALIDATION_SEVERITY_WARNING ? "warning" : "error";
    is.message = yaml::InputTooLargeText(size, kMaxConfigBytes);
    // The source is "local" for target "server" too, because the finding is made here and not by
    // the server.
    is.source = "local";
    o.issues.push_back(std::move(is));
  }
  report.schemaVersion = "v1";
  if (local) {
    // Keyed by path. It has to live through the loop below, which passes pointers into it.
    std::map<std::string, automationspec::File> parsed;
    cfgpb::ValidateConfigResponse resp =
        ValidateFiles(ptrs, static_cast<cfgpb::ValidationSeverity>(sev->value), true, &parsed);
    for (cfgpb::FileValidationResult& f : *resp.mutable_files()) {
      auto abs = absByPath.find(f.path());
      auto file = parsed.find(f.path());
      // This must come before the issues are copied further down, because missing scripts are
      // added to f itself.
      checkLocalAutomationScripts(abs == absByPath.end() ? std::string() : abs->second, &f, sev->value,
                                  file == parsed.end() ? nullptr : &file->second);
      auto it = byPath.find(f.path());
      if (it == byPath.end()) continue;
      configValidateFileOutput& o = outputs[it->second];
      o.kind = kindName(f.kind());
      o.localValidated = true;
      o.entryCount = f.entry_count();
      o.entries.assign(f.entries().begin(), f.entries().end());
      for (const cfgpb::ValidationIssue& is : f.issues()) o.issues.push_back(protoIssueToOutput(is, "local"));
    }
    if (!resp.schema_version().empty()) report.schemaVersion = resp.schema_version();
  }

  if (*target == "server" || *target == "both") {
    // The server step follows the local one on purpose: merge compares against the local issues to
    // drop duplicates, and uses localValidated to decide whose kind and entries to keep.
    serverStep step{ctx, r, opts, req, *target, sev->value, ptrs, outputs, byPath, report};
    if (Err err = step.Run()) return err;
  }

  // Validity is worked out afresh from the merged issues, not from the valid flags in the
  // validators' results. A file with one warning and one error adds one to each count and is
  // invalid; a file with warnings only stays valid.
  report.valid = true;
  report.target = *target;
  report.severity = sev->name;
  report.localValidated = local;
  for (configValidateFileOutput& o : outputs) {
    o.valid = true;
    for (const auto& is : o.issues) {
      // Each issue is copied, so it appears both in the report's flat list and under its file.
      report.issues.push_back(is);
      if (is.severity == "warning") {
        ++report.warningCount;
      } else {
        ++report.errorCount;
        o.valid = false;
      }
    }
    if (!o.valid) report.valid = false;
    // The output is moved away here, so this has to stay the last use of o.
    report.files.push_back(std::move(o));
  }
  return report;
}

}  // namespace tw::configvalidate
