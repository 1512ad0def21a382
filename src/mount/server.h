// The mount server of one lazy workspace: the FUSE file system over its base
// manifest and local layer, with `.tw` at the root, and the daemon side of
// its control socket. A supervisor runs one per served workspace; the
// foreground `mount` runs one in its own process.
#ifndef TW_MOUNT_SERVER_H_
#define TW_MOUNT_SERVER_H_

#include <sys/types.h>

#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "base/result.h"
#include "mount/env.h"
#include "mountd/records.h"

namespace tw::mount {

// "tw mount needs FUSE, which this system does not have".
Err mountUnsupported();
// Nothing when this build and system can serve: libfuse3 linked in and
// /dev/fuse usable by this user. Else mountUnsupported, or the coded
// fuse_not_permitted when the device is there but this user may not open it.
Err fuseUnavailable();
// The same for a device path (tests).
Err fuseDeviceError(const std::string& device);

class WorkspaceServer {
 public:
  virtual ~WorkspaceServer() = default;
  // Serves until the mount goes away (tw unmount, an outside unmount, Stop).
  virtual Err Wait() = 0;
  // Detaches the mount; Wait then returns.
  virtual void Stop() = 0;
  // Whether its mount is gone or going (Stop, tw unmount, an outside
  // unmount): Wait returns soon, and the workspace may be served anew.
  virtual bool Stopping() const = 0;
  virtual const mountd::Record& record() const = 0;
  // The mount's device, while known: what still uses a detached mount is
  // found by it.
  virtual std::optional<dev_t> Device() const { return std::nullopt; }
};

struct ServeOptions {
  bool Debug = false;  // log every file-system request on standard error
};

// Opens the workspace's layer, mounts it at its mount path and answers its
// control socket. Returns once the mount is up.
Result<std::unique_ptr<WorkspaceServer>> StartServer(const mountEnvironment& env, const mountd::Record& rec,
                                                     const ServeOptions& opts);

}  // namespace tw::mount

#endif  // TW_MOUNT_SERVER_H_
