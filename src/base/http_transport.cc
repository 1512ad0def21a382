// TCP and TLS connections of the HTTP client, with waits bounded by the
// exchange's deadline and cancellation.
#include "base/http_transport.h"

#include <arpa/inet.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <openssl/err.h>
#include <openssl/ssl.h>
#include <openssl/x509v3.h>
#include <poll.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <map>
#include <mutex>

#include "base/files.h"
#include "base/net.h"

namespace tw::httpinternal {
namespace {

// The cause stays reachable through Unwrap, so a caller can tell a cancellation or an expired
// deadline from other failures of the same kind.
Err transportError(HttpErrorKind kind, std::string detail, Err cause = {}) {
  return Err(TransportError(kind, std::move(detail), std::move(cause)));
}

// Reports the oldest queued OpenSSL error and drops the rest, so that leftovers cannot colour the
// verdict on a later call.
std::string lastSSLError() {
  unsigned long e = ERR_get_error();
  if (e == 0) return "unknown error";
  char buf[256];
  ERR_error_string_n(e, buf, sizeof buf);
  ERR_clear_error();
  return buf;
}

// A socket BIO that writes with MSG_NOSIGNAL: a peer that went away must end
// the write with EPIPE, not end the program with SIGPIPE.
int bioWrite(BIO* b, const char* data, int n) {
  // The BIO's data pointer holds the descriptor number itself, put there by handshake; it must not
  // be dereferenced.
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t r = ::send(fd, data, static_cast<size_t>(n), MSG_NOSIGNAL);
  // The retry flag makes SSL_get_error answer WANT_WRITE, which sends the caller to wait; without
  // it a full socket buffer would count as a failed connection.
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_write(b);
  return static_cast<int>(r);
}

int bioRead(BIO* b, char* data, int n) {
  int fd = static_cast<int>(reinterpret_cast<intptr_t>(BIO_get_data(b)));
  BIO_clear_retry_flags(b);
  ssize_t r = ::recv(fd, data, static_cast<size_t>(n), 0);
  if (r < 0 && (errno == EAGAIN || errno == EWOULDBLOCK || errno == EINTR)) BIO_set_retry_read(b);
  return static_cast<int>(r);
}

// OpenSSL flushes the BIO during the handshake and takes a result of 0 or less as failure. Nothing
// is buffered here, so a flush succeeds at once.
long bioCtrl(BIO*, int cmd, long, void*) { return cmd == BIO_CTRL_FLUSH ? 1 : 0; }

int bioCreate(BIO* b) {
  // BIO_read and BIO_write refuse a BIO that is not marked as initialised.
  BIO_set_init(b, 1);
  return 1;
}

// Made once and kept for the life of the process (never freed, so a lookup
// still running when the program exits finds it intact).
BIO_METHOD* socketBioMethod() {
  static BIO_METHOD* method = [] {
    // No destroy callback is set, so freeing the BIO leaves the descriptor open for Conn to close.
    BIO_METHOD* m = BIO_meth_new(BIO_get_new_index() | BIO_TYPE_SOURCE_SINK, "tw socket");
    BIO_meth_set_write(m, bioWrite);
    BIO_meth_set_read(m, bioRead);
    BIO_meth_set_ctrl(m, bioCtrl);
    BIO_meth_set_create(m, bioCreate);
    return m;
  }();
  return method;
}

// One TLS context per trust source, made on first use and kept.
Result<SSL_CTX*> tlsContext(const std::string& caFile) {
  static std::mutex* mu = new std::mutex;
  static auto* contexts = new std::map<std::string, SSL_CTX*>;
  // Held while a context is built, so that two dials with the same caFile cannot both create one.
  std::lock_guard<std::mutex> lock(*mu);
  auto it = contexts->find(caFile);
  // A cached context keeps the certificates it was loaded with; later changes to the file do not
  // reach it.
  if (it != contexts->end()) return it->second;
  ERR_clear_error();
  SSL_CTX* ctx = SSL_CTX_new(TLS_client_method());
  if (ctx == nullptr) return transportError(HttpErrorKind::TLS, "tls: " + lastSSLError());
  SSL_CTX_set_min_proto_version(ctx, TLS1_2_VERSION);
  // With SSL_VERIFY_PEER a bad certificate chain fails SSL_connect itself; handshake then reads
  // the reason from the verify result.
  SSL_CTX_set_verify(ctx, SSL_VERIFY_PEER, nullptr);
  // A body that ends with the connection is complete when the connection
  // closes, with or without a TLS close notice; lengths are checked above.
  SSL_CTX_set_options(ctx, SSL_OP_IGNORE_UNEXPECTED_EOF);
  // An empty caFile selects OpenSSL's default trust locations.
  int ok = caFile.empty() ? SSL_CTX_set_default_verify_paths(ctx)
                          : SSL_CTX_load_verify_locations(ctx, caFile.c_str(), nullptr);
  // A failed context is freed and kept out of the map, so the next dial tries the load again.
  if (ok != 1) {
    std::string why = lastSSLError();
    SSL_CTX_free(ctx);
    return transportError(HttpErrorKind::TLS, "tls: loading trusted certificates " + caFile + ": " + why);
  }
  contexts->emplace(caFile, ctx);
  return ctx;
}

// Decides how handshake checks the certificate: against an address or against a host name. The
// buffer has the IPv6 size, which also holds an IPv4 address.
bool isIPLiteral(const std::string& host) {
  unsigned char buf[sizeof(struct in6_addr)];
  return inet_pton(AF_INET, host.c_str(), buf) == 1 || inet_pton(AF_INET6, host.c_str(), buf) == 1;
}

std::string addrText(const sockaddr* sa) {
  char host[INET6_ADDRSTRLEN] = "";
  int port = 0;
  if (sa->sa_family == AF_INET) {
    auto* in = reinterpret_cast<const sockaddr_in*>(sa);
    inet_ntop(AF_INET, &in->sin_addr, host, sizeof host);
    port = ntohs(in->sin_port);
    return std::string(host) + ":" + std::to_string(port);
  }
  auto* in6 = reinterpret_cast<const sockaddr_in6*>(sa);
  inet_ntop(AF_INET6, &in6->sin6_addr, host, sizeof host);
  port = ntohs(in6->sin6_port);
  return "[" + std::string(host) + "]:" + std::to_string(port);
}

}  // namespace

// Returns without error once poll reports anything on the socket, including a hangup or socket
// error; the caller then repeats its socket call and learns the outcome from that. Cancellation is
// checked before the deadline, so it wins when both have happened.
Err Conn::wait(short events) {
  for (;;) {
    if (Err e = limits_->ctx.Error()) {
      return transportError(HttpErrorKind::Canceled, e.Text(), e);
    }
    auto left = limits_->until - Clock::now();
    if (left <= Clock::duration::zero()) {
      if (limits_->contextDeadline) {
        return transportError(HttpErrorKind::Canceled, DeadlineExceeded().Text(), DeadlineExceeded());
      }
      return transportError(HttpErrorKind::Timeout, "timeout after " + limits_->timeoutText, DeadlineExceeded());
    }
    // Rounded up, because 0.4 ms cut down to 0 would make poll return at once and the loop spin
    // until the deadline. The cap of 1 << 30 ms, about 12 days, keeps the value within an int; a
    // longer wait just goes round again.
    auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
    pollfd fds[2] = {{fd_, events, 0}, {limits_->cancelFd, POLLIN, 0}};
    int n = ::poll(fds, limits_->cancelFd >= 0 ? 2 : 1, static_cast<int>(std::min<long long>(ms, 1 << 30)));
    if (n < 0) {
      if (errno == EINTR) continue;
      return transportError(HttpErrorKind::Protocol, "poll: " + ErrnoText(errno));
    }
    if (n == 0) continue;  // the deadline check above decides
    if (limits_->cancelFd >= 0 && (fds[1].revents & POLLIN)) continue;  // the context check above decides
    return {};
  }
}

// A failed socket or connect moves on to the next address, and the last such failure is reported.
// An error from wait or from the TLS handshake ends the whole dial. The connection keeps a pointer
// to `limits`, which must stay alive while it is used or until Rebind replaces it.
Result<std::unique_ptr<Conn>> Conn::Dial(const std::string& host, const std::string& port, bool tls,
                                         const std::string& caFile, const Limits& limits) {
  // getaddrinfo takes any number and keeps its low 16 bits.
  if (!ParsePort(port)) {
    return transportError(HttpErrorKind::Connect,
                          "dial tcp " + host + ":" + port + ": invalid port (a number from 1 to 65535)");
  }
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_flags = AI_NUMERICSERV;
  addrinfo* list = nullptr;
  int rc = ::getaddrinfo(host.c_str(), port.c_str(), &hints, &list);
  if (rc != 0) {
    // For EAI_SYSTEM the real reason is in errno, not in the resolver's code.
    std::string why = rc == EAI_SYSTEM ? ErrnoText(errno) : gai_strerror(rc);
    return transportError(HttpErrorKind::Connect, "dial tcp: lookup " + host + ": " + why);
  }
  std::unique_ptr<addrinfo, decltype(&::freeaddrinfo)> owned(list, ::freeaddrinfo);
  std::string lastErr = "dial tcp " + host + ":" + port + ": no address";
  for (addrinfo* ai = list; ai != nullptr; ai = ai->ai_next) {
    // Non-blocking, so that connect, reads and writes return instead of blocking and wait alone
    // decides how long to sleep.
    int fd = ::socket(ai->ai_family, ai->ai_socktype | SOCK_NONBLOCK | SOCK_CLOEXEC, ai->ai_protocol);
    if (fd < 0) {
      lastErr = "dial tcp " + addrText(ai->ai_addr) + ": socket: " + ErrnoText(errno);
      continue;
    }
    // From here the Conn owns the descriptor: each `continue` or early return below closes it.
    std::unique_ptr<Conn> c(new Conn(fd, limits));
    // TCP_NODELAY sends small writes at once instead of holding them back for an acknowledgement.
    int one = 1;
    ::setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
    int err = 0;
    if (::connect(fd, ai->ai_addr, ai->ai_addrlen) != 0) {
      err = errno;
      // The connect goes on in the background. The socket turns writable when it ends either way,
      // and SO_ERROR then tells success (0) from failure.
      if (err == EINPROGRESS || err == EINTR) {
        if (Err e = c->wait(POLLOUT)) return e;
        socklen_t len = sizeof err;
        if (::getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &len) != 0) err = errno;
      }
    }
    if (err != 0) {
      lastErr = "dial tcp " + addrText(ai->ai_addr) + ": connect: " + ErrnoText(err);
      continue;
    }
    if (tls) {
      if (Err e = c->handshake(host, caFile)) return e;
    }
    return c;
  }
  return transportError(HttpErrorKind::Connect, lastErr);
}

