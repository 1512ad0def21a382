// The account command package: organizations, members, invitations,
// profiles, the active account, the CI runner pool and choosing a username.
#ifndef TW_AUTH_ACCOUNT_CMD_H_
#define TW_AUTH_ACCOUNT_CMD_H_

#include <memory>
#include <string>
#include <vector>

#include "cli/app.h"
#include "cli/output.h"
#include "cli/command.h"
#include "cli/errors.h"
#include "proto/core/v1/auth.pb.h"

namespace tw::cli {
class Session;
}

namespace tw::auth::account {

namespace api = tarnwick::core::v1;

// owner, admin, writer, member, contributor, reader.
const std::vector<std::string>& memberRoles();
// The group's per-status hints for its server calls.
const cli::DomainErrorOverrides& accountErrorOverrides();

struct memberOutput {
  std::string Username{}, SubjectID{}, Role{}, DisplayName{}, Kind{};
  bool You = false;
  bool ClaimedAgent = false;
  Json ToJSON() const;
};

struct membersOutput {
  std::string Account, Kind;
  std::vector<memberOutput> Members;
  Json ToJSON() const;
};

struct profileOutput {
  std::string Account, Kind, DisplayName, Description, Website, CreatedAt;
  Json ToJSON() const;
};

struct chooseUsernameOutput {
  std::string SubjectID, Account;
  static std::vector<std::string> JSONFields() { return {"subject_id", "account"}; }
  Json ToJSON() const;
};

struct invitationOutput {
  std::string Account, Username, Role, InvitedBy, CreatedAt;
  Json ToJSON() const;
};

struct ciRunnersOutput {
  std::string Account;
  std::vector<std::string> DaemonIDs;    // null in JSON when empty
  std::vector<std::string> DaemonNames;  // null in JSON when empty
  static std::vector<std::string> JSONFields() { return {"account", "daemon_ids", "daemon_names"}; }
  Json ToJSON() const;
};

std::vector<memberOutput> membersFromProto(const google::protobuf::RepeatedPtrField<api::AccountMember>& members);
// One line per member: name, tab, role, and the notes in parentheses.
void printMembers(std::ostream& w, const std::vector<memberOutput>& members);
void printCIRunners(std::ostream& w, const std::string& account, const std::vector<std::string>& ids,
                    const std::vector<std::string>& names);
// The coded not_found for a member list the caller may not see, naming the
// slices of that account shared with the caller when there are some.
Err accountNotFoundError(cli::Session& s, const std::string& account, const Err& notFound);

// The account group. Run functions copy `opts` when they run.
std::unique_ptr<cli::Command> NewCommand(cli::AppPtr app, cli::Options* opts);

// The subcommands of the members and CI pool Parts, in table order.
std::unique_ptr<cli::Command> membersCommand(cli::AppPtr app, cli::Options* opts);
std::unique_ptr<cli::Command> setMemberCommand(cli::AppPtr app, cli::Options* opts);
std::unique_ptr<cli::Command> removeMemberCommand(cli::AppPtr app, cli::Options* opts);
std::unique_ptr<cli::Command> inviteCommand(cli::AppPtr app, cli::Options* opts);
std::unique_ptr<cli::Command> invitationsCommand(cli::AppPtr app, cli::Options* opts);
std::unique_ptr<cli::Command> respondCommand(cli::AppPtr app, cli::Options* opts, bool accept);
std::unique_ptr<cli::Command> cancelInviteCommand(cli::AppPtr app, cli::Options* opts);
std::unique_ptr<cli::Command> ciRunnersCommand(cli::AppPtr app, cli::Options* opts);
std::unique_ptr<cli::Command> setCIDaemonCommand(cli::AppPtr app, cli::Options* opts);

}  // namespace tw::auth::account

#endif  // TW_AUTH_ACCOUNT_CMD_H_
