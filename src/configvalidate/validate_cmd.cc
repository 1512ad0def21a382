// tw validate (alias lint): the command, its report as JSON and as text.
#include "configvalidate/validate_cmd.h"

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/schema_meta.h"

namespace tw::configvalidate {
namespace {

// Both callers test for an empty list first and then leave the "issues" key out, so readers of the
// report don't meet an empty array under that key.
Json issuesJSON(const std::vector<configValidateIssueOutput>& issues) {
  Json list = Json::array();
  for (const auto& is : issues) list.push_back(is.ToJSON());
  return list;
}

// Only a count of exactly 1 is singular, so an empty checks file reads "0 checks". A kind outside
// the four named here falls back to "entry" or "entries".
std::string entryNoun(const std::string& kind, int32_t count) {
  bool one = count == 1;
  if (kind == "automations") return one ? "automation" : "automations";
  if (kind == "checks") return one ? "check" : "checks";
  if (kind == "owners" || kind == "merge") return one ? "rule" : "rules";
  return one ? "entry" : "entries";
}

// "local" is the fallback as well as the local-only answer: it is also what a file with neither
// flag set shows.
std::string validationWord(const configValidateFileOutput& f) {
  if (f.localValidated && f.serverValidated) return "local + server";
  if (f.serverValidated) return "server";
  return "local";
}

}  // namespace

// The keys here and the hand-written list in JSONFields() describe the same object, so a key
// added, renamed or dropped in one has to change in the other.
Json configValidateIssueOutput::ToJSON() const {
  JSONObject o;
  o.Add("path", path);
  o.Add("kind", kind);
  o.AddOmitEmpty("entry", entry);
  o.Add("code", code);
  o.Add("severity", severity);
  o.Add("message", message);
  if (line != 0) o.Add("line", line);
  o.AddOmitEmpty("source", source);
  return std::move(o).Build();
}

Json configValidateFileOutput::ToJSON() const {
  JSONObject o;
  o.Add("path", path);
  o.Add("kind", kind);
  o.Add("valid", valid);
  o.Add("entry_count", entryCount);
  // An empty list is dropped, but entry_count above is still written, so a reader can tell zero
  // entries from the count alone.
  if (!entries.empty()) o.Add("entries", Json(entries));
  o.Add("local_validated", localValidated);
  o.Add("server_validated", serverValidated);
  o.AddOmitEmpty("server_warning", serverWarning);
  if (!issues.empty()) o.Add("issues", issuesJSON(issues));
  return std::move(o).Build();
}

Json configValidateOutput::ToJSON() const {
  JSONObject o;
  o.Add("valid", valid);
  o.Add("schema_version", schemaVersion);
  o.Add("target", target);
  o.Add("severity", severity);
  o.Add("local_validated", localValidated);
  o.Add("server_validated", serverValidated);
  o.AddOmitEmpty("server_warning", serverWarning);
  o.Add("error_count", errorCount);
  o.Add("warning_count", warningCount);
  // Unlike "issues", "files" is written even when it is empty, so a consumer can loop over it
  // without testing for the key.
  Json list = Json::array();
  for (const auto& f : files) list.push_back(f.ToJSON());
  o.Add("files", std::move(list));
  if (!issues.empty()) o.Add("issues", issuesJSON(issues));
  return std::move(o).Build();
}

// Status lines and the summary go to the normal output and issues go to the error output, so the
// two can be redirected apart. Only the issues held by each file are printed; report.issues is not
// read here, which keeps a finding from showing twice.
void printConfigValidateText(const cli::Runner& r, const cli::Options& opts, const configValidateOutput& report) {
  std::ostream& out = r.out();
  std::ostream& err = r.errOut();
  for (const configValidateFileOutput& f : report.files) {
    int warnings = 0, errors = 0;
    // Any severity other than the exact word "warning" counts as an error. The flag's short form
    // "warn" would therefore land in errors if it were stored in an issue.
    for (const auto& is : f.issues) (is.severity == "warning" ? warnings : errors)++;
    std::string path = TerminalSafeLine(f.path);
    if (!opts.Quiet) {
      // A valid file can still carry warnings, hence the three outcomes. A clean checks file with
      // one entry, seen only locally, prints "(checks, 1 check, local)" after its path; with two
      // warnings the line starts with "warn" and adds "2 warning(s)".
      if (f.valid && warnings == 0) {
        out << "ok\t" << path << "\t(" << f.kind << ", " << f.entryCount << " " << entryNoun(f.kind, f.entryCount)
            << ", " << validationWord(f) << ")\n";
      } else if (f.valid) {
        out << "warn\t" << path << "\t(" << f.kind << ", " << f.entryCount << " " << entryNoun(f.kind, f.entryCount)
            << ", " << warnings << " warning(s), " << validationWord(f) << ")\n";
      } else {
        out << "fail\t" << path << "\t(" << f.kind << ", " << errors << " error(s), " << validationWord(f) << ")\n";
      }
    }
    // This loop sits outside the Quiet test on purpose: quiet mode hides the status lines but
    // still shows what is wrong.
    for (const auto& is : f.issues) {
      std::string location = TerminalSafeLine(is.path);
      if (is.line > 0) location += ":" + std::to_string(is.line);
      // An issue on entry "deploy" that came from the server gets " (deploy, server)". A source of
      // "local+server" adds no tag, because the comparison is with "server" alone.
      std::vector<std::string> tags;
      if (!is.entry.empty()) tags.push_back(TerminalSafeLine(is.entry));
      if (is.source == "server") tags.push_back("server");
      std::string tagText = tags.empty() ? "" : " (" + Join(tags, ", ") + ")";
      // Local messages can hold line breaks, as in "yaml: unmarshal errors:" followed by an
      // indented line, and go through a different filter from server text.
      err << is.severity << ": " << location << " [" << TerminalSafeLine(is.code) << "]" << tagText << ": "
          << (is.source == "server" ? TerminalSafeLine(is.message) : TerminalSafe(is.message)) << "\n";
    }
  }
  if (opts.Quiet) return;
  if (!report.serverWarning.empty()) err << "warning: " << TerminalSafeLine(report.serverWarning) << "\n";
  out << "validated " << report.files.size() << " file(s): " << report.errorCount << " error(s), "
      << report.warningCount << " warning(s)\n";
}

// An evaluation failure returns before anything is printed. An invalid report is printed first and
// only then turned into an invalid_config error, so the caller gets both the findings and a failed
// command.
Err runConfigValidate(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                      const configValidateOptions& req) {
  auto report = evaluateConfigValidation(ctx, r, opts, req);
  if (!report.ok()) return report.error();
  if (opts.JSONOutput()) {
    // A failed write wins over invalid_config, since the reader may not have received the report
    // at all.
    if (Err err = cli::WriteJSONOutput(r.out(), opts, report->ToJSON())) return err;
    if (!report->valid) return Err(Error("invalid_config", "one or more config files failed validation"));
    return {};
  }
  printConfigValidateText(r, opts, *report);
  if (!report->valid) {
    return Err(Error("invalid_config", "config validation failed", "Fix the errors above before submitting."));
  }
  return {};
}

// The command keeps the opts pointer and reads it only when it runs, so the options object must
// outlive the command. The runner is captured by value.
std::unique_ptr<cli::Command> validateCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("validate [path...]",
                                            "Validate .tarnwick/ config files locally and against the connected server");
  cmd->Aliases = {"lint"};
  cmd->Long =
      "Validate .tarnwick/{automations,checks,owners,merge}.yaml files (default: all supported\n"
      "config files in the current directory or workspace) for YAML syntax, canonical schema\n"
      "rules, cross-file check references, and live server schema compatibility.\n"
      "\n"
      "Use --target=both (default) to check both the local CLI schema and the connected server,\n"
      "--target=local (or --offline/--local) for offline checks, or --target=server to require\n"
      "server-side validation. Use --severity=warn to report issues as warnings and exit 0.";
  struct flagValues {
    std::string severity, target, kind;
    bool offline = false, local = false, strict = false;
  };
  // The flags write through raw pointers into this struct after the function has returned. The Run
  // closure holds the shared owner, so replacing Run without keeping v alive would leave those
  // pointers dangling.
  auto v = std::make_shared<flagValues>();
  auto& f = cmd->Flags();
  f.String("severity", "", "error", "issue severity: error (exit non-zero) or warn (advisory, exit 0)", &v->severity);
  f.String("target", "", "both", "validation target: both, server, or local", &v->target);
  f.Bool("offline", "", false, "validate locally only (alias for --target=local)", &v->offline);
  f.Bool("local", "", false, "validate locally only (alias for --target=local)", &v->local);
  f.Bool("strict-server", "", false, "fail if the connected server cannot verify compatibility", &v->strict);
  f.String("kind", "", "", "limit validation to one config kind: automations, checks, owners, or merge", &v->kind);
  cli::WithSchemaOutput<configValidateOutput>(cmd.get());
  cmd->Run = [r, opts, v](const Context& ctx, cli::Command& c, const std::vector<std::string>& args) -> Err {
    std::string target = v->target;
    if (v->offline || v->local) {
      // The default "both" looks the same as a typed one, so Changed() decides whether there is a
      // conflict. "--offline" alone passes, "--offline --target=Local" passes too, and "--offline
      // --target=both" is refused.
      if (c.Changed("target") && ToLowerUnicode(TrimSpace(v->target)) != "local") {
        return Err(Error("invalid_argument", "cannot combine --offline/--local with --target=" + v->target,
                         "Use either --target=local or drop --offline/--local."));
      }
      target = "local";
    }
    // Values are passed on as typed, apart from the forced "local" target; trimming and checking
    // them is left to the evaluation. automationMode keeps its default of false.
    configValidateOptions req;
    req.paths = args;
    req.severity = v->severity;
    req.target = target;
    req.strictServer = v->strict;
    req.kind = v->kind;
    return runConfigValidate(ctx, r, *opts, req);
  };
  return cmd;
}

}  // namespace tw::configvalidate
