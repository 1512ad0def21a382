// The claims command group.
#ifndef TW_AUTH_CLAIMS_H_
#define TW_AUTH_CLAIMS_H_

#include <memory>
#include <string>

#include "auth/auth_cmd.h"
#include "cli/command.h"

namespace tw::auth {

struct pendingClaimOutput {
  std::string AgentSubjectID;
  std::string AgentDisplayName;
  std::string Account;
  std::string OwnerEmail;
  std::string CreatedAt;
  std::string RequestedSlice;  // "account/slice" when both parts are known
  std::string RequestedRole;
  Json ToJSON() const;
};

std::unique_ptr<cli::Command> claimsCommand(const cli::Runner& r, cli::Options* opts);
Err runClaimsList(const Context& ctx, const cli::Runner& r, const cli::Options& opts);
Err runClaimsAccept(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& subjectID,
                    bool grantSlice);
// NotFound, FailedPrecondition and Unavailable become claim errors.
Err claimsError(Err err);

}  // namespace tw::auth

#endif  // TW_AUTH_CLAIMS_H_
