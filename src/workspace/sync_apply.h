// What a sync does to a workspace: the driver through which the sync
// sequence reads and writes it, the listing of the slice's files at the new
// base, the writers that apply a plan to a checkout, and the materialising
// of a dependency-tree snapshot.
#ifndef TW_WORKSPACE_SYNC_APPLY_H_
#define TW_WORKSPACE_SYNC_APPLY_H_

#include <memory>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "rpc/conn.h"
#include "proto/core/v1/changeset.pb.h"
#include "store/clients.h"
#include "store/object_cache.h"
#include "workspace/sync_plan.h"
#include "workspace/tree_snapshot.h"

namespace tw::workspace {

// The slice's files at a commit, by global path: each included path listed
// recursively, or walked folder by folder when the server lists one level
// only. Files only (no links); paths outside the slice or under .tw fail.
// An included path the server calls not found is an empty folder only while
// the slice is still the workspace's: with `conn` the slice is checked again
// then, and a slice deleted, out of reach or changed during the listing
// fails with the slice's coded error instead of listing nothing.
Result<FileMap> remoteWorkspaceFiles(const Context& ctx, const store::RepositoryServiceClient& repo,
                                     const std::string& commit, const Config& ws,
                                     const rpc::Conn* conn = nullptr);

// Applies the plan to a checkout: deletions, remote files (streamed from the
// cache, else read from the server), merged files, conflict files, one path
// at a time. A remote file the server no longer has is skipped and its path
// added to `missing`.
Err applyWorkspaceSyncPlan(const syncSides& s, const workspaceSyncPlan& plan, std::set<std::string>* missing);

// Makes the checkout hold exactly the snapshot: working files it lacks are
// removed, files whose content or mode differ are written (from the cache,
// else the blob stream, checked against their hash).
Err materializeWorkspaceSnapshot(const cli::Runner& r, const Context& ctx, const store::BlobServiceClient& blob,
                                 const store::ObjectCache& cache, const Config& ws, const FileMap& files);
// The form every move within a dependency tree takes: a lazy workspace is
// refused with its coded error before anything is touched, the runner's
// object cache opened and missing contents read over the connection (`ctx`
// carries the token). The target commit matters to lazy workspaces only.
Err materializeWorkspaceSnapshot(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn, const Config& ws,
                                 const std::string& targetCommit, const FileMap& files);
// The same when the caller has just checked that the working files are
// exactly `onDisk` (a clean workspace on a known snapshot): no second scan;
// files of `onDisk` the target lacks are removed, and target files whose
// content or mode differ from `onDisk` are written.
Err materializeWorkspaceSnapshotFrom(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                     const Config& ws, const FileMap& onDisk, const FileMap& files);
// The same between two snapshots of one tree over the same base index:
// only the paths either snapshot changes are compared.
Err materializeTreeSnapshotFrom(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn, const Config& ws,
                                const treeSnapshot& onDisk, const treeSnapshot& files);
// Says that the next move of the workspace's files takes it onto `target`
// of the tree, a state the server already holds: a command killed during
// the move is finished, not undone (operation.h, expectWorkspaceMove).
void expectTreeMove(const cli::Runner& r, const v1::ChangesetStack& tree, const std::string& target,
                    const ConflictState* conflicts);
// Takes that back before the files are put back after a failed move.
void dropTreeMove(const cli::Runner& r);
// The error of a move onto a tree the server already changed, stopped by a
// file changed meanwhile (workspace_changed): the workspace stays behind
// that tree, and the hint says how to catch up. Other errors as they are.
Err treeMoveStopped(const Err& e);
// One file of a snapshot; a file without a content hash is left alone.
Err writeSnapshotFile(const Context& ctx, const store::BlobServiceClient& blob, const store::ObjectCache& cache,
                      const std::string& root, const Config& ws, const BaseSnapshotFile& f);

// The server side of a sync: the call context, the connection and the
// clients on it.
struct syncServer {
  Context ctx = Context::Background();
  const rpc::Conn* conn = nullptr;
  const store::RepositoryServiceClient* repo = nullptr;
  const store::BlobServiceClient* blob = nullptr;
  cli::UserConfig user;
};

// How a sync reads and writes one kind of workspace.
class workspaceSyncDriver {
 public:
  virtual ~workspaceSyncDriver() = default;
  // Moves the workspace onto the tree's snapshot at the new base: the
  // state's changeset's patchsets (and those of its ancestors) over it.
  virtual Err applyStackSnapshot(const syncServer& srv, const Config& ws, v1::ChangesetStack& tree, State& st,
                                 const std::string& newBase, const BaseSnapshot& target) = 0;
  // Nothing while a dependency tree is active.
  virtual Err applySyncPlan(const syncSides& s, const workspaceSyncPlan& plan, bool treeActive, bool landed,
                            std::set<std::string>* missing) = 0;
  // The backup folder made (relative to the root), or "".
  virtual Result<std::string> backupUncommitted(const std::vector<std::string>& paths) = 0;
  virtual bool isLazy() const = 0;
  // The files of the new base. A driver whose listing names the slice's
  // definition at that base moves `ws` to it: a slice redefined on the
  // server brings its paths into the workspace with the sync.
  virtual Result<FileMap> remoteFiles(const syncServer& srv, Config& ws, const std::string& newBase) = 0;
  virtual Result<WorkingFiles> workingFiles(const Context& ctx, const Config& ws, const BaseSnapshot& base) = 0;
  virtual std::string root() const = 0;
};

// The driver of a full checkout.
class eagerWorkspaceSyncDriver : public workspaceSyncDriver {
 public:
  eagerWorkspaceSyncDriver(cli::Runner r, std::string root, const store::ObjectCache* cache)
      : r_(std::move(r)), root_(std::move(root)), cache_(cache) {}
  Err applyStackSnapshot(const syncServer& srv, const Config& ws, v1::ChangesetStack& tree, State& st,
                         const std::string& newBase, const BaseSnapshot& target) override;
  Err applySyncPlan(const syncSides& s, const workspaceSyncPlan& plan, bool treeActive, bool landed,
                    std::set<std::string>* missing) override;
  Result<std::string> backupUncommitted(const std::vector<std::string>& paths) override;
  bool isLazy() const override { return false; }
  Result<FileMap> remoteFiles(const syncServer& srv, Config& ws, const std::string& newBase) override;
  Result<WorkingFiles> workingFiles(const Context& ctx, const Config& ws, const BaseSnapshot& base) override;
  std::string root() const override { return root_; }

 private:
  cli::Runner r_;
  std::string root_;
  const store::ObjectCache* cache_;
};

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SYNC_APPLY_H_
