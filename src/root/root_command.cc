// The root command: global flags, help groups, the pre-run hook and every
// family's commands, filed under their help groups in help order.
#include "root/root_command.h"

#include <algorithm>

#include "agentd/commands.h"
#include "auth/commands.h"
#include "automation/commands.h"
#include "base/coded_error.h"
#include "changesets/commands.h"
#include "checkrun/check_cmd.h"
#include "cli/workspace_access.h"
#include "stacks/commands.h"
#include "cli/alias.h"
#include "cli/app.h"
#include "cli/completion.h"
#include "cli/completion_hooks.h"
#include "cli/context_cmd.h"
#include "cli/frame_commands.h"
#include "cli/help_topics.h"
#include "cli/progress.h"
#include "cli/test_wait.h"
#include "cli/validators.h"
#include "configvalidate/policy_cmd.h"
#include "configvalidate/validate_cmd.h"
#include "diagnostics/commands.h"
#include "history/browse.h"
#include "history/commands.h"
#include "gitimport/import_cmd.h"
#include "homefs/fs_cmd.h"
#include "intents/intent_cmd.h"
#include "mcpserver/commands.h"
#include "mount/commands.h"
#include "selfupdate/update_check.h"
#include "shell/shell_cmd.h"
#include "selfupdate/upgrade_cmd.h"
#include "slices/commands.h"
#include "workspace/init_cmd.h"
#include "workspace/operation.h"

