// tw sync in a lazy workspace: the up-to-date answer, the moving sync that
// rebases the layer onto the head through the mount daemon, and the driver
// through which the general sync sequence reads and moves a lazy workspace.
#ifndef TW_MOUNT_LAZY_SYNC_H_
#define TW_MOUNT_LAZY_SYNC_H_

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "lazyfs/manifest.h"
#include "mount/layer_view.h"
#include "workspace/lazy_detect.h"
#include "workspace/sync_apply.h"

namespace tw::mount {

// Moves the layer onto `next`, asking each locally edited path that needs
// a decision: its merged content, its conflict markers (or its local state
// when a side is not text), the head's side for an updated path, else its
// local state; the head's side everywhere when the tree landed.
Err syncLazyWorkspace(const workspace::syncSides& s, workspace::lazyWorkspace& lazy,
                      std::shared_ptr<const lazyfs::Manifest> next, const workspace::workspaceSyncPlan& plan,
                      bool landed, std::shared_ptr<lazyEditsSnapshot> lent = nullptr);

// The general sync's view of a lazy workspace: working files from the
// layer's edits, remote files from the head's manifest, no backup (the move
// takes a checkpoint), moves through the mount daemon.
class lazyWorkspaceSyncDriver : public workspace::workspaceSyncDriver {
 public:
  lazyWorkspaceSyncDriver(cli::Runner r, workspace::lazyWorkspace* lazy, cli::UserConfig user)
      : r_(std::move(r)), lazy_(lazy), user_(std::move(user)) {}
  Err applyStackSnapshot(const workspace::syncServer& srv, const workspace::Config& ws,
                         workspace::v1::ChangesetStack& tree, workspace::State& st, const std::string& newBase,
                         const workspace::BaseSnapshot& target) override;
  Err applySyncPlan(const workspace::syncSides& s, const workspace::workspaceSyncPlan& plan, bool treeActive,
                    bool landed, std::set<std::string>* missing) override;
  Result<std::string> backupUncommitted(const std::vector<std::string>&) override { return std::string(); }
  bool isLazy() const override { return true; }
  Result<workspace::FileMap> remoteFiles(const workspace::syncServer& srv, workspace::Config& ws,
                                         const std::string& newBase) override;
  Result<workspace::WorkingFiles> workingFiles(const Context& ctx, const workspace::Config& ws,
                                               const workspace::BaseSnapshot& base) override;
  std::string root() const override { return lazy_->root; }

 private:
  Result<std::shared_ptr<const lazyfs::Manifest>> kept() const;

  cli::Runner r_;
  workspace::lazyWorkspace* lazy_;
  std::shared_ptr<const lazyfs::Manifest> newManifest_;
  cli::UserConfig user_;
  // The layer's edited paths, from workingFiles.
  std::vector<std::string> editedPaths_;
};

// tw sync in the lazy workspace around the runner's folder.
Err runLazyWorkspaceSync(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                         const std::string& strategy, const cli::UserConfig& user);

// The binding under the slice's definition as listed at `commit` (kept
// as it is when that listing named none); an included path the definition
// dropped stays while one of `editedPaths` lies under it.
workspace::Config boundAsListed(const workspace::Config& ws, const workspace::lazyWorkspace& lazy,
                                const std::string& commit, const std::vector<std::string>& editedPaths);

}  // namespace tw::mount

#endif  // TW_MOUNT_LAZY_SYNC_H_
