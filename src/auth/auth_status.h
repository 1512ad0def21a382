// auth status, auth token and auth logout, and the sign-in probe that the
// context command shares.
#ifndef TW_AUTH_AUTH_STATUS_H_
#define TW_AUTH_AUTH_STATUS_H_

#include <string>
#include <utility>
#include <vector>

#include "auth/auth_cmd.h"
#include "cli/context_cmd.h"

namespace tw::auth {

struct authMembershipOutput {
  std::string Account, Kind, Role;
  Json ToJSON() const;
};

struct authSharedSliceOutput {
  std::string Slice, Role;
  Json ToJSON() const;
};

struct authStatusOutput {
  bool SignedIn = false;
  std::string ServerAddr;
  std::string SubjectID;
  std::vector<std::string> Accounts;
  std::vector<authMembershipOutput> Memberships;
  std::vector<authSharedSliceOutput> SharedSlices;
  std::string ActiveAccount;
  std::string Reason;  // not_logged_in, invalid_config, server_unavailable, invalid_token, auth_check_failed

  static std::vector<std::string> JSONFields() {
    return {"signed_in", "server_addr", "subject_id", "accounts", "memberships", "shared_slices",
            "active_account", "reason"};
  }
  Json ToJSON() const;
};

// The sign-in in use and what the server says of it. Not being signed in is
// a reason, not an error; the record stays meaningful with an error
// (server_unavailable, auth_check_failed carry the address and reason).
std::pair<authStatusOutput, Err> probeAuthStatus(const Context& ctx, const cli::Runner& r);
// The probe in the form the context command takes.
cli::AuthProbeResult probeAuthForContext(const Context& ctx, const cli::Runner& r);

Err runAuthStatus(const Context& ctx, const cli::Runner& r, const cli::Options& opts);
Result<std::vector<authSharedSliceOutput>> sharedSlicesForStatus(const Context& ctx, const cli::Runner& r);
Err writeAuthStatus(const cli::Runner& r, const cli::Options& opts, const authStatusOutput& out);

Err runAuthToken(const Context& ctx, const cli::Runner& r, const cli::Options& opts);
// The sign-in in use and the subject id the server reports for it.
Result<std::pair<cli::UserConfig, std::string>> validatedAuthToken(const Context& ctx, const cli::Runner& r);

Err runAuthLogout(const cli::Runner& r, const cli::Options& opts);

}  // namespace tw::auth

#endif  // TW_AUTH_AUTH_STATUS_H_
