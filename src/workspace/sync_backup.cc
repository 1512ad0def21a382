// The backup of uncommitted local files that sync takes before it
// overwrites them.
#include <fcntl.h>
#include <sys/stat.h>
#include <time.h>
#include <unistd.h>

#include <chrono>

#include <fmt/format.h>

#include "base/files.h"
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

// A new folder of its own under `parent`: the stamp, or the stamp and
// "-2", "-3", … when an earlier backup took it within the same second.
Result<std::string> makeBackupFolder(const std::string& parent) {
  if (Err e = MakeDirAll(parent, 0700)) return e;
  std::string stamp = backupStamp();
  for (int n = 1; n < 10000; n++) {
    std::string name = n == 1 ? stamp : fmt::format("{}-{}", stamp, n);
    if (::mkdir((parent + "/" + name).c_str(), 0700) == 0) return name;
    if (errno != EEXIST) return SysError("mkdir", parent + "/" + name);
  }
  return SysError("mkdir", parent + "/" + stamp, EEXIST);
}

Err copyFd(int from, const std::string& fromName, const std::string& to) {
  UniqueFd out(::open(to.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (!out.valid()) return SysError("open", to);
  std::string buf(256 << 10, '\0');
  for (;;) {
    ssize_t n = ::read(from, buf.data(), buf.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", fromName);
    }
    if (n == 0) break;
    if (Err e = WriteAll(out.get(), std::string_view(buf.data(), static_cast<size_t>(n)), to)) return e;
  }
  if (::fchmod(out.get(), 0600) != 0) return SysError("chmod", to);
  return out.Close(to);
}

}  // namespace

Result<std::string> BackupUncommittedEdits(const std::string& root, const std::vector<std::string>& paths) {
  const std::string parent = root + "/.tw/sync-backup";
  auto name = makeBackupFolder(parent);
  if (!name) return name.error();
  const std::string folder = parent + "/" + *name;
  for (const auto& listed : paths) {
    std::string rel = !listed.empty() && listed[0] == '/' ? listed.substr(1) : listed;
    auto fd = OpenConfinedFile(root, rel);
    if (!fd) {
      if (IsNotExist(fd.error())) continue;
      return WrapText(fd.error(), "back up " + listed + ": " + fd.error().Text());
    }
    auto clean = CleanConfinedRelPath(rel);  // valid: the open above checked it
    std::string dest = folder + "/" + *clean;
    if (Err e = MakeDirAll(dest.substr(0, dest.rfind('/')), 0700)) return e;
    if (Err e = copyFd(fd->get(), rel, dest)) return e;
  }
  return ".tw/sync-backup/" + *name;
}

}  // namespace tw::workspace
