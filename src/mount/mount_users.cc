// Processes that use a mount, found through /proc.
#include "mount/mount_users.h"

#include <dirent.h>
#include <fcntl.h>
#include <limits.h>
#include <stdlib.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>

#include "base/files.h"
#include "base/strings.h"
#include "base/terminal_text.h"

namespace tw::mount {
namespace {

// statx without a round trip to the file system: the device is the
// superblock's, and cached attributes do for the rest.
bool deviceOfPath(const std::string& path, dev_t* dev) {
  struct statx st;
  if (::statx(AT_FDCWD, path.c_str(), AT_STATX_DONT_SYNC, 0, &st) != 0) return false;
  *dev = makedev(st.stx_dev_major, st.stx_dev_minor);
  return true;
}

bool onDevice(const std::string& path, dev_t dev) {
  dev_t d = 0;
  return deviceOfPath(path, &d) && d == dev;
}

// Mappings without an open file (a shared library loaded from the mount)
// are not looked for: reading every process's maps would double the cost
// of the look; what holds the mount that way is reported after the detach.
bool usesDevice(const std::string& proc, dev_t dev) {
  if (onDevice(proc + "/cwd", dev) || onDevice(proc + "/root", dev) || onDevice(proc + "/exe", dev)) return true;
  bool found = false;
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    while (dirent* de = ::readdir(d)) {
      if (de->d_name[0] == '.') continue;
      if (onDevice(proc + "/fd/" + de->d_name, dev)) {
        found = true;
        break;
      }
    }
    ::closedir(d);
  }
  return found;
}

}  // namespace

std::optional<dev_t> MountDevice(const std::string& path) {
  dev_t dev = 0;
  if (!deviceOfPath(path, &dev)) return std::nullopt;
  return dev;
}

std::vector<mountUser> ProcessesOnDevice(dev_t dev, size_t max, size_t* total) {
  std::vector<int> pids;
  if (DIR* d = ::opendir("/proc")) {
    while (dirent* de = ::readdir(d)) {
      char* end = nullptr;
      long pid = std::strtol(de->d_name, &end, 10);
      if (pid > 0 && *end == '\0' && pid != ::getpid()) pids.push_back(int(pid));
    }
    ::closedir(d);
  }
  std::sort(pids.begin(), pids.end());
  std::vector<mountUser> out;
  *total = 0;
  for (int pid : pids) {
    std::string proc = "/proc/" + std::to_string(pid);
    if (!usesDevice(proc, dev)) continue;
    ++*total;
    if (out.size() >= max) continue;
    auto comm = ReadFile(proc + "/comm");
    out.push_back(mountUser{pid, comm ? TrimSpace(*comm) : std::string("?")});
  }
  return out;
}

std::vector<std::string> WorkingFoldersIn(const std::string& mountDir) {
  // The folder as the kernel names it: its parent's links resolved (the
  // mount itself is not asked).
  std::string dir = mountDir;
  size_t slash = dir.rfind('/');
  if (slash != std::string::npos && slash > 0) {
    char buf[PATH_MAX];
    if (::realpath(dir.substr(0, slash).c_str(), buf) != nullptr) dir = std::string(buf) + dir.substr(slash);
  }
  std::vector<std::string> out;
  DIR* d = ::opendir("/proc");
  if (d == nullptr) return out;
  while (dirent* de = ::readdir(d)) {
    char* end = nullptr;
    long pid = std::strtol(de->d_name, &end, 10);
    if (pid <= 0 || *end != '\0') continue;
    char buf[PATH_MAX];
    ssize_t n = ::readlink(("/proc/" + std::string(de->d_name) + "/cwd").c_str(), buf, sizeof buf);
    if (n <= 0 || size_t(n) >= sizeof buf) continue;
    std::string cwd(buf, size_t(n));
    if (cwd == dir) {
      out.push_back("/");
    } else if (cwd.size() > dir.size() && cwd.compare(0, dir.size(), dir) == 0 && cwd[dir.size()] == '/' &&
               !cwd.ends_with(" (deleted)")) {
      out.push_back(cwd.substr(dir.size()));
    }
  }
  ::closedir(d);
  std::sort(out.begin(), out.end());
  out.erase(std::unique(out.begin(), out.end()), out.end());
  return out;
}

std::string DescribeMountUsers(const std::vector<mountUser>& users, size_t total) {
  std::string out;
  for (size_t i = 0; i < users.size(); ++i) {
    if (i > 0) out += i + 1 == users.size() && total == users.size() ? " and " : ", ";
    out += TerminalSafeLine(users[i].name) + " (pid " + std::to_string(users[i].pid) + ")";
  }
  if (total > users.size()) out += " and " + std::to_string(total - users.size()) + " more";
  return out;
}

}  // namespace tw::mount
