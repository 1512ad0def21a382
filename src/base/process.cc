// Child processes over posix_spawn, with pipes, a pidfd to notice the exit
// while watching for cancellation, and kill-on-cancel.
#include "base/process.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/eventfd.h>
#include <sys/mman.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <unordered_set>

#include "base/coded_error.h"
#include "base/deadline.h"
#include "base/files.h"
#include "base/process_keeper.h"
#include "base/strings.h"
#include "base/text.h"

extern char** environ;

namespace tw {
namespace {

// Closes the descriptor it owns.
struct FdCloser {
  int fd = -1;
  FdCloser() = default;
  explicit FdCloser(int f) : fd(f) {}
  FdCloser(const FdCloser&) = delete;
  FdCloser& operator=(const FdCloser&) = delete;
  ~FdCloser() {
    if (fd >= 0) ::close(fd);
  }
  int release() {
    int f = fd;
    fd = -1;
    return f;
  }
};

void closeFd(int& fd) {
  if (fd >= 0) ::close(fd);
  fd = -1;
}

bool isExecutable(const std::string& path) {
  struct stat st;
  return ::stat(path.c_str(), &st) == 0 && !S_ISDIR(st.st_mode) && ::access(path.c_str(), X_OK) == 0;
}

ExitStatus statusFrom(int raw) {
  ExitStatus s;
  if (WIFEXITED(raw)) {
    s.code = WEXITSTATUS(raw);
  } else if (WIFSIGNALED(raw)) {
    s.signal = WTERMSIG(raw);
  }
  return s;
}

// The children this process started (through Process): a sweep for
// adopted processes leaves them alone. A pid enters before its child can
// end (the lock is held across the start) and leaves as it is reaped
// (under the lock, so a new child given the same pid is not dropped).
struct childTable {
  std::mutex mu;
  std::unordered_set<pid_t> pids;
};

childTable& ourChildren() {
  static childTable* t = new childTable;
  return *t;
}

// Reaps the child if it has ended; its pid, 0 while it runs, or -1.
pid_t reapNow(pid_t pid, int* raw) {
  childTable& t = ourChildren();
  std::lock_guard<std::mutex> lock(t.mu);
  pid_t r;
  while ((r = ::waitpid(pid, raw, WNOHANG)) < 0 && errno == EINTR) {
  }
  if (r == pid) t.pids.erase(pid);
  return r;
}

// Reaps the child, retrying on interruption.
Result<ExitStatus> reap(pid_t pid) {
  // Waited for without reaping, then reaped under the table's lock.
  siginfo_t si{};
  while (::waitid(P_PID, static_cast<id_t>(pid), &si, WEXITED | WNOWAIT) < 0) {
    if (errno != EINTR) return Errorf("wait: {}", ErrnoText(errno));
  }
  int raw = 0;
  if (reapNow(pid, &raw) != pid) return Errorf("wait: {}", ErrnoText(errno));
  return statusFrom(raw);
}

// This process's children, from /proc: (pid, has ended).
std::vector<std::pair<pid_t, bool>> childrenOfThisProcess() {
  std::vector<std::pair<pid_t, bool>> out;
  auto names = ReadDirNames("/proc");
  if (!names) return out;
  const long self = ::getpid();
  for (const auto& name : *names) {
    if (name.empty() || name.find_first_not_of("0123456789") != std::string::npos || name.size() > 9) continue;
    auto stat = ReadFile("/proc/" + name + "/stat");
    if (!stat) continue;
    // "pid (comm) S ppid ...": comm may hold anything.
    size_t close = stat->rfind(')');
    if (close == std::string::npos || close + 4 >= stat->size()) continue;
    char state = (*stat)[close + 2];
    long ppid = std::strtol(stat->c_str() + close + 4, nullptr, 10);
    if (ppid == self) out.emplace_back(static_cast<pid_t>(std::stol(name)), state == 'Z' || state == 'X');
  }
  return out;
}

// Whether the process carries no_new_privs: set on repository code, which
// cannot clear it, and on nothing else this process starts.
bool carriesRunMark(pid_t pid) {
  auto status = ReadFile("/proc/" + std::to_string(pid) + "/status");
  if (!status) return false;
  size_t at = status->find("\nNoNewPrivs:");
  if (at == std::string::npos) return false;
  size_t v = status->find_first_not_of(" \t", at + 12);
  return v != std::string::npos && (*status)[v] == '1';
}

bool sweepAdopted();

// This process is a child subreaper while repository code runs: what a
// run leaves when its keeper is killed comes to it. Other orphans it
// adopts meanwhile are reaped by the sweeps.
struct subreaperCount {
  std::mutex mu;
  int n = 0;
};

subreaperCount& subreapers() {
  static subreaperCount* c = new subreaperCount;
  return *c;
}

void holdSubreaper() {
  subreaperCount& c = subreapers();
  std::lock_guard<std::mutex> lock(c.mu);
  if (c.n++ == 0) (void)::prctl(PR_SET_CHILD_SUBREAPER, 1, 0, 0, 0);
}

void releaseSubreaper() {
  {
    subreaperCount& c = subreapers();
    std::lock_guard<std::mutex> lock(c.mu);
    if (--c.n == 0) (void)::prctl(PR_SET_CHILD_SUBREAPER, 0, 0, 0, 0);
  }
  // Adopted processes that have ended wait for this process to reap them.
  (void)sweepAdopted();
}

// Goes over the processes this one adopted as a child subreaper: reaps
// those that have ended and kills those of repository code (unless this
// process carries the mark itself and cannot tell them). Whether it killed
// any: their children come to this process next.
bool sweepAdopted() {
  static const bool selfMarked = ::prctl(PR_GET_NO_NEW_PRIVS, 0, 0, 0, 0) == 1;
  std::vector<pid_t> killed;
  {
    childTable& t = ourChildren();
    std::lock_guard<std::mutex> lock(t.mu);
    for (auto [pid, ended] : childrenOfThisProcess()) {
      if (t.pids.count(pid)) continue;
      if (ended) {
        ::waitpid(pid, nullptr, WNOHANG);
      } else if (!selfMarked && carriesRunMark(pid)) {
        // Our child, not reaped: the pid is still this process's.
        ::kill(pid, SIGKILL);
        killed.push_back(pid);
      }
    }
  }
  for (pid_t pid : killed) {
    while (::waitpid(pid, nullptr, 0) < 0 && errno == EINTR) {
    }
  }
  return !killed.empty();
}

// Milliseconds until the deadline for poll: -1 without one, 0 once passed.
int pollTimeout(const Context& ctx, int cap = -1) {
  auto dl = ctx.Deadline();
  if (!dl) return cap;
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(*dl - Clock::now()).count() + 1;
  if (left <= 0) return 0;
  int ms = static_cast<int>(std::min<long long>(left, 1 << 30));
  return cap >= 0 ? std::min(ms, cap) : ms;
}

// An eventfd written when the context is cancelled, for poll to watch.
class CancelWaker {
 public:
  explicit CancelWaker(const Context& ctx) : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {
    if (fd_.fd >= 0) {
      int fd = fd_.fd;
      reg_ = ctx.OnCancel([fd] {
        uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd, &one, sizeof one);
      });
    }
  }
  int fd() const { return fd_.fd; }

