// The control socket client: runtime folder, socket checks and one
// request/reply exchange.
#include "mountd/control.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/mman.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <functional>
#include <thread>

#include <fmt/format.h>

#include "base/deadline.h"
#include "base/filepath.h"
#include "base/files.h"
#include "mountd/error.h"
#include "mountd/records.h"
#include "store/content_hash.h"

namespace tw::mountd {

const Err& ErrNoDaemon() {
  static const Err e = MakeError("no mount daemon answers");
  return e;
}

const Err& ErrDaemonStopped() {
  static const Err e = MakeError("the mount daemon stopped before it answered");
  return e;
}

namespace {

// A folder, a separator and a 30-character socket name stay within the
// length limit of a socket path when the folder has at most this many.
constexpr size_t kMaxRunDirLength = 72;

int remainingMs(Clock::time_point deadline) {
  auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
  return left <= 0 ? 0 : static_cast<int>(std::min<long long>(left, 1 << 30));
}

// Waits until `fd` is ready for `events` or the deadline passes.
bool waitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    struct pollfd p{fd, events, 0};
    int n = ::poll(&p, 1, remainingMs(deadline));
    if (n > 0) return true;
    if (n == 0) return false;
    if (errno != EINTR) return true;  // let the next call report it
  }
}

Result<UniqueFd> dial(const std::string& path) {
  struct sockaddr_un addr {};
  addr.sun_family = AF_UNIX;
  if (path.size() >= sizeof addr.sun_path) return Errorf("dial unix {}: socket path too long", path);
  std::copy(path.begin(), path.end(), addr.sun_path);
  UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0));
  if (!fd.valid()) return SysError("socket", path);
  const auto deadline = Clock::now() + kConnectLimit;
  for (;;) {
    if (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0) return fd;
    if (errno == EINTR) continue;
    if (errno == EINPROGRESS) {
      if (!waitFor(fd.get(), POLLOUT, deadline)) return Errorf("dial unix {}: i/o timeout", path);
      int soerr = 0;
      socklen_t len = sizeof soerr;
      ::getsockopt(fd.get(), SOL_SOCKET, SO_ERROR, &soerr, &len);
      if (soerr != 0) return SysError("dial unix", path, soerr);
      return fd;
    }
    if (errno == EAGAIN) {
      // The listener's queue is full: try again until the limit.
      if (Clock::now() >= deadline) return Errorf("dial unix {}: i/o timeout", path);
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
      continue;
    }
    return SysError("dial unix", path);
  }
}

// A connection the daemon closed before it answered: the error's text as
// it is, marked so that callers can say the mount server stopped.
Err stopped(const Err& cause) { return WrapText(ErrDaemonStopped(), cause.Text()); }

Err sendAll(int fd, std::string_view data, const std::string& path, Clock::time_point deadline) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n >= 0) {
      data.remove_prefix(static_cast<size_t>(n));
      continue;
    }
    if (errno == EINTR) continue;
    if (errno == EPIPE || errno == ECONNRESET) return stopped(SysError("write unix", path));
    if (errno != EAGAIN) return SysError("write unix", path);
    if (!waitFor(fd, POLLOUT, deadline)) return Errorf("write unix {}: i/o timeout", path);
  }
  return {};
}

// How far valueEnd has looked into a growing buffer, so that each byte of a
// large reply is looked at once.
struct valueScan {
  size_t at = 0;
  bool composite = false;
  int depth = 0;
  bool inString = false, escaped = false;
};

