// The bridge's server. Boost.Beast parses the job's requests (any method,
// with its body, whether GET or not); each connection is served on a thread
// of its own, and Close shuts every socket down at once instead of waiting
// for busy handlers, so the bridge ends with its job.
#include "runner/bridge.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <fstream>
#include <limits>
#include <map>
#include <mutex>
#include <sstream>
#include <thread>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/http.hpp>

#include "base/filepath.h"
#include "base/files.h"
#include "base/random.h"
#include "base/strings.h"
#include "base/url.h"
#include "secretmask/masker.h"

namespace tw::runner {
namespace {

namespace asio = boost::asio;
namespace http = boost::beast::http;
using tcp = asio::ip::tcp;

// Bodies up to this size are held for retries; larger ones are spooled.
constexpr uint64_t kHoldBodyBytes = 8 << 20;
// Beast 1.74 compares a length with a disabled (none) limit as larger than
// it, so "no limit" is the largest value instead.
constexpr uint64_t kNoBodyLimit = std::numeric_limits<uint64_t>::max();

struct endpoint {
  const char* path;
  const char* method;
  bool relay;  // the service's answer goes back to the job
};

constexpr endpoint kEndpoints[] = {
    {"/tw/output/set", "SetRunOutput", false},   {"/tw/details-url/set", "SetRunDetailsUrl", false},
    {"/tw/state/get", "GetRunState", true},      {"/tw/state/set", "SetRunState", false},
    {"/tw/check/create", "CreateCheck", true},   {"/tw/check/update", "UpdateCheck", true},
};

// The user id owning the TCP socket at local address `peer` connected to
// `self`, from /proc/net/tcp; -1 when not found.
long socketOwner(const sockaddr_in& peer, const sockaddr_in& self) {
  std::ifstream in("/proc/net/tcp");
  std::string line;
  auto text = [](const sockaddr_in& a) {
    return fmt::format("{:08X}:{:04X}", a.sin_addr.s_addr, ntohs(a.sin_port));
  };
  const std::string local = text(peer), remote = text(self);
  std::getline(in, line);  // the column titles
  while (std::getline(in, line)) {
    std::istringstream f(line);
    std::string slot, l, r, st, queues, timer, retr;
    long uid = -1;
    if (!(f >> slot >> l >> r >> st >> queues >> timer >> retr >> uid)) continue;
    if (l == local && r == remote) return uid;
  }
  return -1;
}

// The clean form of a request path as an ordinary router keeps it: rooted,
// cleaned, with its trailing slash.
std::string routerCleanPath(const std::string& p) {
  if (p.empty()) return "/";
  std::string rooted = p[0] == '/' ? p : "/" + p;
  std::string np = CleanPath(rooted);
  if (rooted.back() == '/' && np != "/") np += "/";
  return np;
}

}  // namespace

bool StripBridgeSecret(const std::string& secret, std::string* target) {
  const std::string& t = *target;
  // Compared in full whatever the first difference, so that the time an
  // answer takes says nothing of the secret.
  unsigned char diff = t.size() < secret.size() + 1 || t[0] != '/' ? 1 : 0;
  for (size_t i = 0; i < secret.size(); ++i) {
    diff |= static_cast<unsigned char>(secret[i] ^ (i + 1 < t.size() ? t[i + 1] : 0));
  }
  if (diff != 0 || secret.empty()) return false;
  std::string rest = t.substr(secret.size() + 1);
  if (!rest.empty() && rest[0] != '/' && rest[0] != '?') return false;
  *target = rest.empty() || rest[0] == '?' ? "/" + rest : rest;
  return true;
}

std::string BridgeEndpointMethod(const std::string& path, bool* relay) {
  for (const auto& e : kEndpoints) {
    if (path == e.path) {
      if (relay) *relay = e.relay;
      return e.method;
    }
  }
  return "";
}

struct RunnerBridge::Impl {
  RunnerHTTP h;
  std::string runToken;
  // The first segment of every path the job may call: its own bridge's
  // secret, so that another process of this user that finds the port
  // cannot drive it.
  std::string secret;
  std::shared_ptr<const secretmask::Masker> masker;
  BridgeOptions opts;
  std::mutex spoolMu;
  std::string url;
  sockaddr_in self{};
  int listenFd = -1;
  int stopPipe[2] = {-1, -1};
  Context ctx = Context::Background();
  Context::CancelFunc cancel;
  asio::io_context io;
  std::thread acceptor;
  std::mutex mu;
  bool closed = false;
  std::map<int, std::thread> conns;  // by socket
  std::vector<std::thread> finished;
  std::atomic<uint64_t> spoolSeq{0};

