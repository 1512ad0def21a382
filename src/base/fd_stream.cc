// The stream buffer over a file descriptor.
#include "base/fd_stream.h"

#include <cstring>

#include "base/files.h"

namespace tw {

namespace {

constexpr size_t kBufferBytes = 64 << 10;

}  // namespace

// No put area is given to the stream: every character reaches overflow or
// xsputn, so line ends are seen.
FdOutBuf::FdOutBuf(int fd, bool lineBuffered, std::string path)
    : fd_(fd), lineBuffered_(lineBuffered), path_(std::move(path)) {
  pending_.reserve(kBufferBytes);
}

bool FdOutBuf::drain() {
  if (err_) return false;
  if (pending_.empty()) return true;
  err_ = WriteAll(fd_, pending_, path_);
  pending_.clear();
  return !err_;
}

FdOutBuf::int_type FdOutBuf::overflow(int_type c) {
  if (err_) return traits_type::eof();
  if (traits_type::eq_int_type(c, traits_type::eof())) return traits_type::not_eof(c);
  char ch = traits_type::to_char_type(c);
  pending_.push_back(ch);
  if ((lineBuffered_ && ch == '\n') || pending_.size() >= kBufferBytes) {
    if (!drain()) return traits_type::eof();
  }
  return c;
}

std::streamsize FdOutBuf::xsputn(const char* s, std::streamsize n) {
  if (err_) return 0;
  auto size = static_cast<size_t>(n);
  if (pending_.size() + size > kBufferBytes && !drain()) return 0;
  if (size >= kBufferBytes) {
    err_ = WriteAll(fd_, std::string_view(s, size), path_);
    if (err_) return 0;
    return n;
  }
  pending_.append(s, size);
  if (lineBuffered_ && std::memchr(s, '\n', size) != nullptr && !drain()) return 0;
  return n;
}

int FdOutBuf::sync() { return drain() ? 0 : -1; }

}  // namespace tw
