// The FUSE server behind StartServer (only in builds with libfuse3).
#ifndef TW_MOUNT_FUSE_FS_H_
#define TW_MOUNT_FUSE_FS_H_

#include <memory>

#include "base/result.h"
#include "mount/server.h"

namespace tw::mount {

Result<std::unique_ptr<WorkspaceServer>> startFuseServer(const mountEnvironment& env, const mountd::Record& rec,
                                                         const ServeOptions& opts);

}  // namespace tw::mount

#endif  // TW_MOUNT_FUSE_FS_H_