// Where the first JSON value of `buf` ends: npos while it is incomplete.
// Syntax inside the value is left to the parser. `scan` carries the state
// between calls on the same, growing buffer.
size_t valueEnd(std::string_view buf, bool atEOF, Err& err, valueScan& scan) {
  size_t i = 0;
  if (!scan.composite) {
    while (i < buf.size() && (buf[i] == ' ' || buf[i] == '\t' || buf[i] == '\n' || buf[i] == '\r')) ++i;
    if (i == buf.size()) return std::string_view::npos;
  }
  char c = scan.composite ? '{' : buf[i];
  if (c == '{' || c == '[' || c == '"') {
    if (!scan.composite) {
      scan.composite = true;
      scan.at = i;
    }
    for (i = scan.at; i < buf.size(); ++i) {
      char b = buf[i];
      if (scan.inString) {
        if (scan.escaped) {
          scan.escaped = false;
        } else if (b == '\\') {
          scan.escaped = true;
        } else if (b == '"') {
          scan.inString = false;
          if (scan.depth == 0) return i + 1;
        }
        continue;
      }
      if (b == '"') {
        scan.inString = true;
      } else if (b == '{' || b == '[') {
        ++scan.depth;
      } else if (b == '}' || b == ']') {
        if (--scan.depth == 0) return i + 1;
      }
    }
    scan.at = i;
    return std::string_view::npos;
  }
  if (c == '-' || (c >= '0' && c <= '9') || c == 't' || c == 'f' || c == 'n') {
    for (; i < buf.size(); ++i) {
      char b = buf[i];
      if (b == ' ' || b == '\t' || b == '\n' || b == '\r' || b == ',' || b == ']' || b == '}') return i;
    }
    return atEOF ? buf.size() : std::string_view::npos;
  }
  err = Errorf("invalid character {} looking for beginning of value", c);
  return std::string_view::npos;
}

// Parsed into sorted objects first: a reply may hold an object of a whole
// base's files, which the ordered form would build in quadratic time.
Result<Json> parseValue(std::string_view text) {
  auto sorted = ParseSortedJSON(text);
  if (!sorted) return sorted.error();
  return Json(*sorted);
}

// The reply's bytes in a mapping of their own: grown by remapping, so no
// byte is copied, and on huge pages where the system allows, as a reply can
// hold a whole base's files (tens of MiB touched page by page otherwise).
class replyBuffer {
 public:
  replyBuffer() = default;
  replyBuffer(const replyBuffer&) = delete;
  replyBuffer& operator=(const replyBuffer&) = delete;
  ~replyBuffer() {
    if (data_) ::munmap(data_, cap_);
  }
  char* data() { return data_; }
  size_t capacity() const { return cap_; }
  // Room for at least `want` bytes; false when no memory could be mapped.
  bool reserve(size_t want) {
    if (want <= cap_) return true;
    constexpr size_t kHuge = size_t(2) << 20;
    size_t cap = std::max(want, cap_ * 2);
    cap = (cap + kHuge - 1) / kHuge * kHuge;
    void* p = data_ ? ::mremap(data_, cap_, cap, MREMAP_MAYMOVE)
                    : ::mmap(nullptr, cap, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) return false;
    ::madvise(p, cap, MADV_HUGEPAGE);
    data_ = static_cast<char*>(p);
    cap_ = cap;
    return true;
  }

 private:
  char* data_ = nullptr;
  size_t cap_ = 0;
};

// Reads the first JSON value the peer sends and hands its text to `take`.
Err readValueText(int fd, const std::string& path, Clock::time_point deadline,
                  const std::function<Err(std::string_view)>& take) {
  constexpr size_t kStep = 1 << 20;
  replyBuffer buf;
  size_t have = 0;
  valueScan scan;
  for (;;) {
    Err syntax;
    size_t end = valueEnd(std::string_view(buf.data(), have), false, syntax, scan);
    if (syntax) return syntax;
    if (end != std::string::npos) return take(std::string_view(buf.data(), end));
    if (buf.capacity() - have < kStep / 4 && !buf.reserve(have + kStep)) {
      return Errorf("read unix {}: no memory for a reply of more than {} bytes", path, have);
    }
    ssize_t n = ::recv(fd, buf.data() + have, buf.capacity() - have, 0);
    if (n > 0) {
      have += static_cast<size_t>(n);
      continue;
    }
    if (n == 0) {
      std::string_view got(buf.data(), have);
      size_t at = valueEnd(got, true, syntax, scan);
      if (at != std::string::npos) return take(got.substr(0, at));
      bool blank = got.find_first_not_of(" \t\r\n") == std::string::npos;
      return stopped(MakeError(blank ? "EOF" : "unexpected EOF"));
    }
    if (errno == EINTR) continue;
    if (errno == ECONNRESET) return stopped(SysError("read unix", path));
    if (errno != EAGAIN) return SysError("read unix", path);
    if (!waitFor(fd, POLLIN, deadline)) return Errorf("read unix {}: i/o timeout", path);
  }
}

}  // namespace


