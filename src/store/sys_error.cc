// System-call errors and file helpers.
#include "store/sys_error.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

namespace tw::store {

// Reads errno at the time of the call, so it must follow the failed system call before anything
// else can change errno.
Err Errno(const std::string& op, const std::string& path) { return FileError(op, path, errno); }

Err ErrnoCode(const std::string& op, const std::string& path, int code) { return FileError(op, path, code); }

int SysCodeOf(const Err& err) { return FileErrno(err); }

// Closes the descriptor held so far, then leaves `o` with -1 so that only one object closes the
// new one. The self check keeps a move onto itself from closing it.
UniqueFd& UniqueFd::operator=(UniqueFd&& o) noexcept {
  if (this != &o) {
    if (fd_ >= 0) ::close(fd_);
    fd_ = std::exchange(o.fd_, -1);
  }
  return *this;
}

UniqueFd::~UniqueFd() {
  if (fd_ >= 0) ::close(fd_);
}

Err UniqueFd::Close(const std::string& path) {
  // Given up before closing, so the destructor does not close the number a second time, even when
  // close fails. A further call finds -1 and reports no error.
  int fd = std::exchange(fd_, -1);
  if (fd < 0) return {};
  if (::close(fd) != 0) return Errno("close", path);
  return {};
}

Err MakeDirs(const std::string& dir, unsigned mode) {
  if (dir.empty()) return {};
  struct stat st;
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return {};
    // stat succeeded here, so errno says nothing and the code is given outright.
    return ErrnoCode("mkdir", dir, ENOTDIR);
  }
  // Parents come first: for "/a/b/c" with only "/a" present, "/a/b" is made and then "/a/b/c".
  std::string parent = ParentDir(dir);
  if (!parent.empty() && parent != dir) {
    if (Err e = MakeDirs(parent, mode)) return e;
  }
  // Another process may create the folder between the stat and this call, so EEXIST is accepted.
  if (::mkdir(dir.c_str(), mode) != 0 && errno != EEXIST) return Errno("mkdir", dir);
  return {};
}

Err EnsureDirMode(const std::string& dir, unsigned mode) {
  if (Err e = MakeDirs(dir, mode)) return e;
  // chmod ignores the umask: with mode 0777 and umask 022, mkdir leaves 0755 and this restores
  // 0777. It also changes a folder that already existed, but not the parents.
  if (::chmod(dir.c_str(), mode) != 0) return Errno("chmod", dir);
  return {};
}

Err WriteAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    // write may take only part of the data; the rest goes in the next round.
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("write", path);
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return {};
}

Result<std::string> ReadFileBytes(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return Errno("open", path);
  std::string out;
  struct stat st;
  // The size is only a hint for the allocation. The loop reads until the end, so a file that grows
  // or reports size 0 is still read whole.
  if (::fstat(fd.get(), &st) == 0 && st.st_size > 0) out.reserve(static_cast<size_t>(st.st_size));
  char buf[65536];
  for (;;) {
    ssize_t n = ::read(fd.get(), buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Errno("read", path);
    }
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// "/a/b" gives "/a", "/a" gives "/", and "a" gives "".
std::string ParentDir(const std::string& path) {
  auto pos = path.find_last_of('/');
  if (pos == std::string::npos) return "";
  if (pos == 0) return "/";
  return path.substr(0, pos);
}

std::string JoinPath(const std::string& a, const std::string& b) {
  if (a.empty()) return b;
  if (a.back() == '/') return a + b;
  return a + "/" + b;
}

}  // namespace tw::store
