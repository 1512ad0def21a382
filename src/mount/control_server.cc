/*
 * Answers control requests on a Unix socket from one background thread. Listen checks the path,
 * binds the socket, makes a wake pipe and starts the thread, so a listener it returns is already
 * being served. The thread waits on the socket and the pipe together and handles each connection
 * to its end before taking the next, so a slow handler holds up later callers. Close writes to the
 * pipe, which ends the loop, and then joins the thread.
 */
#include "mount/control_server.h"

#include <fcntl.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <cstring>

#include "base/json.h"
#include "mountd/control.h"

namespace tw::mount {

namespace {

// A request larger than this is no request of ours.
constexpr size_t kMaxRequest = 64 << 20;

// send may take only part of the data, so the rest is sent in further rounds. MSG_NOSIGNAL turns a
// peer that hung up into a false return instead of a SIGPIPE that would end the process.
bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(size_t(n));
  }
  return true;
}

}  // namespace

Err ensureRuntimeDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    // ENOENT means a parent folder is missing, so the whole chain is made. A folder that already
    // existed goes through the same check below as a new one.
    if (errno != ENOENT) return FileError("mkdir", dir, errno);
    if (Err e = MakeDirAll(dir, 0700)) return e;
  }
  return mountd::VerifyRuntimeDir(dir);
}

Result<std::unique_ptr<ControlListener>> ControlListener::Listen(const std::string& socketPath, Handler handler) {
  std::unique_ptr<ControlListener> l(new ControlListener);
  l->path_ = socketPath;
  l->handler_ = std::move(handler);
  sockaddr_un addr{};
  addr.sun_family = AF_UNIX;
  // An equal length is refused too, because the copy below includes the terminating zero byte.
  if (socketPath.size() >= sizeof(addr.sun_path)) return MakeError("control socket path too long: " + socketPath);
  std::memcpy(addr.sun_path, socketPath.c_str(), socketPath.size() + 1);
  l->listen_ = UniqueFd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
  if (!l->listen_.valid()) return FileError("socket", socketPath, errno);
  // A socket left by a server that died is replaced; a live one answers.
  struct stat st{};
  if (::lstat(socketPath.c_str(), &st) == 0) {
    if (!S_ISSOCK(st.st_mode)) return MakeError(socketPath + " exists and is no socket");
    UniqueFd probe(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (::connect(probe.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0) {
      return MakeError("a mount daemon already answers on " + socketPath);
    }
    ::unlink(socketPath.c_str());
  }
  // bind creates the socket file under this mask: 0777 without 0177 leaves 0600, owner only. The
  // umask belongs to the whole process, so it is put back at once.
  mode_t old = ::umask(0177);
  int rc = ::bind(l->listen_.get(), reinterpret_cast<sockaddr*>(&addr), sizeof addr);
  ::umask(old);
  if (rc != 0) return FileError("bind", socketPath, errno);
  if (::listen(l->listen_.get(), 16) != 0) return FileError("listen", socketPath, errno);
  int p[2];
  if (::pipe2(p, O_CLOEXEC) != 0) return FileError("pipe", socketPath, errno);
  l->wakeRead_ = UniqueFd(p[0]);
  l->wakeWrite_ = UniqueFd(p[1]);
  // The thread keeps a plain pointer. It stays valid because the object lives on the heap and its
  // destructor joins the thread.
  ControlListener* self = l.get();
  l->thread_ = std::thread([self] { self->loop(); });
  return l;
}

ControlListener::~ControlListener() { Close(); }

void ControlListener::Close() {
  if (closed_) return;
  closed_ = true;
  if (wakeWrite_.valid()) (void)!::write(wakeWrite_.get(), "x", 1);
  // The handler runs on this thread, so it must not call Close, which would then join itself.
  if (thread_.joinable()) thread_.join();
  ::unlink(path_.c_str());
}

void ControlListener::loop() {
  for (;;) {
    pollfd fds[2] = {{listen_.get(), POLLIN, 0}, {wakeRead_.get(), POLLIN, 0}};
    if (::poll(fds, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (fds[1].revents != 0) return;
    if ((fds[0].revents & POLLIN) == 0) continue;
    UniqueFd conn(::accept4(listen_.get(), nullptr, nullptr, SOCK_CLOEXEC));
    if (!conn.valid()) continue;
    serve(conn.get());
  }
}

void ControlListener::serve(int fd) {
  // Only processes of our own user are answered.
  if (mountd::VerifyPeerUID(fd)) return;
  // With one thread for all connections, a silent peer would block everyone; each recv or send
  // gives up after 30 seconds.
  timeval tv{30, 0};
  ::setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, &tv, sizeof tv);
  ::setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, &tv, sizeof tv);
  std::string data;
  char buf[65536];
  for (;;) {
    // A request ends at its first newline, and anything after it is ignored. A peer that closes
    // its sending side without one still has its text parsed.
    if (data.find('\n') != std::string::npos) break;
    ssize_t n = ::recv(fd, buf, sizeof buf, 0);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    data.append(buf, size_t(n));
    if (data.size() > kMaxRequest) return;
  }
  mountd::ControlReply reply;
  auto doc = ParseJSON(data.substr(0, data.find('\n')));
  mountd::ControlRequest req;
  if (!doc) {
    reply.Error = "malformed request: " + doc.error().Text();
  } else if (Err e = mountd::ControlRequest::FromJSON(*doc, req)) {
    reply.Error = "malformed request: " + e.Text();
  } else {
    reply = handler_(req);
  }
  std::string text = reply.Encode();
  text += '\n';
  writeAll(fd, text);
}

}  // namespace tw::mount
