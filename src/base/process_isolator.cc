// The isolator of repository code: this program started again (through
// /proc/self/exe) with a marker argument, which before main enters a user
// and a mount namespace of its own, gives the program private copies of
// the temporary folders (without other runs' folders), makes the owner's
// home read-only but for the folders the run writes, covers the paths it
// was given with empty ones, enters a second pair of namespaces (which
// locks those mounts in place) and execs the program.
//
// It runs as a program of its own, not in the forked copy of tw: a user
// namespace takes its id maps from the process itself, and tw's processes
// are not dumpable (so that their memory, which holds tokens, cannot be
// read), which leaves their /proc files, uid_map among them, to root. A
// fresh exec holds nothing of tw's and may write them.
//
// In the namespaces the program keeps its user and group ids (mapped to
// themselves) and no capability outside them: it cannot read the memory,
// environment, folder or descriptors of any process outside them, even
// one of its own user, nor undo the mounts.
#include <dirent.h>
#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <mutex>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/process.h"
#include "base/process_keeper.h"
#include "base/strings.h"

namespace tw::keeper {
namespace {

constexpr const char* kIsolateMarker = "--tw-isolate-and-exec";
constexpr const char* kProbeMarker = "--tw-isolate-probe";
// After the isolate marker: whether the program gets a PID namespace.
constexpr const char* kPidNamespace = "pid";
constexpr const char* kNoPidNamespace = "nopid";
// The probe's exit codes: everything works; only the PID namespace fails.
constexpr int kProbeAll = 0;
constexpr int kProbeNoPid = 3;

// isolate()'s answer when a list of state to hide changed while the run
// started (never an errno).
constexpr int kListChanged = -1;

int writeProcFile(const char* path, const char* text) {
  int fd = ::open(path, O_WRONLY | O_CLOEXEC);
  if (fd < 0) return errno;
  ssize_t n = ::write(fd, text, std::strlen(text));
  int err = n < 0 ? errno : 0;
  ::close(fd);
  return err;
}

// A user namespace (and a mount namespace owned by it) in which this
// process keeps its ids.
int enterUserNamespace(uid_t uid, gid_t gid) {
  if (::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0) return errno;
  char map[64];
  std::snprintf(map, sizeof map, "%u %u 1", static_cast<unsigned>(uid), static_cast<unsigned>(uid));
  if (int e = writeProcFile("/proc/self/uid_map", map)) return e;
  if (int e = writeProcFile("/proc/self/setgroups", "deny")) return e;
  std::snprintf(map, sizeof map, "%u %u 1", static_cast<unsigned>(gid), static_cast<unsigned>(gid));
  return writeProcFile("/proc/self/gid_map", map);
}

// Covers a folder with an empty read-only one and a file with /dev/null
// (reads find nothing, writes go nowhere). A path that is not there is
// left alone.
int hide(const char* path) {
  struct stat st;
  if (::stat(path, &st) != 0) return 0;
  if (S_ISDIR(st.st_mode)) {
    if (::mount("tw-hidden", path, "tmpfs", MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=500") != 0) {
      return errno;
    }
    return 0;
  }
  if (::mount("/dev/null", path, nullptr, MS_BIND, nullptr) != 0) return errno;
  return 0;
}

// The argument groups after the marker, each a count and its items.
struct plan {
  char* const* readOnly = nullptr;
  int nReadOnly = 0;
  char* const* writable = nullptr;
  int nWritable = 0;
  char* const* hide = nullptr;
  int nHide = 0;
  char* const* privateDirs = nullptr;
  int nPrivate = 0;
  char* const* omit = nullptr;
  int nOmit = 0;
  char* const* keep = nullptr;
  int nKeep = 0;
  char* const* store = nullptr;  // at most one
  int nStore = 0;
  char* const* showOnly = nullptr;
  int nShowOnly = 0;
  char* const* bindFiles = nullptr;  // source and target in turn
  int nBindFiles = 0;
  char* const* lockedDirs = nullptr;
  int nLockedDirs = 0;
  char* const* stateLists = nullptr;
  int nStateLists = 0;
  char* const* stateListed = nullptr;
  int nStateListed = 0;
  char* const* pinned = nullptr;
  int nPinned = 0;
  char* const* pinnedReadOnly = nullptr;
  int nPinnedReadOnly = 0;
};

// Opens the sources of the plan's file binds, before anything covers them.
std::vector<int> openBindSources(const plan& p) {
  std::vector<int> out;
  for (int i = 0; i + 1 < p.nBindFiles; i += 2) {
    out.push_back(::open(p.bindFiles[i], O_PATH | O_NOFOLLOW | O_CLOEXEC));
  }
  return out;
}

// Binds each source (opened before the covers) read-only over its target,
// a regular file: the run reads the source there and nowhere else. A
// source that is not a regular file of this user, or a target that is not
// a regular file, fails the run.
int bindFiles(const plan& p, const std::vector<int>& sources) {
  for (size_t k = 0; k < sources.size(); ++k) {
    const char* to = p.bindFiles[2 * k + 1];
    struct stat src {}, dst {};
    if (sources[k] < 0) return ENOENT;
    if (::fstat(sources[k], &src) != 0) return errno;
    if (!S_ISREG(src.st_mode) || src.st_uid != ::geteuid()) return EINVAL;
    if (::lstat(to, &dst) != 0) return errno;
    if (!S_ISREG(dst.st_mode)) return EINVAL;
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", sources[k]);
    if (::mount(from, to, nullptr, MS_BIND, nullptr) != 0) return errno;
    constexpr unsigned long kReadOnly = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (::mount(nullptr, to, nullptr, kReadOnly, nullptr) != 0) return errno;
  }
  return 0;
}

// Covers each folder that holds one of `shown` with an empty read-only one
// in which only those of `shown` it held are bound back (their mounts
// included): what is made in the folder later never shows. The folders to
// bring back are opened before their parent is covered. A parent or a
// shown folder that is not a folder is left alone.
int showOnly(const plan& p) {
  std::vector<std::string> parents;
  for (int i = 0; i < p.nShowOnly; ++i) {
    std::string s = p.showOnly[i];
    size_t slash = s.find_last_of('/');
    if (slash == std::string::npos || slash == 0 || slash + 1 == s.size()) continue;
    std::string parent = s.substr(0, slash);
    if (std::find(parents.begin(), parents.end(), parent) == parents.end()) parents.push_back(parent);
  }
  for (const auto& parent : parents) {
    struct stat st;
    if (::stat(parent.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    struct held {
      std::string name;
      int fd;
    };
    std::vector<held> back;
    for (int i = 0; i < p.nShowOnly; ++i) {
      std::string s = p.showOnly[i];
      if (s.size() <= parent.size() + 1 || s.compare(0, parent.size() + 1, parent + "/") != 0) continue;
      std::string name = s.substr(parent.size() + 1);
      if (name.find('/') != std::string::npos) continue;
      int fd = ::open(s.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC);
      if (fd >= 0) back.push_back({name, fd});
    }
    int err = 0;
    if (::mount("tw-hidden", parent.c_str(), "tmpfs", MS_NOSUID | MS_NODEV | MS_NOEXEC, "size=4k,mode=500") != 0) {
      err = errno;
    }
    for (const auto& b : back) {
      std::string to = parent + "/" + b.name;
      char from[64];
      std::snprintf(from, sizeof from, "/proc/self/fd/%d", b.fd);
      if (err == 0 &&
          (::mkdir(to.c_str(), 0700) != 0 || ::mount(from, to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0)) {
        err = errno;
      }
      ::close(b.fd);
    }
    constexpr unsigned long kReadOnly = MS_REMOUNT | MS_BIND | MS_RDONLY | MS_NOSUID | MS_NODEV | MS_NOEXEC;
    if (err == 0 && ::mount(nullptr, parent.c_str(), nullptr, kReadOnly, nullptr) != 0) {
      err = errno;
    }
    if (err != 0) return err;
  }
  return 0;
}

// What a private temporary folder may hold in memory where no folder of
// the run's own backs it.
constexpr const char* kPrivateTmpfsSize = "size=10%";

bool listed(char* const* list, int n, const char* name) {
  for (int i = 0; i < n; ++i) {
    if (std::strcmp(list[i], name) == 0) return true;
  }
  return false;
}

bool omitted(const plan& p, const char* name) {
  if (listed(p.keep, p.nKeep, name)) return false;
  for (int i = 0; i < p.nOmit; ++i) {
    if (std::strncmp(name, p.omit[i], std::strlen(p.omit[i])) == 0) return true;
  }
  return false;
}

// Covers folder `dir` with a writable tmpfs holding what was in it (each
// entry bound back, links made again), less the omitted entries: a run
// sees no folder another run makes there, before or after its start, and
// what it writes there directly stays its own. An entry that cannot be
// bound back is left out; one of the run's own must be there.
int privatize(const char* dir, const plan& p, int index) {
  int dfd = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd < 0) return 0;
  struct stat dst;
  if (::fstat(dfd, &dst) != 0) return errno;
  struct entry {
    std::string name;
    int fd;
  };
  std::vector<entry> entries;
  DIR* d = ::fdopendir(::dup(dfd));
  if (d == nullptr) return errno;
  while (struct dirent* e = ::readdir(d)) {
    if (std::strcmp(e->d_name, ".") == 0 || std::strcmp(e->d_name, "..") == 0 || omitted(p, e->d_name)) continue;
    int fd = ::openat(dfd, e->d_name, O_PATH | O_NOFOLLOW | O_CLOEXEC);
    if (fd >= 0) entries.push_back({e->d_name, fd});
  }
  ::closedir(d);
  // The run's own first: a folder too full for the mount table still
  // holds them.
  std::stable_partition(entries.begin(), entries.end(),
                        [&](const entry& e) { return listed(p.keep, p.nKeep, e.name.c_str()); });
  if (p.nStore > 0) {
    // A folder in the run's own area, on disk: what the run writes here
    // takes no memory and goes with the run's folder.
    char name[16];
    std::snprintf(name, sizeof name, "%d", index);
    int store = ::open(p.store[0], O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW);
    if (store < 0) return errno;
    int err = ::mkdirat(store, name, 0700) != 0 ? errno : 0;
    int fd = err == 0 ? ::openat(store, name, O_RDONLY | O_DIRECTORY | O_CLOEXEC | O_NOFOLLOW) : -1;
    if (err == 0 && fd < 0) err = errno;
    ::close(store);
    if (err != 0) return err;
    char from[64];
    std::snprintf(from, sizeof from, "/proc/self/fd/%d", fd);
    if (::fchmod(fd, dst.st_mode & 07777) != 0 || ::mount(from, dir, nullptr, MS_BIND, nullptr) != 0) err = errno;
    ::close(fd);
    if (err != 0) return err;
  } else {
    char opts[64];
    std::snprintf(opts, sizeof opts, "mode=%o,%s", static_cast<unsigned>(dst.st_mode & 07777), kPrivateTmpfsSize);
    if (::mount("tw-private", dir, "tmpfs", MS_NOSUID | MS_NODEV, opts) != 0) return errno;
  }
  int top = ::open(dir, O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (top < 0) return errno;
  for (const auto& e : entries) {
    struct stat st;
    bool own = listed(p.keep, p.nKeep, e.name.c_str());
    int err = 0;
    if (::fstatat(e.fd, "", &st, AT_EMPTY_PATH | AT_SYMLINK_NOFOLLOW) != 0) {
      err = errno;
    } else if (S_ISLNK(st.st_mode)) {
      char target[4096];
      ssize_t n = ::readlinkat(e.fd, "", target, sizeof target - 1);
      if (n >= 0) {
        target[n] = '\0';
        if (::symlinkat(target, top, e.name.c_str()) != 0) err = errno;
      }
    } else {
      int made = S_ISDIR(st.st_mode) ? ::mkdirat(top, e.name.c_str(), 0700)
                                      : ::mknodat(top, e.name.c_str(), S_IFREG | 0600, 0);
      std::string to = std::string(dir) + "/" + e.name;
      char from[64];
      std::snprintf(from, sizeof from, "/proc/self/fd/%d", e.fd);
      if (made != 0 || ::mount(from, to.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) {
        err = errno;
        (void)::unlinkat(top, e.name.c_str(), S_ISDIR(st.st_mode) ? AT_REMOVEDIR : 0);
      }
    }
    ::close(e.fd);
    if (err != 0 && own) {
      ::close(top);
      return err;
    }
  }
  ::close(top);
  ::close(dfd);
  return 0;
}

// Whether `inner` is `outer` or lies below it.
bool within(const std::string& inner, const std::string& outer) {
  if (outer == "/") return true;
  return inner.compare(0, outer.size(), outer) == 0 && (inner.size() == outer.size() || inner[outer.size()] == '/');
}

// The mount points at or below `top` and their flags, from the mount
// table: escaped characters (\040) decoded, outer ones first.
struct mountPoint {
  std::string path;
  unsigned long flags = 0;  // MS_RDONLY, MS_NOSUID, ... as mounted
};

std::vector<mountPoint> mountsBelow(const std::string& top) {
  std::vector<mountPoint> out;
  std::ifstream in("/proc/self/mountinfo");
  for (std::string line; std::getline(in, line);) {
    // id parent major:minor root mount-point options ...
    size_t at = 0;
    std::string fields[6];
    for (auto& f : fields) {
      size_t sp = line.find(' ', at);
      f = line.substr(at, sp == std::string::npos ? std::string::npos : sp - at);
      at = sp == std::string::npos ? line.size() : sp + 1;
    }
    mountPoint m{UnescapeMountField(fields[4])};
    if (!within(m.path, top)) continue;
    size_t from = 0;
    const std::string& opts = fields[5];
    while (from <= opts.size()) {
      size_t comma = opts.find(',', from);
      std::string o = opts.substr(from, comma == std::string::npos ? std::string::npos : comma - from);
      if (o == "ro") m.flags |= MS_RDONLY;
      if (o == "nosuid") m.flags |= MS_NOSUID;
      if (o == "nodev") m.flags |= MS_NODEV;
      if (o == "noexec") m.flags |= MS_NOEXEC;
      if (o == "noatime") m.flags |= MS_NOATIME;
      if (o == "nodiratime") m.flags |= MS_NODIRATIME;
      if (o == "relatime") m.flags |= MS_RELATIME;
      if (comma == std::string::npos) break;
      from = comma + 1;
    }
    out.push_back(std::move(m));
  }
  std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.path.size() < b.path.size(); });
  return out;
}

#ifndef SYS_mount_setattr
#define SYS_mount_setattr 442
#endif
constexpr unsigned kAttrRdonly = 0x1;        // MOUNT_ATTR_RDONLY
constexpr unsigned kAtRecursive = 0x8000;    // AT_RECURSIVE
struct mountAttr {
  uint64_t set, clear, propagation, userns;
};

// Sets or clears read-only on the mount at `path` (and with `recursive`
// every mount below it) in one call; ENOSYS where the kernel is older than
// 5.12 or a test asks for the older way.
int setAttr(const std::string& path, bool readOnly, bool recursive) {
  static const bool off = [] {
    const char* v = std::getenv("TW_TEST_NO_MOUNT_SETATTR");
    return v != nullptr && *v != '\0';
  }();
  if (off) return ENOSYS;
  mountAttr a{readOnly ? kAttrRdonly : 0, readOnly ? 0 : kAttrRdonly, 0, 0};
  if (::syscall(SYS_mount_setattr, AT_FDCWD, path.c_str(), recursive ? kAtRecursive : 0, &a, sizeof a) != 0) {
    return errno;
  }
  return 0;
}

// The same through a remount of each mount, which must repeat its other
// flags (a user namespace may not change those it was given).
int remount(const mountPoint& m, bool readOnly) {
  unsigned long flags = (m.flags & ~static_cast<unsigned long>(MS_RDONLY)) | (readOnly ? MS_RDONLY : 0);
  if (::mount(nullptr, m.path.c_str(), nullptr, MS_REMOUNT | MS_BIND | flags, nullptr) != 0) return errno;
  return 0;
}

// Makes `home` read-only, every mount below it included (lazy
// workspaces, other runs' private folders), then binds back writable each
// folder of `writable` below it, as they were: a mount that was read-only
// before stays so. Each is bound onto itself first, so that the change
// reaches no mount outside the run's namespace.
int protectHome(const std::string& home, const std::vector<std::string>& writable) {
  if (::mount(home.c_str(), home.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
  int e = setAttr(home, true, true);
  if (e == ENOSYS) {
    // Outer ones first: a mount below may be hidden by a later one; only
    // the home itself must take the change.
    e = 0;
    for (const auto& m : mountsBelow(home)) {
      int r = remount(m, true);
      if (r != 0 && m.path == home) e = r;
    }
  }
  if (e != 0) return e;
  for (const auto& w : writable) {
    if (w == home || !within(w, home)) continue;
    if (::mount(w.c_str(), w.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
    if (setAttr(w, false, true) == 0) continue;
    // Older kernels, or a mount below that was read-only before (which
    // the namespace may not make writable): one by one, passing over those.
    for (const auto& m : mountsBelow(w)) {
      if (setAttr(m.path, false, false) == ENOSYS) (void)remount(m, false);
    }
  }
  return 0;
}

// The owner's homes made read-only, less one that is, or lies below, a
// folder the run writes (its working folder is the home: it stays
// writable); the run's writable folders and the private temporary folders
// bound back. Paths are resolved first: the mount table holds real paths.
int protectHomes(const plan& p) {
  auto resolved = [](char* const* list, int n) {
    std::vector<std::string> out;
    for (int i = 0; i < n; ++i) {
      char real[PATH_MAX];
      if (::realpath(list[i], real) != nullptr) out.emplace_back(real);
    }
    std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
    return out;
  };
  std::vector<std::string> homes = resolved(p.readOnly, p.nReadOnly);
  std::vector<std::string> writable = resolved(p.writable, p.nWritable);
  std::vector<std::string> back = writable;
  for (const auto& d : resolved(p.privateDirs, p.nPrivate)) back.push_back(d);
  std::sort(back.begin(), back.end(), [](const auto& a, const auto& b) { return a.size() < b.size(); });
  std::vector<std::string> done;
  for (const auto& h : homes) {
    // A home that is the temporary folder is its private copy already.
    bool skip = std::any_of(writable.begin(), writable.end(), [&](const auto& w) { return within(h, w); }) ||
                std::any_of(done.begin(), done.end(), [&](const auto& d) { return within(h, d); }) ||
                std::find(back.begin(), back.end(), h) != back.end();
    if (skip) continue;
    if (int e = protectHome(h, back)) return e;
    done.push_back(h);
  }
  return 0;
}

// Makes each folder of `lockedDirs` read-only, every mount below it
// included, also where it lies in a folder the run writes: the run reads
// it and never changes it. A path that is not a folder (or a link) is
// passed over.
int lockDirs(const plan& p) {
  for (int i = 0; i < p.nLockedDirs; ++i) {
    const std::string dir = p.lockedDirs[i];
    struct stat st;
    if (::lstat(dir.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) continue;
    if (::mount(dir.c_str(), dir.c_str(), nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
    int e = setAttr(dir, true, true);
    if (e == ENOSYS) {
      e = 0;
      char real[PATH_MAX];
      if (::realpath(dir.c_str(), real) == nullptr) return errno;
      for (const auto& m : mountsBelow(real)) {
        int r = remount(m, true);
        if (r != 0 && m.path == real) e = r;
      }
    }
    if (e != 0) return e;
  }
  return 0;
}

// Binds each folder of `pinned` and `pinnedReadOnly` onto itself with every
// mount below it (the covers and the folders shown in them): a mount point
// of the run's own namespace cannot be renamed or moved from it. Those of
// `pinnedReadOnly` become read-only at their top only, the mounts below
// staying as they are: nothing can be added to or taken from the folder
// itself. A path that is not a folder (or a link) is passed over.
int pinDirs(const plan& p) {
  auto pin = [](const char* dir, bool readOnly) {
    struct stat st;
    if (::lstat(dir, &st) != 0 || !S_ISDIR(st.st_mode)) return 0;
    if (::mount(dir, dir, nullptr, MS_BIND | MS_REC, nullptr) != 0) return errno;
    if (!readOnly) return 0;
    int e = setAttr(dir, true, false);
    if (e != ENOSYS) return e;
    char real[PATH_MAX];
    if (::realpath(dir, real) == nullptr) return errno;
    for (const auto& m : mountsBelow(real)) {
      if (m.path == real) return remount(m, true);
    }
    return 0;
  };
  for (int i = 0; i < p.nPinned; ++i) {
    if (int e = pin(p.pinned[i], false)) return e;
  }
  for (int i = 0; i < p.nPinnedReadOnly; ++i) {
    if (int e = pin(p.pinnedReadOnly[i], true)) return e;
  }
  return 0;
}

// The folders that hold the lists of `stateLists`, opened before any
// mount: read through them once the mounts are made, the lists are the
// system's, not what the run will see.
std::vector<int> openStateListFolders(const plan& p) {
  std::vector<int> out;
  for (int i = 0; i < p.nStateLists; ++i) {
    std::string path = p.stateLists[i];
    size_t slash = path.find_last_of('/');
    std::string dir = slash == std::string::npos || slash == 0 ? "/" : path.substr(0, slash);
    out.push_back(::open(dir.c_str(), O_PATH | O_DIRECTORY | O_CLOEXEC));
  }
  return out;
}

// Whether every list of `stateLists`, read now that the run's mounts are
// made, names only folders of `stateListed` (its lines beginning with
// "/"): one listed meanwhile holds state the run does not hide. A list or
// folder that is not there names none.
bool stateListsUnchanged(const plan& p, const std::vector<int>& folders) {
  for (int i = 0; i < p.nStateLists; ++i) {
    if (folders[i] < 0) continue;
    std::string path = p.stateLists[i];
    std::string name = path.substr(path.find_last_of('/') + 1);
    int fd = ::openat(folders[i], name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) {
      if (errno == ENOENT) continue;
      return false;
    }
    std::string text;
    char buf[8192];
    for (;;) {
      ssize_t n = ::read(fd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > (1u << 20)) break;
    }
    ::close(fd);
    for (size_t from = 0; from < text.size();) {
      size_t nl = text.find('\n', from);
      std::string line = text.substr(from, nl == std::string::npos ? std::string::npos : nl - from);
      from = nl == std::string::npos ? text.size() : nl + 1;
      if (!line.empty() && line[0] == '/' && !listed(p.stateListed, p.nStateListed, line.c_str())) return false;
    }
  }
  return true;
}

int isolate(const plan& p) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (int e = enterUserNamespace(uid, gid)) return e;
  // Nothing mounted here reaches the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  // The keeper entered the run's folder before these mounts: it enters it
  // again after them, or the run would work on the mounts below (a
  // writable home, the shared temporary folder) and reach them by "..".
  char cwd[PATH_MAX];
  bool inFolder = ::getcwd(cwd, sizeof cwd) != nullptr;
  std::vector<int> sources = openBindSources(p);
  std::vector<int> lists = openStateListFolders(p);
  struct closeAtEnd {
    std::vector<int>& fds;
    ~closeAtEnd() {
      for (int fd : fds) {
        if (fd >= 0) ::close(fd);
      }
    }
  } closer{sources}, listCloser{lists};
  for (int i = 0; i < p.nPrivate; ++i) {
    if (int e = privatize(p.privateDirs[i], p, i)) return e;
  }
  if (int e = protectHomes(p)) return e;
  if (int e = showOnly(p)) return e;
  if (int e = bindFiles(p, sources)) return e;
  if (int e = lockDirs(p)) return e;
  for (int i = 0; i < p.nHide; ++i) {
    if (int e = hide(p.hide[i])) return e;
  }
  if (int e = pinDirs(p)) return e;
  // A daemon listed after the owner read the lists, before these mounts
  // were made, is not hidden: the run does not start (one listed later
  // finds this run and refuses to start while it lasts).
  if (!stateListsUnchanged(p, lists)) return kListChanged;
  if (inFolder && ::chdir(cwd) != 0) return errno;
  // Seen from a namespace below this one, the mounts above are locked: the
  // program (root in them, when it runs as root) cannot take them away.
  return enterUserNamespace(uid, gid);
}

void report(int32_t tag, int32_t value) {
  Record r{tag, value};
  while (::write(kIsolatorReport, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

void redirectToNull() {
  int null = ::open("/dev/null", O_RDWR | O_CLOEXEC);
  if (null < 0) return;
  for (int target = 0; target < 3; ++target) ::dup2(null, target);
  if (null > 2) ::close(null);
}

// Process 1 of the run's PID namespace: a fresh /proc (the run sees its own
// processes only), then the program as its child. It reports the program's
// start and end on kIsolatorReport (the keeper passes them on), reaps what
// the run leaves and ends once nothing is left: the kernel then kills every
// process of the namespace, which is also what a kill of it does. The run
// cannot signal it (no handler is installed) nor read it (not dumpable).
[[noreturn]] void initMain(const char* path, char* const* argv, char* const* envp) {
  (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
  (void)::prctl(PR_SET_DUMPABLE, 0, 0, 0, 0);
  // Where /proc cannot be mounted again (a container that masks parts of
  // it) the run still signals only its own processes.
  (void)::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr);
  sigset_t all, none;
  sigfillset(&all);
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &all, nullptr);
  int execPipe[2];
  if (::pipe2(execPipe, O_CLOEXEC) != 0) {
    report(kExecFailed, errno);
    ::_exit(127);
  }
  pid_t program = ::fork();
  if (program < 0) {
    report(kExecFailed, errno);
    ::_exit(127);
  }
  if (program == 0) {
    ::close(execPipe[0]);
    (void)::prctl(PR_SET_PDEATHSIG, 0, 0, 0, 0);
    ::sigprocmask(SIG_SETMASK, &none, nullptr);
    ::execve(path, argv, envp);
    int e = errno;
    report(kExecFailed, e);
    while (::write(execPipe[1], &e, sizeof e) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  ::close(execPipe[1]);
  redirectToNull();
  int e = 0;
  ssize_t got;
  while ((got = ::read(execPipe[0], &e, sizeof e)) < 0 && errno == EINTR) {
  }
  ::close(execPipe[0]);
  if (got > 0) {
    int st;
    while (::waitpid(program, &st, 0) < 0 && errno == EINTR) {
    }
    ::_exit(127);
  }
  report(kStarted, 0);
  int code = 0;
  for (;;) {
    int st = 0;
    pid_t p = ::waitpid(-1, &st, 0);
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) break;
    if (p == program) {
      report(kExited, st);
      code = WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st);
      // Whether the program left processes running (reaping those that
      // ended meanwhile).
      pid_t q;
      while ((q = ::waitpid(-1, &st, WNOHANG)) > 0 || (q < 0 && errno == EINTR)) {
      }
      if (q == 0) report(kLeftovers, 1);
    }
  }
  ::_exit(code);
}

// Enters a PID namespace of its own and starts its process 1 (initMain),
// which starts the program; this process, outside it, holds nothing of the
// run's and ends with it. Killed (the keeper's stop), it takes process 1
// and with it the whole namespace along.
[[noreturn]] void runInPidNamespace(const char* path, char* const* argv, char* const* envp) {
  if (::unshare(CLONE_NEWPID) != 0) {
    report(kIsolateFailed, errno);
    ::_exit(127);
  }
  pid_t init = ::fork();
  if (init < 0) {
    report(kIsolateFailed, errno);
    ::_exit(127);
  }
  if (init == 0) initMain(path, argv, envp);
  ::close(kIsolatorReport);
  redirectToNull();
  int st = 0;
  while (::waitpid(init, &st, 0) < 0 && errno == EINTR) {
  }
  ::_exit(WIFEXITED(st) ? WEXITSTATUS(st) : 128 + WTERMSIG(st));
}

bool parseCount(const char* text, int* out) {
  if (text == nullptr || *text == '\0') return false;
  long v = 0;
  for (const char* c = text; *c != '\0'; ++c) {
    if (*c < '0' || *c > '9' || v > 100000) return false;
    v = v * 10 + (*c - '0');
  }
  *out = static_cast<int>(v);
  return true;
}

// Runs before main (and before this program's other initialisers) in every
// program that links the keeper; returns at once unless started as the
// isolator. glibc passes a program's initialisers its arguments.
__attribute__((constructor(101))) void isolatorMain(int argc, char** argv, char** envp) {
  if (argc < 2 || argv == nullptr || argv[1] == nullptr) return;
  if (std::strcmp(argv[1], kProbeMarker) == 0) {
    char devNull[] = "/dev/null";
    char* paths[] = {devNull};
    plan p;
    p.hide = paths;
    p.nHide = 1;
    if (isolate(p) != 0) ::_exit(1);
    // A PID namespace whose process 1 mounts its own /proc.
    if (::unshare(CLONE_NEWPID) != 0) ::_exit(kProbeNoPid);
    pid_t init = ::fork();
    if (init == 0) {
      ::_exit(::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) == 0 && ::getpid() == 1 ? 0 : 1);
    }
    int st = 0;
    while (init > 0 && ::waitpid(init, &st, 0) < 0 && errno == EINTR) {
    }
    ::_exit(init > 0 && WIFEXITED(st) && WEXITSTATUS(st) == 0 ? kProbeAll : kProbeNoPid);
  }
  if (std::strcmp(argv[1], kIsolateMarker) != 0) return;
  ::fcntl(kIsolatorReport, F_SETFD, FD_CLOEXEC);
  if (argc < 5 || (std::strcmp(argv[2], kPidNamespace) != 0 && std::strcmp(argv[2], kNoPidNamespace) != 0)) {
    report(kIsolateFailed, EINVAL);
    ::_exit(127);
  }
  const bool pidNamespace = std::strcmp(argv[2], kPidNamespace) == 0;
  const int at = 3;
  // The plan, read whole from its descriptor (which the program never
  // gets): nine groups, each a count and its items, every one ended by a
  // NUL.
  std::string text;
  {
    char buf[65536];
    for (;;) {
      ssize_t n = ::pread(kIsolatorPlan, buf, sizeof buf, static_cast<off_t>(text.size()));
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        report(kIsolateFailed, errno);
        ::_exit(127);
      }
      if (n == 0) break;
      text.append(buf, static_cast<size_t>(n));
      if (text.size() > (64u << 20)) {
        report(kIsolateFailed, E2BIG);
        ::_exit(127);
      }
    }
    ::close(kIsolatorPlan);
  }
  std::vector<char*> items;
  for (size_t from = 0; from < text.size();) {
    size_t nul = text.find('\0', from);
    if (nul == std::string::npos) {
      report(kIsolateFailed, EINVAL);
      ::_exit(127);
    }
    items.push_back(text.data() + from);
    from = nul + 1;
  }
  plan p;
  struct group {
    char* const** items;
    int* n;
  } groups[] = {{&p.hide, &p.nHide},         {&p.privateDirs, &p.nPrivate}, {&p.omit, &p.nOmit},
                {&p.keep, &p.nKeep},         {&p.readOnly, &p.nReadOnly},   {&p.writable, &p.nWritable},
                {&p.store, &p.nStore},       {&p.showOnly, &p.nShowOnly},   {&p.bindFiles, &p.nBindFiles},
                {&p.lockedDirs, &p.nLockedDirs}, {&p.stateLists, &p.nStateLists}, {&p.stateListed, &p.nStateListed},
                {&p.pinned, &p.nPinned},         {&p.pinnedReadOnly, &p.nPinnedReadOnly}};
  const int nItems = static_cast<int>(items.size());
  int next = 0;
  for (auto& g : groups) {
    if (next >= nItems || !parseCount(items[next], g.n) || *g.n > nItems - next - 1) {
      report(kIsolateFailed, EINVAL);
      ::_exit(127);
    }
    *g.items = items.data() + next + 1;
    next += 1 + *g.n;
  }
  if (next != nItems || p.nStore > 1 || p.nBindFiles % 2 != 0) {
    report(kIsolateFailed, EINVAL);
    ::_exit(127);
  }
  if (int e = isolate(p)) {
    report(e == kListChanged ? kStateListChanged : kIsolateFailed, e);
    ::_exit(127);
  }
  if (pidNamespace) runInPidNamespace(argv[at], argv + at + 1, envp);
  ::execve(argv[at], argv + at + 1, envp);
  report(kExecFailed, errno);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> IsolatorArgv(const IsolatorPlan& plan, const std::string& path,
                                      const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"tw-isolate", kIsolateMarker, plan.pidNamespace ? kPidNamespace : kNoPidNamespace};
  out.push_back(path);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

std::string IsolatorPlanText(const IsolatorPlan& plan) {
  std::string out;
  auto put = [&](const std::string& item) {
    out += item;
    out.push_back('\0');
  };
  std::vector<std::string> store;
  if (!plan.privateStore.empty()) store.push_back(plan.privateStore);
  for (const std::vector<std::string>* group :
       {&plan.hide, &plan.privateDirs, &plan.privateOmit, &plan.privateKeep, &plan.readOnly, &plan.writable,
        static_cast<const std::vector<std::string>*>(&store), &plan.showOnly, &plan.bindFiles, &plan.lockedDirs,
        &plan.stateLists, &plan.stateListed, &plan.pinned, &plan.pinnedReadOnly}) {
    put(std::to_string(group->size()));
    for (const auto& item : *group) put(item);
  }
  return out;
}

namespace {

// The probe's answer, asked once per process: -1 when isolation does not
// work, else its exit code.
int probe() {
  static int code = [] {
    // Where a test wants the behaviour of a machine without them.
    const char* off = std::getenv("TW_TEST_NO_USERNS");
    if (off != nullptr && *off != '\0') return -1;
    ProcessOptions o;
    o.argv = {"/proc/self/exe", kProbeMarker};
    o.out = o.err = Stdio::Null;
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
    auto r = RunProcess(o, ctx);
    cancel();
    if (!r || (r->status.code != kProbeAll && r->status.code != kProbeNoPid)) return -1;
    const char* noPid = std::getenv("TW_TEST_NO_PIDNS");
    if (noPid != nullptr && *noPid != '\0') return kProbeNoPid;
    return r->status.code;
  }();
  return code;
}

}  // namespace

bool IsolationWorks() { return probe() >= 0; }

bool PidNamespaceWorks() { return probe() == kProbeAll; }

}  // namespace tw::keeper