 private:
  FdCloser fd_;  // declared first: the registration goes before the fd closes
  Context::Registration reg_;
};

// Writes without letting a closed pipe raise SIGPIPE in this process.
ssize_t writeNoSigpipe(int fd, const char* data, size_t n) {
  sigset_t pipeSet, old;
  sigemptyset(&pipeSet);
  sigaddset(&pipeSet, SIGPIPE);
  sigset_t pendingBefore;
  sigpending(&pendingBefore);
  pthread_sigmask(SIG_BLOCK, &pipeSet, &old);
  ssize_t r = ::write(fd, data, n);
  int saved = errno;
  // A write blocked on a full pipe whose reader goes away returns the bytes
  // it wrote and still raises SIGPIPE: take the signal whatever the result.
  if (!sigismember(&pendingBefore, SIGPIPE)) {
    sigset_t pendingAfter;
    sigpending(&pendingAfter);
    if (sigismember(&pendingAfter, SIGPIPE)) {
      struct timespec zero {};
      sigtimedwait(&pipeSet, nullptr, &zero);
    }
  }
  pthread_sigmask(SIG_SETMASK, &old, nullptr);
  errno = saved;
  return r;
}

struct SpawnSetup {
  posix_spawn_file_actions_t actions;
  posix_spawnattr_t attr;
  SpawnSetup() {
    posix_spawn_file_actions_init(&actions);
    posix_spawnattr_init(&attr);
  }
  ~SpawnSetup() {
    posix_spawn_file_actions_destroy(&actions);
    posix_spawnattr_destroy(&attr);
  }
};

}  // namespace

