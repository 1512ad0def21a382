// The sync plan: what a sync does with every path, from the base snapshot,
// the working files and the remote files of the new base; the merge
// strategies that settle its conflicts; and the prefetch of the contents
// the plan will read.
#ifndef TW_WORKSPACE_SYNC_PLAN_H_
#define TW_WORKSPACE_SYNC_PLAN_H_

#include <cstdint>
#include <optional>
#include <string>
#include <tuple>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "store/clients.h"
#include "store/object_cache.h"
#include "workspace/sync_conflicts.h"

namespace tw::workspace {

// A merged content to write.
struct mergedWorkspaceFile {
  std::string Path;
  std::string Data;
  uint32_t Mode = 0;
};

struct workspaceSyncPlan {
  std::vector<BaseSnapshotFile> RemoteUpserts;
  std::vector<std::string> RemoteDeletes;
  std::vector<mergedWorkspaceFile> MergedFiles;
  std::vector<std::string> UpdatedPaths;
  std::vector<std::string> LocalPaths;
  std::vector<std::string> MergedPaths;
  std::vector<Conflict> Conflicts;
};

// Both absent, or both present with equal hashes and modes (0 read as
// 0100644).
bool sameWorkspaceFile(const BaseSnapshotFile* a, const BaseSnapshotFile* b);

// Decides one path by the sides present (null: absent): nothing, an
// updated path (with the remote upsert or delete), a local path, or a local
// path with a conflict.
void decideWorkspaceSyncPath(const std::string& oldBase, const std::string& newBase, const std::string& path,
                             const BaseSnapshotFile* base, const BaseSnapshotFile* local,
                             const BaseSnapshotFile* remote, workspaceSyncPlan& plan);

// Compares the three views path by path (remote: the slice's files at the
// new base, modes already normalised).
workspaceSyncPlan buildWorkspaceSyncPlan(const std::string& oldBase, const std::string& newBase,
                                         const FileMap& base, const WorkingFiles& working, const FileMap& remote);

// "line", "manual", "ours" or "theirs" (trimmed, lower case; empty is
// "line"); anything else is invalid_args.
Result<std::string> normalizeWorkspaceSyncMergeStrategy(const std::string& text);

// The line merge of one conflict: the merged bytes and mode, or nothing
// when the conflict does not qualify or the sides collide.
Result<std::optional<mergedWorkspaceFile>> tryLineMergeWorkspaceConflict(const syncSides& s, const Conflict& c);

// The folder's merge rule (merge.yaml of the new base) for a conflict the
// line merge left; true when the rule settled it (the plan is changed).
Result<bool> applySyncMergeRule(const syncSides& s, const Conflict& c, workspaceSyncPlan& plan);

// Settles the plan's conflicts by the strategy.
Err applyWorkspaceSyncMergeStrategy(const syncSides& s, const std::string& strategy, workspaceSyncPlan& plan);

// A remote file the plan would write where the workspace keeps a file
// above it, or where it keeps files below it (a folder), cannot be written
// without losing the user's side: it is taken out of the writes and
// becomes a conflict (a file/folder conflict), the workspace keeping its
// own side, as every conflict does.
void settleFileFolderConflicts(const syncSides& s, workspaceSyncPlan& plan);

// Fetches into the cache what applying the plan and writing its conflict
// files will read: at most one batch at the old base and one at the new.
Err prefetchSyncPlanBlobs(const syncSides& s, const store::BlobServiceClient* blob, const v1::SliceRef* ref,
                          const workspaceSyncPlan& plan, bool lazy);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SYNC_PLAN_H_
