// The plaintext front of the test server: one listening socket whose
// connections go to gRPC (HTTP/2 preface) or are served as HTTP/1.1 here.
#include "server/http_front.h"

#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>
#include <cstring>

#include <grpcpp/server_posix.h>

#include "base/files.h"
#include "base/strings.h"
#include "server/server_impl.h"

namespace tw::testserver {
namespace {

constexpr size_t kMaxHeaderBytes = 64 << 10;

std::string lower(std::string s) {
  for (char& c : s) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return s;
}

// Waits until the socket is readable; false on timeout, error or stop.
bool waitReadable(int fd, int timeoutMs) {
  pollfd p{fd, POLLIN, 0};
  int r = ::poll(&p, 1, timeoutMs);
  return r > 0;
}

bool writeAll(int fd, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::send(fd, data.data(), data.size(), MSG_NOSIGNAL);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return false;
    data.remove_prefix(static_cast<size_t>(n));
  }
  return true;
}

std::string bearerOf(const std::string& header) {
  if (lower(header.substr(0, 7)) != "bearer ") return "";
  return TrimSpace(header.substr(7));
}

}  // namespace

std::string HttpCall::Header(std::string_view lowerName) const {
  for (const auto& [k, v] : headers) {
    if (k == lowerName) return v;
  }
  return "";
}

std::string HttpReasonPhrase(int status) {
  switch (status) {
    case 200: return "OK";
    case 201: return "Created";
    case 400: return "Bad Request";
    case 401: return "Unauthorized";
    case 404: return "Not Found";
    case 405: return "Method Not Allowed";
    case 413: return "Payload Too Large";
    case 500: return "Internal Server Error";
    case 502: return "Bad Gateway";
    case 503: return "Service Unavailable";
  }
  return "Status";
}

void TestServer::HandleHTTP(std::string method, std::string path, HttpHandlerFn fn) {
  std::unique_lock<std::shared_mutex> lock(impl_->httpMu);
  impl_->httpHandlers[method + " " + path] = std::move(fn);
}

int64_t TestServer::HTTPConnections() const { return impl_->httpConnections.load(); }

int TestServer::DropConnections(int refuseNext) {
  impl_->refuseNext = refuseNext;
  std::lock_guard lock(impl_->grpcSocketsMu);
  int dropped = 0;
  for (const auto& [fd, ino] : impl_->grpcSockets) {
    // Only a socket gRPC still holds: the same number may name another now.
    struct stat st;
    if (::fstat(fd, &st) != 0 || !S_ISSOCK(st.st_mode) || st.st_ino != ino) continue;
    // Shut, not closed: gRPC owns the descriptor and closes it once it
    // reads the end.
    if (::shutdown(fd, SHUT_RDWR) == 0) ++dropped;
  }
  impl_->grpcSockets.clear();
  return dropped;
}

void TestServer::HandleUpgrade(std::string path, HttpUpgradeFn fn) {
  std::unique_lock<std::shared_mutex> lock(impl_->httpMu);
  impl_->upgradeHandlers[path] = std::move(fn);
}

Err TestServer::Impl::StartFront(const std::string& host, int port) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICHOST | AI_PASSIVE;
  addrinfo* res = nullptr;
  std::string portText = std::to_string(port);
  if (int rc = ::getaddrinfo(host == "localhost" ? "127.0.0.1" : host.c_str(), portText.c_str(), &hints, &res); rc != 0) {
    return Errorf("test server: cannot resolve {}: {}", host, gai_strerror(rc));
  }
  int fd = ::socket(res->ai_family, SOCK_STREAM | SOCK_CLOEXEC, 0);
  int one = 1;
  if (fd >= 0) ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof(one));
  bool ok = fd >= 0 && ::bind(fd, res->ai_addr, res->ai_addrlen) == 0 && ::listen(fd, 128) == 0;
  ::freeaddrinfo(res);
  if (!ok) {
    int e = errno;
    if (fd >= 0) ::close(fd);
    return Errorf("test server: cannot listen on {}:{}: {}", host, port, std::strerror(e));
  }
  sockaddr_storage addr{};
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  this->port = ntohs(addr.ss_family == AF_INET6 ? reinterpret_cast<sockaddr_in6*>(&addr)->sin6_port
                                               : reinterpret_cast<sockaddr_in*>(&addr)->sin_port);
  listenFd = fd;
  acceptThread = std::thread([this] {
    while (!stopping) {
      if (!waitReadable(listenFd, 100)) continue;
      int conn = ::accept4(listenFd, nullptr, nullptr, SOCK_CLOEXEC);
      if (conn < 0) continue;
      if (refuseNext > 0) {
        --refuseNext;
        ::close(conn);
        continue;
      }
      WorkerStarted();
      std::thread([this, conn] {
        ServeConnection(conn);
        WorkerEnded();
      }).detach();
    }
  });
  return {};
}