Err WriteAllNoSigpipe(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = writeNoSigpipe(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return MakeError(std::string("write: ") + std::strerror(errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

std::string ExitStatus::String() const {
  if (signal != 0) {
    std::string desc = ::sigdescr_np(signal) ? ::sigdescr_np(signal) : ("signal " + std::to_string(signal));
    // Go prints the description in lower case: "signal: killed".
    if (!desc.empty() && desc[0] >= 'A' && desc[0] <= 'Z') desc[0] = static_cast<char>(desc[0] - 'A' + 'a');
    return "signal: " + desc;
  }
  return "exit status " + std::to_string(code);
}

Err ProcessResult::ExitErr() const {
  if (status.Success()) return {};
  return ExitError(status);
}

Result<std::string> LookPath(const std::string& name) {
  auto notFound = [&](const std::string& why) { return Errorf("exec: {}: {}", GoQuote(name), why); };
  if (name.empty()) return notFound("executable file not found in $PATH");
  if (name.find('/') != std::string::npos) {
    if (isExecutable(name)) return name;
    struct stat st;
    if (::stat(name.c_str(), &st) != 0) return notFound(ErrnoText(errno));
    return notFound(ErrnoText(S_ISDIR(st.st_mode) ? EISDIR : EACCES));
  }
  const char* path = std::getenv("PATH");
  std::string_view rest = path ? path : "";
  while (true) {
    auto colon = rest.find(':');
    std::string_view dir = rest.substr(0, colon);
    // Relative entries (and the empty one, meaning ".") are skipped: a
    // program is never picked up from the current folder by accident.
    if (!dir.empty() && dir[0] == '/') {
      std::string candidate = std::string(dir) + "/" + name;
      if (isExecutable(candidate)) return candidate;
    }
    if (colon == std::string_view::npos) break;
    rest.remove_prefix(colon + 1);
  }
  return notFound("executable file not found in $PATH");
}

bool IsolationAvailable() { return keeper::IsolationWorks(); }

bool PidIsolationAvailable() { return keeper::PidNamespaceWorks(); }

std::vector<std::string> Environ() {
  std::vector<std::string> out;
  for (char** e = environ; e && *e; ++e) out.emplace_back(*e);
  return out;
}

std::optional<uint64_t> ProcessStartTicks(pid_t pid) {
  if (pid <= 0) return std::nullopt;
  auto text = ReadFile("/proc/" + std::to_string(pid) + "/stat");
  if (!text) return std::nullopt;
  // "pid (comm) S ppid ...": the start time is the 22nd field, the 20th
  // after the command's closing parenthesis.
  size_t close = text->rfind(')');
  if (close == std::string::npos) return std::nullopt;
  std::vector<std::string> f = Split(TrimSpace(text->substr(close + 1)), " ");
  if (f.size() < 20 || f[0] == "Z" || f[0] == "X") return std::nullopt;
  uint64_t v = 0;
  for (char c : f[19]) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + static_cast<uint64_t>(c - '0');
  }
  return v;
}

Result<Process> Process::start(const ProcessOptions& opts, bool newSession) {
  if (opts.argv.empty()) return MakeError("exec: no command");
  if (opts.refused) return opts.refused;
  auto path = LookPath(opts.argv[0]);
  if (!path) return path.error();

  // Parent and child ends of each piped stream; all close-on-exec, so the
  // child keeps only what dup2 puts on 0, 1 and 2.
  FdCloser inR, inW, outR, outW, errR, errW;
  auto makePipe = [](FdCloser& r, FdCloser& w) -> Err {
    int p[2];
    if (::pipe2(p, O_CLOEXEC) != 0) return Errorf("pipe: {}", ErrnoText(errno));
    r.fd = p[0];
    w.fd = p[1];
    return {};
  };
  if (opts.in == Stdio::Pipe) {
    if (Err e = makePipe(inR, inW)) return e;
  }
  if (opts.out == Stdio::Pipe) {
    if (Err e = makePipe(outR, outW)) return e;
  }
  if (opts.err == Stdio::Pipe) {
    if (Err e = makePipe(errR, errW)) return e;
  }

  std::vector<char*> argv;
  for (const auto& a : opts.argv) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  std::vector<char*> envp;
  char** envArg = environ;
  if (opts.env) {
    for (const auto& e : *opts.env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);
    envArg = envp.data();
  }

  if ((opts.contain || opts.isolate) && !newSession) {
    keeper::Spawn ks;
    ks.path = path->c_str();
    ks.argv = argv.data();
    ks.envp = envArg;
    ks.dir = opts.dir.empty() ? nullptr : opts.dir.c_str();
    std::vector<std::string> isolatorArgs;
    std::vector<char*> isolatorArgv;
    UniqueFd planFd;
    if (opts.isolate) {
      ks.noNewPrivs = true;
      if (IsolationAvailable()) {
        keeper::IsolatorPlan plan{opts.hide,     opts.privateDirs,           opts.privateOmit,
                                  opts.privateKeep, opts.readOnly,            opts.writable,
                                  keeper::PidNamespaceWorks(), opts.privateStore, opts.showOnly, {},
                                  opts.readOnlyInside, opts.stateLists, opts.stateListed,
                                  opts.pinned, opts.pinnedReadOnly};
        for (const auto& [from, to] : opts.bindFiles) plan.bindFiles.insert(plan.bindFiles.end(), {from, to});
        // The plan goes on a descriptor of its own, never in the arguments
        // (which each process of the run could read).
        planFd = UniqueFd(::memfd_create("tw-isolate-plan", MFD_CLOEXEC));
        if (!planFd.valid()) return SysError("memfd_create", "the isolator's plan");
        if (Err e = WriteAll(planFd.get(), keeper::IsolatorPlanText(plan), "the isolator's plan")) return e;
        ks.isolatorPlan = planFd.get();
        isolatorArgs = keeper::IsolatorArgv(plan, *path, opts.argv);
        for (auto& a : isolatorArgs) isolatorArgv.push_back(a.data());
        isolatorArgv.push_back(nullptr);
        ks.isolator = "/proc/self/exe";
        ks.isolatorArgv = isolatorArgv.data();
      }
    }
    auto end = [](Stdio mode, int pipeEnd) {
      if (mode == Stdio::Pipe) return pipeEnd;
      if (mode == Stdio::Null) return keeper::kDevNull;
      return keeper::kInherit;
    };
    ks.fds[0] = end(opts.in, inR.fd);
    ks.fds[1] = end(opts.out, outW.fd);
    ks.fds[2] = opts.err == Stdio::Stdout ? keeper::kLikeStdout : end(opts.err, errW.fd);
    int report = -1;
    Result<pid_t> kp = pid_t{-1};
    // What the run leaves should its keeper be killed comes to this
    // process, which then kills it.
    if (opts.isolate) holdSubreaper();
    {
      childTable& t = ourChildren();
      std::lock_guard<std::mutex> lock(t.mu);
      kp = keeper::Start(ks, &report);
      if (kp) t.pids.insert(*kp);
    }
    if (!kp) {
      if (opts.isolate) releaseSubreaper();
      return kp.error();
    }
    Process p;
    p.pid_ = *kp;
    p.contained_ = true;
    p.isolated_ = opts.isolate;
    p.holdsSubreaper_ = opts.isolate;
    p.report_ = report;
    p.in_ = inW.release();
    p.out_ = outR.release();
    p.err_ = errR.release();
    p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, *kp, 0));
    // The keeper's first report: the program runs, or why it does not.
    // Without a PID namespace the program can stop its keeper before that
    // report: a stopped keeper means the program runs, and waiting for it
    // is left to Wait, which kills a stuck keeper.
    keeper::Record r{};
    ssize_t got = -1;
    bool stoppedBeforeReport = false;
    for (int waitMs = 1;;) {
      struct pollfd pfd = {report, POLLIN, 0};
      int n = ::poll(&pfd, 1, waitMs);
      if (n > 0) {
        while ((got = ::read(report, &r, sizeof r)) < 0 && errno == EINTR) {
        }
        break;
      }
      if (n < 0 && errno != EINTR) break;
      siginfo_t si{};
      if (::waitid(P_PID, static_cast<id_t>(*kp), &si, WSTOPPED | WNOHANG | WNOWAIT) == 0 && si.si_pid == *kp) {
        stoppedBeforeReport = true;
        break;
      }
      waitMs = std::min(waitMs * 2, 50);
    }
    if (stoppedBeforeReport || (got == static_cast<ssize_t>(sizeof r) && r.tag == keeper::kStarted)) {
      if (!stoppedBeforeReport) p.mainPid_ = r.value;
      ::fcntl(report, F_SETFL, ::fcntl(report, F_GETFL) | O_NONBLOCK);
      return p;
    }
    (void)reap(p.pid_);
    p.waited_ = true;
    if (p.holdsSubreaper_) {
      p.holdsSubreaper_ = false;
      releaseSubreaper();
    }
    if (got == static_cast<ssize_t>(sizeof r) && r.tag == keeper::kChdirFailed) {
      return FileError("chdir", opts.dir, r.value);
    }
    if (got == static_cast<ssize_t>(sizeof r) && r.tag == keeper::kStateListChanged) {
      return Err(Error("isolation_list_changed",
                   fmt::format("isolating {}: a folder whose state it must hide (an agent daemon's) was listed while "
                               "the run started",
                               *path),
                   "start it again: it then hides that folder too"));
    }
    if (got == static_cast<ssize_t>(sizeof r) && r.tag == keeper::kIsolateFailed) {
      return Errorf("isolating {}: {}", *path, ErrnoText(r.value));
    }
    return FileError("fork/exec", *path, got == static_cast<ssize_t>(sizeof r) ? r.value : ECHILD);
  }

  SpawnSetup s;
  if (!opts.dir.empty()) posix_spawn_file_actions_addchdir_np(&s.actions, opts.dir.c_str());
  auto stream = [&](Stdio mode, int target, int childEnd, int nullFlags) {
    if (mode == Stdio::Null) posix_spawn_file_actions_addopen(&s.actions, target, "/dev/null", nullFlags, 0);
    if (mode == Stdio::Pipe) posix_spawn_file_actions_adddup2(&s.actions, childEnd, target);
  };
  stream(opts.in, 0, inR.fd, O_RDONLY);
  stream(opts.out, 1, outW.fd, O_WRONLY);
  if (opts.err == Stdio::Stdout) {
    posix_spawn_file_actions_adddup2(&s.actions, 1, 2);
  } else {
    stream(opts.err, 2, errW.fd, O_WRONLY);
  }

  // The child starts with default signal handling and nothing blocked,
  // whatever this process ignores or blocks.
  short flags = POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF;
  sigset_t none, all;
  sigemptyset(&none);
  sigfillset(&all);
  posix_spawnattr_setsigmask(&s.attr, &none);
  posix_spawnattr_setsigdefault(&s.attr, &all);
  if (newSession) {
    flags |= POSIX_SPAWN_SETSID;
  } else if (opts.newProcessGroup) {
    flags |= POSIX_SPAWN_SETPGROUP;
    posix_spawnattr_setpgroup(&s.attr, 0);
  }
  posix_spawnattr_setflags(&s.attr, flags);

  pid_t pid = -1;
  int rc;
  {
    childTable& t = ourChildren();
    std::lock_guard<std::mutex> lock(t.mu);
    rc = ::posix_spawn(&pid, path->c_str(), &s.actions, &s.attr, argv.data(), envArg);
    if (rc == 0) t.pids.insert(pid);
  }
  if (rc != 0) {
    if (!opts.dir.empty()) {
      struct stat st;
      if (::stat(opts.dir.c_str(), &st) != 0) return FileError("chdir", opts.dir, errno);
    }
    return FileError("fork/exec", *path, rc);
  }

  Process p;
  p.pid_ = pid;
  p.group_ = newSession || opts.newProcessGroup;
  p.in_ = inW.release();
  p.out_ = outR.release();
  p.err_ = errR.release();
  // Lets Wait poll for the exit together with cancellation (Linux 5.3+;
  // without it Wait checks every 20 ms).
  p.pidfd_ = static_cast<int>(::syscall(SYS_pidfd_open, pid, 0));
  return p;
}

Result<Process> Process::Start(const ProcessOptions& opts) { return start(opts, false); }

pid_t Process::Release() {
  pid_t pid = pid_;
  waited_ = true;
  return pid;
}

Process::Process(Process&& o) noexcept { *this = std::move(o); }

Process& Process::operator=(Process&& o) noexcept {
  if (this != &o) {
    this->~Process();
    pid_ = std::exchange(o.pid_, -1);
    group_ = o.group_;
    waited_ = o.waited_.exchange(false);
    in_ = std::exchange(o.in_, -1);
    out_ = std::exchange(o.out_, -1);
    err_ = std::exchange(o.err_, -1);
    pidfd_ = std::exchange(o.pidfd_, -1);
    contained_ = o.contained_;
    report_ = std::exchange(o.report_, -1);
    mainPid_ = o.mainPid_;
    mainStatus_ = o.mainStatus_;
    leftovers_ = o.leftovers_;
    isolated_ = o.isolated_;
    holdsSubreaper_ = std::exchange(o.holdsSubreaper_, false);
    lastReport_ = o.lastReport_;
    lost_ = o.lost_;
    stuck_ = o.stuck_;
  }
  return *this;
}

Process::~Process() {
  if (pid_ > 0 && !waited_) {
    if (contained_) {
      (void)finishContained();
    } else {
      (void)Signal(SIGKILL);
      (void)reap(pid_);
      waited_ = true;
    }
  }
  closeAll();
}

void Process::closeAll() {
  closeFd(in_);
  closeFd(out_);
  closeFd(err_);
  closeFd(pidfd_);
  closeFd(report_);
}

void Process::CloseStdin() { closeFd(in_); }

Err Process::Signal(int sig) const {
  if (pid_ <= 0 || waited_) return MakeError("os: process already finished");
  // The keeper takes any of its stop signals as "kill the whole run"; it
  // must not be killed itself, or what it keeps would go free.
  if (contained_) sig = SIGTERM;
  int r;
  if (group_) {
    r = ::kill(-pid_, sig);
  } else if (pidfd_ >= 0) {
    // Through the pidfd: safe from another thread while Wait reaps.
    r = static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd_, sig, nullptr, 0));
    if (r != 0 && errno == ESRCH) r = 0;
  } else {
    r = ::kill(pid_, sig);
  }
  if (r != 0) return Errorf("kill: {}", ErrnoText(errno));
  return {};
}

