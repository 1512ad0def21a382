// The connection under HttpClient: a TCP socket, optionally with TLS, whose
// every wait ends at the exchange's deadline or when the exchange is
// cancelled. Internal to the HTTP client.
#ifndef TW_BASE_HTTP_TRANSPORT_H_
#define TW_BASE_HTTP_TRANSPORT_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"
#include "base/http_client.h"
#include "base/result.h"

typedef struct ssl_st SSL;

namespace tw::httpinternal {

// A failure of the transport, before the client names the request.
class TransportError : public ErrorNode {
 public:
  TransportError(HttpErrorKind kind, std::string detail, Err cause = {})
      : kind(kind), detail(std::move(detail)), cause(std::move(cause)) {}
  std::string Text() const override { return detail; }
  Err Unwrap() const override { return cause; }
  HttpErrorKind kind;
  std::string detail;
  Err cause;
};

// When the exchange must end, and the descriptor that turns readable when it
// is cancelled.
struct Limits {
  Clock::time_point until;
  // Whose limit `until` is: the context's deadline or the client's timeout.
  bool contextDeadline = false;
  std::string timeoutText;  // "10s", for the timeout's message
  int cancelFd = -1;
  Context ctx = Context::Background();  // for the cancellation's error
};

class Conn {
 public:
  // Connects to host:port (trying each address the name has) and, with
  // `tls`, completes a verified handshake for `host`.
  static Result<std::unique_ptr<Conn>> Dial(const std::string& host, const std::string& port, bool tls,
                                            const std::string& caFile, const Limits& limits);
  ~Conn();
  Conn(const Conn&) = delete;
  Conn& operator=(const Conn&) = delete;

  // Up to `n` bytes; 0 at the end of the stream.
  Result<size_t> Read(char* buf, size_t n);
  Err Write(std::string_view data);
  // Binds a kept connection to the limits of its next exchange.
  void Rebind(const Limits& limits) { limits_ = &limits; }
  // Whether the peer has closed the connection or sent anything unasked
  // (an idle connection that must not be used again).
  bool IdleBroken() const;
  // Waits for the answer to a request just written: a plain socket has
  // nothing to read yet, so the read that would only find that out is spared.
  Err AwaitAnswer();

 private:
  Conn(int fd, const Limits& limits) : fd_(fd), limits_(&limits) {}
  Err wait(short events);
  Err handshake(const std::string& host, const std::string& caFile);

  int fd_ = -1;
  SSL* ssl_ = nullptr;
  const Limits* limits_;
};

// Reads up to `n` bytes; 0 at the end of the stream.
using ReadFunc = std::function<Result<size_t>(char* buf, size_t n)>;
// Reads one answer from `read`: its head (interim answers skipped), then its
// body as the request's limit and sink and the method direct. `delimited`:
// the body's end was known, so the stream could carry another answer. The
// client reads every answer so; this entry serves the reader's fuzz target.
Err ReadResponse(ReadFunc read, const HttpRequest& req, const std::string& method, HttpResponse* resp,
                 bool* delimited);

}  // namespace tw::httpinternal

#endif  // TW_BASE_HTTP_TRANSPORT_H_
