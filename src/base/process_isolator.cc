// The isolator of repository code: this program started again (through
// /proc/self/exe) with a marker argument, which before main enters a user
// and a mount namespace of its own, covers the paths it was given with
// empty ones, enters a second pair of namespaces (which locks those mounts
// in place) and execs the program.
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
#include <fcntl.h>
#include <sched.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>

#include "base/context.h"
#include "base/process.h"
#include "base/process_keeper.h"

namespace tw::keeper {
namespace {

constexpr const char* kIsolateMarker = "--tw-isolate-and-exec";
constexpr const char* kProbeMarker = "--tw-isolate-probe";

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

int isolate(char* const* paths, int n) {
  uid_t uid = ::geteuid();
  gid_t gid = ::getegid();
  if (int e = enterUserNamespace(uid, gid)) return e;
  // Nothing mounted here reaches the rest of the system.
  if (::mount(nullptr, "/", nullptr, MS_REC | MS_SLAVE, nullptr) != 0) return errno;
  for (int i = 0; i < n; ++i) {
    if (int e = hide(paths[i])) return e;
  }
  // Seen from a namespace below this one, the mounts above are locked: the
  // program (root in them, when it runs as root) cannot take them away.
  return enterUserNamespace(uid, gid);
}

void report(int32_t tag, int32_t value) {
  Record r{tag, value};
  while (::write(kIsolatorReport, &r, sizeof r) < 0 && errno == EINTR) {
  }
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
    ::_exit(isolate(paths, 1) == 0 ? 0 : 1);
  }
  if (std::strcmp(argv[1], kIsolateMarker) != 0) return;
  ::fcntl(kIsolatorReport, F_SETFD, FD_CLOEXEC);
  int n = 0;
  if (argc < 5 || !parseCount(argv[2], &n) || n > argc - 5) {
    report(kIsolateFailed, EINVAL);
    ::_exit(127);
  }
  if (int e = isolate(argv + 3, n)) {
    report(kIsolateFailed, e);
    ::_exit(127);
  }
  ::execve(argv[3 + n], argv + 4 + n, envp);
  report(kExecFailed, errno);
  ::_exit(127);
}

}  // namespace

std::vector<std::string> IsolatorArgv(const std::vector<std::string>& hidePaths, const std::string& path,
                                      const std::vector<std::string>& argv) {
  std::vector<std::string> out = {"tw-isolate", kIsolateMarker, std::to_string(hidePaths.size())};
  out.insert(out.end(), hidePaths.begin(), hidePaths.end());
  out.push_back(path);
  out.insert(out.end(), argv.begin(), argv.end());
  return out;
}

bool IsolationWorks() {
  static bool works = [] {
    // Where a test wants the behaviour of a machine without them.
    const char* off = std::getenv("TW_TEST_NO_USERNS");
    if (off != nullptr && *off != '\0') return false;
    ProcessOptions o;
    o.argv = {"/proc/self/exe", kProbeMarker};
    o.out = o.err = Stdio::Null;
    auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::seconds(10));
    auto r = RunProcess(o, ctx);
    cancel();
    return r && r->status.code == 0;
  }();
  return works;
}

}  // namespace tw::keeper