void TestServer::Impl::StopFront() {
  if (listenFd < 0) return;
  if (acceptThread.joinable()) acceptThread.join();
  ::close(listenFd);
  listenFd = -1;
}

void TestServer::Impl::ServeConnection(int fd) {
  // A gRPC client sends its preface at once; wait a little for the first
  // bytes and look at them without taking them.
  char head[3];
  ssize_t n = 0;
  auto deadline = std::chrono::steady_clock::now() + std::chrono::seconds(5);
  while (std::chrono::steady_clock::now() < deadline && !stopping) {
    if (!waitReadable(fd, 50)) continue;
    n = ::recv(fd, head, sizeof(head), MSG_PEEK);
    if (n <= 0 || n == static_cast<ssize_t>(sizeof(head))) break;
  }
  // An HTTP/1 request begins with its method in capitals. Everything else
  // (the HTTP/2 preface, a TLS handshake, noise) goes to gRPC, which answers
  // it as it would on a port of its own.
  bool http1 = n == static_cast<ssize_t>(sizeof(head)) && std::memcmp(head, "PRI", 3) != 0;
  for (ssize_t i = 0; http1 && i < n; ++i) http1 = head[i] >= 'A' && head[i] <= 'Z';
  if (!http1 && n > 0 && server) {
    int flags = ::fcntl(fd, F_GETFL, 0);
    ::fcntl(fd, F_SETFL, flags | O_NONBLOCK);
    // gRPC sets no-delay only on sockets it accepts itself: without it a
    // small answer waits for the client's delayed acknowledgement (40 ms).
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof(one));
    if (struct stat st; ::fstat(fd, &st) == 0) {
      std::lock_guard lock(grpcSocketsMu);
      grpcSockets.emplace_back(fd, st.st_ino);
    }
    grpc::AddInsecureChannelFromFd(server.get(), fd);  // gRPC owns the socket now
    return;
  }
  if (http1) {
    ++httpConnections;
    ServeHTTP(fd);
  }
  ::close(fd);
}

namespace {

// The handler of a path: its own, else the nearest "prefix/*" above it.
HttpHandlerFn findHandler(const std::map<std::string, HttpHandlerFn>& handlers, const std::string& method,
                          const std::string& path) {
  auto it = handlers.find(method + " " + path);
  if (it != handlers.end()) return it->second;
  for (size_t slash = path.rfind('/'); slash != std::string::npos && slash > 0;
       slash = path.rfind('/', slash - 1)) {
    it = handlers.find(method + " " + path.substr(0, slash + 1) + "*");
    if (it != handlers.end()) return it->second;
  }
  return nullptr;
}

bool sendFile(int fd, const std::string& path, int64_t limit) {
  UniqueFd in(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!in.valid()) return false;
  std::string buf(1 << 20, '\0');
  int64_t sent = 0;
  for (;;) {
    size_t want = buf.size();
    if (limit >= 0) want = static_cast<size_t>(std::min<int64_t>(limit - sent, static_cast<int64_t>(want)));
    if (want == 0) return true;
    ssize_t n = ::read(in.get(), buf.data(), want);
    if (n <= 0) return n == 0;
    if (!writeAll(fd, std::string_view(buf.data(), static_cast<size_t>(n)))) return false;
    sent += n;
  }
}

int64_t fileSize(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_size : 0;
}

}  // namespace

