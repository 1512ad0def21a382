// The program's HTTP client: HTTP/1.1 over plain TCP or TLS (the static
// OpenSSL the program already carries), one connection per exchange.
//
// An exchange is one request and the redirects it leads to. Its overall time
// limit covers connecting, every redirect, the headers and the whole body; the
// context's cancellation and deadline end it too. Redirects are followed here,
// one hop at a time, after the client's redirect policy has accepted the next
// address. Any status is a response, not an error; what fails is reported as
// an HttpError with a kind a caller can test.
//
//   HttpClient client({.timeout = std::chrono::seconds(10)});
//   auto resp = client.Get(ctx, "https://example.test/x");
//   if (!resp) return resp.error();
//   if (resp->status != 200) ...
//
// Nothing is set up before the first exchange: no TLS context, no files read.
#ifndef TW_BASE_HTTP_CLIENT_H_
#define TW_BASE_HTTP_CLIENT_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "base/url.h"

namespace tw {

// What went wrong in an exchange.
enum class HttpErrorKind {
  InvalidURL,    // the address cannot be used (bad form, no host, scheme not http or https)
  Connect,       // name lookup or connection failed
  TLS,           // handshake or certificate check failed
  Timeout,       // the client's time limit for the exchange passed
  Canceled,      // the context was cancelled or its deadline passed
  Protocol,      // the server's answer is not valid HTTP/1.x, or the connection broke
  BodyTooLarge,  // the body is longer than the request allows
  Redirect,      // the redirect policy refused the next hop
  Sink,          // the body sink returned an error
};

// A failed exchange: `Get "https://x/y": <detail>`.
class HttpError : public ErrorNode {
 public:
  HttpError(HttpErrorKind kind, std::string method, std::string url, std::string detail, Err cause = {})
      : kind_(kind), method_(std::move(method)), url_(std::move(url)), detail_(std::move(detail)),
        cause_(std::move(cause)) {}
  std::string Text() const override;
  Err Unwrap() const override { return cause_; }
  HttpErrorKind kind() const { return kind_; }
  // The request's address (for a refused redirect: the refused target).
  const std::string& url() const { return url_; }
  // The failure without the method and address.
  const std::string& detail() const { return detail_; }

 private:
  HttpErrorKind kind_;
  std::string method_, url_, detail_;
  Err cause_;
};

// The kind of the first HttpError in the chain, if any.
const HttpError* AsHttpError(const Err& err);

// Header fields in order; names compare without regard to letter case.
class HttpHeaders {
 public:
  HttpHeaders() = default;
  HttpHeaders(std::initializer_list<std::pair<std::string, std::string>> fields) : fields_(fields) {}

  void Add(std::string name, std::string value) { fields_.emplace_back(std::move(name), std::move(value)); }
  // Replaces every field of that name with one.
  void Set(const std::string& name, std::string value);
  void Del(const std::string& name);
  // The first value of that name, or "".
  std::string Get(std::string_view name) const;
  bool Has(std::string_view name) const;
  const std::vector<std::pair<std::string, std::string>>& fields() const { return fields_; }

 private:
  std::vector<std::pair<std::string, std::string>> fields_;
};

// Receives the body as it arrives; an error ends the exchange (kind Sink).
using HttpBodySink = std::function<Err(std::string_view chunk)>;


struct HttpResponse {
  int status = 0;
  std::string statusText{};  // "200 OK", "404 Not Found"
  HttpHeaders headers{};
  std::string body{};  // empty when the request had a sink, and for HEAD
  // The address of the request that got this answer (after redirects).
  std::string url{};
};

struct HttpRequest {
  std::string method = "GET";
  std::string url{};
  HttpHeaders headers{};
  // Sent with a Content-Length; a POST, PUT or PATCH always sends one.
  std::string body{};
  // When set, the body is read from this file instead (again for every
  // exchange, so a large upload is never held in memory).
  std::string bodyFile{};
  // The longest body accepted; a longer one fails with BodyTooLarge and
  // nothing past the limit is delivered. Negative: no limit.
  int64_t maxBodyBytes = -1;
  // When set, the final response's body goes here instead of into
  // HttpResponse::body.
  HttpBodySink sink{};
  // Called with the final response's status and headers before its body is
  // read; an error ends the exchange and is returned unchanged (a download
  // that wants only a 200 says so here, before any body arrives).
  std::function<Err(const HttpResponse&)> onResponse{};
  // This exchange's time limit; zero: the client's.
  std::chrono::nanoseconds timeout{0};
};


// Called before each redirect is followed, with the address about to be
// requested and every address requested so far in this exchange (the first
// included). An error refuses the hop and ends the exchange; its text becomes
// the HttpError's detail.
using HttpRedirectPolicy = std::function<Err(const URL& next, const std::vector<URL>& via)>;

// Refuses the tenth redirect: "stopped after 10 redirects".
Err DefaultHttpRedirectPolicy(const URL& next, const std::vector<URL>& via);

struct HttpClientOptions {
  // Overall limit of one exchange: connection, redirects, headers and body.
  std::chrono::nanoseconds timeout = std::chrono::seconds(30);
  // Limit from the start of each request (connecting and sending included)
  // to the end of its answer's head, within `timeout`: a server that
  // trickles header lines fails here with a Timeout. An exchange with a
  // timeout of its own (HttpRequest::timeout) keeps that one for its head.
  std::chrono::nanoseconds headTimeout = std::chrono::seconds(30);
  // Empty: DefaultHttpRedirectPolicy.
  HttpRedirectPolicy redirectPolicy{};
  // False: a redirect is returned as the response.
  bool followRedirects = true;
  // PEM file of the certificates to trust instead of the system's; empty: the
  // system's (SSL_CERT_FILE and SSL_CERT_DIR are honoured).
  std::string caFile{};
  std::string userAgent = "tw";
  // Keep connections open between exchanges (a few per host) and send the
  // next request on one of them: a client that polls one server makes one
  // connection for all its requests. Off: one connection per exchange.
  bool keepAlive = false;
};

struct HttpConnPool;

// Options only: one client may serve any number of threads at once.
class HttpClient {
 public:
  explicit HttpClient(HttpClientOptions opts = {});

  Result<HttpResponse> Do(const Context& ctx, HttpRequest req) const;
  Result<HttpResponse> Get(const Context& ctx, const std::string& url, HttpHeaders headers = {}) const;
  Result<HttpResponse> Head(const Context& ctx, const std::string& url, HttpHeaders headers = {}) const;
  Result<HttpResponse> Post(const Context& ctx, const std::string& url, const std::string& contentType,
                            std::string body, HttpHeaders headers = {}) const;

  // Sends the requests one after another on one kept connection without
  // waiting for each answer (HTTP/1.1 pipelining), then reads the answers in
  // order: a burst of small requests to one server costs one round trip.
  // For requests to one scheme and host with bodies held in memory; no
  // redirect is followed and the options' time limit covers the whole burst.
  // `answered` holds the answers read, in order, before `err` ended the
  // burst (a request without an answer may or may not have been handled).
  struct Burst {
    std::vector<HttpResponse> answered;
    Err err;
  };
  Burst DoPipelined(const Context& ctx, const std::vector<HttpRequest>& reqs) const;

  const HttpClientOptions& options() const { return opts_; }

 private:
  HttpClientOptions opts_;
  std::shared_ptr<HttpConnPool> pool_;  // only with keepAlive
};

// The reason phrase of a status code ("Not Found"), or "" when unknown.
std::string HttpStatusText(int status);

}  // namespace tw

#endif  // TW_BASE_HTTP_CLIENT_H_
