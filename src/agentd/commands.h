// The agent subcommands this library builds. The agent group itself is the
// root command's.
#ifndef TW_AGENTD_COMMANDS_H_
#define TW_AGENTD_COMMANDS_H_

#include <memory>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::agentd {

std::unique_ptr<cli::Command> agentStartCommand(const cli::Runner& r, cli::Options* opts);
// start, status, stop, rename, expose, unexpose, doctor, install,
// uninstall and runner, in the order the group lists them.
std::vector<std::unique_ptr<cli::Command>> agentDaemonCommands(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::agentd

#endif  // TW_AGENTD_COMMANDS_H_