std::string RuntimeDir(const std::string& homeOverride, const std::string& home,
                       const std::map<std::string, std::string>& env, const EnvLookup& lookup) {
  if (auto it = env.find("XDG_RUNTIME_DIR"); it != env.end() && !it->second.empty()) return CleanPath(it->second);
  if (homeOverride.empty() && lookup) {
    std::string v = lookup("XDG_RUNTIME_DIR");
    if (!v.empty()) return CleanPath(v);
  }
  if (!home.empty()) {
    std::string run = JoinPath(JoinPath(home, ".tarnwick"), "run");
    if (run.size() <= kMaxRunDirLength) return run;
  }
  const char* tmp = std::getenv("TMPDIR");
  std::string name = fmt::format("tarnwick-{}", ::getuid());
  if (!homeOverride.empty()) {
    store::Sha256 h;
    h.Write(homeOverride);
    auto sum = h.Sum();
    name += "-" + store::HexEncode(sum.data(), 4);
  }
  return JoinPath(tmp && *tmp ? tmp : "/tmp", name);
}

Err VerifyRuntimeDir(const std::string& dir) {
  struct stat st;
  if (::lstat(dir.c_str(), &st) != 0) return SysError("lstat", dir);
  if (!S_ISDIR(st.st_mode)) return Errorf("mount runtime directory {} is not a real directory", dir);
  // Another user's folder (one made first in a shared temporary folder)
  // could hold their sockets: only our own is trusted.
  if (st.st_uid != ::geteuid()) {
    return Errorf("mount runtime directory {} belongs to uid {}, not to uid {}", dir, st.st_uid, ::geteuid());
  }
  if ((st.st_mode & 0777) != 0700) {
    return Errorf("mount runtime directory {} has unsafe mode {:04o} (want 0700)", dir, st.st_mode & 0777);
  }
  return {};
}

std::string ControlPath(const std::string& runtimeDir, std::string_view id) {
  return JoinPath(runtimeDir, "tw-mount-" + (IsValidID(id) ? std::string(id) : std::string("_invalid")) + ".sock");
}

Err VerifyPeerUID(int fd) {
  struct ucred cred {};
  socklen_t len = sizeof cred;
  if (::getsockopt(fd, SOL_SOCKET, SO_PEERCRED, &cred, &len) != 0) return SysError("getsockopt", "SO_PEERCRED");
  if (cred.uid != ::geteuid()) return Errorf("rejected unix socket peer uid {} (expected {})", cred.uid, ::geteuid());
  return {};
}

Err CallUnixControlText(const std::string& socketPath, Clock::duration limit, const Json& request,
                        const std::function<Err(std::string_view)>& take) {
  auto noDaemon = [](const Err& cause) { return WrapText(ErrNoDaemon(), "no mount daemon answers: " + cause.Text()); };
  if (Err e = VerifyRuntimeDir(DirName(socketPath))) return noDaemon(e);
  auto fd = dial(socketPath);
  if (!fd) return noDaemon(fd.error());
  if (Err e = VerifyPeerUID(fd->get())) return noDaemon(e);

  const auto deadline = DeadlineAfter(Clock::now(), limit);
  auto text = MarshalJSON(request, JSONWriteOptions{.indent = -1, .escapeHTML = true, .trailingNewline = true});
  if (!text) return text.error();
  if (Err e = sendAll(fd->get(), *text, socketPath, deadline)) return e;
  return readValueText(fd->get(), socketPath, deadline, take);
}

Err CallUnixControlJSON(const std::string& socketPath, Clock::duration limit, const Json& request, Json& reply) {
  reply = Json();
  return CallUnixControlText(socketPath, limit, request, [&](std::string_view text) -> Err {
    auto v = parseValue(text);
    if (!v) return v.error();
    reply = std::move(*v);
    return {};
  });
}

CallResult<ControlReply> CallDaemon(const std::string& runtimeDir, std::string_view id, const ControlRequest& request) {
  CallResult<ControlReply> out;
  if (Err e = ValidateID(id)) {
    out.err = e;
    return out;
  }
  out = CallUnixControl<ControlRequest, ControlReply>(ControlPath(runtimeDir, id), kDaemonCallLimit, request);
  if (!out.err && !out.reply.Error.empty()) {
    out.err = out.reply.ErrorCode.empty()
                  ? MakeError(out.reply.Error)
                  : Err(Error(out.reply.ErrorCode, out.reply.Error, out.reply.ErrorHint));
  }
  return out;
}

}  // namespace tw::mountd
