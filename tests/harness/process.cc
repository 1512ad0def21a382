// Child processes: spawning, waiting, and running to completion with pipes.
#include "harness/process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/ioctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include <fmt/format.h>

// Starts child programs with fork and execve, waits for them or kills them, and turns their wait
// status into a RunResult. Spawn puts the child at the head of its own process group, which
// KillAndReap relies on to reach descendants as well. RunCommand joins the pieces: it spawns with
// three pipes, then feeds input, collects output and checks for exit and timeout in a single loop.
// A pid is valid only until WaitUntil or KillAndReap has reaped it.
extern char** environ;

namespace tw::e2e {
namespace internal {

Result<pid_t> Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::optional<EnvMap>& env, const std::filesystem::path& cwd, const ChildStreams& streams) {
  // Everything the child needs is built before fork: after it, in a process
  // with threads, only async-signal-safe calls are allowed.
  std::vector<std::string> argStore;
  argStore.push_back(program.string());
  argStore.insert(argStore.end(), args.begin(), args.end());
  std::vector<char*> argv;
  // These pointers refer to the strings inside argStore, so it must be complete by now: a later
  // push_back could move the strings and leave argv dangling. The same holds for envStore and
  // envp.
  for (auto& a : argStore) argv.push_back(a.data());
  argv.push_back(nullptr);
  std::vector<std::string> envStore;
  std::vector<char*> envp;
  if (env) {
    for (const auto& [k, v] : *env) envStore.push_back(k + "=" + v);
    for (auto& e : envStore) envp.push_back(e.data());
    envp.push_back(nullptr);
  }
  char* const* envArr = env ? envp.data() : environ;
  std::string cwdStr = cwd.string();
  int nullFd = open("/dev/null", O_RDONLY | O_CLOEXEC);
  // Tells the parent how execve went. Success closes the write end through O_CLOEXEC and the
  // parent reads 0 bytes; failure sends errno as one int.
  int errPipe[2];
  if (pipe2(errPipe, O_CLOEXEC) != 0) return Errorf("pipe: {}", std::strerror(errno));

  pid_t pid = fork();
  if (pid < 0) {
    int e = errno;
    close(errPipe[0]);
    close(errPipe[1]);
    if (nullFd >= 0) close(nullFd);
    return Errorf("fork: {}", std::strerror(e));
  }
  if (pid == 0) {
    // TIOCSCTTY needs a session leader without a terminal, so setsid comes first. Both branches
    // give the child a process group whose id is its own pid.
    if (streams.controllingTerminal) {
      setsid();
      ioctl(streams.in, TIOCSCTTY, 0);
    } else {
      setpgid(0, 0);
    }
    // The copies made by dup2 lack the close-on-exec flag, so 0, 1 and 2 survive execve while the
    // original pipe ends close.
    dup2(streams.in >= 0 ? streams.in : nullFd, 0);
    if (streams.out >= 0) dup2(streams.out, 1);
    if (streams.err >= 0) dup2(streams.err, 2);
    // Ignored signals and the signal mask both pass through execve. RunCommand ignores SIGPIPE in
    // the test process, so without this reset the program would start with it ignored.
    signal(SIGPIPE, SIG_DFL);
    sigset_t none;
    sigemptyset(&none);
    sigprocmask(SIG_SETMASK, &none, nullptr);
    if (!cwdStr.empty() && chdir(cwdStr.c_str()) != 0) {
      int e = errno;
      (void)!write(errPipe[1], &e, sizeof e);
      _exit(127);
    }
    execve(argv[0], argv.data(), envArr);
    int e = errno;
    (void)!write(errPipe[1], &e, sizeof e);
    _exit(127);
  }
  // While the parent held this end open, the read below could never see end of file. That read
  // blocks until the child has run execve or failed, so its process group is set up by the time
  // Spawn returns.
  close(errPipe[1]);
  if (nullFd >= 0) close(nullFd);
  int childErr = 0;
  ssize_t n;
  do {
    n = read(errPipe[0], &childErr, sizeof childErr);
  } while (n < 0 && errno == EINTR);
  close(errPipe[0]);
  if (n == sizeof childErr) {
    // The child is about to exit with 127; reaping it here leaves no zombie, since the caller gets
    // no pid.
    waitpid(pid, nullptr, 0);
    return Errorf("cannot run {} (in {}): {}", program.string(), cwdStr.empty() ? "." : cwdStr,
                  std::strerror(childErr));
  }
  return pid;
}

std::optional<int> WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline) {
  while (true) {
    int status = 0;
    pid_t r = waitpid(pid, &status, WNOHANG);
    if (r == pid) return status;
    if (r < 0 && errno != EINTR) return 0;
    // Tested after waitpid, so a deadline of now makes one check without blocking; RunCommand and
    // PtySession::Wait poll this way.
    if (std::chrono::steady_clock::now() >= deadline) return std::nullopt;
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
}

void SetExit(RunResult& r, int status) {
  if (WIFEXITED(status)) {
    r.exitCode = WEXITSTATUS(status);
    r.signal = 0;
  } else if (WIFSIGNALED(status)) {
    r.exitCode = -1;
    r.signal = WTERMSIG(status);
  }
}

int KillAndReap(pid_t pid) {
  // A negative pid addresses the whole group. Both signals go out before waitpid, because the pid
  // stays reserved until the child is reaped.
  kill(-pid, SIGKILL);
  kill(pid, SIGKILL);
  int status = 0;
  while (waitpid(pid, &status, 0) < 0 && errno == EINTR) {
  }
  return status;
}

}  // namespace internal