void TestServer::Impl::ServeHTTP(int fd) {
  // Answers go out in two writes (head, body): without this the second
  // waits for the client's delayed acknowledgement on a kept connection.
  int one = 1;
  ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
  std::string buf;
  char chunk[16384];
  bool keepOpen = true;
  auto waitReadableUnlessStopping = [&](int sock, int ms) {
    for (int waited = 0; waited < ms && !stopping; waited += 100) {
      if (waitReadable(sock, 100)) return true;
    }
    return false;
  };
  auto reply = [&](int status, const std::string& type, const std::string& body) {
    std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\nConnection: close\r\n\r\n",
                                  status, HttpReasonPhrase(status), type, body.size());
    (void)(writeAll(fd, out) && writeAll(fd, body));
  };
  // One request after another on the connection, until the client closes
  // it or asks to, or the server stops.
  while (keepOpen && !stopping) {
  auto start = std::chrono::steady_clock::now();
  size_t headerEnd = buf.find("\r\n\r\n");
  while (headerEnd == std::string::npos) {
    if (buf.size() > kMaxHeaderBytes) return;
    // An idle kept connection waits longer than a request being read, but
    // never keeps the server from stopping.
    if (!waitReadableUnlessStopping(fd, buf.empty() ? 60000 : 10000)) return;
    ssize_t n = ::recv(fd, chunk, sizeof(chunk), 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
    headerEnd = buf.find("\r\n\r\n");
  }
  HttpCall call;
  std::vector<std::string> lines = Split(std::string_view(buf).substr(0, headerEnd), "\r\n");
  std::vector<std::string> first = Split(lines[0], " ");
  if (first.size() != 3) return reply(400, "text/plain", "bad request line");
  call.method = first[0];
  std::string target = first[1];
  // Kept open only for a client that asks: the older clients and tests
  // read each answer to the connection's end.
  keepOpen = false;
  auto q = target.find('?');
  call.path = target.substr(0, q);
  if (q != std::string::npos) call.query = target.substr(q + 1);
  size_t contentLength = 0;
  for (size_t i = 1; i < lines.size(); ++i) {
    auto colon = lines[i].find(':');
    if (colon == std::string::npos) continue;
    std::string name = lower(lines[i].substr(0, colon));
    std::string value = TrimSpace(lines[i].substr(colon + 1));
    if (name == "content-length") {
      if (value.empty() || value.size() > 12 || value.find_first_not_of("0123456789") != std::string::npos) {
        return reply(400, "text/plain", "bad content length");
      }
      contentLength = std::stoull(value);
    }
    if (name == "connection" && lower(value) == "keep-alive" && first[2] == "HTTP/1.1") keepOpen = true;
    call.headers.emplace_back(name, value);
  }
  if (auto token = bearerOf(call.Header("authorization")); !token.empty()) {
    if (auto subject = model.SubjectForToken(token)) call.subjectId = *subject;
  }
  if (lower(call.Header("upgrade")) == "websocket") {
    HttpUpgradeFn up;
    {
      std::shared_lock<std::shared_mutex> lock(httpMu);
      auto it = upgradeHandlers.find(call.path);
      if (it != upgradeHandlers.end()) up = it->second;
    }
    if (up) {
      JournalEntry e;
      e.method = call.path;
      e.metadata.emplace_back(":method", call.method);
      for (const auto& h : call.headers) e.metadata.push_back(h);
      e.subjectId = call.subjectId;
      e.httpStatus = 101;
      journal.Add(std::move(e));
      up(fd, call, buf.substr(headerEnd + 4));
      return;
    }
  }
  if (contentLength > static_cast<size_t>(opts.maxMessageBytes)) return reply(413, "text/plain", "body too large");
  buf.erase(0, headerEnd + 4);
  while (buf.size() < contentLength) {
    if (!waitReadableUnlessStopping(fd, 10000)) return;
    ssize_t n = ::recv(fd, chunk, std::min(sizeof(chunk), contentLength - buf.size()), 0);
    if (n <= 0) return;
    buf.append(chunk, static_cast<size_t>(n));
  }
  call.body = buf.substr(0, contentLength);
  buf.erase(0, contentLength);

  HttpHandlerFn fn;
  {
    std::shared_lock<std::shared_mutex> lock(httpMu);
    fn = findHandler(httpHandlers, call.method, call.path);
  }
  HttpReply out = fn ? fn(call) : HttpReply{404, "text/plain", "404 page not found\n"};
  int64_t bodySize = out.bodyFile.empty() ? static_cast<int64_t>(out.body.size()) : fileSize(out.bodyFile);

  if (out.journal) {
    JournalEntry e;
    e.method = call.path;
    e.metadata.emplace_back(":method", call.method);
    for (const auto& h : call.headers) e.metadata.push_back(h);
    e.subjectId = call.subjectId;
    e.requests.push_back(call.body);
    e.responseSizes.push_back(static_cast<size_t>(bodySize));
    e.httpStatus = out.status;
    e.message = HttpReasonPhrase(out.status);
    e.durationMs =
        std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
    journal.Add(std::move(e));
  }
  if (out.cutAfter >= 0) keepOpen = false;
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n", out.status,
                                 HttpReasonPhrase(out.status), out.contentType, bodySize);
  for (const auto& [k, v] : out.headers) head += k + ": " + v + "\r\n";
  head += keepOpen ? "\r\n" : "Connection: close\r\n\r\n";
  bool sent = true;
  if (call.method != "HEAD" && out.bodyFile.empty() && out.cutAfter < 0 && out.body.size() <= sizeof(chunk)) {
    // A small answer in one write: a flood of log batches pays per call.
    head += out.body;
    if (!writeAll(fd, head)) return;
    continue;
  }
  if (!writeAll(fd, head)) return;
  if (call.method == "HEAD") {
    // No body.
  } else if (!out.bodyFile.empty()) {
    sent = sendFile(fd, out.bodyFile, out.cutAfter);
  } else {
    std::string_view body = out.body;
    if (out.cutAfter >= 0) body = body.substr(0, static_cast<size_t>(std::min<int64_t>(out.cutAfter, bodySize)));
    sent = writeAll(fd, body);
  }
  if (!sent) return;
  }
}

}  // namespace tw::testserver
