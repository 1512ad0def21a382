// What the root command attaches of the sign-in and identity family, and the
// operations other families call.
//
//   admin group:   authCommand, account::NewCommand, groupCommand, claimsCommand
//   utility group: configcmd::NewCommand
//   the agent group adds agentCreateCommand as its `create` subcommand
//   the context command takes probeAuthForContext as its sign-in probe
//   onboard calls registerAgent, joinAgentInvite and usernames::Normalize
#ifndef TW_AUTH_COMMANDS_H_
#define TW_AUTH_COMMANDS_H_

#include <memory>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::auth {

std::unique_ptr<cli::Command> authCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::auth

#include "auth/account_cmd.h"
#include "auth/agent_create.h"
#include "auth/auth_status.h"
#include "auth/claims.h"
#include "auth/config_cmd.h"
#include "auth/group.h"

#endif  // TW_AUTH_COMMANDS_H_
