// Lazy workspace records and state layout: one state folder per workspace,
// named by its id, under the user's mounts root, holding `mount.json`, the
// manifest files of its bases, the layer (`local`), checkpoints and the `tw`
// folder served as the mount's `.tw`.
#ifndef TW_MOUNTD_RECORDS_H_
#define TW_MOUNTD_RECORDS_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/files.h"
#include "base/json.h"
#include "base/result.h"
#include "store/runner_env.h"

namespace tarnwick::core::v1 {
class SliceRef;
}  // namespace tarnwick::core::v1

namespace tw::mountd {

// Ids and folders: one definition, shared with the store's pin scan.
using store::IsValidID;
using store::StateDir;
using store::TwDir;

// "invalid mount workspace id", wrapped by every id refusal (Err::Is).
const Err& ErrInvalidID();
// A new id: 8 random bytes as 16 lowercase hexadecimal digits.
Result<std::string> NewID();
// Nothing for a valid id, else "invalid mount workspace id: %q".
Err ValidateID(std::string_view id);

// The content of mount.json.
struct Record {
  std::string ID;
  std::string Account;
  std::string Slice;
  std::string MountPath;
  std::string ServerAddr;
  std::string BaseCommit;
  int64_t Files = 0;
  std::string CreatedAt;
  std::string MountedAt;
  std::string SliceID;
  std::string DefinitionHash;
  std::vector<std::string> IncludedPaths;
  bool ReadOnly = false;
  std::string ConversationID;
  std::vector<std::string> Prefetch;
  // ManifestCheck of the base's manifest, to find a damaged manifest file
  // by; empty in records written before it was kept.
  std::string ManifestCheck;

  Json ToJSON() const;
  static Result<Record> FromJSON(const Json& value);
  // A new SliceRef with the record's account and slice.
  tarnwick::core::v1::SliceRef Ref() const;
  bool operator==(const Record&) const = default;
};

// A missing mount.json wraps not-exist; one that does not decode fails with
// the coded lazy_workspace_damaged, whose hint repairs it with tw mount.
Result<Record> ReadRecord(const std::string& root, std::string_view id);
// Stores the record as its state folder's mount.json (0600, replaced whole).
Err WriteRecord(const std::string& root, const Record& record);
// Every readable record under the root, sorted by mount path; records that
// cannot be read are passed over.
Result<std::vector<Record>> Records(const std::string& root);
// The same for a root someone else can write (a runtime's home), held open
// as `rootFd`: each state folder and its mount.json are opened without
// following a link, mount.json only as a regular file of a record's size.
std::vector<Record> RecordsAt(int rootFd);
// A state folder whose mount.json does not decode, or is missing beside a
// layer or checkpoints: what the rest of the folder and the damaged text
// still tell.
struct DamagedRecord {
  std::string ID;
  std::string Cause;
  std::string MountPath;  // read from the damaged text; empty when it is lost
  std::string ServerAddr;
  std::string CreatedAt;
};
Result<std::vector<DamagedRecord>> DamagedRecords(const std::string& root);
// The damaged record that designates the argument as FindRecord would; none
// when no damaged record does.
std::optional<DamagedRecord> FindDamagedRecord(const std::string& root, const std::string& cwd,
                                               const std::string& arg);
// The coded lazy_workspace_damaged of a damaged record, its hint a tw mount
// that writes the record again (at `dir` when its mount path is lost).
Err DamagedRecordError(const DamagedRecord& d, const std::string& dir = "<dir>");

// The record an argument designates: its id, or a path at or below its
// mount path (the innermost wins), by the path as given or else with links
// resolved; else the coded not_a_lazy_workspace (lazy_workspace_damaged for
// a damaged record that designates it).
Result<Record> FindRecord(const std::string& root, const std::string& cwd, const std::string& arg);
// Whether two mount paths name one folder: equal, or equal once their
// links are resolved.
bool SameMountPath(const std::string& a, const std::string& b);

// The lock of a workspace's state folder: held by a mount from finding the
// workspace until it is served, and by whatever removes or moves the state
// (a discard, a workspace delete, the agent daemon), so that neither pulls
// the state from under the other. An invalid descriptor when the folder is
// gone; the caller then reads the record again.
Result<UniqueFd> LockStateDir(const std::string& stateDir);

// The id in `dir`/.tw/lazy.json, or "" when there is none or it is invalid.
std::string LazyWorkspaceID(const std::string& dir);

}  // namespace tw::mountd

#endif  // TW_MOUNTD_RECORDS_H_