namespace tw::root {
namespace {

using cli::Command;

// What every family's constructor gets: its copy of the runner, the
// process's one Options record, and the App the separate command packages
// share.
struct FamilyArgs {
  const cli::Runner& r;
  cli::Options* o;
  cli::AppPtr app;
};

// `names` lists the top-level words (names and aliases) the family's commands
// take: a run whose command word is one of them builds that family alone.
// A test keeps the lists equal to what the families build.
struct Family {
  const char* group;
  std::vector<std::string_view> names;
  std::function<std::vector<std::unique_ptr<Command>>(const FamilyArgs&)> build;
};

std::vector<std::unique_ptr<Command>> one(std::unique_ptr<Command> c) {
  std::vector<std::unique_ptr<Command>> v;
  if (c) v.push_back(std::move(c));
  return v;
}

// `schema` describes a tree of its own, built from the same runner; its
// options record lives for the rest of the process.
cli::RootBuilder schemaRoot(const cli::Runner& r) {
  return [r] {
    static cli::Options schemaOpts;
    return rootCommand(r, &schemaOpts);
  };
}

// The sign-in probe behind `tw context`.
cli::AuthProbeResult authProbe(const Context& ctx, const cli::Runner& r) { return auth::probeAuthForContext(ctx, r); }

// The agent group: `create` from the sign-in family, the daemon's own
// commands after it.
std::unique_ptr<Command> agentCommand(const FamilyArgs& a) {
  auto group = std::make_unique<Command>("agent", "Run and inspect local BYOA agent daemons");
  group->Annotations["schema-group"] = "true";
  group->Run = cli::RequireSubcommand("agent");
  group->AddCommand(auth::agentCreateCommand(a.r, a.o));
  for (auto& c : agentd::agentDaemonCommands(a.r, a.o)) group->AddCommand(std::move(c));
  return group;
}

// Each family's one registration point, in help order. A family that is not
// part of this build simply has no line.
const std::vector<Family>& families() {
  static const std::vector<Family> kFamilies = {
      {"quick-fs", {"fs", "file"}, [](const FamilyArgs& a) { return one(homefs::fsCommand(a.r, a.o)); }},
      {"quick-fs", {"shell"}, [](const FamilyArgs& a) { return one(shell::shellCommand(a.r, a.o)); }},
      {"quick-fs", {"import"}, [](const FamilyArgs& a) { return one(gitimport::importCommand(a.r, a.o)); }},
      {"quick-fs", {"browse"}, [](const FamilyArgs& a) { return one(history::browseCommand(a.r, a.o)); }},
      {"workspace",
       {"init", "workspace", "ws", "sync"},
       [](const FamilyArgs& a) { return workspace::workspaceCommands(a.r, a.o); }},
      {"workspace",
       {"mount", "unmount", "fetch", "restore", "mountd", "checkpoint", "rewind", "fork", "cache"},
       [](const FamilyArgs& a) { return mount::mountCommands(a.r, a.o); }},
      {"workspace",
       {"status", "st", "context", "ctx"},
       [](const FamilyArgs& a) { return workspace::statusCommands(a.r, a.o, authProbe); }},
      {"workspace",
       {"log", "show", "diff", "ci"},
       [](const FamilyArgs& a) { return history::historyCommands(a.r, a.o); }},
      {"workspace", {"blame"}, [](const FamilyArgs& a) { return one(history::blameCommand(a.r, a.o)); }},
      {"changesets",
       {"create", "modify", "submit", "stack", "deps", "update-dependents", "restack", "switch", "up", "down", "top",
        "bottom", "move", "reorder", "insert", "detach"},
       [](const FamilyArgs& a) { return stacks::stackCommands(a.r, a.o); }},
      {"changesets",
       {"cs", "changeset"},
       [](const FamilyArgs& a) { return one(changesets::changesetCommand(a.r, a.o)); }},
      {"changesets", {"check"}, [](const FamilyArgs& a) { return one(checkrun::checkCommand(a.r, a.o)); }},
      {"changesets", {"tag"}, [](const FamilyArgs& a) { return one(slices::tagCommand(a.r, a.o)); }},
      {"changesets", {"intent"}, [](const FamilyArgs& a) { return one(intents::intentCommand(a.r, a.o)); }},
      {"admin", {"auth"}, [](const FamilyArgs& a) { return one(auth::authCommand(a.r, a.o)); }},
      {"admin", {"account"}, [](const FamilyArgs& a) { return one(auth::account::NewCommand(a.app, a.o)); }},
      {"admin", {"group"}, [](const FamilyArgs& a) { return one(auth::groupCommand(a.r, a.o)); }},
      {"admin", {"slice", "slices"}, [](const FamilyArgs& a) { return one(slices::sliceCommand(a.r, a.o)); }},
      {"admin", {"policy"}, [](const FamilyArgs& a) { return one(configvalidate::policyCommand(a.r, a.o)); }},
      {"admin", {"secret"}, [](const FamilyArgs& a) { return one(slices::secret::NewCommand(a.app, a.o)); }},
      {"admin", {"claims"}, [](const FamilyArgs& a) { return one(auth::claimsCommand(a.r, a.o)); }},
      {"admin", {"agent"}, [](const FamilyArgs& a) { return one(agentCommand(a)); }},
      {"admin", {"onboard"}, [](const FamilyArgs& a) { return one(diagnostics::onboardCommand(a.r, a.o)); }},
      {"admin", {"mcp"}, [](const FamilyArgs& a) { return one(mcpserver::mcpCommand(a.r, a.o)); }},
      {"admin",
       {"automation", "auto", "automations"},
       [](const FamilyArgs& a) { return one(automation::automationCommand(a.r, a.o)); }},
      {"utility", {"config", "cfg"}, [](const FamilyArgs& a) { return one(auth::configcmd::NewCommand(a.app, a.o)); }},
      {"utility", {"alias"}, [](const FamilyArgs& a) { return one(cli::aliasCommand(a.r, a.o)); }},
      {"utility",
       {"validate", "lint"},
       [](const FamilyArgs& a) { return one(configvalidate::validateCommand(a.r, a.o)); }},
      {"utility", {"schema"}, [](const FamilyArgs& a) { return one(cli::schemaCommand(a.r, a.o, schemaRoot(a.r))); }},
      {"utility", {"doctor"}, [](const FamilyArgs& a) { return one(diagnostics::doctorCommand(a.r, a.o)); }},
      {"utility", {"rpc"}, [](const FamilyArgs& a) { return one(cli::rpcCommand(a.r, a.o)); }},
      {"utility", {"skill"}, [](const FamilyArgs& a) { return one(diagnostics::skillCommand(a.r, a.o)); }},
      {"utility", {"feedback"}, [](const FamilyArgs& a) { return one(slices::feedback::NewCommand(a.app, a.o)); }},
      {"utility", {"upgrade"}, [](const FamilyArgs& a) { return one(selfupdate::upgradeCommand(a.r, a.o)); }},
      {"utility",
       {"version"},
       [](const FamilyArgs& a) { return one(cli::versionCommand(a.r, a.o, selfupdate::versionUpdateLine)); }},
  };
  return kFamilies;
}

void addGlobalFlags(Command& root, cli::Options* opts, std::string* jsonFields) {
  auto& f = root.PersistentFlags();
  f.String("format", "", "text", "output format: text, json, or command-specific formats such as medium",
           &opts->Format);
  f.String("json", "", "", "emit JSON output; optionally select comma-separated fields with --json=field,field",
           jsonFields)
      .NoOptDefVal = "*";
  f.String("jq", "", "", "filter structured output with a jq expression", &opts->JQ);
  f.String("template", "", "", "format structured output with a template", &opts->Template);
  f.Bool("quiet", "", false, "suppress non-essential text output", &opts->Quiet);
  f.Bool("non-interactive", "", false, "fail instead of prompting for input", &opts->NonInteractive);
  f.Bool("no-color", "", false, "disable colorized output", &opts->NoColor);
  f.Bool("verbose", "", false, "emit additional diagnostic output", &opts->Verbose);
  f.Bool("debug", "", false, "emit debug diagnostics", &opts->Debug);
  f.Bool("trace", "", false, "emit trace diagnostics", &opts->Trace);
  f.Bool("insecure", "", false, "allow plaintext connections to non-loopback servers", &opts->Insecure);
  f.String("directory", "C", "",
           "run as if tw was started in this directory (like git -C); repeatable, each relative to the last");
}

// Checks and completes the output options before any command runs.
Command::PreRunFunc preRunHook(std::shared_ptr<cli::Runner> r, cli::Options* opts,
                               std::shared_ptr<std::string> jsonFields) {
  return [r, opts, jsonFields](const Context& ctxIn, Command& cmd, const std::vector<std::string>&) -> Result<Context> {
    Context ctx = ctxIn;
    // The run sequence takes every -C out of the arguments except one with
    // the folder attached after the command word (that is a command's own
    // value, as in tw create -m "-Cleanup"). One that reaches the parser as
    // -C itself would be dropped silently and the command run elsewhere.
    if (cmd.Root().PersistentFlags().Changed("directory")) {
      std::string dir = cmd.Root().PersistentFlags().GetString("directory");
      if (auto from = ctx.Value<DirectoryFromAlias>()) {
        return Err(Error("invalid_args",
                         "-C " + dir + " comes from the alias " + from->alias +
                             ": -C counts only when typed before the command word",
                         "Use tw -C <dir> " + from->alias + ", and take -C out of the alias with tw alias set " +
                             from->alias + "."));
      }
      return Err(Error("invalid_args", "-C" + dir + ": a folder attached to -C counts only before the command word",
                       "Use tw -C <dir> <command>."));
    }
    r->Insecure = r->Insecure || opts->Insecure;
    opts->UserCodeTimeLimit = cli::userCodeTimeLimit(*r);
    if (r->Insecure) ctx = ctx.WithInsecure(true);
    if (cmd.Root().PersistentFlags().Changed("json")) {
      opts->Format = "json";
      auto fields = cli::ParseJSONFields(*jsonFields);
      if (!fields) return fields.error();
      opts->JSONFields = *fields;
    }
    if (opts->Format != "text" && opts->Format != "json" && opts->Format != "medium") {
      return Err(Error("invalid_format", "invalid output format " + opts->Format,
                       "Use --format text, --format json, --format medium where supported, or --json."));
    }
    if (!opts->JQ.empty() && !opts->Template.empty()) {
      return Err(Error("invalid_format", "cannot use --jq and --template together",
                       "Use --jq to filter JSON or --template to format output."));
    }
    if (!opts->Quiet && !opts->JSONOutput()) ctx = cli::WithProgress(ctx, &r->errOut());
    return ctx;
  };
}

// The command as its holder names it in the lock: its path and arguments.
std::string commandLine(const Command& cmd, const std::vector<std::string>& args) {
  std::string line = cmd.CommandPath();
  for (const auto& a : args) line += " " + a;
  return line;
}

// Commands marked as workspace writers run holding the lock of the
// workspace they stand in.
void lockWorkspaceWriters(Command& c, const cli::Runner& r) {
  for (const auto& child : c.CommandsInOrder()) lockWorkspaceWriters(*child, r);
  if (!cli::IsWorkspaceWriter(c) || !c.Run) return;
  c.Run = [r, inner = std::move(c.Run)](const Context& ctx, Command& cmd, const std::vector<std::string>& args) {
    return workspace::withWorkspaceLock(r, ctx, commandLine(cmd, args), [&] { return inner(ctx, cmd, args); });
  };
}

}  // namespace

std::vector<std::string> declaredCommandWords() {
  std::vector<std::string> words;
  for (const auto& fam : families()) words.insert(words.end(), fam.names.begin(), fam.names.end());
  return words;
}

std::string commandWord(const std::vector<std::string>& args) {
  static constexpr std::string_view kSwitches[] = {"--quiet", "--non-interactive", "--no-color", "--verbose",
                                                   "--debug", "--trace",           "--insecure", "--json"};
  static constexpr std::string_view kValued[] = {"--format", "--jq", "--template", "--json"};
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& a = args[i];
    if (!a.starts_with("-")) return a;
    if (std::ranges::find(kSwitches, a) != std::end(kSwitches)) continue;
    if (a == "--format" || a == "--jq" || a == "--template") {
      ++i;
      continue;
    }
    bool attached = std::ranges::any_of(
        kValued, [&](std::string_view f) { return a.size() > f.size() && a.starts_with(f) && a[f.size()] == '='; });
    if (!attached) return "";  // --, -h, or a flag the root does not know
  }
  return "";
}