  void acceptLoop();
  void serve(int fd);
  void handle(tcp::socket& sock, boost::beast::flat_buffer& buf);
  void reply(tcp::socket& sock, int status, const std::string& type, const std::string& body,
             const std::string& extraHeaders = "");
  void text(tcp::socket& sock, int status, const std::string& msg) {
    reply(sock, status, "text/plain; charset=utf-8", msg + "\n");
  }
  void runService(tcp::socket& sock, const std::string& path, const std::string& body);
  void forward(tcp::socket& sock, const std::string& method, const std::string& target, const std::string& ctype,
               const std::string& body, const std::string& bodyFile);
  std::string spoolDir() {
    std::lock_guard<std::mutex> lock(spoolMu);
    return opts.spoolDir;
  }
};

RunnerBridge::RunnerBridge(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
RunnerBridge::~RunnerBridge() { Close(); }
const std::string& RunnerBridge::URL() const { return impl_->url; }

void RunnerBridge::SetSpoolDir(std::string dir) {
  std::lock_guard<std::mutex> lock(impl_->spoolMu);
  impl_->opts.spoolDir = std::move(dir);
}

void RunnerBridge::Close() {
  Impl& m = *impl_;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    if (m.closed) return;
    m.closed = true;
    // Ends every open exchange: readers see the end, upstream calls and
    // retry waits see the cancellation.
    for (auto& [fd, t] : m.conns) ::shutdown(fd, SHUT_RDWR);
  }
  m.cancel();
  char b = 1;
  (void)!::write(m.stopPipe[1], &b, 1);
  if (m.acceptor.joinable()) m.acceptor.join();
  std::map<int, std::thread> conns;
  std::vector<std::thread> finished;
  {
    std::lock_guard<std::mutex> lock(m.mu);
    conns.swap(m.conns);
    finished.swap(m.finished);
  }
  for (auto& [fd, t] : conns) {
    if (t.joinable()) t.join();
  }
  for (auto& t : finished) {
    if (t.joinable()) t.join();
  }
  // Threads that ended meanwhile moved themselves to `finished`.
  std::lock_guard<std::mutex> lock(m.mu);
  for (auto& t : m.finished) {
    if (t.joinable()) t.join();
  }
  m.finished.clear();
  ::close(m.listenFd);
  ::close(m.stopPipe[0]);
  ::close(m.stopPipe[1]);
}

void RunnerBridge::Impl::acceptLoop() {
  for (;;) {
    pollfd p[2] = {{listenFd, POLLIN, 0}, {stopPipe[0], POLLIN, 0}};
    if (::poll(p, 2, -1) < 0) {
      if (errno == EINTR) continue;
      return;
    }
    if (p[1].revents != 0) return;
    sockaddr_in peer{};
    socklen_t len = sizeof peer;
    int fd = ::accept4(listenFd, reinterpret_cast<sockaddr*>(&peer), &len, SOCK_CLOEXEC);
    if (fd < 0) continue;
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    if (opts.checkPeerUser && socketOwner(peer, self) != static_cast<long>(::getuid())) {
      // Another user's process: it gets nothing, not even an answer.
      ::close(fd);
      continue;
    }
    std::lock_guard<std::mutex> lock(mu);
    if (closed) {
      ::close(fd);
      return;
    }
    for (auto& t : finished) t.join();
    finished.clear();
    conns.emplace(fd, std::thread([this, fd] { serve(fd); }));
  }
}

void RunnerBridge::Impl::serve(int fd) {
  {
    tcp::socket sock(io);
    boost::system::error_code ec;
    sock.assign(tcp::v4(), fd, ec);
    if (!ec) {
      boost::beast::flat_buffer buf;
      handle(sock, buf);
      sock.shutdown(tcp::socket::shutdown_both, ec);
    }
    std::lock_guard<std::mutex> lock(mu);
    if (!closed) {
      auto it = conns.find(fd);
      if (it != conns.end()) {
        finished.push_back(std::move(it->second));
        conns.erase(it);
      }
    }
  }  // the socket closes here, after it left the table
}

void RunnerBridge::Impl::reply(tcp::socket& sock, int status, const std::string& type, const std::string& body,
                               const std::string& extraHeaders) {
  std::string head = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: {}\r\nContent-Length: {}\r\n{}Connection: close\r\n\r\n",
                                 status, HttpStatusText(status), type, body.size(), extraHeaders);
  boost::system::error_code ec;
  asio::write(sock, std::array<asio::const_buffer, 2>{asio::buffer(head), asio::buffer(body)}, ec);
}

