// What commands acting on a lazy workspace from inside it use of its
// handle (workspace::lazyWorkspace): its base manifest, control calls with
// their coded errors, edits snapshots read once per command and the
// workspace edits computed from them, and the conversions a move needs.
#ifndef TW_MOUNT_HANDLE_H_
#define TW_MOUNT_HANDLE_H_

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cli/user_config.h"
#include "lazyfs/manifest.h"
#include "mount/layer_view.h"
#include "mountd/control.h"
#include "rpc/conn.h"
#include "workspace/edit_source.h"
#include "workspace/lazy_detect.h"

namespace tw::mount {

// The base manifest, loaded once and kept in the handle.
Result<std::shared_ptr<const lazyfs::Manifest>> baseManifest(workspace::lazyWorkspace& lazy);
// A control request to the workspace's daemon: lazy_workspace_not_mounted
// when none answers, workspace_changed when it refused a move because
// files changed. The reply comes back in every case.
mountd::CallResult<mountd::ControlReply> call(const workspace::lazyWorkspace& lazy,
                                              const mountd::ControlRequest& req);
// The edits from the running daemon.
Result<std::shared_ptr<lazyEditsSnapshot>> fetchEditsSnapshot(const workspace::lazyWorkspace& lazy);
// The same, or from the layer on disk when no daemon answers; the handle
// adopts the manifest read offline.
Result<std::shared_ptr<lazyEditsSnapshot>> fetchEditsSnapshotAllowOffline(workspace::lazyWorkspace& lazy);
// The workspace edits of a snapshot, against the layer's base; computed
// once and shared by every caller.
Result<std::shared_ptr<workspace::workspaceEdits>> reportedEdits(lazyEditsSnapshot& snap, const Context& ctx,
                                                                 const workspace::lazyWorkspace& lazy,
                                                                 const workspace::Config& ws);
// Against the base moved through the ancestors' edits (a record of its
// own).
Result<workspace::workspaceEdits> reportedEditsAgainstAncestors(lazyEditsSnapshot& snap, const Context& ctx,
                                                                const workspace::lazyWorkspace& lazy,
                                                                const workspace::FileEdits& ancestors,
                                                                const workspace::Config& ws);
// The manifest of the workspace's slice at a commit: its base without any
// call, else the listing at that commit, written as the workspace's
// manifest file of that commit.
Result<std::shared_ptr<const lazyfs::Manifest>> lazyListingAt(const cli::Runner& r, const Context& ctx,
                                                              const rpc::Conn& conn, workspace::lazyWorkspace& lazy,
                                                              const std::string& commit, const cli::UserConfig& cfg);
using workspace::manifestSnapshot;

}  // namespace tw::mount

#endif  // TW_MOUNT_HANDLE_H_
