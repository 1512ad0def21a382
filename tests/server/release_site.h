// The release download site of the test server: a small HTTP/1.1 server on
// loopback (optionally with TLS) that answers the paths tw's self-update
// asks for, below a base of Origin() + "/releases":
//
//   /releases/latest                    302 to /releases/tag/<latest>, 404 when none is set
//   /releases/tag/<tag>                 200 (the release page)
//   /releases/download/<tag>/<file>     the file <folder>/<tag>/<file>, else 404
//
// Rules replace the answer of one path (a status, a redirect, a body, a
// delay, silence), so tests build redirect chains of any length, to other
// hosts and schemes, and failing or slow replies. Every request is logged.
#ifndef TW_TESTS_SERVER_RELEASE_SITE_H_
#define TW_TESTS_SERVER_RELEASE_SITE_H_

#include <atomic>
#include <condition_variable>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/result.h"

typedef struct ssl_ctx_st SSL_CTX;

namespace tw::testserver {

class Model;

struct SiteRequest {
  std::string method{};  // "HEAD", "GET"
  std::string target{};  // path and query as sent
  std::string host{};    // the Host header
  std::string userAgent{};
};

// How one path answers.
struct SiteRule {
  int status = 200;
  std::string location{};  // Location header (a redirect when status is 3xx)
  std::string body{};
  int64_t delayMs = 0;  // wait before answering
  bool silent = false;  // accept and never answer (until the site stops)
  int times = -1;       // how many requests it answers; -1: all
};

class ReleaseSite {
 public:
  ReleaseSite() = default;
  explicit ReleaseSite(Model&) {}
  ~ReleaseSite();
  ReleaseSite(const ReleaseSite&) = delete;
  ReleaseSite& operator=(const ReleaseSite&) = delete;

  // Listens on 127.0.0.1 (an ephemeral port); with a certificate and key
  // (PEM) it speaks TLS. Starting twice does nothing.
  Err Start(const std::string& certPEM = "", const std::string& keyPEM = "");
  void Stop();
  bool running() const { return fd_ >= 0; }

  int port() const { return port_; }
  // "http://127.0.0.1:PORT" (https with TLS).
  std::string Origin() const;
  // Origin() + "/releases": what TW_DOWNLOAD_BASE names.
  std::string Base() const { return Origin() + "/releases"; }

  void SetFolder(std::string dir);
  std::string folder() const;
  void SetLatest(std::string tag);
  // `path` is the request path without its query ("/releases/latest").
  void SetRule(std::string path, SiteRule rule);
  void ClearRules();
  // Base()/latest -> /hop/1 -> ... -> /hop/<hops-1> -> `final` (hops
  // redirects in all).
  void SetLatestChain(int hops, const std::string& final, int status = 302);

  std::vector<SiteRequest> Requests() const;
  void ClearRequests();

  // Control ops (release.*) for a test server, in process or as a process.
  Result<Json> Control(const std::string& op, const Json& args);

 private:
  void serve();
  void handle(int fd);
  struct Answer {
    int status = 200;
    std::string location, body;
    int64_t delayMs = 0;
    bool silent = false;
    bool head = false;
  };
  Answer answer(const std::string& method, const std::string& path);
  bool waitOrStop(int64_t ms);

  mutable std::mutex mu_;
  std::condition_variable stopCv_;
  std::string folder_;
  std::string latest_;
  std::map<std::string, SiteRule> rules_;
  std::vector<SiteRequest> log_;

  int fd_ = -1;
  int port_ = 0;
  SSL_CTX* tls_ = nullptr;
  std::atomic<bool> stop_{false};
  std::thread acceptor_;
  std::mutex connMu_;
  std::vector<std::thread> conns_;
};

class TestServer;
// The test server's release site (not listening until started, in process
// with Start or over the control channel with release.start).
ReleaseSite& ReleaseSiteOf(TestServer& server);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_RELEASE_SITE_H_
