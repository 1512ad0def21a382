// The keeper of a contained child. Everything after the fork runs in a
// copy of a process that may have had many threads, so it sticks to system
// calls: no allocation, no locks, no stdio.
#include "base/process_keeper.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/prctl.h>
#include <sys/resource.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <time.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace tw::keeper {
namespace {

void put(int fd, int32_t tag, int32_t value) {
  Record r{tag, value};
  while (::write(fd, &r, sizeof r) < 0 && errno == EINTR) {
  }
}

// The signals that make the keeper stop the run.
void stopSignals(sigset_t* set) {
  sigemptyset(set);
  for (int s : {SIGTERM, SIGINT, SIGHUP, SIGQUIT}) sigaddset(set, s);
}

// Closes every descriptor from 3 up except those in keep[0..n).
void closeAllBut(const int* keep, int n) {
  int sorted[8];
  int m = 0;
  for (int i = 0; i < n; ++i) {
    if (keep[i] < 3) continue;
    int j = m++;
    while (j > 0 && sorted[j - 1] > keep[i]) {
      sorted[j] = sorted[j - 1];
      --j;
    }
    sorted[j] = keep[i];
  }
  unsigned lo = 3;
  auto closeRange = [](unsigned from, unsigned to) {
    if (from > to) return;
#ifdef SYS_close_range
    if (::syscall(SYS_close_range, from, to, 0) == 0) return;
#endif
    struct rlimit rl;
    unsigned top = ::getrlimit(RLIMIT_NOFILE, &rl) == 0 && rl.rlim_cur != RLIM_INFINITY ? static_cast<unsigned>(rl.rlim_cur) : 65536;
    if (top > 65536) top = 65536;
    for (unsigned fd = from; fd <= to && fd < top; ++fd) ::close(static_cast<int>(fd));
  };
  for (int i = 0; i < m; ++i) {
    if (static_cast<unsigned>(sorted[i]) > lo) closeRange(lo, static_cast<unsigned>(sorted[i]) - 1);
    lo = static_cast<unsigned>(sorted[i]) + 1;
  }
  closeRange(lo, ~0U);
}

// The child, after the keeper's fork: its streams, folder and signals, then
// the program. A failure is reported on `ep` before it exits.
[[noreturn]] void runChild(const Spawn& s, int ep) {
  for (int target = 0; target < 3; ++target) {
    int fd = s.fds[target];
    if (fd == kInherit) continue;
    if (fd == kLikeStdout) {
      ::dup2(1, 2);
    } else if (fd == kDevNull) {
      int n = ::open("/dev/null", target == 0 ? O_RDONLY : O_WRONLY);
      if (n >= 0 && n != target) {
        ::dup2(n, target);
        ::close(n);
      }
    } else if (fd == target) {
      ::fcntl(fd, F_SETFD, 0);
    } else {
      ::dup2(fd, target);
    }
  }
  if (s.dir != nullptr && ::chdir(s.dir) != 0) {
    put(ep, kChdirFailed, errno);
    ::_exit(127);
  }
  // Default handling of every signal and nothing blocked, whatever this
  // process ignores, handles or blocks.
  struct sigaction dfl;
  std::memset(&dfl, 0, sizeof dfl);
  dfl.sa_handler = SIG_DFL;
  for (int sig = 1; sig < NSIG; ++sig) {
    if (sig != SIGKILL && sig != SIGSTOP) ::sigaction(sig, &dfl, nullptr);
  }
  sigset_t none;
  sigemptyset(&none);
  ::sigprocmask(SIG_SETMASK, &none, nullptr);
  // Kept across every exec that follows: setuid programs and file
  // capabilities give repository code nothing, and its processes are
  // known by it (see process.cc's sweep).
  if (s.noNewPrivs) (void)::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0);
  if (s.isolator != nullptr) {
    // The isolator reports on a fixed descriptor and reads its plan on
    // another, both closed before the program runs. Each is first moved
    // above both, so that neither takes the other's place.
    int plan = s.isolatorPlan >= 0 ? ::fcntl(s.isolatorPlan, F_DUPFD_CLOEXEC, kIsolatorPlan + 1) : -1;
    int report = ::fcntl(ep, F_DUPFD_CLOEXEC, kIsolatorPlan + 1);
    if (report < 0 || (s.isolatorPlan >= 0 && plan < 0) || ::dup2(report, kIsolatorReport) < 0 ||
        (plan >= 0 && ::dup2(plan, kIsolatorPlan) < 0)) {
      put(report >= 0 ? report : ep, kExecFailed, errno);
      ::_exit(127);
    }
    ::execve(s.isolator, s.isolatorArgv, s.envp);
    put(report, kExecFailed, errno);
    ::_exit(127);
  }
  ::execve(s.path, s.argv, s.envp);
  put(ep, kExecFailed, errno);
  ::_exit(127);
}

