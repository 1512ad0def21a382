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

bool fuseAvailable() {
#ifdef TW_HAVE_FUSE
  int fd = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (fd < 0) return false;
  struct stat st{};
  bool ok = ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode);
  ::close(fd);
  return ok;
#else
  return false;
#endif
}

Result<std::unique_ptr<WorkspaceServer>> StartServer(const mountEnvironment& env, const mountd::Record& rec,
                                                     const ServeOptions& opts) {
#ifdef TW_HAVE_FUSE
  if (!fuseAvailable()) return mountUnsupported();
  return startFuseServer(env, rec, opts);
#else
  (void)env, (void)rec, (void)opts;
  return mountUnsupported();
#endif
}

}  // namespace tw::mount