bool Process::readReports(bool toEnd) {
  if (report_ < 0) return false;
  for (;;) {
    keeper::Record r;
    ssize_t got = ::read(report_, &r, sizeof r);
    if (got == static_cast<ssize_t>(sizeof r)) {
      if (r.tag == keeper::kExited && !mainStatus_) mainStatus_ = r.value;
      if (r.tag == keeper::kLeftovers) {
        leftovers_ = r.value != 0;
        lastReport_ = true;
      }
      continue;
    }
    if (got == 0 || (got < 0 && errno != EINTR && errno != EAGAIN)) {
      closeFd(report_);
      // A keeper ends only after its last report, unless it was killed.
      if (!lastReport_) lost_ = true;
      return false;
    }
    if (got < 0 && errno == EAGAIN) {
      if (!toEnd) return true;
      struct pollfd pfd = {report_, POLLIN, 0};
      ::poll(&pfd, 1, -1);
    }
  }
}

void Process::sweepLost() {
  if (!isolated_) return;
  // The keeper's reports end before its children come to this process:
  // wait (without reaping) until it has ended.
  if (pid_ > 0 && !waited_) {
    siginfo_t si{};
    while (::waitid(P_PID, static_cast<id_t>(pid_), &si, WEXITED | WNOWAIT) < 0 && errno == EINTR) {
    }
  }
  // Round after round: a killed process's children come to this process.
  for (int round = 0; round < 10000 && sweepAdopted(); ++round) {
  }
}

