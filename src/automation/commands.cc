// tw automation (aliases auto, automations): the subcommands, their flags
// and argument rules, and validate.
#include "automation/commands.h"

#include "automation/internal.h"
#include "automation/local_run.h"
#include "cli/test_wait.h"

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "configvalidate/validate_cmd.h"

namespace tw::automation {

// path, valid, automation_count and server_validated are written for any file. The lists and the
// server warning are left out when empty, so a reader must take a missing "errors" key as no
// errors.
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
  // Starts as an array so that a report without files still writes "files" as [].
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
    // A file without a server warning of its own takes the report-wide one, so the same warning
    // may show up under several files.
    r.serverWarning = f.serverWarning.empty() ? report.serverWarning : f.serverWarning;
    for (const auto& is : f.issues) {
      // runAutomationValidate reads the "server: " prefix back to pick the escaping, so both
      // places must use the same text. A server issue "unknown key" becomes "server: unknown key".
      // Any severity other than "warning" then counts as an error.
      std::string message = is.source == "server" ? "server: " + is.message : is.message;
      (is.severity == "warning" ? r.warnings : r.errors).push_back(std::move(message));
    }
    out.files.push_back(std::move(r));
  }
  return out;
}

// Hands the work to the shared config validator, then prints its report as JSON or as text. Both
// forms end in an invalid_automations error when validation failed. If the validator itself
// returns an error, that error is passed on and nothing is printed here.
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
    // The document is written before the verdict is returned, so a caller that gets the error
    // still has the full list of problems in the output. A failed write returns its own error
    // first.
    if (Err err = cli::WriteJSONOutput(r.out(), opts, out.ToJSON())) return err;
    if (!out.valid) return Err(Error("invalid_automations", "one or more automation files failed validation"));
    return {};
  }
  std::ostream& stdout_ = r.out();
  std::ostream& stderr_ = r.errOut();
  bool allValid = true;
  // Paths, names and messages come from files and the server: escaped. A
  // message of the server stays on its one line; the local parser's own
  // may run over several.
  auto message = [](const std::string& m) { return HasPrefix(m, "server: ") ? TerminalSafeLine(m) : TerminalSafe(m); };
  for (const automationValidateFileResult& f : out.files) {
    std::string path = TerminalSafeLine(f.path);
    if (f.valid) {
      // Quiet drops the ok line and the server warning of a valid file; that file's other warnings
      // are still printed, as are the errors of invalid files.
      if (!opts.Quiet) {
        stdout_ << "ok\t" << path << "\t(" << f.automationCount << " automation(s), "
                << (f.serverValidated ? "local + server" : "local") << ")\n";
        if (!f.serverWarning.empty()) stderr_ << "warning: " << path << ": " << TerminalSafeLine(f.serverWarning) << "\n";
      }
      for (const std::string& w : f.warnings) stderr_ << "warning: " << path << ": " << message(w) << "\n";
    } else {
      allValid = false;
      for (const std::string& e : f.errors) stderr_ << "error: " << path << ": " << message(e) << "\n";
    }
  }
  // Flushed so that the ok lines are out before the caller gets to handle the error.
  stdout_.flush();
  if (!allValid) {
    return Err(Error("invalid_automations", "automation validation failed", "Fix the errors above before submitting."));
  }
  return {};
}

