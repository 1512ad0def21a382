// Keeps the standard descriptor numbers from being reused.
#include "base/std_fds.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

namespace tw {
namespace {

bool gStdinClosed = false;

bool stdFdClosed(int fd) { return ::fcntl(fd, F_GETFD) == -1 && errno == EBADF; }

}  // namespace

void ReserveStandardDescriptors() {
  for (int fd = 0; fd <= 2; ++fd) {
    if (!stdFdClosed(fd)) continue;
    if (fd == 0) gStdinClosed = true;
    // The lowest free number is `fd` itself: the lower ones are open.
    int got = ::open("/dev/null", (fd == 0 ? O_WRONLY : O_RDONLY) | O_CLOEXEC);
    if (got >= 0 && got != fd) {
      ::dup2(got, fd);
      ::close(got);
    }
  }
}

bool StdinClosedAtStart() { return gStdinClosed; }

}  // namespace tw