void Process::killStuckKeeper() {
  if (pid_ <= 0 || waited_ || report_ < 0) return;
  stuck_ = true;
  if (pidfd_ >= 0) {
    (void)::syscall(SYS_pidfd_send_signal, pidfd_, SIGKILL, nullptr, 0);
  } else {
    (void)::kill(pid_, SIGKILL);
  }
}

Result<ExitStatus> Process::finishContained() {
  (void)Signal(SIGTERM);
  // A keeper that does not end within the grace period (stopped, by the
  // run most likely) is killed: what it kept comes to this process.
  auto until = DeadlineAfter(Clock::now(), kKeeperGrace);
  while (readReports(false)) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(until - Clock::now()).count() + 1;
    struct pollfd pfd = {report_, POLLIN, 0};
    if (left <= 0 || ::poll(&pfd, 1, static_cast<int>(std::min<long long>(left, 1 << 30))) == 0) {
      if (Clock::now() < until) continue;
      killStuckKeeper();
      readReports(true);
      break;
    }
  }
  auto keeperStatus = reap(pid_);
  waited_ = true;
  if (lost_) sweepLost();
  if (holdsSubreaper_) {
    holdsSubreaper_ = false;
    releaseSubreaper();
  }
  if (mainStatus_) return statusFrom(*mainStatus_);
  // The keeper itself was killed before it could report.
  if (!keeperStatus) return keeperStatus.error();
  ExitStatus killed;
  killed.signal = SIGKILL;
  return killed;
}