std::string RunResult::Describe() const {
  std::string head = signal != 0 ? fmt::format("killed by signal {}", signal) : fmt::format("exit {}", exitCode);
  if (timedOut) head += " (timed out)";
  return fmt::format("{}\n--- stdout ---\n{}\n--- stderr ---\n{}", head, out, err);
}

Result<RunResult> RunCommand(const Command& cmd) {
  // A child that exits before reading its input must not kill the test.
  signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2], errPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0 || pipe2(errPipe, O_CLOEXEC) != 0) {
    return Errorf("pipe: {}", std::strerror(errno));
  }
  internal::ChildStreams streams{inPipe[0], outPipe[1], errPipe[1]};
  auto pid = internal::Spawn(cmd.program, cmd.args, cmd.env, cmd.cwd, streams);
  // The child has its own copies of these ends. If the parent kept the output ends, its reads
  // would never reach end of file.
  close(inPipe[0]);
  close(outPipe[1]);
  close(errPipe[1]);
  if (!pid) {
    close(inPipe[1]);
    close(outPipe[0]);
    close(errPipe[0]);
    return pid.error();
  }
  // Input larger than the pipe's free space is then written in parts; a blocking write could
  // deadlock with a child that is itself blocked on a full output pipe.
  fcntl(inPipe[1], F_SETFL, O_NONBLOCK);

  RunResult r;
  auto deadline = std::chrono::steady_clock::now() + cmd.timeout;
  size_t written = 0;
  int inFd = inPipe[1];
  if (cmd.stdinData.empty()) {
    close(inFd);
    inFd = -1;
  }
  int fds[2] = {outPipe[0], errPipe[0]};
  std::string* sinks[2] = {&r.out, &r.err};
  std::optional<int> status;
  // After the child exits, descendants that keep its output open get a short
  // grace period, not the whole timeout.
  std::optional<std::chrono::steady_clock::time_point> drainUntil;
  while (fds[0] >= 0 || fds[1] >= 0 || !status) {
    auto now = std::chrono::steady_clock::now();
    if (!status) {
      status = internal::WaitUntil(*pid, now);
      if (status) drainUntil = now + std::chrono::milliseconds(500);
    }
    // drainUntil is set only together with status, so each way out of the loop leaves status
    // filled for SetExit below.
    if (drainUntil && now >= *drainUntil) break;
    if (!status && now >= deadline) {
      r.timedOut = true;
      status = internal::KillAndReap(*pid);
      drainUntil = now + std::chrono::milliseconds(200);
    }
    std::vector<pollfd> pfds;
    for (int fd : fds) {
      if (fd >= 0) pfds.push_back({fd, POLLIN, 0});
    }
    if (inFd >= 0) pfds.push_back({inFd, POLLOUT, 0});
    if (pfds.empty()) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
      continue;
    }
    // The 10 ms cap brings the loop back to the exit and timeout checks even when no pipe has
    // anything to report.
    poll(pfds.data(), pfds.size(), 10);
    for (const auto& p : pfds) {
      if (p.revents == 0) continue;
      if (p.fd == inFd) {
        ssize_t n = write(inFd, cmd.stdinData.data() + written, cmd.stdinData.size() - written);
        if (n > 0) written += static_cast<size_t>(n);
        // Closing after the last byte gives the child its end of input. With SIGPIPE ignored, a
        // child that closed its input shows up as a write error, and the rest is dropped.
        if ((n < 0 && errno != EAGAIN && errno != EINTR) || written == cmd.stdinData.size()) {
          close(inFd);
          inFd = -1;
        }
        continue;
      }
      for (int i = 0; i < 2; ++i) {
        if (p.fd != fds[i]) continue;
        char buf[65536];
        ssize_t n = read(fds[i], buf, sizeof buf);
        if (n > 0) {
          sinks[i]->append(buf, static_cast<size_t>(n));
        } else if (n == 0 || (errno != EINTR && errno != EAGAIN)) {
          close(fds[i]);
          fds[i] = -1;
        }
      }
    }
  }
  for (int fd : fds) {
    if (fd >= 0) close(fd);
  }
  if (inFd >= 0) close(inFd);
  internal::SetExit(r, *status);
  return r;
}

}  // namespace tw::e2e