namespace {

// Sets no Args rule because any number of paths is accepted; with none, the empty list is passed
// on as it is.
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
  // The flags write through raw pointers into this block after the function has returned, and the
  // shared pointer captured by Run keeps it alive until then. opts is a plain pointer, read when
  // the command runs, so it must outlive the command. The other subcommands that have flags use
  // the same arrangement.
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

// Shared by the --account flags of runs and run; inspect has its own wording because there the
// account is the caller's.
constexpr const char* kAccountHelp = "the account (default: the workspace's account, else your active account)";
constexpr const char* kRunUsage =
    "tw automation run <automation-id> [--account <account>] [--ref <ref>] [--changeset <id> | --from-changeset <id>] "
    "[-i key=value]... [--yes] [--follow] [--local [--secret NAME=value]... [--callback body.json]...]";

std::unique_ptr<cli::Command> lsCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("ls [folder]",
                                            "List the automations that apply at a folder (default: the current one)");
  cmd->Aliases = {"list"};
  cmd->Args = cli::MaxArgs(1, "tw automation ls [folder] [--ref <ref>]");
  auto ref = std::make_shared<std::string>();
  cmd->Flags().String("ref", "", "", "read the definitions at this ref (default refs/global/main)", ref.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, ref](const Context& ctx, cli::Command&, const Args& a) -> Err {
    // An empty string stands for no folder given, since a[0] does not exist then. MaxArgs is the
    // rule that refuses a second argument.
    return runAutomationList(ctx, a.empty() ? std::string() : a[0], *ref, r, *opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> runsCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>(
      "runs", "List automation runs of a changeset, an automation or an account, newest first");
  cmd->Args = cli::NoArgs(
      "tw automation runs [--changeset <id>] [--automation <id>] [--account <account>] [--limit n]");
  struct values {
    std::string changeset, automation, account;
    // The 20 stands here and as the default of the flag below; change both together.
    int limit = 20;
  };
  auto v = std::make_shared<values>();
  auto& f = cmd->Flags();
  f.String("changeset", "", "", "runs about this changeset", &v->changeset);
  f.String("automation", "", "", "runs of this automation id, such as services/billing/deploy", &v->automation);
  f.String("account", "", "", kAccountHelp, &v->account);
  f.Int("limit", "", 20, "how many runs", &v->limit);
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, v](const Context& ctx, cli::Command&, const Args&) -> Err {
    return runAutomationRuns(ctx, v->account, v->automation, v->changeset, v->limit, r, *opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> showCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("show <run-id>", "Show an automation run");
  // Run reads a[0] without a test and counts on this rule to have refused a missing run id. logs,
  // run, rerun, cancel and inspect depend on ExactArgs in the same way.
  cmd->Args = cli::ExactArgs(1, "tw automation show <run-id>");
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts](const Context& ctx, cli::Command&, const Args& a) -> Err {
    return runAutomationShow(ctx, a[0], r, *opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> logsCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("logs <run-id>", "Print an automation run's log");
  cmd->Args = cli::ExactArgs(1, "tw automation logs <run-id> [--follow]");
  auto follow = std::make_shared<bool>(false);
  cmd->Flags().Bool("follow", "f", false, "stream logs until the run finishes", follow.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, follow](const Context& ctx, cli::Command&, const Args& a) -> Err {
    return runAutomationLogs(ctx, a[0], *follow, r, *opts, defaultFollowSleep(r));
  };
  return cmd;
}

// The flag checks of run, in order, before anything is read or asked; with
// --local, what remains is the local run's own checks.
Err checkRunFlags(const runRequest& req, bool local, const localRunRequest& lr) {
  // Local mode is decided first and returns at once, so the checks below concern server runs
  // alone. The three options refused here pick a ref or a changeset, which a run from the
  // workspace's files has no use for.
  if (local) {
    if (!req.ref.empty() || !req.changeset.empty() || !req.fromChangeset.empty()) {
      return UserError("invalid_argument",
                       "--local runs the workspace's files; it takes no --ref, --changeset or --from-changeset");
    }
    return {};
  }
  // The message names two flags, but --secret-env and --secret-file are refused here as well.
  if (!lr.secrets.empty() || !lr.secretEnv.empty() || !lr.secretFiles.empty() || !lr.callbacks.empty()) {
    return UserError("invalid_argument", "--secret and --callback go with --local");
  }
  // Naming the same changeset in both flags passes: 12 with 12 is accepted, 12 with 13 is refused.
  if (!req.fromChangeset.empty() && !req.changeset.empty() && req.fromChangeset != req.changeset) {
    return UserError("invalid_argument", "--from-changeset already sets the changeset the run is about");
  }
  if (!req.fromChangeset.empty() && !req.ref.empty()) {
    return UserError("invalid_argument", "--from-changeset takes no --ref");
  }
  return {};
}

std::unique_ptr<cli::Command> runCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("run <automation-id>", "Run an automation that listens for manual");
  cmd->Long =
      "Run an automation that listens for manual\n"
      "\n"
      "Before an automation lands, try it in one of two ways:\n"
      "\n"
      "  --from-changeset <id>  run it on the server as defined in that open changeset\n"
      "                         (an automation that lists secrets needs an account admin)\n"
      "  --local                run a worker automation's script on this machine with node, from the\n"
      "                         workspace's files, against a local stand-in for the worker runtime's tw\n"
      "                         object; secrets from --secret NAME=value, callbacks from --callback\n"
      "\n"
      "A local run only imitates the service: the script runs as you, with everything node offers (files,\n"
      "processes, sockets), and only its fetch calls pass the gate of the automation's network. Your sign-in\n"
      "token and other secret-bearing variables are left out of its environment. Values given with --secret\n"
      "show in the process list and your shell history; --secret-env NAME[=VARIABLE] reads a value from the\n"
      "environment and --secret-file NAME=path from a file (less one line end).";
  cmd->Args = cli::ExactArgs(1, kRunUsage);
  // One flag set fills two requests: req, and localReq for the secrets and callbacks of a local
  // run. Which path is taken is decided in Run, after parsing, so --local may stand anywhere among
  // the flags.
  struct values {
    runRequest req;
    bool local = false;
    localRunRequest localReq;
  };
  auto v = std::make_shared<values>();
  auto& f = cmd->Flags();
  f.String("account", "", "", kAccountHelp, &v->req.account);
  f.String("ref", "", "", "run the definition at this ref (default refs/global/main)", &v->req.ref);
  f.String("changeset", "", "", "a changeset the run is about; its checks may be reported", &v->req.changeset);
  f.StringArray("input", "i", {}, "key=value passed as automation input (repeatable)", &v->req.inputs);
  f.Bool("yes", "y", false, "confirm manual.confirm prompt without asking", &v->req.yes);
  f.Bool("follow", "f", false, "stream logs until the run finishes and exit non-zero on failure", &v->req.follow);
  f.String("from-changeset", "", "", "run the automation as defined in this open changeset, before it lands",
           &v->req.fromChangeset);
  f.Bool("local", "", false, "run a worker automation's script locally with node, from the workspace's files",
         &v->local);
  f.StringArray("secret", "", {}, "with --local: NAME=value for a secret the automation lists (repeatable)",
                &v->localReq.secrets);
  f.StringArray("secret-env", "", {},
                "with --local: NAME or NAME=VARIABLE, a secret's value from the environment (repeatable)",
                &v->localReq.secretEnv);
  f.StringArray("secret-file", "", {},
                "with --local: NAME=path, a secret's value from a file, less one line end (repeatable)",
                &v->localReq.secretFiles);
  f.StringArray("callback", "", {},
                "with --local: a file whose contents are POSTed to onCallback after onEvent (repeatable, in order)",
                &v->localReq.callbacks);
  // Inputs and secrets have checks of their own that name the key; the
  // files stay here.
  cli::SendsText(cmd.get(), {"input", "secret", "secret-env", "secret-file", "callback"});
  cmd->Run = [r, opts, v](const Context& ctx, cli::Command&, const Args& a) -> Err {
    // A copy, so that setting the automation id from the arguments does not alter the storage the
    // flags are bound to.
    runRequest req = v->req;
    req.automation = a[0];
    // Conflicting flags are refused before either path starts, so a bad combination neither starts
    // a script nor reaches the server run.
    if (Err err = checkRunFlags(req, v->local, v->localReq)) return err;
    if (v->local) {
      // localReq holds just what the secret flags and --callback filled in. Account, automation id
      // and inputs come from the shared request and have to be copied over, so a new option meant
      // for both kinds of run needs a line here too.
      localRunRequest lr = v->localReq;
      lr.account = req.account;
      lr.automation = req.automation;
      lr.inputs = req.inputs;
      return runLocalAutomation(ctx, lr, r, *opts);
    }
    return runAutomationRun(ctx, req, r, *opts, defaultFollowSleep(r));
  };
  return cmd;
}

// Builds both rerun and cancel. The action string is the command word, part of the usage line and
// the value given to runAutomationRunAction, so renaming a subcommand through it also changes what
// that function receives.
std::unique_ptr<cli::Command> runActionCommand(const cli::Runner& r, cli::Options* opts, const std::string& action,
                                               const char* shortHelp) {
  auto cmd = std::make_unique<cli::Command>(action + " <run-id>", shortHelp);
  cmd->Args = cli::ExactArgs(1, "tw automation " + action + " <run-id>");
  cli::SendsText(cmd.get());
  // action is captured by value: the parameter refers to a temporary string made from the literal
  // in serverCommands, which is gone by the time Run is called.
  cmd->Run = [r, opts, action](const Context& ctx, cli::Command&, const Args& a) -> Err {
    return runAutomationRunAction(ctx, a[0], action, r, *opts);
  };
  return cmd;
}

std::unique_ptr<cli::Command> inspectCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("inspect <uses-ref>",
                                            "Inspect a reusable (on: [call]) automation template");
  cmd->Long =
      "Resolve a reusable automation template reference (/<account>[/<dir>...]/<name>[@<tag>|@sha256:...])\n"
      "and show its inputs, secret slots, network requirements, resolved commit, and available immutable tags.";
  cmd->Args = cli::ExactArgs(1, "tw automation inspect <uses-ref> [--account <caller-account>]");
  auto account = std::make_shared<std::string>();
  cmd->Flags().String("account", "", "", "caller account for unpinned same-account lookup", account.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, account](const Context& ctx, cli::Command&, const Args& a) -> Err {
    return runAutomationInspect(ctx, a[0], *account, r, *opts);
  };
  return cmd;
}

// The subcommands that work through the server, in the group's order.
std::vector<std::unique_ptr<cli::Command>> serverCommands(const cli::Runner& r, cli::Options* opts) {
  // Filled by push_back because a unique_ptr cannot be copied out of an initializer list.
  // automationCommand adds the commands in this order and puts validate after them.
  std::vector<std::unique_ptr<cli::Command>> out;
  out.push_back(lsCommand(r, opts));
  out.push_back(runsCommand(r, opts));
  out.push_back(showCommand(r, opts));
  out.push_back(logsCommand(r, opts));
  out.push_back(runCommand(r, opts));
  out.push_back(runActionCommand(r, opts, "rerun", "Run a finished automation run again for the same event"));
  out.push_back(runActionCommand(r, opts, "cancel", "Cancel an automation run that has not finished"));
  out.push_back(inspectCommand(r, opts));
  return out;
}

}  // namespace

const cli::DomainErrorOverrides& automationErrorOverrides() {
  // Built on the first call and kept until the program ends, so the returned reference stays
  // valid. The two assignments fill one entry, for Unimplemented; other status codes get no entry
  // here.
  static const cli::DomainErrorOverrides kTable = [] {
    cli::DomainErrorOverrides t;
    t[StatusCode::Unimplemented].Message = "this server does not run automations";
    t[StatusCode::Unimplemented].Hint = "Upgrade the server.";
    return t;
  }();
  return kTable;
}

// Makes the waiting function that logs and run pass on for following a log. The scale is read once
// and captured as a number, so the result does not depend on r staying alive.
followSleepFunc defaultFollowSleep(const cli::Runner& r) {
  double scale = cli::testWaitScale(r);
  return [scale](const Context& ctx, Duration d) {
    // Multiplying by a double gives a fractional duration, hence the cast back, which drops what
    // is left below one tick. With a scale of 0.01 a wait of 2 s becomes 20 ms.
    return ctx.Sleep(std::chrono::duration_cast<Duration>(d * scale));
  };
}

// Assembles the whole command tree. The Run handlers copy r but keep opts as a pointer, so the
// caller must keep that object alive as long as the returned group can run.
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
  for (auto& c : serverCommands(r, opts)) group->AddCommand(std::move(c));
  group->AddCommand(validateCommand(r, opts));
  return group;
}

}  // namespace tw::automation
