// System-call errors (as base FileErrors) and the small file helpers the
// store builds on: descriptors, folder creation with a fixed mode.
#ifndef TW_STORE_SYS_ERROR_H_
#define TW_STORE_SYS_ERROR_H_

#include <string>
#include <utility>

#include "base/err.h"
#include "base/files.h"
#include "base/result.h"

namespace tw::store {

// The error of the last system call (errno) on `path`, as a FileError.
Err Errno(const std::string& op, const std::string& path);
Err ErrnoCode(const std::string& op, const std::string& path, int code);

// The errno of the first file error in the chain, or 0.
int SysCodeOf(const Err& err);

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports the close error.
  Err Close(const std::string& path);

 private:
  int fd_ = -1;
};

// Creates `dir` and its missing parents with `mode` (the umask may narrow
// it; callers that need the exact mode set it afterwards).
Err MakeDirs(const std::string& dir, unsigned mode);
// MakeDirs, then sets the folder's mode to exactly `mode`.
Err EnsureDirMode(const std::string& dir, unsigned mode);

// Writes all of `data` to `fd`.
Err WriteAll(int fd, std::string_view data, const std::string& path);
// Reads a whole file.
Result<std::string> ReadFileBytes(const std::string& path);

// The parent folder of a slash-separated path ("" for a bare name).
std::string ParentDir(const std::string& path);
// a + "/" + b.
std::string JoinPath(const std::string& a, const std::string& b);

}  // namespace tw::store

#endif  // TW_STORE_SYS_ERROR_H_