struct linuxDirent64 {
  uint64_t ino;
  int64_t off;
  unsigned short reclen;
  unsigned char type;
  char name[1];
};

// The living (not yet exited) children of `self`, found in /proc: up to
// `cap` of them into `out`. -1 when /proc cannot be read.
int livingChildren(pid_t self, pid_t* out, int cap) {
  int dir = ::open("/proc", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return -1;
  alignas(8) char buf[8192];
  int n = 0;
  for (;;) {
    long got = ::syscall(SYS_getdents64, dir, buf, sizeof buf);
    if (got <= 0) break;
    for (long off = 0; off < got;) {
      auto* d = reinterpret_cast<linuxDirent64*>(buf + off);
      off += d->reclen;
      const char* name = d->name;
      if (name[0] < '1' || name[0] > '9') continue;
      long pid = 0;
      char path[48] = "/proc/";
      size_t len = 6;
      bool digits = true;
      for (const char* c = name; *c != '\0'; ++c) {
        if (*c < '0' || *c > '9' || len > 30) {
          digits = false;
          break;
        }
        pid = pid * 10 + (*c - '0');
        path[len++] = *c;
      }
      if (!digits) continue;
      std::memcpy(path + len, "/stat", 6);
      int fd = ::open(path, O_RDONLY | O_CLOEXEC);
      if (fd < 0) continue;
      char st[512];
      ssize_t r = ::read(fd, st, sizeof st - 1);
      ::close(fd);
      if (r <= 0) continue;
      st[r] = '\0';
      // "pid (comm) S ppid ...": comm may hold anything, so look for the
      // last parenthesis.
      const char* p = std::strrchr(st, ')');
      if (p == nullptr || p[1] != ' ' || p[2] == '\0' || p[3] != ' ') continue;
      char state = p[2];
      long ppid = 0;
      for (const char* c = p + 4; *c >= '0' && *c <= '9'; ++c) ppid = ppid * 10 + (*c - '0');
      if (ppid != self || state == 'Z' || state == 'X') continue;
      if (n < cap) out[n++] = static_cast<pid_t>(pid);
    }
  }
  ::close(dir);
  return n;
}

void napMillisecond() {
  struct timespec ts {0, 1000000};
  ::nanosleep(&ts, nullptr);
}

// The keeper's life after the fork.
[[noreturn]] void keeperMain(const Spawn& s, int report, pid_t parent) {
  (void)::setsid();
  (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
  (void)::prctl(PR_SET_PDEATHSIG, SIGTERM, 0, 0, 0);
  // The starting thread is already gone: nothing to run for.
  if (::getppid() != parent) {
    put(report, kExecFailed, ECHILD);
    ::_exit(127);
  }
  int keep[5] = {report, s.fds[0], s.fds[1], s.fds[2], s.isolatorPlan};
  closeAllBut(keep, 5);

  int ep[2];
  if (::pipe2(ep, O_CLOEXEC) != 0) {
    put(report, kExecFailed, errno);
    ::_exit(127);
  }
  // _Fork as above: fork() would take malloc's locks, which another thread
  // of the starting process may have held at the first fork.
  pid_t child = ::_Fork();
  if (child < 0) {
    put(report, kExecFailed, errno);
    ::_exit(127);
  }
  if (child == 0) {
    ::close(ep[0]);
    runChild(s, ep[1]);
  }
  ::close(ep[1]);
  // The keeper holds no end of the child's streams, nor this process's:
  // the output ends when the run's processes close it.
  for (int fd : s.fds) {
    if (fd > 2) ::close(fd);
  }
  if (s.isolatorPlan > 2) ::close(s.isolatorPlan);
  int null = ::open("/dev/null", O_RDWR);
  if (null >= 0) {
    for (int target = 0; target < 3; ++target) {
      if (null != target) ::dup2(null, target);
    }
    if (null > 2) ::close(null);
  }
  Record failed;
  ssize_t got;
  while ((got = ::read(ep[0], &failed, sizeof failed)) < 0 && errno == EINTR) {
  }
  // The end of the pipe (closed at the program's exec) says it runs; in a
  // PID namespace its process 1 says so (kStarted) and later reports the
  // program's end on the same pipe.
  int initReports = -1;
  if (got == static_cast<ssize_t>(sizeof failed) && failed.tag == kStarted) {
    initReports = ep[0];
    // SIGIO wakes the wait below when a report comes.
    ::fcntl(initReports, F_SETOWN, ::getpid());
    ::fcntl(initReports, F_SETFL, ::fcntl(initReports, F_GETFL) | O_ASYNC | O_NONBLOCK);
  } else {
    ::close(ep[0]);
  }
  if (got == static_cast<ssize_t>(sizeof failed) && failed.tag != kStarted) {
    int st;
    while (::waitpid(child, &st, 0) < 0 && errno == EINTR) {
    }
    put(report, failed.tag, failed.value);
    ::_exit(127);
  }
  put(report, kStarted, child);

  bool childDone = false;
  bool leftovers = false;
  bool programDone = false;  // process 1 reported the program's end
  bool runLeft = false;      // and that processes of the run were left
  // Passes on the program's end as process 1 reported it: the first
  // kExited the reader gets.
  auto readInit = [&] {
    while (initReports >= 0) {
      Record r;
      ssize_t n = ::read(initReports, &r, sizeof r);
      if (n < 0 && errno == EINTR) continue;
      if (n == static_cast<ssize_t>(sizeof r)) {
        if (r.tag == kExited && !programDone) {
          programDone = true;
          put(report, kExited, r.value);
        }
        if (r.tag == kLeftovers) runLeft = r.value != 0;
        continue;
      }
      if (n < 0 && errno == EAGAIN) return;
      ::close(initReports);
      initReports = -1;
    }
  };
  auto reaped = [&](pid_t p, int st) {
    if (p == child && !childDone) {
      childDone = true;
      // Process 1 wrote the program's end before it (and so the child)
      // ended: it goes first.
      readInit();
      put(report, kExited, st);
    }
  };
  // Reaps what has ended; false once nothing is left below the keeper.
  auto reapReady = [&]() -> bool {
    for (;;) {
      int st = 0;
      pid_t p = ::waitpid(-1, &st, WNOHANG);
      if (p > 0) {
        reaped(p, st);
        continue;
      }
      if (p < 0 && errno == EINTR) continue;
      return p == 0;
    }
  };
  auto finish = [&] {
    put(report, kLeftovers, leftovers ? 1 : 0);
    ::_exit(0);
  };

  sigset_t waitSet;
  stopSignals(&waitSet);
  sigaddset(&waitSet, SIGCHLD);
  sigaddset(&waitSet, SIGIO);
  for (;;) {
    readInit();
    if (!reapReady()) finish();
    siginfo_t si;
    int sig = ::sigwaitinfo(&waitSet, &si);
    if (sig < 0 || sig == SIGCHLD || sig == SIGIO) continue;
    break;
  }
  readInit();

  // Stop: kill every process below the keeper until none is left. Each
  // killed process's children come to the keeper and are found next time.
  pid_t found[256];
  int idle = 0;
  for (;;) {
    int n = livingChildren(::getpid(), found, 256);
    for (int i = 0; i < n; ++i) {
      // The child outliving the program it reported: what the run left
      // keeps its PID namespace alive.
      if (found[i] != child || (programDone && runLeft)) leftovers = true;
      ::kill(found[i], SIGKILL);
    }
    int st = 0;
    pid_t p = ::waitpid(-1, &st, n > 0 ? 0 : WNOHANG);
    if (p > 0) {
      reaped(p, st);
      idle = 0;
      continue;
    }
    if (p < 0 && errno == EINTR) continue;
    if (p < 0) break;  // nothing left
    // Children that /proc did not show yet (or at all): look again a
    // little later, for at most two seconds.
    if (++idle > 2000) break;
    napMillisecond();
  }
  finish();
  ::_exit(0);
}

}  // namespace

Result<pid_t> Start(const Spawn& s, int* reportRead) {
  int rp[2];
  if (::pipe2(rp, O_CLOEXEC) != 0) return SysError("pipe", "");
  // Signals stay blocked in the keeper from its first instruction: it takes
  // them with sigwaitinfo, never through this process's handlers.
  sigset_t all, old;
  sigfillset(&all);
  ::pthread_sigmask(SIG_BLOCK, &all, &old);
  pid_t parent = ::getpid();
  // _Fork: no fork handlers, which other threads' locks could hang.
  pid_t pid = ::_Fork();
  if (pid == 0) {
    ::close(rp[0]);
    keeperMain(s, rp[1], parent);
  }
  int saved = errno;
  ::pthread_sigmask(SIG_SETMASK, &old, nullptr);
  ::close(rp[1]);
  if (pid < 0) {
    ::close(rp[0]);
    return SysError("fork", s.path ? s.path : "", saved);
  }
  *reportRead = rp[0];
  return pid;
}

}  // namespace tw::keeper
