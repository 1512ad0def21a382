// Terminal handling over termios.
#include "base/terminal.h"

#include <sys/ioctl.h>
#include <termios.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <mutex>

#include "base/files.h"

namespace tw {
namespace {

// The mode to put back if a signal ends the process during a hidden read.
// One hidden read at a time; the handler only reads these.
std::mutex gPromptMu;
std::atomic<int> gRestoreFd{-1};
struct termios gRestoreState;
constexpr int kSignals[] = {SIGINT, SIGTERM, SIGHUP, SIGQUIT, SIGTSTP};
struct sigaction gOldActions[std::size(kSignals)];

void restoreAndRedeliver(int sig) {
  int fd = gRestoreFd.load();
  if (fd >= 0) ::tcsetattr(fd, TCSAFLUSH, &gRestoreState);
  for (size_t i = 0; i < std::size(kSignals); ++i) {
    if (kSignals[i] == sig) ::sigaction(sig, &gOldActions[i], nullptr);
  }
  ::raise(sig);
}

// Turns echo off on construction and restores the saved mode on
// destruction, with signal handlers that restore it too.
class EchoOff {
 public:
  EchoOff(int fd, const struct termios& saved) : fd_(fd) {
    gRestoreState = saved;
    gRestoreFd = fd;
    struct sigaction sa {};
    sa.sa_handler = restoreAndRedeliver;
    sigemptyset(&sa.sa_mask);
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &sa, &gOldActions[i]);
  }
  ~EchoOff() {
    ::tcsetattr(fd_, TCSANOW, &gRestoreState);
    gRestoreFd = -1;
    for (size_t i = 0; i < std::size(kSignals); ++i) ::sigaction(kSignals[i], &gOldActions[i], nullptr);
  }

 private:
  int fd_;
};

}  // namespace

bool IsTerminal(int fd) { return ::isatty(fd) == 1; }

Result<std::string> ReadPassword(int fd, const std::function<void()>& prompt) {
  std::lock_guard<std::mutex> lock(gPromptMu);
  struct termios saved;
  if (::tcgetattr(fd, &saved) != 0) return Errorf("reading terminal mode: {}", ErrnoText(errno));
  struct termios hidden = saved;
  hidden.c_lflag &= ~static_cast<tcflag_t>(ECHO);
  hidden.c_lflag |= ICANON | ISIG;
  hidden.c_iflag |= ICRNL;

  EchoOff guard(fd, saved);
  if (::tcsetattr(fd, TCSANOW, &hidden) != 0) return Errorf("setting terminal mode: {}", ErrnoText(errno));
  if (prompt) prompt();

  std::string line;
  for (;;) {
    char c;
    ssize_t n = ::read(fd, &c, 1);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errorf("reading terminal: {}", ErrnoText(errno));
    }
    if (n == 0) {
      if (!line.empty()) return line;
      return MakeError("EOF");
    }
    if (c == '\n') return line;
    if (c == '\r') continue;
    if (c == '\b') {
      if (!line.empty()) line.pop_back();
      continue;
    }
    line += c;
  }
}

int TerminalWidth(int fd) {
  struct winsize ws {};
  if (::ioctl(fd, TIOCGWINSZ, &ws) != 0) return 0;
  return ws.ws_col;
}

}  // namespace tw