Result<ExitStatus> Process::Wait(const Context& ctx) {
  if (pid_ <= 0 || waited_) return MakeError("wait: process already waited for");
  if (contained_) {
    CancelWaker waker(ctx);
    // The reports are read before the child's end is looked at (the one that
    // says so may be among them), and the loop stops at the child's exit, not
    // at the keeper's last report, which waits for what the child left.
    while (!ctx.Done() && readReports(false) && !mainStatus_) {
      struct pollfd fds[2] = {{report_, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
      ::poll(fds, 2, pollTimeout(ctx));
    }
    if (ctx.Done() && !mainStatus_) {
      (void)finishContained();
      Err why = ctx.Error();
      return why ? why : Canceled();
    }
    return finishContained();
  }
  auto finish = [&](Result<ExitStatus> r) {
    waited_ = true;
    return r;
  };
  CancelWaker waker(ctx);
  while (!ctx.Done()) {
    // Without a pidfd, look for the exit every 20 ms.
    struct pollfd fds[2] = {{pidfd_, POLLIN, 0}, {waker.fd(), POLLIN, 0}};
    ::poll(fds, 2, pollTimeout(ctx, pidfd_ >= 0 ? -1 : 20));
    int raw = 0;
    pid_t r = reapNow(pid_, &raw);
    if (r == pid_) return finish(statusFrom(raw));
    if (r < 0 && errno != EINTR) return finish(Errorf("wait: {}", ErrnoText(errno)));
  }
  // The context ended first.
  (void)Signal(SIGKILL);
  (void)reap(pid_);
  waited_ = true;
  Err why = ctx.Error();
  return why ? why : Canceled();
}

Result<ProcessResult> RunProcess(const ProcessOptions& opts, const Context& ctx) {
  if (Err e = ctx.Error()) return e;
  auto started = Process::Start(opts);
  if (!started) return started.error();
  Process& p = *started;
  ProcessResult res;

  int in = p.stdinFd();
  std::string_view pending = opts.input;
  if (in >= 0) {
    if (pending.empty()) {
      p.CloseStdin();
      in = -1;
    } else {
      ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
    }
  }
  int out = p.stdoutFd(), err = p.stderrFd();
  // A contained child's exit, from its keeper's reports.
  int report = p.contained_ ? p.report_ : -1;
  CancelWaker waker(ctx);
  char buf[65536];
  while ((in >= 0 || out >= 0 || err >= 0) && !ctx.Done()) {
    struct pollfd fds[5] = {{in, POLLOUT, 0}, {out, POLLIN, 0}, {err, POLLIN, 0}, {waker.fd(), POLLIN, 0},
                            {report, POLLIN, 0}};
    int n = ::poll(fds, 5, pollTimeout(ctx));
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("poll: {}", ErrnoText(errno));
    }
    if (report >= 0 && fds[4].revents) {
      bool more = p.readReports(false);
      if (p.mainStatus_ || !more) {
        // What the child wrote is in the pipes; what it left running may
        // hold them open, and is stopped instead of waited for.
        if (p.mainStatus_) (void)p.Signal(SIGTERM);
        report = -1;
      }
    }
    if (in >= 0 && fds[0].revents) {
      ssize_t w = writeNoSigpipe(in, pending.data(), pending.size());
      if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
      // A child that stops reading early is not an error, as with Go's exec.
      if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) {
        p.CloseStdin();
        in = -1;
      }
    }
    auto drain = [&](int& fd, short revents, std::string& into) {
      if (fd < 0 || !revents) return;
      ssize_t r = ::read(fd, buf, sizeof buf);
      if (r > 0) {
        into.append(buf, static_cast<size_t>(r));
      } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
        fd = -1;  // the Process closes it
      }
    };
    drain(out, fds[1].revents, res.out);
    drain(err, fds[2].revents, res.err);
  }
  auto status = p.Wait(ctx);
  if (!status) return status.error();
  res.status = *status;
  return res;
}

