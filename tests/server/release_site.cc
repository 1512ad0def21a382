// The release download site: accept loop, one thread per connection, one
// request per connection.
#include "server/release_site.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <chrono>

#include "base/files.h"
#include "base/http_client.h"
#include "base/strings.h"

namespace tw::testserver {
namespace {

// One side of a connection, plain or TLS.
struct Stream {
  int fd = -1;
  SSL* ssl = nullptr;
  // Zero or less means end of stream or an error in both modes, so callers need only one test.
  ssize_t Read(char* b, size_t n) {
    if (ssl) return SSL_read(ssl, b, static_cast<int>(n));
    return ::recv(fd, b, n, 0);
  }
  // Loops because send may take just part of the data. MSG_NOSIGNAL turns a plain socket closed by
  // the peer into a failed send instead of a SIGPIPE that ends the process.
  bool Write(std::string_view d) {
    while (!d.empty()) {
      ssize_t n = ssl ? SSL_write(ssl, d.data(), static_cast<int>(d.size())) : ::send(fd, d.data(), d.size(), MSG_NOSIGNAL);
      if (n <= 0) return false;
      d.remove_prefix(static_cast<size_t>(n));
    }
    return true;
  }
};

// Searches a lower-cased copy but cuts the value from the original, so its case survives. The
// leading line break keeps the request line and partial names from matching.
std::string headerValue(const std::string& head, const std::string& name) {
  std::string lower = ToLowerASCII(head);
  auto at = lower.find("\r\n" + ToLowerASCII(name) + ":");
  if (at == std::string::npos) return "";
  // Skips the line break (2), the name and the colon (1). After "GET / HTTP/1.1" a Host header is
  // found at 14, so its value starts at 21.
  auto start = at + 3 + name.size();
  auto end = head.find("\r\n", start);
  return TrimSpace(head.substr(start, end - start));
}

}  // namespace

// A std::thread destroyed while still joinable ends the process, so the threads are joined here.
ReleaseSite::~ReleaseSite() { Stop(); }

// A second call on a running site does nothing and ignores its arguments. An empty certificate
// means plain HTTP.
Err ReleaseSite::Start(const std::string& certPEM, const std::string& keyPEM) {
  if (fd_ >= 0) return {};
  if (!certPEM.empty()) {
    tls_ = SSL_CTX_new(TLS_server_method());
    BIO* cb = BIO_new_mem_buf(certPEM.data(), static_cast<int>(certPEM.size()));
    BIO* kb = BIO_new_mem_buf(keyPEM.data(), static_cast<int>(keyPEM.size()));
    X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
    EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
    // The context takes its own references to the certificate and key, so both are freed below in
    // either case.
    bool ok = x && k && SSL_CTX_use_certificate(tls_, x) == 1 && SSL_CTX_use_PrivateKey(tls_, k) == 1;
    X509_free(x);
    EVP_PKEY_free(k);
    BIO_free(cb);
    BIO_free(kb);
    if (!ok) return MakeError("release site: bad TLS certificate or key");
  }
  int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  if (fd < 0) return SysError("socket", "release site");
  // The port stays 0, which lets the kernel pick a free one; getsockname then reads it back for
  // Origin.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  int one = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
  if (::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0 || ::listen(fd, 64) != 0) {
    Err e = SysError("listen", "release site");
    ::close(fd);
    return e;
  }
  socklen_t len = sizeof a;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  port_ = ntohs(a.sin_port);
  // fd_ and stop_ are set before the thread starts, because serve reads both.
  fd_ = fd;
  stop_ = false;
  acceptor_ = std::thread([this] { serve(); });
  return {};
}

void ReleaseSite::Stop() {
  if (fd_ < 0) return;
  {
    std::lock_guard<std::mutex> l(mu_);
    // Set under mu_, so a waiter in waitOrStop can't check the flag, miss the notify and then
    // sleep its full time.
    stop_ = true;
  }
  stopCv_.notify_all();
  ::shutdown(fd_, SHUT_RDWR);
  // The shutdown wakes accept4, and serve returns on seeing stop_. The descriptor is closed only
  // after the join, so its number can't be reused while the loop still has it.
  acceptor_.join();
  ::close(fd_);
  fd_ = -1;
  std::vector<std::thread> conns;
  {
    std::lock_guard<std::mutex> l(connMu_);
    // With the acceptor gone no handler can be added, so the swapped list is complete. The joins
    // run outside connMu_.
    conns.swap(conns_);
  }
  for (auto& t : conns) t.join();
  // Freed last, since the handlers make their SSL objects from it.
  if (tls_) SSL_CTX_free(tls_);
  tls_ = nullptr;
}

std::string ReleaseSite::Origin() const {
  return std::string(tls_ ? "https" : "http") + "://127.0.0.1:" + std::to_string(port_);
}

void ReleaseSite::SetFolder(std::string dir) {
  std::lock_guard<std::mutex> l(mu_);
  folder_ = std::move(dir);
}

std::string ReleaseSite::folder() const {
  std::lock_guard<std::mutex> l(mu_);
  return folder_;
}

void ReleaseSite::SetLatest(std::string tag) {
  std::lock_guard<std::mutex> l(mu_);
  latest_ = std::move(tag);
}

// Replaces an existing rule for the path as a whole, including what was left of its times count.
void ReleaseSite::SetRule(std::string path, SiteRule rule) {
  std::lock_guard<std::mutex> l(mu_);
  rules_[std::move(path)] = std::move(rule);
}

void ReleaseSite::ClearRules() {
  std::lock_guard<std::mutex> l(mu_);
  rules_.clear();
}

// Makes hops redirects in all. With 3, /releases/latest leads to /hop/1, that to /hop/2, and that
// to final; with 1 or less, it leads straight to final. SetRule locks mu_ itself, so it must not
// be held here.
void ReleaseSite::SetLatestChain(int hops, const std::string& final, int status) {
  std::string from = "/releases/latest";
  for (int i = 1; i < hops; i++) {
    std::string next = "/hop/" + std::to_string(i);
    SetRule(from, SiteRule{.status = status, .location = next});
    from = next;
  }
  SetRule(from, SiteRule{.status = status, .location = final});
}

std::vector<SiteRequest> ReleaseSite::Requests() const {
  std::lock_guard<std::mutex> l(mu_);
  return log_;
}

void ReleaseSite::ClearRequests() {
  std::lock_guard<std::mutex> l(mu_);
  log_.clear();
}

// True when the full time passed, false when the site is stopping, at once if it already was.
bool ReleaseSite::waitOrStop(int64_t ms) {
  std::unique_lock<std::mutex> l(mu_);
  return !stopCv_.wait_for(l, std::chrono::milliseconds(ms), [&] { return stop_.load(); });
}

void ReleaseSite::serve() {
  for (;;) {
    int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
    if (c < 0) {
      if (stop_) return;
      // An interrupted call or a client that left early says nothing about the listening socket,
      // so the loop goes on. Other errors end it.
      if (errno == EINTR || errno == ECONNABORTED) continue;
      return;
    }
    std::lock_guard<std::mutex> l(connMu_);
    conns_.emplace_back([this, c] { handle(c); });
  }
}

// Rules come before the built-in paths, so a test can override any of them. The whole lookup runs
// under mu_, which keeps parallel requests from using up the same count twice.
ReleaseSite::Answer ReleaseSite::answer(const std::string& method, const std::string& path) {
  std::lock_guard<std::mutex> l(mu_);
  Answer a;
  a.head = method == "HEAD";
  auto rule = rules_.find(path);
  // Zero means used up and a negative count never runs out. With times 2 the count goes 2, 1, 0,
  // and the third request gets the built-in answer.
  if (rule != rules_.end() && rule->second.times != 0) {
    SiteRule& r = rule->second;
    if (r.times > 0) r.times--;
    a.status = r.status;
    a.location = r.location;
    a.body = r.body;
    a.delayMs = r.delayMs;
    a.silent = r.silent;
    return a;
  }
  if (path == "/releases/latest") {
    if (latest_.empty()) {
      a.status = 404;
      a.body = "no release yet\n";
    } else {
      a.status = 302;
      a.location = "/releases/tag/" + latest_;
    }
    return a;
  }
  if (HasPrefix(path, "/releases/tag/")) {
    a.body = "release " + path.substr(14) + "\n";
    return a;
  }
  // A path with ".." anywhere skips the file lookup and gets the 404, as does a file that can't be
  // read. The 19 below is the length of the prefix.
  if (HasPrefix(path, "/releases/download/") && !folder_.empty() && path.find("..") == std::string::npos) {
    auto data = ReadFile(folder_ + "/" + path.substr(19));
    if (data) {
      a.body = std::move(*data);
      return a;
    }
  }
  a.status = 404;
  a.body = "not found\n";
  return a;
}

void ReleaseSite::handle(int c) {
  Stream s{c};
  if (tls_) {
    s.ssl = SSL_new(tls_);
    SSL_set_fd(s.ssl, c);
    if (SSL_accept(s.ssl) != 1) {
      SSL_free(s.ssl);
      ::close(c);
      return;
    }
  }
  std::string head;
  char buf[4096];
  // Reads until the blank line after the headers, the end of the stream, or 64 KiB. A request body
  // is not waited for.
  while (head.find("\r\n\r\n") == std::string::npos && head.size() < (64u << 10)) {
    ssize_t n = s.Read(buf, sizeof buf);
    if (n <= 0) break;
    head.append(buf, static_cast<size_t>(n));
  }
  auto sp1 = head.find(' ');
  auto sp2 = sp1 == std::string::npos ? sp1 : head.find(' ', sp1 + 1);
  // Without two spaces there is no method and target, so the connection closes with no answer and
  // no log entry.
  if (sp2 != std::string::npos) {
    SiteRequest req{head.substr(0, sp1), head.substr(sp1 + 1, sp2 - sp1 - 1), headerValue(head, "Host"),
                    headerValue(head, "User-Agent")};
    {
      std::lock_guard<std::mutex> l(mu_);
      // Logged before the answer is worked out, so delayed and silent requests show up in Requests
      // too.
      log_.push_back(req);
    }
    // Rules match without the query, while the log keeps it: "/a?x=1" is looked up as "/a".
    std::string path = req.target.substr(0, req.target.find('?'));
    Answer a = answer(req.method, path);
    // A delay cut short by Stop leaves live false, and no response is sent.
    bool live = a.delayMs <= 0 || waitOrStop(a.delayMs);
    if (a.silent) {
      // A silent rule holds the connection open without a byte until the site stops.
      while (waitOrStop(50)) {
      }
    } else if (live) {
      std::string reason = HttpStatusText(a.status);
      std::string out = "HTTP/1.1 " + std::to_string(a.status) + (reason.empty() ? " Status" : " " + reason) + "\r\n";
      if (!a.location.empty()) out += "Location: " + a.location + "\r\n";
      // HEAD gets the length of the body it doesn't receive.
      out += "Content-Length: " + std::to_string(a.body.size()) + "\r\nConnection: close\r\n\r\n";
      if (!a.head) out += a.body;
      s.Write(out);
    }
  }
  if (s.ssl) {
    SSL_shutdown(s.ssl);
    SSL_free(s.ssl);
  }
  ::close(c);
}

Result<Json> ReleaseSite::Control(const std::string& op, const Json& args) {
  if (op == "release.start") {
    // Calling this again on a running site returns the same origin, since Start then changes
    // nothing.
    if (Err e = Start(args.value("tls_cert", ""), args.value("tls_key", ""))) return e;
    return Json{{"origin", Origin()}, {"base", Base()}};
  }
  if (op == "release.folder") {
    SetFolder(args.value("dir", ""));
    return Json::object();
  }
  if (op == "release.latest") {
    SetLatest(args.value("tag", ""));
    return Json::object();
  }
  if (op == "release.rule") {
    SetRule(args.value("path", ""), SiteRule{.status = args.value("status", 200),
                                             .location = args.value("location", ""),
                                             .body = args.value("body", ""),
                                             .delayMs = args.value("delay_ms", int64_t{0}),
                                             .silent = args.value("silent", false),
                                             .times = args.value("times", -1)});
    return Json::object();
  }
  if (op == "release.chain") {
    // Without arguments this is one 302 to an empty location, which handle sends without a
    // Location header.
    SetLatestChain(args.value("hops", 1), args.value("final", ""), args.value("status", 302));
    return Json::object();
  }
  if (op == "release.clear_rules") {
    ClearRules();
    return Json::object();
  }
  if (op == "release.requests") {
    Json out = Json::array();
    for (const auto& r : Requests()) {
      out.push_back({{"method", r.method}, {"target", r.target}, {"host", r.host}, {"user_agent", r.userAgent}});
    }
    return out;
  }
  if (op == "release.clear_requests") {
    ClearRequests();
    return Json::object();
  }
  return Errorf("unknown release op {}", op);
}

}  // namespace tw::testserver
