// Processes that use a mount, found through /proc.
#include "mount/mount_users.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>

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

// Whether a line of /proc/<pid>/maps maps a file of the device: its fourth
// field is the device as major:minor in hexadecimal.
bool mapsDevice(const std::string& maps, dev_t dev) {
  for (const auto& line : Split(maps, "\n")) {
    auto fields = Split(line, " ");
    if (fields.size() < 4) continue;
    unsigned major = 0, minor = 0;
    if (std::sscanf(std::string(fields[3]).c_str(), "%x:%x", &major, &minor) != 2) continue;
    if (makedev(major, minor) == dev) return true;
  }
  return false;
}

bool usesDevice(const std::string& proc, dev_t dev) {
  if (onDevice(proc + "/cwd", dev) || onDevice(proc + "/root", dev)) return true;
  if (DIR* d = ::opendir((proc + "/fd").c_str())) {
    bool found = false;
    while (dirent* de = ::readdir(d)) {
      if (de->d_name[0] == '.') continue;
      if (onDevice(proc + "/fd/" + de->d_name, dev)) {
        found = true;
        break;
      }
    }
    ::closedir(d);
    if (found) return true;
  }
  auto maps = ReadFile(proc + "/maps");
  return maps && mapsDevice(*maps, dev);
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
