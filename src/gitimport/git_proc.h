// A long-running git process of the local import: argument vector, pipes,
// standard error collected on a task of its own, killed when the context
// ends or the reader gives up, always waited for.
#ifndef TW_GITIMPORT_GIT_PROC_H_
#define TW_GITIMPORT_GIT_PROC_H_

#include <memory>
#include <string>
#include <string_view>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/process.h"
#include "base/result.h"

namespace tw::gitimport {

// Runs git with exactly these arguments in `dir` and returns its standard
// output; a failure reads "git ARGS: STDERR" (or the process error).
Result<std::string> localGitOutputBytes(const Context& ctx, const std::string& dir,
                                        const std::vector<std::string>& args);

// Buffered reads from a pipe.
class pipeReader {
 public:
  pipeReader(int fd, size_t bufSize) : fd_(fd), buf_(bufSize) {}
  // Bytes up to and without `delim`; at the end of the stream whatever is
  // left (false when nothing is). An error of the read ends it too.
  bool ReadUntil(char delim, std::string* out, Err* err);
  // Exactly n bytes; false (and an error) when the stream ends first.
  bool ReadExact(size_t n, std::string* out, Err* err);

 private:
  bool fill(Err* err);
  int fd_;
  std::vector<char> buf_;
  size_t pos_ = 0, end_ = 0;
  bool eof_ = false;
};

class gitProcess {
 public:
  // Starts git with pipes to its standard input and output.
  static Result<std::unique_ptr<gitProcess>> Start(const Context& ctx, const std::string& dir,
                                                   std::vector<std::string> args);
  ~gitProcess();

  int stdinFd() const { return proc_->stdinFd(); }
  int stdoutFd() const { return proc_->stdoutFd(); }
  void CloseStdin() { proc_->CloseStdin(); }
  void Kill();
  // Waits for the exit; a failure reads "PREFIX: STDERR" (or the process
  // error when git said nothing).
  Err Wait(const std::string& prefix);

 private:
  gitProcess() = default;
  std::unique_ptr<Process> proc_;
  std::thread errReader_;
  std::string stderr_;
  Context::Registration onCancel_;
  bool waited_ = false;
};

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_GIT_PROC_H_
