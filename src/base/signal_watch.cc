// The signal watch: a self-pipe written by the handler and read by a thread
// that cancels the context, so the cancellation runs outside the handler.
#include "base/signal_watch.h"

#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>

namespace tw {
namespace {

std::atomic<int>& pipeWrite() {
  static std::atomic<int> fd{-1};
  return fd;
}

}  // namespace

SignalWatch::SignalWatch(Context::CancelFunc cancel) {
  if (::pipe2(fds_, O_CLOEXEC | O_NONBLOCK) != 0) return;
  pipeWrite().store(fds_[1]);
  struct sigaction sa {};
  sa.sa_handler = [](int) {
    int fd = pipeWrite().load();
    if (fd >= 0) {
      char b = 1;
      (void)!::write(fd, &b, 1);
    }
  };
  sigemptyset(&sa.sa_mask);
  ::sigaction(SIGINT, &sa, &oldInt_);
  ::sigaction(SIGTERM, &sa, &oldTerm_);
  thread_ = std::thread([this, cancel = std::move(cancel)] {
    for (;;) {
      pollfd p{fds_[0], POLLIN, 0};
      int r = ::poll(&p, 1, -1);
      if (r < 0 && errno == EINTR) continue;
      char b = 0;
      if (::read(fds_[0], &b, 1) <= 0) continue;
      if (b == 1) cancel();
      if (b == 2) return;
    }
  });
}

SignalWatch::~SignalWatch() {
  if (!thread_.joinable()) return;
  ::sigaction(SIGINT, &oldInt_, nullptr);
  ::sigaction(SIGTERM, &oldTerm_, nullptr);
  pipeWrite().store(-1);
  char b = 2;
  (void)!::write(fds_[1], &b, 1);
  thread_.join();
  ::close(fds_[0]);
  ::close(fds_[1]);
}

}  // namespace tw
