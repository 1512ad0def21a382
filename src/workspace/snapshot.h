// Snapshots: a workspace's edits against a base, optionally reviewed and
// uploaded so that every edit carries a blob id; and snapshot arithmetic,
// which carries a base through the current patchsets of a changeset and its
// ancestors in a dependency tree.
#ifndef TW_WORKSPACE_SNAPSHOT_H_
#define TW_WORKSPACE_SNAPSHOT_H_

#include <chrono>
#include <functional>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "rpc/conn.h"
#include "store/blob_upload.h"
#include "workspace/edit_source.h"
#include "workspace/tree_snapshot.h"

namespace tw::workspace {

struct snapshotStats {
  workspaceScanStats scan;
  store::blobUploadStats upload;
  std::chrono::nanoseconds diffDuration{0};
};

// Looks at the computed edits before anything is uploaded; an error stops.
using editsReview = std::function<Err(const FileEdits&)>;
using sourceReview = std::function<Err(const workspaceEdits&)>;

// What every snapshot function works with: the runner, the sign-in (whose
// token authorises uploads and reads) and the binding.
struct snapshotEnv {
  cli::Runner runner;
  cli::UserConfig user;
  Config ws;
};

// Runs the source against the base, lets `review` see the answer, and with
// `upload` sends the contents the server lacks and sets the blob ids (no
// connection: "connection is required for blob upload"). Workers below 1:
// the defaults.
Result<workspaceEdits> snapshotEditsFromSourceWithStats(const snapshotEnv& env, const Context& ctx,
                                                        const rpc::Conn* conn, editSource& source,
                                                        const std::string& baseCommit, const FileMap& baseFiles,
                                                        bool upload, int hashWorkers,
                                                        int uploadWorkers, const sourceReview& review,
                                                        snapshotStats& stats);
// The same with the source chosen for the workspace.
Result<workspaceEdits> snapshotEditsAgainstBaseWithStats(const snapshotEnv& env, const Context& ctx,
                                                         const rpc::Conn* conn, const std::string& baseCommit,
                                                         const FileMap& baseFiles, bool upload, int hashWorkers,
                                                         int uploadWorkers, const editsReview& review,
                                                         snapshotStats& stats);
Result<workspaceEdits> snapshotEditsAgainstBase(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                                const std::string& baseCommit, const FileMap& baseFiles, bool upload);
// Always uploads, after the review.
Result<workspaceEdits> snapshotEditsReviewed(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                             const std::string& baseCommit, const FileMap& baseFiles,
                                             const editsReview& review);
// Against the workspace's own base snapshot.
Result<workspaceEdits> snapshotEditsWithStats(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                              bool upload, int hashWorkers, int uploadWorkers, snapshotStats& stats);
Result<workspaceEdits> snapshotEdits(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn, bool upload);

// ---- Snapshot arithmetic.

// The current patchset: the one named current, else the last; none without
// patchsets.
const v1::Patchset* currentPatchset(const v1::Changeset* cs);

// The changesets from the tree's root down to the given one (the last).
// Entries without their changeset are fetched with GetChangeset and stored
// back into the tree. An empty list without a tree or for a blank id;
// workspace_base_mismatch, stack_entry_not_found, and
// dependency_tree_loop for parent links that come back to an entry.
Result<std::vector<v1::Changeset>> resolveStackPathChangesets(const snapshotEnv& env, const Context& ctx,
                                                              const rpc::Conn* conn, const std::string& baseCommit,
                                                              v1::ChangesetStack* stack,
                                                              const std::string& changesetID);
// The file edits of those changesets' current patchsets, in path order.
Result<FileEdits> resolveStackAncestorEdits(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                            const std::string& baseCommit, v1::ChangesetStack* stack,
                                            const std::string& changesetID);
// The starting snapshot (copied, never changed) carried through the path
// of the changeset; unchanged without a tree or for a blank id.
Result<std::pair<std::string, FileMap>> stackSnapshotThroughChangesetFromBase(
    const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn, v1::ChangesetStack* stack,
    const std::string& changesetID, const std::string& startCommit, const FileMap& startFiles);
// The same, the starting snapshot taken over instead of copied.
Result<std::pair<std::string, FileMap>> stackSnapshotThroughChangesetFromBase(
    const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn, v1::ChangesetStack* stack,
    const std::string& changesetID, const std::string& startCommit, FileMap&& startFiles);
// The same over the base's index, kept as the changes the path makes: a move
// between entries of a large workspace builds no map of every file.
Result<treeSnapshot> stackTreeSnapshot(const snapshotEnv& env, const Context& ctx, const rpc::Conn* conn,
                                       v1::ChangesetStack* stack, const std::string& changesetID,
                                       const BaseSnapshotIndex& base);
// The same from the workspace's base snapshot.
Result<std::pair<std::string, FileMap>> stackBaseSnapshotThroughChangeset(const snapshotEnv& env, const Context& ctx,
                                                                          const rpc::Conn* conn,
                                                                          v1::ChangesetStack* stack,
                                                                          const std::string& changesetID);

// Applies the edits in order; a failure leaves the ones before it applied.
// An upsert without content hash is invalid_patchset; paths outside the
// slice or under .tw fail with the coded path errors.
Err applyFileEditsToSnapshot(FileMap& files, const FileEdits& edits, const Config& ws);
Err applyFileEditsToSnapshot(treeSnapshot& files, const FileEdits& edits, const Config& ws);
Err applyCurrentPatchsetToSnapshot(FileMap& files, const v1::Changeset* cs, const Config& ws);
Err applyCurrentPatchsetToSnapshot(treeSnapshot& files, const v1::Changeset* cs, const Config& ws);
// P and everything below it.
void deleteSnapshotPath(FileMap& files, const std::string& path);
// P and everything below it moved to Q, each entry once (also when Q lies
// below P). A relative path that cannot be made stops it at that entry.
Err renameSnapshotPath(FileMap& files, const std::string& from, const std::string& to, const Config& ws);
// Copies of P and everything below it at Q; on failure nothing changes.
Err copySnapshotPath(FileMap& files, const std::string& from, const std::string& to, const Config& ws);

// Paths of either map that differ in content hash or mode, told as status
// tells them (workingModeAgrees), sorted.
std::vector<std::string> changedPathsFromSnapshot(const FileMap& base, const WorkingFiles& working);
// The paths where the working files differ from what the active changeset
// holds, both told as edits of one base: the workspace's edits (with the
// working files they name) and the changeset's own. Sorted. What tw sync
// refuses as not captured, told from the edits status already has.
std::vector<std::string> uncapturedPaths(const FileEdits& workspaceEdits, const WorkingFiles& working,
                                         const FileEdits& changesetEdits);
// The distinct paths the edits touch (a rename's old path too), sorted.
std::vector<std::string> changedPathsFromEdits(const FileEdits& edits);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SNAPSHOT_H_