void RunnerBridge::Impl::handle(tcp::socket& sock, boost::beast::flat_buffer& buf) {
  boost::system::error_code ec;
  http::request_parser<http::empty_body> hp;
  hp.body_limit(kNoBodyLimit);
  http::read_header(sock, buf, hp, ec);
  if (ec) return;
  const auto& hreq = hp.get();
  std::string method(hreq.method_string());
  std::string rawTarget(hreq.target());
  std::string ctype(hreq[http::field::content_type]);
  // The secret first, before any body is read: a caller without it gets a
  // refusal and nothing else.
  if (!StripBridgeSecret(secret, &rawTarget)) {
    return text(sock, 403, "this bridge belongs to another job: the address lacks its secret (use TARNWICK_BRIDGE_URL as given)");
  }
  const std::string prefix = "/" + secret;

  // The body: held when small, spooled to a file when large or of unknown
  // length, so that a retry can send it again either way.
  std::string body, bodyFile;
  auto length = hp.content_length();
  bool chunked = hp.chunked();
  if (chunked || (length && *length > kHoldBodyBytes)) {
    std::string dir = spoolDir();
    if (dir.empty()) dir = "/tmp";
    bodyFile = fmt::format("{}/bridge-upload-{}", dir, spoolSeq.fetch_add(1));
    http::request_parser<http::file_body> fp(std::move(hp));
    fp.body_limit(kNoBodyLimit);
    fp.get().body().open(bodyFile.c_str(), boost::beast::file_mode::write_new, ec);
    if (ec) return text(sock, 400, "spooling request body: " + ec.message());
    http::read(sock, buf, fp, ec);
    fp.get().body().close();
    if (ec) {
      ::unlink(bodyFile.c_str());
      return text(sock, 400, ec.message());
    }
  } else if (length && *length > 0) {
    http::request_parser<http::string_body> sp(std::move(hp));
    sp.body_limit(kNoBodyLimit);
    http::read(sock, buf, sp, ec);
    if (ec) return text(sock, 400, ec.message());
    body = std::move(sp.get().body());
  }
  struct unlinkAtEnd {
    std::string path;
    ~unlinkAtEnd() {
      if (!path.empty()) ::unlink(path.c_str());
    }
  } spooled{bodyFile};

  auto u = ParseURL("http://127.0.0.1" + rawTarget);
  if (!u || rawTarget.empty() || rawTarget[0] != '/') return text(sock, 400, "malformed request target");
  const std::string path = u->Path.empty() ? "/" : u->Path;
  const std::string query = u->RawQuery;
  const std::string withQuery = query.empty() ? "" : "?" + query;

  std::string clean = routerCleanPath(path);
  if (clean != path) {
    return reply(sock, 301, "text/html; charset=utf-8", "",
                 "Location: " + prefix + EscapePath(clean) + withQuery + "\r\n");
  }
  if (path == "/tw") {
    return reply(sock, 301, "text/html; charset=utf-8", "", "Location: " + prefix + "/tw/" + withQuery + "\r\n");
  }
  if (HasPrefix(path, "/tw/")) {
    if (!bodyFile.empty()) {
      auto r = ReadFile(bodyFile);
      if (!r) return text(sock, 400, r.error().Text());
      body = std::move(*r);
    }
    return runService(sock, path, body);
  }
  std::string target;
  if (path == "/artifacts") {
    target = h.base + "/automation-artifacts" + withQuery;
  } else if (HasPrefix(path, "/artifacts/")) {
    // The decoded rest is escaped again: %3F stays a character of the path.
    target = h.base + "/automation-artifacts/" + EscapePath(path.substr(11)) + withQuery;
  } else if (path == "/cache/plan") {
    target = h.base + "/automation-cache/plan";
  } else if (path == "/cache") {
    target = h.base + "/automation-cache" + withQuery;
  } else {
    return text(sock, 404, "404 page not found");
  }
  forward(sock, method, target, ctype, body, bodyFile);
}

