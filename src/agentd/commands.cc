// The registrations of the agent subcommands built here.
#include "agentd/commands.h"

#include "agentd/doctor.h"
#include "agentd/host.h"
#include "agentd/manage.h"
#include "agentd/service.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "runner/runner_cmd.h"

namespace tw::agentd {
namespace {

using cli::Command;

// Builds the agent subcommands as Command objects: the factories here set the help text, the
// argument check and a Run closure that passes the parsed values on to a run function. They copy
// the runner into the closure but keep opts as a raw pointer, so the options must outlive the
// commands. A flag's value lives in a shared_ptr that the closure also holds, because parsing
// fills it in only after the factory has returned. agentDaemonCommands gathers these commands and
// the ones built elsewhere into one list.
std::unique_ptr<Command> statusCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("status", "List agent daemons for the signed-in account");
  cmd->Long =
      "List the daemons you started and those of agents you own, with the slices that\nuse each as their CI daemon "
      "and the slices each is exposed to. With --slice, also\nlist the daemons their owners exposed to that slice: "
      "the ones you can choose from\nwith tw slice set-ci-daemon.";
  // The flag gets only a raw pointer to this string. The copy of the shared_ptr in Run keeps it
  // alive, and Run reads it when called, since its value at registration is not yet the user's.
  auto slice = std::make_shared<std::string>();
  cmd->Flags().String("slice", "", "",
                      "also list the daemons exposed to this slice, which you own or administer", slice.get());
  cmd->Args = cli::NoArgs("tw agent status [--slice <slice>] [--format text|json] [--json]");
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, slice](const Context& ctx, Command&, const std::vector<std::string>&) -> Err {
    return runAgentStatus(ctx, r, *opts, *slice);
  };
  return cmd;
}

std::unique_ptr<Command> stopCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("stop", "Explain how to stop the local agent daemon");
  cmd->Args = cli::NoArgs("tw agent stop");
  // Context, command and arguments go unused: runAgentStop gets just the runner and the options.
  cmd->Run = [r, opts](const Context&, Command&, const std::vector<std::string>&) -> Err {
    return runAgentStop(r, *opts);
  };
  return cmd;
}

std::unique_ptr<Command> renameCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("rename <daemon> [new-name]",
                                       "Name an agent daemon, shown in the web app, slice settings and check runs");
  cmd->Long =
      "Give an agent daemon a name to be shown by. The daemon is found by its id or by\nthe name it shows (tw agent "
      "status lists them). The name it registers with, tw\nagent start --name, is unchanged, so restarting the "
      "daemon finds the same one and\nkeeps the new name. Names are unique among an account's daemons, up to "
      "64\ncharacters. --clear shows the registered name again.\n\nYou can rename the daemons you started and those "
      "of agents you own.";
  auto clear = std::make_shared<bool>(false);
  cmd->Flags().Bool("clear", "", false, "drop the name, showing the registered one again", clear.get());
  // One or two arguments pass here because both forms share this check. Which count is right
  // depends on --clear, so Run decides that.
  cmd->Args = cli::RangeArgs(1, 2, "tw agent rename <daemon> <new-name>  |  tw agent rename <daemon> --clear");
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts, clear](const Context& ctx, Command&, const std::vector<std::string>& args) -> Err {
    // Exactly one of a new name and --clear must be given. Two arguments without --clear compare
    // true with false and pass, as does one argument with --clear. Two with --clear, or one
    // without, compare equal and are refused.
    if ((args.size() == 2) == *clear) {
      return UserError("invalid_args", "give a new name, or --clear to drop the name",
                       "Usage: tw agent rename <daemon> <new-name> | tw agent rename <daemon> --clear");
    }
    // args[1] is read only without --clear, and the check above then guarantees that there are two
    // arguments.
    return runAgentRename(ctx, r, *opts, args[0], *clear ? std::string() : args[1]);
  };
  return cmd;
}

// One factory serves both directions: the texts and usage lines differ, while the closure below is
// shared and hands the captured expose flag to runAgentExpose.
std::unique_ptr<Command> exposeCommand(const cli::Runner& r, cli::Options* opts, bool expose) {
  std::unique_ptr<Command> cmd;
  if (expose) {
    cmd = std::make_unique<Command>("expose <daemon> <slice>",
                                    "Let a slice's owners choose a daemon of yours as its CI daemon");
    cmd->Long =
        "A CI daemon runs a slice's checks and receives its secrets, so you decide which\nslices yours is exposed "
        "to. Once you expose it, the owners and admins of that\nslice can choose it with tw slice set-ci-daemon. You "
        "must be able to read the\nslice. tw agent unexpose withdraws it: the slice's checks are then refused "
        "until\nit names another daemon.";
    cmd->Args = cli::ExactArgs(2, "tw agent expose <daemon> <slice|account:slice>");
  } else {
    cmd = std::make_unique<Command>("unexpose <daemon> <slice>", "Stop offering a daemon of yours to a slice");
    cmd->Args = cli::ExactArgs(2, "tw agent unexpose <daemon> <slice|account:slice>");
  }
  // Both branches have set cmd by now, so what follows applies to either command.
  cli::SendsText(cmd.get());
  // Indexing args[0] and args[1] without a size check relies on ExactArgs(2), which both branches
  // set.
  cmd->Run = [r, opts, expose](const Context& ctx, Command&, const std::vector<std::string>& args) -> Err {
    return runAgentExpose(ctx, r, *opts, args[0], args[1], expose);
  };
  return cmd;
}

}  // namespace

std::vector<std::unique_ptr<Command>> agentDaemonCommands(const cli::Runner& r, cli::Options* opts) {
  std::vector<std::unique_ptr<Command>> out;
  out.push_back(agentStartCommand(r, opts));
  out.push_back(statusCommand(r, opts));
  out.push_back(stopCommand(r, opts));
  out.push_back(renameCommand(r, opts));
  // The same factory runs twice: true yields expose, false yields unexpose.
  out.push_back(exposeCommand(r, opts, true));
  out.push_back(exposeCommand(r, opts, false));
  out.push_back(agentDoctorCommand(r, opts));
  out.push_back(agentInstallCommand(r, opts));
  out.push_back(agentUninstallCommand(r, opts));
  out.push_back(runner::agentRunnerCommand(r, opts));
  // Ownership of the commands passes to the caller with the vector.
  return out;
}

}  // namespace tw::agentd
