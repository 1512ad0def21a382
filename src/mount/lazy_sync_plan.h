// The plan of a lazy workspace's sync: what happens to each path, from the
// two base manifests and the layer's edits, without a scan or a listing.
#ifndef TW_MOUNT_LAZY_SYNC_PLAN_H_
#define TW_MOUNT_LAZY_SYNC_PLAN_H_

#include <string>

#include "base/result.h"
#include "lazyfs/manifest.h"
#include "workspace/edit_source.h"
#include "workspace/sync_plan.h"

namespace tw::mount {

// The three views of the paths that matter, and the plan over them.
struct lazySyncPlan {
  workspace::BaseSnapshot base;     // the previous base, its files at those paths
  workspace::WorkingFiles working;  // what the layer shows there
  workspace::FileMap remote;        // the head's files there, and merge rules of conflicting paths
  workspace::workspaceSyncPlan plan;
};

// Only paths that differ between the manifests or carry a layer edit are
// compared; a directory entry counts as no file. A head path outside the
// binding's slice fails the whole plan.
Result<lazySyncPlan> buildLazyWorkspaceSyncPlan(const std::string& prevBase, const std::string& head,
                                                const lazyfs::Manifest& oldManifest,
                                                const lazyfs::Manifest& newManifest, const workspace::Config& ws,
                                                const workspace::workspaceEdits& layerEdits);

}  // namespace tw::mount

#endif  // TW_MOUNT_LAZY_SYNC_PLAN_H_
