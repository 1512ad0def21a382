// Runs stopped at a pause point and killed there.
#include "harness/paused_run.h"

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <thread>

namespace tw::e2e {

// Starts a command through Spawn with its pause point in the environment, and sends its output to
// files so that the test can read them while the command is stopped. WaitPaused polls the error
// file for the pause marker; after it, either Kill ends the run, or Resume and then Wait let it
// finish. pid_ holds the child until it is reaped and then becomes -1, which keeps later calls and
// the destructor from signalling a pid that the system may have reused.
Result<std::unique_ptr<PausedRun>> PausedRun::Start(Command cmd, const std::string& point) {
  std::unique_ptr<PausedRun> run(new PausedRun());
  cmd.env["TW_TEST_PAUSE_AT"] = point;
  int out = ::open((run->dir_ / "out").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  int err = ::open((run->dir_ / "err").c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  internal::ChildStreams s;
  s.out = out;
  s.err = err;
  auto pid = internal::Spawn(cmd.program, cmd.args, cmd.env, cmd.cwd, s);
  ::close(out);
  ::close(err);
  if (!pid) return pid.error();
  run->pid_ = *pid;
  return run;
}

PausedRun::~PausedRun() {
  if (pid_ > 0) internal::KillAndReap(pid_);
}

std::string PausedRun::Err() const { return ReadFile(dir_ / "err"); }

bool PausedRun::WaitPaused(std::chrono::milliseconds limit) {
  auto end = std::chrono::steady_clock::now() + limit;
  while (std::chrono::steady_clock::now() < end) {
    if (Err().find("tw-test-pause: ") != std::string::npos) return true;
    if (pid_ > 0 && ::waitpid(pid_, &status_, WNOHANG) == pid_) {
      pid_ = -1;
      // The marker may have been written after the search above and before the exit, so the file
      // is read once more.
      return Err().find("tw-test-pause: ") != std::string::npos;
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

RunResult PausedRun::result(int status) const {
  RunResult r;
  internal::SetExit(r, status);
  r.out = ReadFile(dir_ / "out");
  r.err = Err();
  return r;
}

RunResult PausedRun::Kill() {
  // WaitPaused has already reaped a run that ended early, so the status it stored is reported.
  if (pid_ <= 0) return result(status_);
  int status = internal::KillAndReap(pid_);
  pid_ = -1;
  return result(status);
}

void PausedRun::Resume() {
  if (pid_ > 0) ::kill(pid_, SIGCONT);
}

RunResult PausedRun::Wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return result(status_);
  auto status = internal::WaitUntil(pid_, std::chrono::steady_clock::now() + limit);
  if (!status) return Kill();
  pid_ = -1;
  return result(*status);
}

}  // namespace tw::e2e
