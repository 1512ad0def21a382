// Agent invites: auth create-agent-invite, list-agent-invites,
// revoke-agent-invite and join. onboard calls joinAgentInvite too.
#ifndef TW_AUTH_AUTH_INVITES_H_
#define TW_AUTH_AUTH_INVITES_H_

#include <memory>
#include <string>
#include <vector>

#include "auth/auth_cmd.h"
#include "cli/command.h"

namespace tw::auth {

struct joinAgentInviteOptions {
  std::string ServerAddr;
  std::string Token;  // "-" reads standard input; empty falls back to TW_JOIN_TOKEN
  std::string Username;
  std::string DisplayName;
};

struct createAgentInviteOutput {
  std::string InviteID;
  std::string Token;
  std::string Slice;
  std::string Role;
  std::string SuggestedUsername;
  std::string ExpiresAt;
  std::string JoinCommand;

  static std::vector<std::string> JSONFields() {
    return {"invite_id", "token", "slice", "role", "suggested_username", "expires_at", "join_command"};
  }
  Json ToJSON() const;
};

struct joinAgentInviteOutput {
  std::string ServerAddr;
  std::string AgentSubjectID;
  std::string Account;
  std::string Slice;
  std::string Role;

  static std::vector<std::string> JSONFields() { return {"server_addr", "agent_subject_id", "account", "slice", "role"}; }
  Json ToJSON() const;
};

// [create-agent-invite, list-agent-invites, revoke-agent-invite, join].
std::vector<std::unique_ptr<cli::Command>> authInviteCommands(const cli::Runner& r, cli::Options* opts);

Err runAuthCreateAgentInvite(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                             const std::string& slice, const std::string& role, const std::string& username,
                             Duration expires);
Err runAuthListAgentInvites(const Context& ctx, const cli::Runner& r, const cli::Options& opts);
Err runAuthRevokeAgentInvite(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                             const std::string& inviteID);
Err runAuthJoinInvite(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                      const joinAgentInviteOptions& o);

// Redeems a join token without any credential and saves the returned key as
// the sign-in. Prints nothing on success. Should the key come back but not
// be saved, it is printed once on standard output (the invite is spent) and
// the error says so.
Result<joinAgentInviteOutput> joinAgentInvite(const Context& ctx, const cli::Runner& r,
                                              const joinAgentInviteOptions& o);

}  // namespace tw::auth

#endif  // TW_AUTH_AUTH_INVITES_H_
