// Readers over memory and descriptors.
#include "store/reader.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>

#include "base/files.h"
#include "base/kernel_copy.h"

namespace tw::store {

// The end is reported together with the last bytes: "abc" read with a len of 2 gives 2 bytes, then
// 1 byte with eof.
ReadResult StringReader::Read(char* buf, size_t len) {
  ReadResult r;
  r.n = std::min(len, data_.size());
  std::memcpy(buf, data_.data(), r.n);
  data_.remove_prefix(r.n);
  r.eof = data_.empty();
  return r;
}

std::optional<Result<int64_t>> StringReader::WriteTo(int fd, const std::string& path) {
  std::string_view data = data_;
  // Emptied before the write, so after a failure nothing is left to read and the caller cannot go
  // on with Read.
  data_ = {};
  SparseWriter out(fd, path);
  if (Err e = out.Write(data)) return Result<int64_t>(e);
  if (Err e = out.Finish()) return Result<int64_t>(e);
  return Result<int64_t>(static_cast<int64_t>(data.size()));
}

Result<UniqueFd> openRegularFileNoFollow(const std::string& path) {
  return OpenRegularFileAt(AT_FDCWD, path, O_NOFOLLOW, path);
}

ReadResult FdReader::Read(char* buf, size_t len) {
  for (;;) {
    ssize_t n = ::read(fd_, buf, len);
    if (n < 0) {
      if (errno == EINTR) continue;
      return {0, false, SysError("read", path_)};
    }
    // Zero bytes mean the end only when some were asked for. Unlike in StringReader, eof here
    // comes alone, one read after the last bytes.
    if (n == 0 && len > 0) return {0, true, {}};
    return {static_cast<size_t>(n), false, {}};
  }
}

std::optional<Result<int64_t>> FdReader::WriteTo(int fd, const std::string& path) {
  auto n = CopyInKernel(fd_, fd, path);
  if (!n) return Result<int64_t>(n.error());
  // The kernel could not copy, so the caller falls back to Read.
  if (!*n) return std::nullopt;
  return Result<int64_t>(**n);
}

Result<std::string> ReadAll(Reader& r) {
  std::string out;
  char buf[65536];
  for (;;) {
    ReadResult rr = r.Read(buf, sizeof buf);
    out.append(buf, rr.n);
    // A failure drops the bytes gathered so far.
    if (rr.err) return rr.err;
    if (rr.eof) return out;
  }
}

}  // namespace tw::store
