// The backup of uncommitted local files that sync takes before it
// overwrites them.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
#include "base/strings.h"
#include "workspace/confined.h"

namespace tw::workspace {
namespace {

// 20250131T235959Z for now, in UTC.
std::string backupStamp() {
  time_t now = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now());
  struct tm tm;
  gmtime_r(&now, &tm);
  char buf[32];
  strftime(buf, sizeof buf, "%Y%m%dT%H%M%SZ", &tm);
  return buf;
}

// A folder opened beneath `at` without following a link; made (0700) when
// missing.
Result<UniqueFd> backupDirAt(int at, const std::string& name, const std::string& shown) {
  if (::mkdirat(at, name.c_str(), 0700) != 0 && errno != EEXIST) return SysError("mkdir", shown);
  UniqueFd fd(::openat(at, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!fd.valid()) {
    if (errno == ELOOP || errno == ENOTDIR) return Errorf("refusing to write a backup through {}: not a folder", shown);
    return SysError("open", shown);
  }
  return fd;
}

// A new folder of its own in .tw/sync-backup: the stamp, or the stamp and
// "-2", "-3", … when an earlier backup took it within the same second.
Result<std::pair<std::string, UniqueFd>> makeBackupFolder(const std::string& root) {
  UniqueFd rootFd(::open(root.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (!rootFd.valid()) return SysError("open", root);
  auto tw = backupDirAt(rootFd.get(), ".tw", root + "/.tw");
  if (!tw) return tw.error();
  auto parent = backupDirAt(tw->get(), "sync-backup", root + "/.tw/sync-backup");
  if (!parent) return parent.error();
  std::string stamp = backupStamp();
  for (int n = 1; n < 10000; n++) {
    std::string name = n == 1 ? stamp : fmt::format("{}-{}", stamp, n);
    std::string shown = root + "/.tw/sync-backup/" + name;
    if (::mkdirat(parent->get(), name.c_str(), 0700) == 0) {
      UniqueFd fd(::openat(parent->get(), name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
      if (!fd.valid()) return SysError("open", shown);
      return std::make_pair(name, std::move(fd));
    }
    if (errno != EEXIST) return SysError("mkdir", shown);
  }
  return SysError("mkdir", root + "/.tw/sync-backup/" + stamp, EEXIST);
}

// Copies an open file to rel beneath the backup folder: its folders made
// (0700) one no-follow step at a time, the copy (0600) written whole.
Err copyIntoBackup(int folderFd, const std::string& folder, const std::string& rel, int from, const std::string& fromName) {
  std::vector<std::string> segs = Split(rel, "/");
  std::string leaf = segs.back();
  segs.pop_back();
  UniqueFd dir(::dup(folderFd));
  if (!dir.valid()) return SysError("open", folder);
  std::string shown = folder;
  for (const auto& seg : segs) {
    shown += "/" + seg;
    auto next = backupDirAt(dir.get(), seg, shown);
    if (!next) return next.error();
    dir = std::move(*next);
  }
  std::string dest = folder + "/" + rel;
  auto out = ConfinedReplacement::Create(dir.get(), leaf, 0600, rel, dest);
  if (!out) return out.error();
  std::string buf(256 << 10, '\0');
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", fromName);
    }
    if (n == 0) break;
    if (Err e = WriteAll(out->fd(), std::string_view(buf.data(), static_cast<size_t>(n)), dest)) return e;
  }
  return out->Commit(nullptr);
}

}  // namespace

Result<std::string> backupOpenFile(const std::string& root, const std::string& rel, int fd) {
  auto made = makeBackupFolder(root);
  if (!made) return made.error();
  auto& [name, folderFd] = *made;
  const std::string folder = root + "/.tw/sync-backup/" + name;
  if (::lseek(fd, 0, SEEK_SET) != 0) return SysError("seek", root + "/" + rel);
  if (Err e = copyIntoBackup(folderFd.get(), folder, rel, fd, root + "/" + rel)) return e;
  return ".tw/sync-backup/" + name;
}

Result<std::string> BackupUncommittedEdits(const std::string& root, const std::vector<std::string>& paths) {
  auto made = makeBackupFolder(root);
  if (!made) return made.error();
  auto& [name, folderFd] = *made;
  const std::string folder = root + "/.tw/sync-backup/" + name;
  for (const auto& listed : paths) {
    std::string rel = !listed.empty() && listed[0] == '/' ? listed.substr(1) : listed;
    auto fd = OpenConfinedFile(root, rel);
    if (!fd) {
      if (IsNotExist(fd.error())) continue;
      return Wrap(fd.error(), "back up " + listed);
    }
    auto clean = CleanConfinedRelPath(rel);  // valid: the open above checked it
    if (Err e = copyIntoBackup(folderFd.get(), folder, *clean, fd->get(), rel)) return e;
  }
  return ".tw/sync-backup/" + name;
}

}  // namespace tw::workspace
