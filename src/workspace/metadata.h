// Workspace metadata files beyond the binding and state (cli/workspace_meta):
// the base snapshot, the unresolved conflicts, and the store through which
// sync commits a new base.
#ifndef TW_WORKSPACE_METADATA_H_
#define TW_WORKSPACE_METADATA_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cli/runner.h"
#include "workspace/paths.h"

namespace tw::workspace {

// One file of a base snapshot.
struct BaseSnapshotFile {
  std::string Path;  // global path
  std::string RelPath;
  std::string ContentHash;
  uint32_t Mode = 0;
  int64_t Size = 0;

  Json ToJSON() const;
  static Result<BaseSnapshotFile> FromJSON(const Json& doc);
  bool operator==(const BaseSnapshotFile&) const = default;
};

// base_snapshot.json: the base commit and its files by global path.
struct BaseSnapshot {
  std::string CommitID;
  std::map<std::string, BaseSnapshotFile> Files;

  Json ToJSON() const;
  static Result<BaseSnapshot> FromJSON(const Json& doc);
  static Result<BaseSnapshot> FromJSON(const SortedJson& doc);
};

// The files of a base by global path.
using FileMap = std::map<std::string, BaseSnapshotFile>;

// One conflicting path of a sync or restack.
struct Conflict {
  std::string Path;
  std::string ConflictClass;
  std::string OldBaseCommitID;
  std::string NewBaseCommitID;
  std::string BaseFingerprint;
  std::string LocalFingerprint;
  std::string RemoteFingerprint;
  std::string BaseContentHash;
  std::string LocalContentHash;
  std::string RemoteContentHash;

  Json ToJSON() const;
  static Result<Conflict> FromJSON(const Json& doc);
  bool operator==(const Conflict&) const = default;
};

// conflicts.json. An absent list (written as null) differs from an empty
// one only in the file's bytes.
struct ConflictState {
  std::string OldBaseCommitID;
  std::string NewBaseCommitID;
  std::string ChangesetID;
  std::string PatchsetID;
  std::optional<std::vector<Conflict>> Conflicts;

  bool HasConflicts() const { return Conflicts && !Conflicts->empty(); }
  Json ToJSON() const;
  static Result<ConflictState> FromJSON(const Json& doc);
};

// The metadata files at a known root. A base_snapshot.json that is missing
// or names no base commit is damage (metadata_damaged), a missing
// conflicts.json an empty state; a file that does not decode fails naming
// it. Writers create .tw (0755) and write 0644.
Result<BaseSnapshot> ReadBaseSnapshotAt(const std::string& root);
// For the rebuild of the base only (hydrate): a missing or empty snapshot
// reads as empty.
Result<BaseSnapshot> ReadBaseSnapshotForRebuildAt(const std::string& root);
Err WriteBaseSnapshotAt(const std::string& root, const BaseSnapshot& snap);
Result<ConflictState> ReadConflictStateAt(const std::string& root);

// The same from the runner's workspace (the root found anew each call).
Result<BaseSnapshot> readBaseSnapshot(const cli::Runner& r);
Err writeBaseSnapshot(const cli::Runner& r, const BaseSnapshot& snap);
// The conflicts and whether the list holds any.
Result<std::pair<ConflictState, bool>> readWorkspaceConflictState(const cli::Runner& r);
// Writes conflicts.json, then pins the contents it names in the object
// cache (when it names any).
Err writeWorkspaceConflictState(const cli::Runner& r, const ConflictState& cs);
// Removes conflicts.json; a missing file is no error.
Err clearWorkspaceConflictState(const cli::Runner& r);
// state.json and conflicts.json changed as one: conflicts.json written
// (given) or removed (none given).
Err writeWorkspaceStateAndConflicts(const cli::Runner& r, const State& st, const ConflictState* conflicts);

// base_snapshot.json as a store read it: the file's size, inode and
// modification time, and how many base snapshots this process had written.
struct BaseSnapshotSeen {
  uint64_t size = 0, inode = 0;
  int64_t mtimeNs = 0;
  uint64_t writes = 0;
  bool operator==(const BaseSnapshotSeen&) const = default;
};

// The loaded metadata of one workspace, owned by the command that opened it.
struct WorkspaceMetadataStore {
  cli::Runner runner;
  Config config;
  State state;
  BaseSnapshot base;
  // Set when `base` is known to be what base_snapshot.json holds while the
  // file is still as seen: a commit of the same snapshot then leaves the
  // file (and its binary form) as they are.
  std::optional<BaseSnapshotSeen> baseSeen = std::nullopt;

  // Makes the given state, binding and snapshot the workspace's base:
  // slice.json, base_snapshot.json, state.json, then conflicts.json written
  // (a non-empty list), removed (an empty list) or left (none given); a file
  // whose content would not change is not written. The store takes the new
  // values only when every write succeeded.
  Err CommitBase(State st, Config cfg, BaseSnapshot snap, const ConflictState* conflicts);
  // Writes slice.json and base_snapshot.json of that base ahead, beside
  // their targets (wsmeta::stageForwardBase), for a move the server records
  // next: killed after that, the move is finished with them.
  Err StageForwardBase(Config cfg, const BaseSnapshot& snap) const;
  // Whether base_snapshot.json already holds `snap` (see baseSeen).
  bool baseUnchanged(const BaseSnapshot& snap) const;
};

// Reads slice.json, state.json and base_snapshot.json, in that order.
Result<WorkspaceMetadataStore> openWorkspaceMetadataStore(const cli::Runner& r);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_METADATA_H_
