// An output stream buffer over a file descriptor that keeps the error of a
// failed write. The process's standard output is written through one, so a
// write that fails (a full disk, a closed pipe) can be reported with its
// reason once the command has run.
#ifndef TW_BASE_FD_STREAM_H_
#define TW_BASE_FD_STREAM_H_

#include <streambuf>
#include <string>

#include "base/err.h"

namespace tw {

class FdOutBuf : public std::streambuf {
 public:
  // `lineBuffered`: written out at every line end (a terminal), else when
  // the buffer is full or on a flush. `path` names the descriptor in errors.
  FdOutBuf(int fd, bool lineBuffered, std::string path);
  FdOutBuf(const FdOutBuf&) = delete;
  FdOutBuf& operator=(const FdOutBuf&) = delete;

  // The first failed write (a FileError), or none. After a failure nothing
  // more is written and the stream goes bad.
  const Err& error() const { return err_; }

 protected:
  int_type overflow(int_type c) override;
  std::streamsize xsputn(const char* s, std::streamsize n) override;
  int sync() override;

 private:
  bool drain();

  int fd_;
  bool lineBuffered_;
  std::string path_;
  Err err_;
  std::string pending_;
};

}  // namespace tw

#endif  // TW_BASE_FD_STREAM_H_
