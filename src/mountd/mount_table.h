// The system's mount table as the lazy-workspace commands need it: whether
// a folder is a mount point, the forced detach of a dead or stuck workspace
// mount, and the wait for a detached mount's server to let go.
#ifndef TW_MOUNTD_MOUNT_TABLE_H_
#define TW_MOUNTD_MOUNT_TABLE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"

namespace tw::mountd {

// The file-system type of the mount server's mounts ("fuse" and the
// subtype "tw" it mounts with): the only mounts ForceUnmount detaches.
inline constexpr std::string_view kFuseType = "fuse.tw";

struct MountInfo {
  std::string MountPoint;  // escapes decoded
  std::string FSType;
  std::string Source;
};

// The lines of /proc/self/mountinfo, in mount order.
std::vector<MountInfo> ParseMountInfo(std::string_view text);

// The path as the kernel names the folder: the folders above it with their
// links resolved, and the last name resolved only when it is a link itself
// (a mount behind it is never asked). Two names of one folder give the same.
std::string ResolvedMountPoint(const std::string& path);
// Whether anything is mounted exactly at the (cleaned) path.
bool IsMounted(const std::string& path);
// Detaches the mount at the path when it is one of ours (kFuseType):
// umount2 with MNT_DETACH as root, else fusermount3 -u -z. Any other mount,
// or none, is refused with a coded error and left alone.
Err ForceUnmount(const std::string& path);
// Whether a mount server holds the layer at `layerDir` (its lock on it).
bool LayerHeldByServer(const std::string& layerDir);
// Waits, up to 10 s times `stepScale` (10 s at the least), until no mount server
// holds the layer of the workspace whose state folder is `stateDir` (its
// lock on the folder "local"); false if one still does. The kernel lets go
// of a mount before its server has closed the layer: what runs next
// (reading the edits offline, removing or moving the state, mounting again)
// must not race the server's last writes.
bool WaitLayerReleased(const std::string& stateDir, double stepScale = 1.0);

}  // namespace tw::mountd

#endif  // TW_MOUNTD_MOUNT_TABLE_H_
