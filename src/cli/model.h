// Identifier and name rules shared by the command families: changeset and
// commit ids, slice and group handles, roles, owner e-mail, secret names,
// check statuses and the attribution line. Pure functions.
#ifndef TW_CLI_MODEL_H_
#define TW_CLI_MODEL_H_

#include <string>
#include <vector>

#include "base/result.h"

namespace tarnwick::core::v1 {
class ActorAttribution;
}

namespace tw::model {

// The sentinel every validation error wraps; its text is "invalid".
const Err& ErrInvalid();

extern const std::vector<std::string> SliceRoles;    // admin, writer, contributor, reader
extern const std::vector<std::string> AccountRoles;  // owner, admin, writer, member, contributor, reader

// "cs_" + 4..32 hex digits, or not ok.
bool ChangesetIDLookupPrefix(const std::string& input, std::string* lookup);
// "sha256:" + 7..64 hex digits, or not ok.
bool CommitIDLookupPrefix(const std::string& input, std::string* lookup);

// Whether a selector names the changeset: equal, or one lookup prefix (id or
// handle without "cs_") a prefix of the other.
bool SameChangesetSelector(const std::string& selector, const std::string& changesetID);
// Whether the selector a user typed names the changeset id: equal texts, or
// the selector's lookup prefix (4 to 32 hexadecimal digits, case, blanks and
// "cs_" ignored) begins the id's. A selector longer than the id never does.
bool ChangesetSelectorMatches(const std::string& selector, const std::string& changesetID);

struct SliceHandle {
  std::string account, slice;
};
// Splits "account:slice" or "account/slice"; both parts must be non-empty.
bool SplitSliceHandle(const std::string& handle, SliceHandle* out);

int SliceRoleRank(const std::string& role);
int AccountRoleRank(const std::string& role);
Result<std::string> NormalizeAPIKeyMaxRole(const std::string& role);
Result<std::string> NormalizeDelegatedAgentSliceRole(const std::string& slice, const std::string& role);
Result<std::string> NormalizeOwnerEmail(const std::string& address);

Result<std::string> NormalizeGroupAccount(const std::string& value);
Result<std::string> NormalizeGroupName(const std::string& value);
std::string FormatGroupHandle(const std::string& account, const std::string& name);
struct GroupRef {
  std::string account, name;
};
Result<GroupRef> ParseGroupRefStrict(const std::string& reference);

bool ValidSliceSecretName(const std::string& name);
bool NormalizeCheckStatus(const std::string& status, std::string* out);
bool IsTerminalCheckRunStatus(const std::string& status);

// "actor (for controller) via daemon, conversation id"; null attribution
// reads as empty.
std::string FormatActorAttribution(const tarnwick::core::v1::ActorAttribution* attribution,
                                   const std::string& fallback);

}  // namespace tw::model

#endif  // TW_CLI_MODEL_H_
