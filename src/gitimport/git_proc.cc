// git processes of the local import.
#include "gitimport/git_proc.h"

#include <errno.h>
#include <signal.h>
#include <unistd.h>

#include <cstring>

#include "base/strings.h"

namespace tw::gitimport {

// Runs git to its end and returns its standard output untrimmed. On a failing exit the error
// carries git's own message, or the exit status if git printed none.
Result<std::string> localGitOutputBytes(const Context& ctx, const std::string& dir,
                                        const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  auto r = RunProcess(o, ctx);
  std::string what = "git " + Join(args, " ");
  if (!r) return Errorf("{}: {}", what, r.error().Text());
  if (Err e = r->ExitErr()) {
    std::string msg = TrimSpace(r->err);
    return Errorf("{}: {}", what, msg.empty() ? e.Text() : msg);
  }
  return std::move(r->out);
}

// Adds at least one byte and returns true, or returns false at the end or on failure. `err` is set
// only on failure, and after either outcome later calls return false at once.
bool pipeReader::fill(Err* err) {
  if (eof_) return false;
  if (pos_ > 0 && pos_ == end_) pos_ = end_ = 0;
  // No room behind the data: a buffer that is unread from its start doubles, otherwise the unread
  // part moves to the front. With 8 bytes, pos_ 3 and end_ 8, five bytes move and three become
  // free.
  if (end_ == buf_.size()) {
    if (pos_ == 0) buf_.resize(buf_.size() * 2);
    std::memmove(buf_.data(), buf_.data() + pos_, end_ - pos_);
    end_ -= pos_;
    pos_ = 0;
  }
  for (;;) {
    ssize_t n = ::read(fd_, buf_.data() + end_, buf_.size() - end_);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      *err = Errorf("read: {}", std::strerror(errno));
      eof_ = true;
      return false;
    }
    if (n == 0) {
      eof_ = true;
      return false;
    }
    end_ += static_cast<size_t>(n);
    return true;
  }
}

// Drops the delimiter but returns an unterminated last piece as well: "ab", delimiter, "c" gives
// ab, then c, then false. `err` must be clear on entry, since it is never reset here and decides
// the result at the end.
bool pipeReader::ReadUntil(char delim, std::string* out, Err* err) {
  out->clear();
  for (;;) {
    const char* start = buf_.data() + pos_;
    const void* hit = std::memchr(start, delim, end_ - pos_);
    if (hit != nullptr) {
      size_t len = static_cast<size_t>(static_cast<const char*>(hit) - start);
      out->append(start, len);
      pos_ += len + 1;
      return true;
    }
    // Emptying the buffer into `out` first lets a piece be longer than the buffer.
    out->append(start, end_ - pos_);
    pos_ = end_;
    if (!fill(err)) return !out->empty() && !*err;
  }
}

bool pipeReader::ReadExact(size_t n, std::string* out, Err* err) {
  out->clear();
  // Bytes that an earlier ReadUntil left in the buffer come before whatever is still in the pipe.
  size_t have = std::min(n, end_ - pos_);
  out->resize(n);
  std::memcpy(out->data(), buf_.data() + pos_, have);
  pos_ += have;
  // Large contents are read straight into their place, not through the
  // small buffer.
  while (have < n) {
    ssize_t got = ::read(fd_, out->data() + have, n - have);
    if (got < 0 && errno == EINTR) continue;
    if (got <= 0) {
      *err = got < 0 ? Errorf("read: {}", std::strerror(errno)) : MakeError("unexpected end of stream");
      eof_ = true;
      out->resize(have);
      return false;
    }
    have += static_cast<size_t>(got);
  }
  return true;
}

Result<std::unique_ptr<gitProcess>> gitProcess::Start(const Context& ctx, const std::string& dir,
                                                      std::vector<std::string> args) {
  if (Err e = ctx.Error()) return e;
  ProcessOptions o;
  o.argv = {"git"};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.dir = dir;
  o.in = Stdio::Pipe;
  o.out = Stdio::Pipe;
  o.err = Stdio::Pipe;
  auto p = Process::Start(o);
  if (!p) return p.error();
  std::unique_ptr<gitProcess> g(new gitProcess());
  g->proc_ = std::make_unique<Process>(std::move(*p));
  int errFd = g->proc_->stderrFd();
  gitProcess* self = g.get();
  // Drains stderr alongside the caller's reading; otherwise git could block on a full pipe while
  // the caller waits for its output. The raw pointer stays valid because the object is on the heap
  // and its destructor joins the thread.
  g->errReader_ = std::thread([self, errFd] {
    char buf[4096];
    for (;;) {
      ssize_t n = ::read(errFd, buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n <= 0) return;
      // Git's complaints are short; keep the first 64 KiB.
      if (self->stderr_.size() < (64 << 10)) self->stderr_.append(buf, static_cast<size_t>(n));
    }
  });
  g->onCancel_ = ctx.OnCancel([self] { self->Kill(); });
  return g;
}

// Once the process has been waited for, its id may belong to another one, so no signal is sent.
void gitProcess::Kill() {
  if (proc_ && !waited_) (void)proc_->Signal(SIGKILL);
}

Err gitProcess::Wait(const std::string& prefix) {
  onCancel_ = Context::Registration();
  auto st = proc_->Wait();
  waited_ = true;
  // The thread writes stderr_, so it has to finish before the message is built from it.
  if (errReader_.joinable()) errReader_.join();
  if (!st) return Errorf("{}: {}", prefix, st.error().Text());
  if (!st->Success()) {
    std::string msg = TrimSpace(stderr_);
    return Errorf("{}: {}", prefix, msg.empty() ? st->String() : msg);
  }
  return {};
}

// The cancel callback points to this object, so its registration goes first. A process nobody
// waited for is killed before the wait, which might otherwise not end.
gitProcess::~gitProcess() {
  onCancel_ = Context::Registration();
  if (!waited_) {
    Kill();
    (void)proc_->Wait();
  }
  // Destroying a thread that is still joinable would terminate the program.
  if (errReader_.joinable()) errReader_.join();
}

}  // namespace tw::gitimport
