// The FUSE file system of one lazy workspace (libfuse3, low-level API): an
// inode table over global paths, lookups and reads through the layer, base
// contents fetched on first read (once per content hash), every change
// through the layer's operations, and the state folder's `tw` folder shown
// as `.tw` at the root.
#include "mount/server.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include "base/coded_error.h"
#include "mountd/error.h"

#ifdef TW_HAVE_FUSE
#include "mount/fuse_fs.h"
#endif

namespace tw::mount {

Err mountUnsupported() {
  return Err(mountd::Error("mount_unsupported", "tw mount needs FUSE, which this system does not have",
                           "Use tw init for a full checkout."));
}

Err fuseDeviceError(const std::string& device) {
#ifdef TW_HAVE_FUSE
  int fd = ::open(device.c_str(), O_RDWR | O_CLOEXEC);
  if (fd < 0) {
    // There, but not for this user: a different matter from no FUSE at all.
    if (errno == EACCES || errno == EPERM) {
      return Err(mountd::Error("fuse_not_permitted",
                               "tw mount needs FUSE, and this user may not open " + device + ": permission denied",
                               "Ask an administrator for read and write access to " + device +
                                   " (often the fuse group), or use tw init for a full checkout."));
    }
    return mountUnsupported();
  }
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  ::close(fd);
  return ok ? Err() : mountUnsupported();
#else
  (void)device;
  return mountUnsupported();
#endif
}

Err fuseUnavailable() { return fuseDeviceError("/dev/fuse"); }

Result<std::unique_ptr<WorkspaceServer>> StartServer(const mountEnvironment& env, const mountd::Record& rec,
                                                     const ServeOptions& opts) {
#ifdef TW_HAVE_FUSE
  if (Err e = fuseUnavailable()) return e;
  return startFuseServer(env, rec, opts);
#else
  (void)env, (void)rec, (void)opts;
  return mountUnsupported();
#endif
}

}  // namespace tw::mount
