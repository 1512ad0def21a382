// tw-testserver as a child process.
#include "harness/server_process.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "harness/build_paths.h"
#include "harness/process.h"

namespace tw::e2e {

// Runs the test server as a child and holds the write end of its standard input for as long as it
// should live. Start spawns it, reads its first output line as the address and opens the control
// channel to it. Stop closes the input, which is the server's cue to exit, and kills it after five
// seconds. The destructor calls Stop too, which does nothing once pid_ is cleared.
Result<std::unique_ptr<ServerProcess>> ServerProcess::Start(const ServerProcessOptions& opts) {
  signal(SIGPIPE, SIG_IGN);
  int inPipe[2], outPipe[2];
  if (pipe2(inPipe, O_CLOEXEC) != 0 || pipe2(outPipe, O_CLOEXEC) != 0) {
    return Errorf("pipe: {}", std::strerror(errno));
  }
  // Standard error stays the test's, so the server's complaints show in its log.
  internal::ChildStreams streams{inPipe[0], outPipe[1], -1};
  auto pid = internal::Spawn(TestServerBinary(), opts.args, std::nullopt, {}, streams);
  close(inPipe[0]);
  close(outPipe[1]);
  if (!pid) {
    close(inPipe[1]);
    close(outPipe[0]);
    return pid.error();
  }
  std::unique_ptr<ServerProcess> s(new ServerProcess());
  s->pid_ = *pid;
  s->stdinFd_ = inPipe[1];

  // The first line of its output is the address.
  std::string line;
  auto deadline = std::chrono::steady_clock::now() + opts.startTimeout;
  // A pipe may deliver the line in pieces, so they are gathered until a newline, end of output or
  // the deadline.
  while (line.find('\n') == std::string::npos) {
    auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - std::chrono::steady_clock::now());
    if (left.count() <= 0) break;
    pollfd p{outPipe[0], POLLIN, 0};
    if (poll(&p, 1, static_cast<int>(left.count())) <= 0) continue;
    char buf[256];
    ssize_t n = read(outPipe[0], buf, sizeof buf);
    if (n <= 0) break;
    line.append(buf, static_cast<size_t>(n));
  }
  close(outPipe[0]);
  auto nl = line.find('\n');
  if (nl == std::string::npos || nl == 0) {
    return Errorf("tw-testserver printed no address (got {:?})", line);  // s's destructor kills it
  }
  s->address_ = line.substr(0, nl);
  s->control_ = std::make_unique<testserver::RemoteControl>(s->address_, opts.tlsRootPEM);
  return s;
}

ServerProcess::~ServerProcess() { (void)Stop(); }

Result<Json> ServerProcess::Control(const std::string& op, const Json& args) {
  // Stop resets control_, so a call after it gets this error instead of using a null pointer.
  if (!control_) return Errorf("test server process is not running");
  return control_->Control(op, args);
}

Err ServerProcess::Stop() {
  if (pid_ <= 0) return {};
  control_.reset();
  if (stdinFd_ >= 0) close(stdinFd_);
  stdinFd_ = -1;
  pid_t pid = pid_;
  pid_ = -1;
  auto status = internal::WaitUntil(pid, std::chrono::steady_clock::now() + std::chrono::seconds(5));
  RunResult r;
  if (!status) {
    internal::SetExit(r, internal::KillAndReap(pid));
    return Errorf("tw-testserver did not stop within 5 s");
  }
  internal::SetExit(r, *status);
  // SetExit leaves exitCode at -1 for a death by signal, so this one test covers both kinds of
  // failure.
  if (r.exitCode != 0) return Errorf("tw-testserver ended with exit {} signal {}", r.exitCode, r.signal);
  return {};
}

}  // namespace tw::e2e