namespace {

// Numbers are passed on as double-precision values.
void numbersToDouble(Json& v) {
  if (v.is_number_integer()) {
    v = static_cast<double>(v.get<int64_t>());
  } else if (v.is_number_unsigned()) {
    v = static_cast<double>(v.get<uint64_t>());
  } else if (v.is_structured()) {
    for (auto& c : v) numbersToDouble(c);
  }
}

}  // namespace

void RunnerBridge::Impl::runService(tcp::socket& sock, const std::string& path, const std::string& body) {
  bool relay = false;
  std::string method = BridgeEndpointMethod(path, &relay);
  if (method.empty()) return text(sock, 404, "unknown bridge endpoint");
  Json doc;
  try {
    // Only the first JSON value of the body is read.
    std::istringstream in(body);
    in >> doc;
  } catch (const std::exception&) {
    return text(sock, 400, "invalid JSON");
  }
  if (doc.is_null()) doc = Json::object();
  if (!doc.is_object()) return text(sock, 400, "invalid JSON");
  numbersToDouble(doc);
  if (method == "SetRunOutput") {
    auto it = doc.find("value");
    if (it != doc.end() && it->is_string()) *it = secretmask::Mask(masker.get(), it->get<std::string>());
  }
  doc["runToken"] = runToken;
  std::string answer;
  if (Err e = callRunnerRPC(ctx, h, method, doc, relay ? &answer : nullptr)) {
    return text(sock, 502, secretmask::Mask(masker.get(), e.Text()));
  }
  // The answer a reader needs (the state, the check run) goes back as the
  // service sent it; the setters answer as before.
  if (relay && !TrimSpace(answer).empty()) return reply(sock, 200, "application/json", answer);
  reply(sock, 200, "application/json", R"({"ok":true})");
}

