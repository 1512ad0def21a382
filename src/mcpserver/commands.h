// The mcp command for the root's admin group.
#ifndef TW_MCPSERVER_COMMANDS_H_
#define TW_MCPSERVER_COMMANDS_H_

#include <memory>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::mcpserver {

std::unique_ptr<cli::Command> mcpCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::mcpserver

#endif  // TW_MCPSERVER_COMMANDS_H_
