// tw onboard: one command from nothing to a working agent setup. It redeems
// an invite, reuses the saved sign-in or registers an agent for a human
// owner; then, as asked, installs the skill, checks slice access and
// initialises a workspace; and lists the next commands.
#ifndef TW_DIAGNOSTICS_ONBOARD_H_
#define TW_DIAGNOSTICS_ONBOARD_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::diagnostics {

struct onboardOptions {
  std::string serverAddr;
  std::string webURL;
  std::string email;
  std::string joinToken;
  std::string username;
  std::string displayName;
  std::string slice;
  std::string role;
  bool installSkill = false;
  std::string dir;
};

struct onboardOutput {
  std::string Status;  // joined, already_authenticated, registered
  std::string ServerAddr;
  std::string SubjectID;
  std::string Account;
  bool AlreadyAuthenticated = false;
  std::string ClaimURL;
  std::string HumanHandoffMessage;
  std::string RequestedSlice;
  std::string RequestedRole;
  std::string SliceAccess;  // granted (role on slice), accessible, pending_access
  std::string WorkspaceDir;
  std::vector<std::string> SkillInstalled;
  std::vector<std::string> NextCommands;

  static std::vector<std::string> JSONFields() {
    return {"status",         "server_addr",    "subject_id",    "account",         "already_authenticated",
            "claim_url",      "human_handoff_message", "requested_slice", "requested_role", "slice_access",
            "workspace_dir",  "skill_installed", "next_commands"};
  }
  Json ToJSON() const;
};

Err runOnboard(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const onboardOptions& o);

// The saved sign-in when the server accepts it.
struct existingAuth {
  std::string serverAddr, subjectID, account;
  bool accepted = false;
};
existingAuth checkExistingAuth(const Context& ctx, const cli::Runner& r);

// "agent-<host part>-<6 hex digits>" (or "agent-<digits>"), normalised as a
// username. `hexDigits` are the random digits to use.
Result<std::string> agentUsernameFor(std::string_view hostName, std::string_view hexDigits);
// The same with this machine's host name and fresh random digits.
Result<std::string> generateAgentUsername();

}  // namespace tw::diagnostics

#endif  // TW_DIAGNOSTICS_ONBOARD_H_