void RunnerBridge::Impl::forward(tcp::socket& sock, const std::string& method, const std::string& target,
                                 const std::string& ctype, const std::string& body, const std::string& bodyFile) {
  static const char* const kRelayed[] = {"Content-Type", "Content-Length", "X-Artifact-SHA256", "X-Cache-Hit",
                                         "X-Cache-Key"};
  const auto& waits = ForwardRetryWaits();
  Err lastErr;
  bool lastWasStatus = false;
  for (size_t attempt = 0;; ++attempt) {
    HttpRequest req;
    req.method = method;
    req.url = target;
    req.headers.Set("Authorization", "Bearer " + runToken);
    if (!ctype.empty()) req.headers.Set("Content-Type", ctype);
    if (bodyFile.empty()) {
      req.body = body;
    } else {
      req.bodyFile = bodyFile;
    }
    bool retry = false, started = false, chunked = false, writeFailed = false;
    boost::system::error_code ec;
    req.onResponse = [&](const HttpResponse& r) -> Err {
      if (ForwardRetryStatus(r.status)) {
        retry = true;
        return {};
      }
      std::string head = fmt::format("HTTP/1.1 {} {}\r\n", r.status, HttpStatusText(r.status));
      for (const char* name : kRelayed) {
        std::string v = r.headers.Get(name);
        if (!v.empty()) head += std::string(name) + ": " + v + "\r\n";
      }
      chunked = r.headers.Get("Content-Length").empty() && method != "HEAD" && r.status != 204 && r.status != 304;
      if (chunked) head += "Transfer-Encoding: chunked\r\n";
      head += "Connection: close\r\n\r\n";
      started = true;
      asio::write(sock, asio::buffer(head), ec);
      if (ec) writeFailed = true;
      return {};
    };
    req.sink = [&](std::string_view chunk) -> Err {
      if (retry || chunk.empty()) return {};
      if (chunked) {
        std::string size = fmt::format("{:x}\r\n", chunk.size());
        asio::write(sock, std::array<asio::const_buffer, 3>{asio::buffer(size), asio::buffer(chunk.data(), chunk.size()),
                                                           asio::buffer("\r\n", 2)},
                    ec);
      } else {
        asio::write(sock, asio::buffer(chunk.data(), chunk.size()), ec);
      }
      if (ec) return Errorf("writing to the job: {}", ec.message());
      return {};
    };
    auto resp = h.client->Do(ctx, std::move(req));
    if (started) {
      // The answer went (or began to go) to the job; a failure now can only
      // cut the connection.
      if (resp && chunked && !writeFailed) asio::write(sock, asio::buffer("0\r\n\r\n", 5), ec);
      return;
    }
    if (resp) {
      lastWasStatus = true;
    } else {
      lastErr = resp.error();
      lastWasStatus = false;
    }
    if (attempt >= waits.size() || ctx.Error()) break;
    if (h.wait(ctx, waits[attempt])) break;
  }
  text(sock, 502, lastWasStatus ? "upstream unavailable" : lastErr.Text());
}

Result<std::unique_ptr<RunnerBridge>> startRunnerBridge(const RunnerHTTP& h, const std::string& runToken,
                                                        std::shared_ptr<const secretmask::Masker> masker,
                                                        BridgeOptions opts) {
  auto m = std::make_unique<RunnerBridge::Impl>();
  m->h = h;
  m->runToken = runToken;
  m->masker = std::move(masker);
  m->opts = std::move(opts);
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", "127.0.0.1:0");
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  addr.sin_port = 0;
  if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 || ::listen(fd, 64) != 0) {
    Err e = SysError("listen tcp", "127.0.0.1:0");
    ::close(fd);
    return e;
  }
  socklen_t len = sizeof m->self;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&m->self), &len);
  if (::pipe2(m->stopPipe, O_CLOEXEC) != 0) {
    Err e = SysError("pipe", "bridge");
    ::close(fd);
    return e;
  }
  auto secret = RandomHex(24);
  if (!secret) {
    ::close(fd);
    ::close(m->stopPipe[0]);
    ::close(m->stopPipe[1]);
    return secret.error();
  }
  m->secret = *secret;
  m->listenFd = fd;
  m->url = fmt::format("http://127.0.0.1:{}/{}", ntohs(m->self.sin_port), m->secret);
  auto [ctx, cancel] = Context::Background().WithCancel();
  m->ctx = ctx;
  m->cancel = cancel;
  RunnerBridge::Impl* raw = m.get();
  m->acceptor = std::thread([raw] { raw->acceptLoop(); });
  return std::unique_ptr<RunnerBridge>(new RunnerBridge(std::move(m)));
}

}  // namespace tw::runner