std::unique_ptr<Command> rootCommand(const cli::Runner& runner, cli::Options* opts, std::string_view word) {
  auto root = std::make_unique<Command>("tw", "Tarnwick native CLI");
  root->Example =
      "  tw shell\n"
      "  tw fs upload ./notes /quib/notes --recursive\n"
      "  tw init quib/home\n"
      "  tw status\n"
      "  tw create --message \"update notes\"\n"
      "  tw diff\n"
      "  tw submit";
  auto jsonFields = std::make_shared<std::string>();
  addGlobalFlags(*root, opts, jsonFields.get());
  auto hookRunner = std::make_shared<cli::Runner>(runner);
  root->PersistentPreRun = preRunHook(hookRunner, opts, jsonFields);
  root->Run = [](const Context&, Command& cmd, const std::vector<std::string>&) -> Err {
    if (Err e = cmd.Help()) return e;
    return Err(Error("missing_command", "missing command", "Run tw --help to list available commands."));
  };

  root->AddGroup({"quick-fs", "Quick File Ops (Home Slice):"});
  root->AddGroup({"workspace", "Workspaces & History:"});
  root->AddGroup({"changesets", "Changesets & Stacking:"});
  root->AddGroup({"admin", "Accounts, Slices & Automations:"});
  root->AddGroup({"utility", "Configuration & Diagnostics:"});

  FamilyArgs args{runner, opts, cli::NewRunnerApp(runner)};
  // Building every family costs more than most commands' own work, so a
  // known command word builds only its family; anything else (no word, help,
  // completion, an unknown word that wants suggestions) builds them all.
  bool known = false;
  if (!word.empty()) {
    for (const auto& fam : families()) known = known || std::ranges::find(fam.names, word) != fam.names.end();
  }
  for (const auto& fam : families()) {
    if (known && std::ranges::find(fam.names, word) == fam.names.end()) continue;
    for (auto& cmd : fam.build(args)) {
      cmd->GroupID = fam.group;
      root->AddCommand(std::move(cmd));
    }
  }

  lockWorkspaceWriters(*root, runner);
  root->SetHelpCommand(cli::helpCommand());
  if (Command* completion = root->InitDefaultCompletionCmd()) {
    completion->Annotations["schema-collapsed"] = "true";
    completion->Annotations["schema-use"] = "tw completion <shell>";
    completion->Annotations["schema-summary"] =
        "print a shell completion script (bash, zsh, fish, powershell); changeset and slice arguments complete "
        "from the server";
  }
  cli::attachCompletions(*root, cli::serverCompletionHooks(runner));
  return root;
}

}  // namespace tw::root
