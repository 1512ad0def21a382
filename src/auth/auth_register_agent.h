// auth register-agent: agent self-registration without a browser, resumable
// across lost answers through a registration token kept in a resume file.
// onboard calls registerAgent too.
#ifndef TW_AUTH_AUTH_REGISTER_AGENT_H_
#define TW_AUTH_AUTH_REGISTER_AGENT_H_

#include <string>

#include "auth/auth_cmd.h"

namespace tw::auth {

struct registerAgentOptions {
  std::string ServerAddr;
  std::string WebURL;
  std::string Username;
  std::string OwnerEmail;
  std::string DisplayName;
  std::string RequestedSlice;
  std::string RequestedRole;
  // How the caller's command line names these, for its messages.
  std::string SliceFlag = "--request-slice";
  std::string RoleFlag = "--request-role";
  std::string Command = "tw auth register-agent";
};

struct registerAgentOutput {
  std::string ServerAddr;
  std::string SubjectID;
  std::string Account;
  std::string OwnerEmail;
  std::string ClaimURL;
  std::string ClaimInstructions;
  std::string RequestedSlice;  // "account/slice"
  std::string RequestedRole;
  bool Resumed = false;

  Json ToJSON() const;
};

// Registers (or resumes) and saves the new key as the sign-in. Prints only
// notes on standard error, never the key. `pacer` paces the retries.
Result<registerAgentOutput> registerAgent(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                                          const registerAgentOptions& o, const Pacer& pacer);
Result<registerAgentOutput> registerAgent(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                                          const registerAgentOptions& o);
Err runAuthRegisterAgent(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                         const registerAgentOptions& o, const Pacer& pacer);

// One attempt: a fresh connection, 60 s for dialing and the call, no token.
Result<api::RegisterAgentResponse> registerAgentOnce(const Context& ctx, const cli::Runner& r,
                                                     const std::string& server, const api::RegisterAgentRequest& req);
// Whether an attempt's outcome is open, so that a repeat is worth it.
bool retryableRegisterError(const Err& err);
// "account/slice" or "account:slice", both parts non-empty.
bool parseSimpleSliceRef(const std::string& text, std::string* account, std::string* slice);
std::string agentClaimInstructionsWithSlice(const std::string& ownerEmail, const std::string& claimURL,
                                            const std::string& subjectID, const std::string& requestedSlice,
                                            const std::string& requestedRole);

}  // namespace tw::auth

#endif  // TW_AUTH_AUTH_REGISTER_AGENT_H_
