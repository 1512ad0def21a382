// A function run in a bounded, forked copy of this process.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>

#include "base/files.h"
#include "base/process.h"

namespace tw {
namespace {

// The data the process holds now (the data segment, heap mappings and the
// stack), in bytes; 0 when it cannot be told.
uint64_t forkedDataInUse() {
  std::FILE* f = std::fopen("/proc/self/statm", "re");
  if (f == nullptr) return 0;
  unsigned long size = 0, resident = 0, shared = 0, text = 0, lib = 0, data = 0;
  // The sixth number counts pages, so all six must be read before it can be used: 500 pages of
  // 4096 bytes give 2048000.
  int n = std::fscanf(f, "%lu %lu %lu %lu %lu %lu", &size, &resident, &shared, &text, &lib, &data);
  std::fclose(f);
  if (n != 6) return 0;
  return static_cast<uint64_t>(data) * static_cast<uint64_t>(::sysconf(_SC_PAGESIZE));
}

ExitStatus forkedStatusOf(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) s.code = WEXITSTATUS(raw);
  if (WIFSIGNALED(raw)) s.signal = WTERMSIG(raw);
  return s;
}

}  // namespace

// The child runs the body with the pipe's write end and exits with its result. The parent passes
// what it reads to onData until end of file, an error, cancellation or the deadline, then reaps
// the child.
Result<ExitStatus> RunForked(const ForkedRunOptions& opts, const Context& ctx) {
  if (Err e = ctx.Error()) return e;
  int fds[2];
  if (::pipe2(fds, O_CLOEXEC) != 0) return SysError("pipe", "");
  UniqueFd readEnd(fds[0]), writeEnd(fds[1]);
  // Taken before the fork: a parent that died before the child's prctl sends no death signal, and
  // the child sees that by a changed getppid.
  const pid_t parent = ::getpid();
  // fork, not _Fork: the copy allocates, and fork leaves malloc's locks
  // free in it whatever other threads held.
  pid_t pid = ::fork();
  if (pid < 0) return SysError("fork", "");
  if (pid == 0) {
    (void)::prctl(PR_SET_PDEATHSIG, SIGKILL, 0, 0, 0);
    if (::getppid() != parent) ::_exit(127);
    ::close(readEnd.release());
    if (opts.dataBytes != 0) {
      // The limit covers data inherited through the fork too, so the allowance goes on top: 300
      // MiB held and 100 MiB allowed make 400 MiB.
      uint64_t limit = forkedDataInUse() + opts.dataBytes;
      struct rlimit rl {limit, limit};
      if (::setrlimit(RLIMIT_DATA, &rl) != 0) ::_exit(127);
    }
    ::_exit(opts.body(writeEnd.get()));
  }
  // While the parent held a write end, read would never report end of file.
  writeEnd = UniqueFd();
  const auto deadline = std::chrono::steady_clock::now() + opts.timeLimit;
  bool overTime = false;
  Err failed;
  std::string buf(1 << 16, '\0');
  while (true) {
    struct pollfd p {readEnd.get(), POLLIN, 0};
    // Waking every 100 ms lets cancellation and the deadline be noticed while the child writes
    // nothing.
    int ready = ::poll(&p, 1, 100);
    if (ready < 0 && errno != EINTR) {
      failed = SysError("poll", "");
      break;
    }
    if (ctx.Done()) {
      failed = ctx.Error();
      break;
    }
    // A limit of zero or less means no deadline.
    if (opts.timeLimit.count() > 0 && std::chrono::steady_clock::now() >= deadline) {
      overTime = true;
      break;
    }
    if (ready <= 0) continue;
    ssize_t n = ::read(readEnd.get(), buf.data(), buf.size());
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failed = SysError("read", "");
      break;
    }
    if (n == 0) break;
    if (opts.onData) {
      if (Err e = opts.onData(std::string_view(buf.data(), static_cast<size_t>(n)))) {
        failed = e;
        break;
      }
    }
  }
  // Killed before the wait, which would otherwise last as long as the child runs. Until reaped,
  // its pid cannot be reused.
  if (failed || overTime) ::kill(pid, SIGKILL);
  int raw = 0;
  while (::waitpid(pid, &raw, 0) < 0) {
    if (errno != EINTR) return SysError("wait", "");
  }
  if (failed) return failed;
  ExitStatus status = forkedStatusOf(raw);
  // Running over time is no error: the caller gets a status with this flag set.
  status.overTime = overTime;
  return status;
}

}  // namespace tw
