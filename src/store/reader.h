// Byte streams: the reader contract the store hashes, caches and uploads
// through, with readers over memory and over a file descriptor.
#ifndef TW_STORE_READER_H_
#define TW_STORE_READER_H_

#include <cstddef>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/files.h"
#include "base/result.h"

namespace tw::store {

// One read: `n` bytes were placed in the buffer; `eof` may come together
// with bytes; `err` is a failure (then `n` bytes still count).
struct ReadResult {
  size_t n = 0;
  bool eof = false;
  Err err;
};

class Reader {
 public:
  virtual ~Reader() = default;
  // Reads up to `len` bytes. A result of zero bytes without eof or error
  // means "nothing yet"; callers read again.
  virtual ReadResult Read(char* buf, size_t len) = 0;
  // Writes what is left straight into `fd`, a new empty file (`path` names
  // it in errors), where the reader can do so without passing the bytes
  // through a buffer of the caller's: bytes it holds, a copy inside the
  // kernel; blocks of zeros and the source's holes become holes. The bytes
  // written, or nullopt when it cannot and nothing was consumed: the caller
  // reads instead.
  virtual std::optional<Result<int64_t>> WriteTo(int fd, const std::string& path) { return std::nullopt; }
};

// Reads a byte range held elsewhere; the bytes must outlive the reader.
class StringReader : public Reader {
 public:
  explicit StringReader(std::string_view data) : data_(data) {}
  ReadResult Read(char* buf, size_t len) override;
  std::optional<Result<int64_t>> WriteTo(int fd, const std::string& path) override;

 private:
  std::string_view data_;
};

// Reads an open descriptor (not owned) to its end.
class FdReader : public Reader {
 public:
  FdReader(int fd, std::string path) : fd_(fd), path_(std::move(path)) {}
  ReadResult Read(char* buf, size_t len) override;
  // Copied by the kernel between files that allow it.
  std::optional<Result<int64_t>> WriteTo(int fd, const std::string& path) override;

 private:
  int fd_;
  std::string path_;
};

// Opens a local file for reading only when it is still a regular file:
// never through a symbolic link (ELOOP) and never blocking on a FIFO or a
// device, which fail with "%s is not a regular file".
Result<UniqueFd> openRegularFileNoFollow(const std::string& path);

// Reads everything a reader yields.
Result<std::string> ReadAll(Reader& r);

}  // namespace tw::store

#endif  // TW_STORE_READER_H_