Err Conn::handshake(const std::string& host, const std::string& caFile) {
  auto ctx = tlsContext(caFile);
  if (!ctx) return ctx.error();
  ERR_clear_error();
  // Stored in the member at once, so the destructor frees it on each failure path below.
  ssl_ = SSL_new(*ctx);
  if (ssl_ == nullptr) return transportError(HttpErrorKind::TLS, "tls: " + lastSSLError());
  BIO* bio = BIO_new(socketBioMethod());
  BIO_set_data(bio, reinterpret_cast<void*>(static_cast<intptr_t>(fd_)));
  // Passing one BIO for both directions hands over a single reference, which SSL_free releases.
  SSL_set_bio(ssl_, bio, bio);
  // An address is matched against the certificate's IP entries and sent without SNI, which carries
  // host names only. For a name, SNI lets the server pick a certificate and SSL_set1_host makes
  // verification check it; one does not imply the other.
  if (isIPLiteral(host)) {
    X509_VERIFY_PARAM_set1_ip_asc(SSL_get0_param(ssl_), host.c_str());
  } else {
    SSL_set_tlsext_host_name(ssl_, host.c_str());
    SSL_set1_host(ssl_, host.c_str());
  }
  for (;;) {
    // SSL_get_error also looks at the thread's error queue, so a stale entry would distort its
    // answer.
    ERR_clear_error();
    int r = SSL_connect(ssl_);
    if (r == 1) return {};
    int e = SSL_get_error(ssl_, r);
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Err w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return w;
      continue;
    }
    // Asked before the general error, to name the certificate problem rather than a generic
    // handshake failure.
    long verify = SSL_get_verify_result(ssl_);
    if (verify != X509_V_OK) {
      ERR_clear_error();
      return transportError(HttpErrorKind::TLS,
                            std::string("tls: failed to verify certificate: ") + X509_verify_cert_error_string(verify));
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) {
      return transportError(HttpErrorKind::TLS, "tls: handshake failed: connection closed");
    }
    return transportError(HttpErrorKind::TLS, "tls: handshake failed: " + lastSSLError());
  }
}

