// agent create: the `create` subcommand that the agent group attaches.
#ifndef TW_AUTH_AGENT_CREATE_H_
#define TW_AUTH_AGENT_CREATE_H_

#include <memory>
#include <string>

#include "auth/auth_cmd.h"
#include "cli/command.h"

namespace tw::auth {

struct agentCreateOptions {
  std::string Slice;
  std::string Role;
  std::string DisplayName;
};

// The `create <name>` command, to be added under the `agent` group.
std::unique_ptr<cli::Command> agentCreateCommand(const cli::Runner& r, cli::Options* opts);
Err runAgentCreate(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& name,
                   const agentCreateOptions& o);

}  // namespace tw::auth

#endif  // TW_AUTH_AGENT_CREATE_H_
