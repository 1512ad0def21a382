// Mount points from /proc/self/mountinfo, and forced detaches.
#include "mountd/mount_table.h"

#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/file.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <thread>

#include "base/filepath.h"
#include "base/files.h"
#include "base/process.h"
#include "base/strings.h"
#include "mountd/error.h"

namespace tw::mountd {
namespace {

// The mount point the kernel lists for a clean path: it names resolved
// paths, so a path reached through a linked folder (a home under a link)
// is looked up with its folder's links resolved; the last name, the mount
// point itself, is kept (a dead mount cannot be resolved).
std::string resolvedMountPointAt(const std::string& clean, int links) {
  if (clean == "/") return clean;
  // A link to the mount point: the kernel mounted on the folder it names.
  // Only the link is read, never the mount behind it.
  struct stat st;
  if (links < 40 && ::lstat(clean.c_str(), &st) == 0 && S_ISLNK(st.st_mode)) {
    std::string target(size_t(st.st_size) + 1, '\0');
    ssize_t n = ::readlink(clean.c_str(), target.data(), target.size());
    if (n > 0 && size_t(n) < target.size()) {
      target.resize(size_t(n));
      if (!IsAbsPath(target)) target = JoinPath(DirName(clean), target);
      return resolvedMountPointAt(CleanPath(target), links + 1);
    }
  }
  char buf[PATH_MAX];
  if (::realpath(DirName(clean).c_str(), buf) == nullptr) return clean;
  return JoinPath(buf, BaseName(clean));
}

bool namesMountPoint(const MountInfo& m, const std::string& clean, const std::string& resolved) {
  return m.MountPoint == clean || m.MountPoint == resolved;
}

std::vector<MountInfo> mountTable() {
  auto text = ReadFile("/proc/self/mountinfo");
  if (!text) return {};
  return ParseMountInfo(*text);
}

}  // namespace

std::vector<MountInfo> ParseMountInfo(std::string_view text) {
  std::vector<MountInfo> out;
  for (const auto& line : Split(text, "\n")) {
    auto f = Split(line, " ");
    if (f.size() < 7) continue;
    size_t sep = 6;
    while (sep < f.size() && f[sep] != "-") ++sep;
    if (sep + 2 >= f.size()) continue;
    out.push_back(MountInfo{UnescapeMountField(f[4]), UnescapeMountField(f[sep + 1]), UnescapeMountField(f[sep + 2])});
  }
  return out;
}

std::string ResolvedMountPoint(const std::string& path) { return resolvedMountPointAt(CleanPath(path), 0); }

bool IsMounted(const std::string& path) {
  const std::string target = CleanPath(path);
  const std::string resolved = ResolvedMountPoint(target);
  for (const auto& m : mountTable()) {
    if (namesMountPoint(m, target, resolved)) return true;
  }
  return false;
}

Err ForceUnmount(const std::string& path) {
  std::string target = CleanPath(path);
  const std::string resolved = ResolvedMountPoint(target);
  const MountInfo* top = nullptr;
  auto table = mountTable();
  for (const auto& m : table) {
    if (namesMountPoint(m, target, resolved)) top = &m;
  }
  if (!top) {
    return Error("unmount_failed", "nothing is mounted at " + target, "Run tw mount list to see lazy workspaces.");
  }
  target = top->MountPoint;
  if (top->FSType != kFuseType) {
    return Error("unmount_refused", target + " holds a " + top->FSType + " mount, not a lazy workspace; tw leaves it alone",
                 "Unmount it yourself if it should go.");
  }
  if (::geteuid() == 0) {
    if (::umount2(target.c_str(), MNT_DETACH | UMOUNT_NOFOLLOW) != 0) {
      return Error("unmount_failed", "cannot detach " + target + ": " + ErrnoText(errno),
                   "Run fusermount3 -u -z " + target + ".");
    }
    return {};
  }
  ProcessOptions opts;
  opts.argv = {"fusermount3", "-u", "-z", target};
  auto r = RunProcess(opts);
  if (!r) {
    return Error("unmount_failed", "cannot detach " + target + ": " + r.error().Text(),
                 "Install fuse3 (fusermount3), or unmount it as root.");
  }
  if (!r->status.Success()) {
    std::string why = TrimSpace(r->err);
    return Error("unmount_failed", "cannot detach " + target + ": " + (why.empty() ? r->status.String() : why),
                 "Run fusermount3 -u -z " + target + ".");
  }
  return {};
}

bool LayerHeldByServer(const std::string& layerDir) {
  UniqueFd fd(::open(layerDir.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) return false;
  return ::flock(fd.get(), LOCK_SH | LOCK_NB) != 0 && errno == EWOULDBLOCK;
}

bool WaitLayerReleased(const std::string& stateDir, double stepScale) {
  std::string layer = JoinPath(stateDir, "local");
  // Never below 10 s, whatever a test's scale: the wait ends as soon as the
  // server lets go, and a loaded machine can take seconds to join its
  // threads and close the layer, which a shorter bound would report as a
  // workspace still in use. Only a workspace that is kept waits it out.
  auto wait = std::max(std::chrono::duration<double>(10), std::chrono::duration<double>(10 * stepScale));
  auto until = std::chrono::steady_clock::now() + wait;
  while (LayerHeldByServer(layer) && std::chrono::steady_clock::now() < until) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  return !LayerHeldByServer(layer);
}

}  // namespace tw::mountd