// Returns as soon as some bytes are there, possibly fewer than `n`. It tries the read before
// waiting, since OpenSSL may already hold bytes that poll on the socket cannot see.
Result<size_t> Conn::Read(char* buf, size_t n) {
  for (;;) {
    if (ssl_ == nullptr) {
      ssize_t r = ::recv(fd_, buf, n, 0);
      if (r >= 0) return static_cast<size_t>(r);
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return transportError(HttpErrorKind::Protocol, "read: " + ErrnoText(errno));
      }
      if (Err e = wait(POLLIN)) return e;
      continue;
    }
    ERR_clear_error();
    size_t got = 0;
    if (SSL_read_ex(ssl_, buf, n, &got) == 1) return got;
    int e = SSL_get_error(ssl_, 0);
    if (e == SSL_ERROR_ZERO_RETURN) return size_t{0};
    // A TLS read can need the socket writable, and a TLS write can need it readable, so the wait
    // follows what OpenSSL asks for, not the direction of the call.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Err w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return w;
      continue;
    }
    if (e == SSL_ERROR_SYSCALL && ERR_peek_error() == 0) return size_t{0};
    return transportError(HttpErrorKind::Protocol, "tls read: " + lastSSLError());
  }
}

// Loops until all of `data` is handed over, dropping the part already taken. After an error, some
// of it may have been sent.
Err Conn::Write(std::string_view data) {
  while (!data.empty()) {
    if (ssl_ == nullptr) {
      ssize_t r = ::send(fd_, data.data(), data.size(), MSG_NOSIGNAL);
      if (r >= 0) {
        data.remove_prefix(static_cast<size_t>(r));
        continue;
      }
      if (errno == EINTR) continue;
      if (errno != EAGAIN && errno != EWOULDBLOCK) {
        return transportError(HttpErrorKind::Protocol, "write: " + ErrnoText(errno));
      }
      if (Err e = wait(POLLOUT)) return e;
      continue;
    }
    ERR_clear_error();
    size_t put = 0;
    if (SSL_write_ex(ssl_, data.data(), data.size(), &put) == 1) {
      data.remove_prefix(put);
      continue;
    }
    int e = SSL_get_error(ssl_, 0);
    // `data` is unchanged here, as OpenSSL requires a retried write to repeat the same buffer.
    if (e == SSL_ERROR_WANT_READ || e == SSL_ERROR_WANT_WRITE) {
      if (Err w = wait(e == SSL_ERROR_WANT_READ ? POLLIN : POLLOUT)) return w;
      continue;
    }
    return transportError(HttpErrorKind::Protocol, "tls write: " + lastSSLError());
  }
  return {};
}

Err Conn::AwaitAnswer() {
  // TLS leaves the waiting to Read, since OpenSSL may already hold bytes that poll would miss.
  if (ssl_ != nullptr) return {};
  return wait(POLLIN);
}

bool Conn::IdleBroken() const {
  // Decrypted bytes held by OpenSSL no longer show on the socket, so poll alone would miss them.
  if (ssl_ != nullptr && SSL_pending(ssl_) > 0) return true;
  pollfd p{fd_, POLLIN, 0};
  // Readable while idle: the peer closed it, or sent bytes nobody asked for.
  return ::poll(&p, 1, 0) != 0;
}

Conn::~Conn() {
  // Freed before the descriptor its BIO uses is closed. No TLS close notice is sent.
  if (ssl_ != nullptr) SSL_free(ssl_);
  if (fd_ >= 0) ::close(fd_);
}

}  // namespace tw::httpinternal
