// The group command family: account groups (@account/name) and their members.
#ifndef TW_AUTH_GROUP_H_
#define TW_AUTH_GROUP_H_

#include <memory>
#include <string>
#include <vector>

#include "auth/auth_cmd.h"
#include "cli/command.h"
#include "cli/errors.h"

namespace tw::cli {
class Session;
}

namespace tw::auth {

struct groupMemberOutput {
  std::string Username, SubjectID, DisplayName, Kind, AddedBy, CreatedAt;
  Json ToJSON() const;
};

struct groupOutput {
  std::string ID, Account, Name, Handle, Description, CreatedBy, CreatedAt, UpdatedAt;
  int32_t MemberCount = 0;
  std::vector<groupMemberOutput> Members;

  static std::vector<std::string> JSONFields() {
    return {"id",         "account",    "name",       "handle",       "description",
            "created_by", "created_at", "updated_at", "member_count", "members"};
  }
  Json ToJSON() const;
};

// `group` may be null (an absent message).
groupOutput groupFromProto(const api::AccountGroup* group);
// The group overrides: only the hint of PermissionDenied, NotFound and
// AlreadyExists is replaced.
const cli::DomainErrorOverrides& groupErrorOverrides();

struct groupTarget {
  std::string account, name;
};
// "@account/name", "account/name" or a bare name in the default account.
Result<groupTarget> resolveCLIGroupTarget(cli::Session& s, const std::string& reference);

std::unique_ptr<cli::Command> groupCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::auth

#endif  // TW_AUTH_GROUP_H_
