// The daemon's `rebase`, `switch` and `restore` of a served layer: the new base loaded
// from the state folder, the request checked against the layer's edits at
// the moment of the move (refused with "the workspace changed meanwhile"),
// then the layer moved.
#ifndef TW_MOUNT_DAEMON_MOVES_H_
#define TW_MOUNT_DAEMON_MOVES_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "lazyfs/layer.h"
#include "mountd/protocol.h"

namespace tw::mount {

struct daemonMove {
  lazyfs::FS* layer = nullptr;
  std::string mountsRoot;
  std::string id;
  // Whether a local content (its name in the layer's `files`) is open for
  // writing through the mount right now.
  std::function<bool(const std::string& local)> openForWriting;
};

struct movedLayer {
  lazyfs::MoveResult result;
  std::shared_ptr<const lazyfs::Manifest> base;
};

// The manifest of `commit` for the workspace: the layer's own base, else
// the state folder's manifest file of that commit.
Result<std::shared_ptr<const lazyfs::Manifest>> moveTarget(const daemonMove& m, const std::string& commit);
Result<movedLayer> daemonRebase(const daemonMove& m, const mountd::ControlRequest& req);
Result<movedLayer> daemonSwitch(const daemonMove& m, const mountd::ControlRequest& req);
// The edits of `current` that `within` selects (all without it) equal
// those of `expect`, else "the workspace changed meanwhile".
Err unchangedSince(const std::vector<lazyfs::Edit>& current, const std::vector<lazyfs::Edit>& expect,
                   const std::function<bool(const std::string& path)>& within);
// The control socket's `restore` of req.Paths ("/" for all), checked
// against req.Expect when the request carries it; returns how many local
// edits were undone. Folders of `keepDirs` stay.
Result<int> daemonRestore(const daemonMove& m, const mountd::ControlRequest& req,
                          const std::vector<std::string>& keepDirs);

}  // namespace tw::mount

#endif  // TW_MOUNT_DAEMON_MOVES_H_