// The loop of RunStreamed, a friend of Process for its pidfd.
struct streamedRun {
  static Result<StreamedRunResult> run(const StreamedRunOptions& opts, const Context& ctx) {
    if (Err e = ctx.Error()) return e;
    ProcessOptions po = opts.process;
    po.out = Stdio::Pipe;
    po.err = Stdio::Stdout;
    auto started = Process::Start(po);
    if (!started) return started.error();
    Process& p = *started;
    if (opts.started) opts.started(p);
    auto stop = [&] {
      if (opts.stop) {
        opts.stop(p);
      } else {
        (void)p.Signal(SIGKILL);
      }
    };

    StreamedRunResult res;
    int out = p.out_;
    // Standard input, when piped, is fed from `input` as the child reads it.
    int in = p.in_;
    std::string_view pending = opts.process.input;
    auto closeIn = [&] {
      if (in < 0) return;
      p.CloseStdin();
      in = -1;
    };
    if (in >= 0) {
      if (pending.empty()) {
        closeIn();
      } else {
        ::fcntl(in, F_SETFL, ::fcntl(in, F_GETFL) | O_NONBLOCK);
      }
    }
    CancelWaker waker(ctx);
    bool exited = false;
    bool ctxStop = false;  // the context ended and the stop ran
    std::optional<Clock::time_point> drainUntil;
    // Once the run was told to stop: when its keeper is taken for stuck.
    std::optional<Clock::time_point> keeperDeadline;
    auto stopRun = [&] {
      stop();
      if (p.contained_ && !keeperDeadline && !p.stuck_) keeperDeadline = DeadlineAfter(Clock::now(), Process::kKeeperGrace);
    };
    auto startDelay = [&] {
      if (!drainUntil && opts.waitDelay > Clock::duration::zero()) drainUntil = DeadlineAfter(Clock::now(), opts.waitDelay);
    };
    char buf[65536];
    while (!exited || out >= 0) {
      if (!ctxStop && ctx.Done()) {
        stopRun();
        ctxStop = true;
        res.stopped = !exited;
        startDelay();
      }
      if (!exited && p.contained_ && keeperDeadline && Clock::now() >= *keeperDeadline) {
        p.killStuckKeeper();
        keeperDeadline.reset();
      }
      if (!exited && p.contained_) {
        // The keeper reports the child's end; it stays until the reap below.
        if (!p.readReports(false) || p.mainStatus_) {
          exited = true;
          closeIn();
          // A killed keeper: what the run left holds the output; it goes
          // now, not after the wait delay.
          if (p.lost_) p.sweepLost();
          startDelay();
        }
      } else if (!exited) {
        // WNOWAIT leaves the zombie: the pid (and group id) stays ours
        // until the reap below.
        siginfo_t si{};
        int r = ::waitid(P_PID, static_cast<id_t>(p.pid_), &si, WEXITED | WNOHANG | WNOWAIT);
        if (r < 0 && errno != EINTR) return Errorf("wait: {}", ErrnoText(errno));
        if (r == 0 && si.si_pid == p.pid_) {
          exited = true;
          closeIn();
          startDelay();
        }
      }
      if (ctxStop) closeIn();
      if (exited && out < 0) break;
      if (out >= 0 && drainUntil && Clock::now() >= *drainUntil) {
        res.outputLeftOpen = true;
        stopRun();
        ::close(out);
        p.out_ = out = -1;
        continue;
      }
      int timeout = -1;
      auto tighten = [&](Clock::time_point at) {
        auto left = std::chrono::duration_cast<std::chrono::milliseconds>(at - Clock::now()).count() + 1;
        int ms = static_cast<int>(std::clamp<long long>(left, 0, 1 << 30));
        timeout = timeout < 0 ? ms : std::min(timeout, ms);
      };
      // Once the output is closed the delay is over: waiting on it again
      // would spin.
      if (drainUntil && out >= 0) tighten(*drainUntil);
      if (keeperDeadline && !exited) tighten(*keeperDeadline);
      if (!ctxStop) {
        if (auto dl = ctx.Deadline()) tighten(*dl);
      }
      int endFd = p.contained_ ? p.report_ : p.pidfd_;
      if (!exited && endFd < 0) timeout = timeout < 0 ? 20 : std::min(timeout, 20);
      struct pollfd fds[4] = {{out, POLLIN, 0},
                              {exited ? -1 : endFd, POLLIN, 0},
                              {ctxStop ? -1 : waker.fd(), POLLIN, 0},
                              {in, POLLOUT, 0}};
      int n = ::poll(fds, 4, timeout);
      if (n < 0) {
        if (errno == EINTR) continue;
        return Errorf("poll: {}", ErrnoText(errno));
      }
      if (in >= 0 && fds[3].revents) {
        ssize_t w = writeNoSigpipe(in, pending.data(), pending.size());
        if (w > 0) pending.remove_prefix(static_cast<size_t>(w));
        // A child that stops reading early is not an error.
        if (pending.empty() || (w < 0 && errno != EAGAIN && errno != EINTR)) closeIn();
      }
      if (out >= 0 && fds[0].revents) {
        ssize_t r = ::read(out, buf, sizeof buf);
        if (r > 0) {
          if (opts.output) opts.output(std::string_view(buf, static_cast<size_t>(r)));
        } else if (r == 0 || (errno != EINTR && errno != EAGAIN)) {
          ::close(out);
          p.out_ = out = -1;
        }
      }
    }
    if (p.contained_) {
      // Whatever the child left running goes now.
      auto status = p.finishContained();
      if (!status) return status.error();
      res.status = *status;
      res.killedLeftovers = p.leftovers_;
      res.supervisorLost = p.lost_;
      res.supervisorStuck = p.stuck_;
      return res;
    }
    auto status = reap(p.pid_);
    p.waited_ = true;
    if (!status) return status.error();
    res.status = *status;
    return res;
  }
};

Result<StreamedRunResult> RunStreamed(const StreamedRunOptions& opts, const Context& ctx) {
  return streamedRun::run(opts, ctx);
}

}  // namespace tw
