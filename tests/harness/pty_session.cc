// Pseudo-terminal sessions.
#include "harness/pty_session.h"

#include <errno.h>
#include <fcntl.h>
#include <poll.h>
#include <pty.h>
#include <signal.h>
#include <sys/wait.h>
#include <termios.h>
#include <unistd.h>

#include <cstring>

namespace tw::e2e {

// Runs a program on a new pseudo-terminal and keeps everything it shows in output_. pump is what
// reads the terminal; Expect, Send and Wait all call it, so output keeps flowing whichever of them
// is waiting. Expect searches from matchPos_ and moves it past each match, while deadline_, fixed
// at Start, caps both Expect and Wait. Once the child is reaped exited_ is set, and the destructor
// no longer kills it.
Result<std::unique_ptr<PtySession>> PtySession::Start(const Command& cmd, PtySize size) {
  signal(SIGPIPE, SIG_IGN);
  int master = -1, slave = -1;
  winsize ws{};
  ws.ws_row = size.rows;
  ws.ws_col = size.cols;
  if (openpty(&master, &slave, nullptr, nullptr, &ws) != 0) return Errorf("openpty: {}", std::strerror(errno));
  fcntl(master, F_SETFD, FD_CLOEXEC);
  fcntl(slave, F_SETFD, FD_CLOEXEC);
  internal::ChildStreams streams{slave, slave, slave, true};
  auto pid = internal::Spawn(cmd.program, cmd.args, cmd.env, cmd.cwd, streams);
  close(slave);
  if (!pid) {
    close(master);
    return pid.error();
  }
  fcntl(master, F_SETFL, O_NONBLOCK);
  std::unique_ptr<PtySession> s(new PtySession());
  s->master_ = master;
  s->pid_ = *pid;
  s->deadline_ = std::chrono::steady_clock::now() + cmd.timeout;
  return s;
}

PtySession::~PtySession() {
  // After Wait the pid is already reaped and may belong to another process, so it is not signalled
  // again.
  if (pid_ > 0 && !exited_) internal::KillAndReap(pid_);
  if (master_ >= 0) close(master_);
}

bool PtySession::pump(std::chrono::milliseconds wait) {
  if (closed_) return false;
  pollfd p{master_, POLLIN, 0};
  int n = poll(&p, 1, static_cast<int>(wait.count()));
  // A quiet terminal is not a closed one, so running out of time still returns true.
  if (n <= 0) return true;
  char buf[65536];
  while (true) {
    ssize_t got = read(master_, buf, sizeof buf);
    if (got > 0) {
      output_.append(buf, static_cast<size_t>(got));
      continue;
    }
    if (got < 0 && (errno == EAGAIN || errno == EINTR)) return true;
    // EIO: every holder of the terminal's other side has gone.
    closed_ = true;
    return false;
  }
}

bool PtySession::Expect(std::string_view text, std::chrono::milliseconds timeout) {
  auto end = std::min(std::chrono::steady_clock::now() + timeout, deadline_);
  while (true) {
    auto pos = output_.find(text, matchPos_);
    if (pos != std::string::npos) {
      // With "Title: " found at 0, matchPos_ becomes 7, so a second Expect of the same prompt
      // needs a new occurrence.
      matchPos_ = pos + text.size();
      return true;
    }
    auto now = std::chrono::steady_clock::now();
    if (now >= end) return false;
    if (!pump(std::min(std::chrono::duration_cast<std::chrono::milliseconds>(end - now),
                       std::chrono::milliseconds(50)))) {
      // pump may have appended the last output in the same call that found the terminal closed, so
      // it is searched once more.
      pos = output_.find(text, matchPos_);
      if (pos == std::string::npos) return false;
      matchPos_ = pos + text.size();
      return true;
    }
  }
}

Err PtySession::Send(std::string_view keys) {
  size_t done = 0;
  auto end = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (done < keys.size()) {
    ssize_t n = write(master_, keys.data() + done, keys.size() - done);
    if (n > 0) {
      done += static_cast<size_t>(n);
      continue;
    }
    if (n < 0 && errno != EAGAIN && errno != EINTR) return Errorf("writing to terminal: {}", std::strerror(errno));
    if (std::chrono::steady_clock::now() >= end) return Errorf("writing to terminal: program does not read");
    pump(std::chrono::milliseconds(10));  // keep its output flowing so it can read
  }
  return {};
}

RunResult PtySession::Wait(std::chrono::milliseconds timeout) {
  RunResult r;
  auto end = std::min(std::chrono::steady_clock::now() + timeout, deadline_);
  while (!exited_) {
    // Reading comes before the exit check because a program blocked on a full terminal buffer
    // could not end.
    pump(std::chrono::milliseconds(10));
    if (auto st = internal::WaitUntil(pid_, std::chrono::steady_clock::now())) {
      exited_ = true;
      status_ = *st;
      break;
    }
    if (std::chrono::steady_clock::now() >= end) {
      r.timedOut = true;
      status_ = internal::KillAndReap(pid_);
      exited_ = true;
    }
  }
  // What the program wrote just before it ended.
  auto drainEnd = std::chrono::steady_clock::now() + std::chrono::milliseconds(200);
  while (!closed_ && std::chrono::steady_clock::now() < drainEnd) pump(std::chrono::milliseconds(10));
  internal::SetExit(r, status_);
  r.out = output_;
  return r;
}

// For example, "\x1b[31mred\x1b[0m\r\n" becomes "red\n". A sequence cut off by the end of the text
// swallows what is left, while an escape as the very last byte is kept.
std::string PlainText(std::string_view s) {
  std::string out;
  for (size_t i = 0; i < s.size(); ++i) {
    char c = s[i];
    if (c == '\x1b' && i + 1 < s.size()) {
      if (s[i + 1] == '[') {
        // CSI: parameters and intermediates up to a final byte in @..~.
        i += 2;
        while (i < s.size() && !(s[i] >= '@' && s[i] <= '~')) ++i;
      } else if (s[i + 1] == ']') {
        // OSC: up to BEL or ESC backslash.
        i += 2;
        while (i < s.size() && s[i] != '\x07' && !(s[i] == '\x1b' && i + 1 < s.size() && s[i + 1] == '\\')) ++i;
        // Here i stands on the escape of the closing pair; this step moves it to the backslash,
        // and the loop's own ++i passes that. BEL is one byte and needs no extra step.
        if (i < s.size() && s[i] == '\x1b') ++i;
      } else {
        ++i;
      }
      continue;
    }
    // Only a "\r" directly before "\n" is dropped; one that returns to the start of a line stays.
    if (c == '\r' && i + 1 < s.size() && s[i + 1] == '\n') continue;
    out += c;
  }
  return out;
}

}  // namespace tw::e2e
