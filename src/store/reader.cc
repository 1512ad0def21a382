// Readers over memory and descriptors.
#include "store/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"

namespace tw::store {

ReadResult StringReader::Read(char* buf, size_t len) {
  ReadResult r;
  r.n = std::min(len, data_.size());
  std::memcpy(buf, data_.data(), r.n);
  data_.remove_prefix(r.n);
  r.eof = data_.empty();
  return r;
}

Result<UniqueFd> openRegularFileNoFollow(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", path);
  int flags = ::fcntl(fd.get(), F_GETFL);
  if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) return SysError("fcntl", path);
  return fd;
}

ReadResult FdReader::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, false, SysError("read", path_)};
    }
    if (n == 0 && len > 0) return {0, true, {}};
    return {static_cast<size_t>(n), false, {}};
  }
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    ReadResult rr = r.Read(buf, sizeof buf);
    out.append(buf, rr.n);
    if (rr.err) return rr.err;
    if (rr.eof) return out;
  }
}

}  // namespace tw::store
