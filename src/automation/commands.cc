// tw automation (aliases auto, automations) and tw automation validate.
#include "automation/commands.h"

#include "base/coded_error.h"
#include "base/terminal_text.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"
#include "configvalidate/validate_cmd.h"

namespace tw::automation {

Json automationValidateFileResult::ToJSON() const {
  JSONObject o;
  o.Add("path", path);
  o.Add("valid", valid);
  o.Add("automation_count", automationCount);
  if (!automations.empty()) o.Add("automations", Json(automations));
  o.Add("server_validated", serverValidated);
  o.AddOmitEmpty("server_warning", serverWarning);
  if (!errors.empty()) o.Add("errors", Json(errors));
  if (!warnings.empty()) o.Add("warnings", Json(warnings));
  return std::move(o).Build();
}

Json automationValidateOutput::ToJSON() const {
  JSONObject o;
  o.Add("valid", valid);
  Json list = Json::array();
  for (const auto& f : files) list.push_back(f.ToJSON());
  o.Add("files", std::move(list));
  return std::move(o).Build();
}

automationValidateOutput automationValidateFromReport(const configvalidate::configValidateOutput& report) {
  automationValidateOutput out;
  out.valid = report.valid;
  for (const auto& f : report.files) {
    automationValidateFileResult r;
    r.path = f.path;
    r.valid = f.valid;
    r.automationCount = f.entryCount;
    r.automations = f.entries;
    r.serverValidated = f.serverValidated;
    r.serverWarning = f.serverWarning.empty() ? report.serverWarning : f.serverWarning;
    for (const auto& is : f.issues) {
      std::string message = is.source == "server" ? "server: " + is.message : is.message;
      (is.severity == "warning" ? r.warnings : r.errors).push_back(std::move(message));
    }
    out.files.push_back(std::move(r));
  }
  return out;
}

Err runAutomationValidate(const Context& ctx, const std::vector<std::string>& paths, bool offline, bool strictServer,
                          const std::string& severity, const cli::Runner& r, const cli::Options& opts) {
  configvalidate::configValidateOptions req;
  req.paths = paths;
  req.severity = severity;
  req.target = offline ? "local" : "both";
  req.strictServer = strictServer;
  req.kind = "automations";
  req.automationMode = true;
  auto report = configvalidate::evaluateConfigValidation(ctx, r, opts, req);
  if (!report.ok()) return report.error();
  automationValidateOutput out = automationValidateFromReport(*report);

  if (opts.JSONOutput()) {
    if (Err err = cli::WriteJSONOutput(r.out(), opts, out.ToJSON())) return err;
    if (!out.valid) return Err(Error("invalid_automations", "one or more automation files failed validation"));
    return {};
  }
  std::ostream& stdout_ = r.out();
  std::ostream& stderr_ = r.errOut();
  bool allValid = true;
  // Paths, names and messages come from files and the server: escaped.
  for (const automationValidateFileResult& f : out.files) {
    std::string path = TerminalSafeLine(f.path);
    if (f.valid) {
      if (!opts.Quiet) {
        stdout_ << "ok\t" << path << "\t(" << f.automationCount << " automation(s), "
                << (f.serverValidated ? "local + server" : "local") << ")\n";
        if (!f.serverWarning.empty()) stderr_ << "warning: " << path << ": " << TerminalSafe(f.serverWarning) << "\n";
      }
      for (const std::string& w : f.warnings) stderr_ << "warning: " << path << ": " << TerminalSafe(w) << "\n";
    } else {
      allValid = false;
      for (const std::string& e : f.errors) stderr_ << "error: " << path << ": " << TerminalSafe(e) << "\n";
    }
  }
  stdout_.flush();
  if (!allValid) {
    return Err(Error("invalid_automations", "automation validation failed", "Fix the errors above before submitting."));
  }
  return {};
}

namespace {

std::unique_ptr<cli::Command> validateCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>(
      "validate [path...]", "Validate .tarnwick/automations.yaml locally and against the connected server");
  cmd->Aliases = {"lint"};
  cmd->Long =
      "Validate one or more .tarnwick/automations.yaml files (default: all automation files in the current\n"
      "folder or workspace) for YAML syntax, action/step rules, script paths, and compatibility with the\n"
      "currently connected Tarnwick server.";
  struct flagValues {
    bool offline = false, strict = false;
    std::string severity;
  };
  auto v = std::make_shared<flagValues>();
  auto& f = cmd->Flags();
  f.Bool("offline", "", false, "validate locally only without checking the connected server", &v->offline);
  f.Bool("strict-server", "", false, "fail if the connected server cannot verify compatibility", &v->strict);
  f.String("severity", "", "error", "issue severity: error (exit non-zero) or warn (advisory, exit 0)", &v->severity);
  cli::WithSchemaOutput<automationValidateOutput>(cmd.get());
  cmd->Run = [r, opts, v](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Err {
    return runAutomationValidate(ctx, args, v->offline, v->strict, v->severity, r, *opts);
  };
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> automationCommand(const cli::Runner& r, cli::Options* opts) {
  auto group = std::make_unique<cli::Command>("automation",
                                              "Show folder automations and their runs; run manual automations");
  group->Aliases = {"auto", "automations"};
  group->Long =
      "An automation is defined in <folder>/.tarnwick/automations.yaml and runs on folder events or manually:\n"
      "an HTTP call, a JS worker on Cloudflare, a bash container on Cloudflare, or folder checks. See tw help "
      "automations.";
  group->Annotations["schema-group"] = "true";
  group->Run = cli::RequireSubcommand("automation");
  group->AddCommand(validateCommand(r, opts));
  return group;
}

}  // namespace tw::automation
