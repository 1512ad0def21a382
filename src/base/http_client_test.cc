// HttpClient against a scripted loopback server that answers raw bytes, so
// that framing, redirects, limits, slow and silent peers and TLS can be
// shown exactly.
#include "base/http_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "base/net.h"
#include "base/strings.h"
#include "harness/temp_dir.h"
#include "harness/test_cert.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

// One request as a server thread read it. HasHeader wants the whole line with a line break on both
// sides, so a prefix or another letter case does not match, and neither does the request line.
struct Received {
  std::string head;  // request line and headers
  std::string body;
  std::string Line() const { return head.substr(0, head.find("\r\n")); }
  bool HasHeader(const std::string& line) const { return head.find("\r\n" + line + "\r\n") != std::string::npos; }
};

// What the server does with one request: write `reply` (in pieces of
// `trickle` bytes, `gap` apart, when trickle > 0), or hold the connection
// open without a word when `silent`.
struct Reply {
  // Left empty and not silent, the connection is closed without a byte of answer, which is how the
  // "nothing" case gets its broken exchange.
  std::string reply{};
  bool silent = false;
  size_t trickle = 0;
  std::chrono::milliseconds gap{0};
};

// One thread accepts, and each connection gets a thread of its own that reads one request, records
// it, asks the handler and closes after the reply. A redirect hop therefore shows up as a new
// connection and a new entry in requests(). The handler runs on the connection threads without a
// lock, so state it captures must allow for that.
class ScriptServer {
 public:
  using Handler = std::function<Reply(const Received&, int port)>;

  // Port 0 in the zeroed address lets the kernel pick a free port, read back with getsockname.
  // listen comes before the constructor returns, so a client can connect at once. `tls` is
  // borrowed: its creator frees it.
  explicit ScriptServer(Handler h, SSL_CTX* tls = nullptr) : handler_(std::move(h)), tls_(tls) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    // Started last, because the thread uses the listening socket set up above.
    thread_ = std::thread([this] { serve(); });
  }
  // The order matters. stop_ releases connections held silent or still trickling, and the shutdown
  // wakes the blocked accept4 so that serve() returns. The accept thread is joined before conns_
  // is walked, since until then it may still add to it.
  ~ScriptServer() {
    stop_ = true;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  int port() const { return port_; }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // A copy taken under the lock, since connection threads may still be adding. A request is
  // recorded before its reply is made, so a client that has its answer will find its request here.
  std::vector<Received> requests() {
    std::lock_guard<std::mutex> l(mu_);
    return got_;
  }

 private:
  void serve() {
    for (;;) {
      int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
      // accept4 fails once the destructor has shut the listening socket down, and that is the
      // normal end of this thread.
      if (c < 0) return;
      conns_.emplace_back([this, c] { handle(c); });
    }
  }
  // Reads and writes through TLS when the server has it.
  struct Stream {
    int fd;
    SSL* ssl = nullptr;
    ssize_t read(char* b, size_t n) { return ssl ? SSL_read(ssl, b, static_cast<int>(n)) : ::recv(fd, b, n, 0); }
    ssize_t write(const char* b, size_t n) {
      // MSG_NOSIGNAL turns a write to a client that has already gone into an error return. Without
      // it SIGPIPE would end the whole test program, and clients here do leave early when a time
      // limit passes.
      return ssl ? SSL_write(ssl, b, static_cast<int>(n)) : ::send(fd, b, n, MSG_NOSIGNAL);
    }
  };
  void handle(int c) {
    Stream s{c};
    if (tls_) {
      s.ssl = SSL_new(tls_);
      SSL_set_fd(s.ssl, c);
      // A client that rejects the certificate breaks off the handshake, so this path is expected
      // in the TLS tests. No request is recorded and the handler is not run.
      if (SSL_accept(s.ssl) != 1) {
        SSL_free(s.ssl);
        ::close(c);
        return;
      }
    }
    std::string data;
    char buf[4096];
    size_t end;
    // Bytes are gathered until the blank line that ends the head, however the request was split in
    // transit. If the client closes first, `end` stays npos and the connection is closed without
    // asking the handler.
    while ((end = data.find("\r\n\r\n")) == std::string::npos) {
      ssize_t n = s.read(buf, sizeof buf);
      if (n <= 0) break;
      data.append(buf, static_cast<size_t>(n));
    }
    Received r;
    if (end != std::string::npos) {
      // Two of the four bytes of the blank line stay with the head, so its last header also ends
      // in a line break and HasHeader can match it. The body starts after all four.
      r.head = data.substr(0, end + 2);
      r.body = data.substr(end + 4);
      std::string lower = ToLowerASCII(r.head);
      auto cl = lower.find("\r\ncontent-length: ");
      if (cl != std::string::npos) {
        // 18 is the length of the text searched for, line break and space included, so the number
        // starts right there. Lowercasing changes no lengths, and stoul stops at the line break
        // after the digits.
        size_t want = std::stoul(lower.substr(cl + 18));
        while (r.body.size() < want) {
          ssize_t n = s.read(buf, sizeof buf);
          if (n <= 0) break;
          r.body.append(buf, static_cast<size_t>(n));
        }
      }
      {
        std::lock_guard<std::mutex> l(mu_);
        // The lock is held for this line's block alone: the handler below may sleep or take long
        // without blocking requests() or other connections.
        got_.push_back(r);
      }
      Reply rep = handler_(r, port_);
      // The request has been read, so the client has sent everything and is waiting for an answer.
      // Only the destructor ends this wait, noticed within about 10 ms.
      if (rep.silent) {
        while (!stop_) std::this_thread::sleep_for(10ms);
      } else if (rep.trickle > 0) {
        // stop_ is looked at between pieces, so destroying the server waits for one gap at most
        // and not for the rest of the reply. The min keeps the last piece within the reply: 10
        // bytes in pieces of 4 go out as 4, 4 and 2.
        for (size_t i = 0; i < rep.reply.size() && !stop_; i += rep.trickle) {
          if (s.write(rep.reply.data() + i, std::min(rep.trickle, rep.reply.size() - i)) <= 0) break;
          std::this_thread::sleep_for(rep.gap);
        }
      } else {
        s.write(rep.reply.data(), rep.reply.size());
      }
    }
    if (s.ssl) {
      // Sends the TLS closing alert before the socket goes, so the client can tell a finished
      // stream from one cut off.
      SSL_shutdown(s.ssl);
      SSL_free(s.ssl);
    }
    ::close(c);
  }

  Handler handler_;
  SSL_CTX* tls_;
  int fd_ = -1;
  int port_ = 0;
  // Atomic because the destructor sets it while connection threads poll it.
  std::atomic<bool> stop_{false};
  std::thread thread_;
  // Needs no lock: the accept thread alone touches it while running, and the destructor only after
  // joining that thread.
  std::vector<std::thread> conns_;
  // Guards got_ and nothing else.
  std::mutex mu_;
  std::vector<Received> got_;
};

// `extra` is put in front of the blank line, so it must be whole header lines, each with its own
// line break. Ok("{}") alone announces a Content-Length of 2.
Reply Ok(const std::string& body, const std::string& extra = "") {
  return {"HTTP/1.1 200 OK\r\nContent-Length: " + std::to_string(body.size()) + "\r\n" + extra + "\r\n" + body};
}

// An error without an HttpError in its chain fails the test here instead of being dereferenced as
// null. The Protocol returned then is only a filler, and the failure is recorded even where a
// caller expects Protocol.
HttpErrorKind kindOf(const Err& e) {
  auto* h = AsHttpError(e);
  EXPECT_NE(h, nullptr) << e.Text();
  return h ? h->kind() : HttpErrorKind::Protocol;
}

// getaddrinfo keeps the low 16 bits of a larger port; the client refuses it.
TEST(HttpClientTest, PortsOutsideTheRangeAreRefused) {
  // Cut to 16 bits, 65536 would become 0, 99999 would become 34463 and 65601 would become 65, so a
  // request could reach a port nobody named.
  for (const char* port : {"65536", "99999", "0", "65601"}) {
    SCOPED_TRACE(port);
    EXPECT_FALSE(ParsePort(port));
    HttpClient client{HttpClientOptions{}};
    auto r = client.Get(Context::Background(), std::string("http://127.0.0.1:") + port + "/x");
    ASSERT_FALSE(r);
    EXPECT_NE(r.error().Text().find("invalid port (a number from 1 to 65535)"), std::string::npos)
        << r.error().Text();
    EXPECT_TRUE(ProbeTCP(Context::Background(), "127.0.0.1", port, std::chrono::seconds(1)));
  }
  // Both ends of the range are accepted, while a sign or an empty text is not a port.
  EXPECT_EQ(ParsePort("1"), 1);
  EXPECT_EQ(ParsePort("65535"), 65535);
  EXPECT_FALSE(ParsePort("+80"));
  EXPECT_FALSE(ParsePort(""));
}

TEST(HttpClientTest, BodyFramings) {
  struct Case {
    std::string name, reply, want;
  };
  // The chunked answer carries a chunk extension (";x=y") and a trailer field ("T: 1"), and
  // neither may leak into the body. Its second size is 6 because " world" starts with a space. The
  // HTTP/1.0 answer gives no length, so the close of the connection is what ends its body.
  std::vector<Case> cases = {
      {"length", "HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nhello", "hello"},
      {"chunked", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n5;x=y\r\nhello\r\n6\r\n world\r\n0\r\nT: 1\r\n\r\n",
       "hello world"},
      {"until close", "HTTP/1.0 200 OK\r\n\r\nuntil the end", "until the end"},
      {"interim answer first", "HTTP/1.1 100 Continue\r\n\r\nHTTP/1.1 200 OK\r\nContent-Length: 2\r\n\r\nok", "ok"},
      {"empty", "HTTP/1.1 204 No Content\r\n\r\n", ""},
  };
  for (const auto& c : cases) {
    // Each case has its own server, destroyed at the end of the iteration, so the handler's
    // reference to `c` stays valid for as long as the server can call it.
    ScriptServer srv([&](const Received&, int) { return Reply{c.reply}; });
    auto r = HttpClient().Get(Context::Background(), srv.url("/x"));
    ASSERT_TRUE(r) << c.name << ": " << r.error().Text();
    EXPECT_EQ(r->body, c.want) << c.name;
  }
}

TEST(HttpClientTest, RequestFormAndResponseFields) {
  ScriptServer srv([](const Received&, int) { return Ok("{}", "X-Thing: a\r\nContent-Type: application/json\r\n"); });
  HttpClient client({.userAgent = "tw/test"});
  auto r = client.Post(Context::Background(), srv.url("/p/a%20b?q=1"), "application/json", R"({"a":1})",
                       {{"Authorization", "Bearer t"}});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->statusText, "200 OK");
  EXPECT_EQ(r->headers.Get("x-thing"), "a");
  EXPECT_EQ(r->url, srv.url("/p/a%20b?q=1"));
  auto got = srv.requests();
  ASSERT_EQ(got.size(), 1u);
  // The escaped space and the query must reach the server as they were written: decoding "%20"
  // would put a bare space into the request line and split it wrongly.
  EXPECT_EQ(got[0].Line(), "POST /p/a%20b?q=1 HTTP/1.1");
  EXPECT_TRUE(got[0].HasHeader("Host: 127.0.0.1:" + std::to_string(srv.port())));
  EXPECT_TRUE(got[0].HasHeader("User-Agent: tw/test"));
  EXPECT_TRUE(got[0].HasHeader("Content-Type: application/json"));
  // The body {"a":1} is 7 bytes long. "Connection: close" below follows from keepAlive being off
  // by default.
  EXPECT_TRUE(got[0].HasHeader("Content-Length: 7"));
  EXPECT_TRUE(got[0].HasHeader("Connection: close"));
  EXPECT_EQ(got[0].body, R"({"a":1})");

  // HEAD reads no body even when a length is announced; a status is no error.
  ScriptServer head([](const Received&, int) { return Reply{"HTTP/1.1 404 Not Found\r\nContent-Length: 9\r\n\r\n"}; });
  // The server announces 9 bytes but sends none and closes. A client that tried to read them would
  // report a short body as a Protocol error, so success shows that no body was read.
  auto h = client.Head(Context::Background(), head.url("/"));
  ASSERT_TRUE(h) << h.error().Text();
  EXPECT_EQ(h->statusText, "404 Not Found");
  EXPECT_EQ(h->body, "");
}

TEST(HttpClientTest, RedirectsFollowedHopByHop) {
  ScriptServer srv([](const Received& r, int port) {
    std::string line = r.Line();
    // A relative address, resolved against /a: "b/.." cancels out and leaves /c?x=1, the path the
    // next branch expects.
    if (HasPrefix(line, "POST /a ")) return Reply{"HTTP/1.1 303 See Other\r\nLocation: b/../c?x=1\r\n\r\n"};
    if (HasPrefix(line, "GET /c?x=1 ")) {
      return Reply{"HTTP/1.1 307 Temporary Redirect\r\nLocation: http://localhost:" + std::to_string(port) +
                   "/d\r\nContent-Length: 3\r\n\r\nabc"};
    }
    if (HasPrefix(line, "POST /keep ")) return Reply{"HTTP/1.1 308 Permanent Redirect\r\nLocation: /kept\r\n\r\n"};
    // The request line is echoed in the body, so the final answer shows which method and path the
    // last hop used.
    return Ok("end " + line);
  });
  std::vector<std::string> seen;
  // The empty error accepts the hop. The size of `via` is noted with each target: 1 before the
  // first redirect, when only /a has been requested, and 2 before the second.
  HttpClient client({.redirectPolicy = [&](const URL& next, const std::vector<URL>& via) -> Err {
    seen.push_back(next.String() + " after " + std::to_string(via.size()));
    return {};
  }});
  auto r = client.Do(Context::Background(), {.method = "POST",
                                             .url = srv.url("/a"),
                                             .headers = {{"Authorization", "Bearer t"}, {"Content-Type", "text/plain"}},
                                             .body = "data"});
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->body, "end GET /d HTTP/1.1");
  EXPECT_EQ(r->url, "http://localhost:" + std::to_string(srv.port()) + "/d");
  EXPECT_EQ(seen, (std::vector<std::string>{srv.url("/c?x=1") + " after 1",
                                            "http://localhost:" + std::to_string(srv.port()) + "/d after 2"}));
  auto got = srv.requests();
  ASSERT_EQ(got.size(), 3u);
  EXPECT_EQ(got[1].body, "");  // 303 turned the POST into a GET without a body
  EXPECT_FALSE(got[1].HasHeader("Content-Type: text/plain"));
  EXPECT_TRUE(got[1].HasHeader("Authorization: Bearer t"));
  EXPECT_FALSE(got[2].HasHeader("Authorization: Bearer t"));  // another host

  // Unlike 303, a 308 keeps the method and the body, so the server must see the same POST with
  // "again" a second time.
  auto kept = HttpClient().Do(Context::Background(), {.method = "POST", .url = srv.url("/keep"), .body = "again"});
  ASSERT_TRUE(kept) << kept.error().Text();
  EXPECT_EQ(kept->body, "end POST /kept HTTP/1.1");
  EXPECT_EQ(srv.requests().back().body, "again");

  // Not following: the redirect is the answer.
  auto plain = HttpClient({.followRedirects = false}).Get(Context::Background(), srv.url("/c?x=1"));
  ASSERT_TRUE(plain) << plain.error().Text();
  EXPECT_EQ(plain->status, 307);
  EXPECT_EQ(plain->body, "abc");
}

TEST(HttpClientTest, RedirectRefusals) {
  ScriptServer loop([](const Received& r, int) {
    // The number after the first slash of the request line; stoi stops at the space behind it.
    // "GET /3 HTTP/1.1" gives 3 and redirects to /4, so the chain has no end of its own.
    int n = std::stoi(r.Line().substr(r.Line().find('/') + 1));
    return Reply{"HTTP/1.1 302 Found\r\nLocation: /" + std::to_string(n + 1) + "\r\n\r\n"};
  });
  auto r = HttpClient().Get(Context::Background(), loop.url("/0"));
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), HttpErrorKind::Redirect);
  // The client requests /0 to /9, ten requests in all. The tenth redirect points to /10, which is
  // refused before it is sent, so it is named in the error but missing from the server's list.
  EXPECT_EQ(r.error().Text(), "Get \"" + loop.url("/10") + "\": stopped after 10 redirects");
  EXPECT_EQ(loop.requests().size(), 10u);

  HttpClient refusing({.redirectPolicy = [](const URL&, const std::vector<URL>&) { return MakeError("no thanks"); }});
  auto refused = refusing.Head(Context::Background(), loop.url("/0"));
  ASSERT_FALSE(refused);
  // The error writes the method as "Head", although HEAD goes over the wire, and names the refused
  // target /1 and not the address first asked for.
  EXPECT_EQ(refused.error().Text(), "Head \"" + loop.url("/1") + "\": no thanks");
}

TEST(HttpClientTest, BodyLimitAndSink) {
  ScriptServer srv([](const Received& r, int) {
    if (HasPrefix(r.Line(), "GET /chunked")) {
      return Reply{"HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n4\r\nabcd\r\n4\r\nefgh\r\n0\r\n\r\n"};
    }
    return Ok("12345678");
  });
  HttpClient client;
  // Both paths deliver 8 bytes, so a limit of 8 is just met and 7 is one too few. The chunked body
  // gives no total in advance: its first chunk of 4 fits, and only the second, which would bring
  // it to 8, goes over.
  for (std::string path : {"/length", "/chunked"}) {
    auto exact = client.Do(Context::Background(), {.url = srv.url(path), .maxBodyBytes = 8});
    ASSERT_TRUE(exact) << path << ": " << exact.error().Text();
    EXPECT_EQ(exact->body.size(), 8u);
    std::string delivered;
    auto over = client.Do(Context::Background(), {.url = srv.url(path), .maxBodyBytes = 7, .sink = [&](std::string_view c) {
                                                    delivered.append(c);
                                                    return Err();
                                                  }});
    ASSERT_FALSE(over) << path;
    EXPECT_EQ(kindOf(over.error()), HttpErrorKind::BodyTooLarge) << over.error().Text();
    // An upper bound and not an exact count: how much reaches the sink before the failure is left
    // open, as long as nothing past the limit does.
    EXPECT_LE(delivered.size(), 7u) << path;
  }
  std::string streamed;
  auto sunk = client.Do(Context::Background(), {.url = srv.url("/chunked"), .sink = [&](std::string_view c) {
                                                  streamed.append(c);
                                                  return Err();
                                                }});
  ASSERT_TRUE(sunk) << sunk.error().Text();
  EXPECT_EQ(streamed, "abcdefgh");
  EXPECT_EQ(sunk->body, "");
  auto failing = client.Do(Context::Background(), {.url = srv.url("/chunked"), .sink = [](std::string_view) {
                                                     return MakeError("disk full");
                                                   }});
  ASSERT_FALSE(failing);
  EXPECT_EQ(kindOf(failing.error()), HttpErrorKind::Sink);
  EXPECT_NE(failing.error().Text().find("disk full"), std::string::npos);
}

TEST(HttpClientTest, TimeLimitCoversTheWholeExchange) {
  struct Case {
    std::string name;
    Reply reply;
  };
  // Sent to the end, the two trickled replies would take 140 times 40 ms, or 5.6 s, and 220 times
  // 40 ms, or 8.8 s. Both are far past the 300 ms limit, and a limit on each read alone would
  // never fire.
  std::vector<Case> cases = {
      {"silent", Reply{.silent = true}},
      // One byte every 40 ms never lets a single read wait long.
      {"trickling body", Reply{.reply = "HTTP/1.1 200 OK\r\nContent-Length: 100\r\n\r\n" + std::string(100, 'x'),
                               .trickle = 1,
                               .gap = 40ms}},
      {"trickling headers", Reply{.reply = "HTTP/1.1 200 OK\r\nX: " + std::string(200, 'y'), .trickle = 1, .gap = 40ms}},
  };
  for (const auto& c : cases) {
    ScriptServer srv([&](const Received&, int) { return c.reply; });
    auto start = Clock::now();
    auto r = HttpClient({.timeout = 300ms}).Get(Context::Background(), srv.url("/"));
    auto took = Clock::now() - start;
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(kindOf(r.error()), HttpErrorKind::Timeout) << c.name << ": " << r.error().Text();
    // The client's own limit also carries DeadlineExceeded, as a context's deadline does. The kind
    // tells them apart: Timeout here, Canceled for the context.
    EXPECT_TRUE(r.error().Is(DeadlineExceeded())) << c.name;
    // Generous for a slow machine, yet well below the 5.6 s that the shorter trickled reply needs.
    EXPECT_LT(took, 2s) << c.name;
  }
}

// A server that sends one header line every so often never lets a read wait
// long, nor the whole exchange's limit come: the head's own limit ends it.
TEST(HttpClientTest, HeadLimitEndsATricklingHead) {
  std::string head = "HTTP/1.1 200 OK\r\n";
  // No blank line follows, so the head never ends. The 907 bytes go out 8 at a time every 20 ms,
  // about 2.3 s in all, which leaves the 300 ms head limit plenty of time to pass in the middle.
  for (int i = 0; i < 100; ++i) head += "X-" + std::to_string(i) + ": v\r\n";
  ScriptServer srv([&](const Received&, int) { return Reply{.reply = head, .trickle = 8, .gap = 20ms}; });
  auto start = Clock::now();
  // The overall limit is set far away at 60 s, so an early end can only come from the head's
  // limit. The error text checked below names that limit.
  auto r = HttpClient({.timeout = 60s, .headTimeout = 300ms}).Get(Context::Background(), srv.url("/"));
  auto took = Clock::now() - start;
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), HttpErrorKind::Timeout) << r.error().Text();
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  EXPECT_NE(r.error().Text().find("timeout after 300ms waiting for the response head"), std::string::npos)
      << r.error().Text();
  EXPECT_LT(took, 5s);

  // Once the head is in, the body has the whole exchange's limit.
  ScriptServer slowTail([](const Received&, int) {
    std::string all = "HTTP/1.1 200 OK\r\nContent-Length: 8\r\n\r\n12345678";
    // The reply is 46 bytes, so the first piece of 42 holds the whole head and "1234", and "5678"
    // follows 300 ms later. That gap is longer than the 150 ms head limit, so the exchange would
    // fail if the limit still ran during the body.
    return Reply{.reply = all, .trickle = all.size() - 4, .gap = 300ms};
  });
  auto ok = HttpClient({.timeout = 5s, .headTimeout = 150ms}).Get(Context::Background(), slowTail.url("/"));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(ok->body, "12345678");
}

TEST(HttpClientTest, ContextCancellationAndDeadline) {
  ScriptServer srv([](const Received&, int) { return Reply{.silent = true}; });
  auto [ctx, cancel] = Context::Background().WithCancel();
  // The cancellation comes from another thread while Get is blocked on the silent server, so it
  // has to wake a wait already under way.
  std::thread t([cancel = cancel] {
    std::this_thread::sleep_for(100ms);
    cancel();
  });
  auto r = HttpClient().Get(ctx, srv.url("/"));
  // Joined before any assertion: a failing ASSERT returns from the test, and destroying a thread
  // that is still joinable ends the program.
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), HttpErrorKind::Canceled);
  EXPECT_TRUE(r.error().Is(Canceled()));

  auto [dctx, dcancel] = Context::Background().WithTimeout(100ms);
  auto d = HttpClient().Get(dctx, srv.url("/"));
  dcancel();
  ASSERT_FALSE(d);
  // A deadline of the context is reported as Canceled and not Timeout, which is kept for the
  // client's own limit; the cause still says DeadlineExceeded.
  EXPECT_EQ(kindOf(d.error()), HttpErrorKind::Canceled);
  EXPECT_TRUE(d.error().Is(DeadlineExceeded()));
}

// A server that keeps connections open: each request on connection `conn`
// (counted from 0, as is the request on it) gets what `act` says.
class KeptServer {
 public:
  // Answer keeps the connection open for the next request. The other three end it: after a full
  // answer, without a byte, or after only the start of an answer.
  enum class Act { Answer, CloseAfterAnswer, CloseUnanswered, CutAnswer };
  using Script = std::function<Act(int conn, int request)>;

  explicit KeptServer(Script act) : act_(std::move(act)) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in a{};
    a.sin_family = AF_INET;
    a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    EXPECT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&a), sizeof a), 0);
    EXPECT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof a;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&a), &len);
    port_ = ntohs(a.sin_port);
    thread_ = std::thread([this] {
      for (int n = 0;; ++n) {
        int c = ::accept4(fd_, nullptr, nullptr, SOCK_CLOEXEC);
        if (c < 0) return;
        // The socket and the connection number are copied into the thread, because the loop has
        // moved on to the next ones by the time it runs. Numbers follow the order of acceptance.
        conns_.emplace_back([this, c, n] { serve(c, n); });
      }
    });
  }
  // Shutting the listening socket down ends only the accept thread. A connection thread waits in
  // recv until its client closes, so a client with kept connections must be gone first; the tests
  // declare it after its server, which destroys it earlier.
  ~KeptServer() {
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    thread_.join();
    for (auto& t : conns_) t.join();
  }
  std::string url(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  // Each request as "<conn>:<path>:<body size>".
  std::vector<std::string> seen() {
    std::lock_guard<std::mutex> l(mu_);
    return seen_;
  }

 private:
  void serve(int c, int conn) {
    // Lives across requests, since one recv may bring the end of one request and the start of the
    // next, as a pipelined burst does.
    std::string data;
    char buf[16384];
    for (int req = 0;; ++req) {
      size_t end;
      while ((end = data.find("\r\n\r\n")) == std::string::npos) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        // The usual end of a kept connection: the client closed it while no complete request was
        // waiting.
        if (n <= 0) return (void)::close(c);
        data.append(buf, static_cast<size_t>(n));
      }
      std::string head = ToLowerASCII(data.substr(0, end));
      size_t want = 0;
      if (auto cl = head.find("\r\ncontent-length: "); cl != std::string::npos) want = std::stoul(head.substr(cl + 18));
      // A request takes the head, the 4 bytes of the blank line and the announced body. The count
      // includes bytes that came in along with the head, so only what is missing is read.
      while (data.size() < end + 4 + want) {
        ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) return (void)::close(c);
        data.append(buf, static_cast<size_t>(n));
      }
      // The path is the text between the first two spaces of the request line. It comes from the
      // lowercased head, so it is recorded in lower case.
      std::string path = head.substr(head.find(' ') + 1);
      path = path.substr(0, path.find(' '));
      {
        std::lock_guard<std::mutex> l(mu_);
        // Noted once the body is complete and before the script decides, so a request that gets no
        // answer is still listed.
        seen_.push_back(fmt::format("{}:{}:{}", conn, path, want));
      }
      // Removes exactly this request, and whatever follows it is the start of the next.
      data.erase(0, end + 4 + want);
      Act act = act_(conn, req);
      std::string body = fmt::format("conn {} request {}", conn, req);
      std::string answer = fmt::format("HTTP/1.1 200 OK\r\nContent-Length: {}\r\n\r\n{}", body.size(), body);
      if (act == Act::CloseUnanswered) break;
      // The first 20 bytes are the 17 of the status line and "Con", so the client has part of an
      // answer but not a complete head.
      if (act == Act::CutAnswer) answer.resize(20);
      ::send(c, answer.data(), answer.size(), MSG_NOSIGNAL);
      if (act != Act::Answer) break;
    }
    ::close(c);
  }

  Script act_;
  int fd_ = -1;
  int port_ = 0;
  std::thread thread_;
  std::vector<std::thread> conns_;
  std::mutex mu_;
  std::vector<std::string> seen_;
};

// A kept connection that the server closed is not used, or, when the close
// meets the next request, that request goes once more on a new connection;
// an answer that had begun, or a fresh connection, is never tried again.
TEST(HttpClientTest, KeptConnectionsAndTheirResend) {
  using Act = KeptServer::Act;
  const std::string big(100 << 10, 'b');  // past the size sent with the head
  struct Case {
    std::string name;
    Act second;  // what the first connection does with the second request
    bool firstClosed;  // the first answer already closes the connection
    std::string want;  // the second answer, or "" for an error
    std::vector<std::string> seen;
  };
  // "small" is 5 bytes and `big` is 102400, hence the sizes in the lists. In the third case /b is
  // listed twice, first on connection 0, which closes without a word, and then on connection 1,
  // where it is sent again. In the last case the answer had begun, so there is no second entry.
  std::vector<Case> cases = {
      {"kept", Act::Answer, false, "conn 0 request 1", {"0:/a:5", "0:/b:102400"}},
      {"closed while idle", Act::Answer, true, "conn 1 request 0", {"0:/a:5", "1:/b:102400"}},
      {"closed as the request came", Act::CloseUnanswered, false, "conn 1 request 0",
       {"0:/a:5", "0:/b:102400", "1:/b:102400"}},
      {"answer cut off", Act::CutAnswer, false, "", {"0:/a:5", "0:/b:102400"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only connection 0 follows the case: its first request obeys firstClosed and later ones obey
    // `second`. Other connections answer normally, so a resend succeeds.
    KeptServer srv([&](int conn, int req) {
      if (conn == 0 && req == 0) return c.firstClosed ? Act::CloseAfterAnswer : Act::Answer;
      if (conn == 0) return c.second;
      return Act::Answer;
    });
    HttpClient client({.keepAlive = true});
    auto first = client.Post(Context::Background(), srv.url("/a"), "text/plain", "small");
    ASSERT_TRUE(first) << first.error().Text();
    EXPECT_EQ(first->body, "conn 0 request 0");
    // (Whether the close of "closed while idle" is seen before the next
    // request or only as it fails, the request ends up on a new connection.)
    auto second = client.Post(Context::Background(), srv.url("/b"), "text/plain", big);
    if (c.want.empty()) {
      ASSERT_FALSE(second);
      EXPECT_EQ(kindOf(second.error()), HttpErrorKind::Protocol);
    } else {
      ASSERT_TRUE(second) << second.error().Text();
      EXPECT_EQ(second->body, c.want);
    }
    // The full list is compared, so a needless resend or an extra connection fails the case even
    // when the answer is right.
    EXPECT_EQ(srv.seen(), c.seen);
  }
  // A fresh connection closed without an answer is an error, sent once.
  KeptServer shut([](int, int) { return Act::CloseUnanswered; });
  auto r = HttpClient({.keepAlive = true}).Post(Context::Background(), shut.url("/c"), "text/plain", "x");
  ASSERT_FALSE(r);
  EXPECT_EQ(kindOf(r.error()), HttpErrorKind::Protocol);
  EXPECT_EQ(shut.seen(), std::vector<std::string>{"0:/c:1"});
}

// A burst goes out on one connection and its answers come back in order;
// a connection that ends partway returns the answers read and the error.
TEST(HttpClientTest, PipelinedBurst) {
  using Act = KeptServer::Act;
  // Paths and body sizes both grow with the index (/r0 with 1 byte, /r1 with 2), so a request
  // whose body was cut or mixed with its neighbour's would show in the server's list.
  auto burst = [](const KeptServer& srv, int n) {
    std::vector<HttpRequest> reqs;
    for (int i = 0; i < n; ++i) {
      reqs.push_back({.method = "POST", .url = srv.url("/r" + std::to_string(i)), .body = std::string(i + 1, 'x')});
    }
    return reqs;
  };
  KeptServer srv([](int, int) { return Act::Answer; });
  HttpClient client({.keepAlive = true});
  auto all = client.DoPipelined(Context::Background(), burst(srv, 3));
  ASSERT_FALSE(all.err) << all.err.Text();
  ASSERT_EQ(all.answered.size(), 3u);
  for (int i = 0; i < 3; ++i) EXPECT_EQ(all.answered[i].body, fmt::format("conn 0 request {}", i));
  // The connection is kept for the next burst.
  auto again = client.DoPipelined(Context::Background(), burst(srv, 1));
  ASSERT_EQ(again.answered.size(), 1u);
  // The server counts requests per connection, so number 3 right after a burst of 0 to 2 proves
  // that the same connection was used again.
  EXPECT_EQ(again.answered[0].body, "conn 0 request 3");
  EXPECT_EQ(srv.seen(), (std::vector<std::string>{"0:/r0:1", "0:/r1:2", "0:/r2:3", "0:/r0:1"}));

  // Requests 0 and 1 are answered in full, then the connection closes. The two read answers must
  // survive next to the error for the remaining two.
  KeptServer cut([](int, int req) { return req == 1 ? Act::CloseAfterAnswer : Act::Answer; });
  auto part = HttpClient({.keepAlive = true}).DoPipelined(Context::Background(), burst(cut, 4));
  ASSERT_TRUE(part.err);
  EXPECT_EQ(kindOf(part.err), HttpErrorKind::Protocol);
  ASSERT_EQ(part.answered.size(), 2u);
  EXPECT_EQ(part.answered[1].body, "conn 0 request 1");

  // Requests to two hosts are refused before anything is sent.
  auto mixed = burst(srv, 2);
  // Only the address differs in host and port; method and body stay as burst() made them.
  mixed[1].url = "http://127.0.0.2:1/x";
  auto refused = client.DoPipelined(Context::Background(), mixed);
  ASSERT_TRUE(refused.err);
  EXPECT_EQ(kindOf(refused.err), HttpErrorKind::InvalidURL);
}

TEST(HttpClientTest, BadAnswersAndAddresses) {
  struct Case {
    std::string name, reply;
    HttpErrorKind kind;
  };
  // The short body announces 10 bytes and brings 3 before the close, which must not pass for a
  // complete answer. A length of -1 and a chunk size of "zz" are not numbers the framing allows.
  std::vector<Case> cases = {
      {"not http", "SSH-2.0-x\r\n\r\n", HttpErrorKind::Protocol},
      {"bad code", "HTTP/1.1 2x0 OK\r\n\r\n", HttpErrorKind::Protocol},
      {"short body", "HTTP/1.1 200 OK\r\nContent-Length: 10\r\n\r\nabc", HttpErrorKind::Protocol},
      {"bad length", "HTTP/1.1 200 OK\r\nContent-Length: -1\r\n\r\n", HttpErrorKind::Protocol},
      {"bad chunk", "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\nzz\r\n", HttpErrorKind::Protocol},
      {"nothing", "", HttpErrorKind::Protocol},
  };
  for (const auto& c : cases) {
    ScriptServer srv([&](const Received&, int) { return Reply{c.reply}; });
    auto r = HttpClient().Get(Context::Background(), srv.url("/"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(kindOf(r.error()), c.kind) << c.name << ": " << r.error().Text();
  }
  // Refused with the offending text shown whole (escaped, cut at 80 bytes).
  struct Shown {
    std::string name, reply, detail;
  };
  // The literal with the control character is split in two because a hex escape takes every hex
  // digit that follows, and "\x1b0" would be read as one escape. Continuation lines that start
  // with a space or a tab are refused and not joined to the header before them. A code of 100
  // digits is shown as its first 80.
  std::vector<Shown> shown = {
      {"long code", "HTTP/1.1 99999999999999999999 OK\r\n\r\n", "malformed status code \"99999999999999999999\""},
      {"code alone, too long", "HTTP/1.1 2000\r\n\r\n", "malformed status code \"2000\""},
      {"code with a control", "HTTP/1.1 2\x1b" "0 OK\r\n\r\n", "malformed status code \"2\\x1b0\""},
      {"code cut", "HTTP/1.1 " + std::string(100, '9') + "\r\n\r\n",
       "malformed status code \"" + std::string(80, '9') + "\""},
      {"space before the colon", "HTTP/1.1 302 Found\r\nLocation : /x\r\n\r\n",
       "malformed header line \"Location : /x\""},
      {"folded line", "HTTP/1.1 200 OK\r\nX-A: a\r\n\tb\r\nContent-Length: 0\r\n\r\n",
       "malformed header line \"\\tb\""},
      {"folded first line", "HTTP/1.1 200 OK\r\n Content-Length: 0\r\n\r\n",
       "malformed header line \" Content-Length: 0\""},
  };
  for (const auto& c : shown) {
    ScriptServer srv([&](const Received&, int) { return Reply{c.reply}; });
    auto r = HttpClient().Get(Context::Background(), srv.url("/"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(kindOf(r.error()), HttpErrorKind::Protocol) << c.name;
    // The whole text is compared, so the escaping, the cut and the prefix with method and address
    // are all fixed by these cases.
    EXPECT_EQ(r.error().Text(), "Get \"" + srv.url("/") + "\": " + c.detail) << c.name;
  }
  // A control character in the reason phrase is shown, not passed on.
  ScriptServer esc([](const Received&, int) { return Reply{"HTTP/1.1 500 Bad\x1b[31m\r\n\r\n"}; });
  auto e = HttpClient().Get(Context::Background(), esc.url("/"));
  ASSERT_TRUE(e);
  EXPECT_EQ(e->statusText.find('\x1b'), std::string::npos);

  // In turn a scheme that is neither http nor https, an empty host and an IPv6 bracket that is
  // never closed.
  for (std::string url : {"ftp://127.0.0.1/x", "http:///x", "http://[::1/x"}) {
    auto r = HttpClient().Get(Context::Background(), url);
    ASSERT_FALSE(r) << url;
    EXPECT_EQ(kindOf(r.error()), HttpErrorKind::InvalidURL) << url << ": " << r.error().Text();
  }
  // Counts on nothing listening on port 1 of the loopback address, so the kernel refuses the
  // connection at once.
  auto refused = HttpClient().Get(Context::Background(), "http://127.0.0.1:1/");
  ASSERT_FALSE(refused);
  EXPECT_EQ(kindOf(refused.error()), HttpErrorKind::Connect);
  EXPECT_EQ(refused.error().Text(), "Get \"http://127.0.0.1:1/\": dial tcp 127.0.0.1:1: connect: connection refused");
}

// Builds a server context from PEM text held in memory. The caller owns the result and must free
// it.
SSL_CTX* serverTLS(const e2e::TestCert& cert) {
  SSL_CTX* ctx = SSL_CTX_new(TLS_server_method());
  BIO* cb = BIO_new_mem_buf(cert.certPEM.data(), static_cast<int>(cert.certPEM.size()));
  X509* x = PEM_read_bio_X509(cb, nullptr, nullptr, nullptr);
  BIO* kb = BIO_new_mem_buf(cert.keyPEM.data(), static_cast<int>(cert.keyPEM.size()));
  EVP_PKEY* k = PEM_read_bio_PrivateKey(kb, nullptr, nullptr, nullptr);
  SSL_CTX_use_certificate(ctx, x);
  SSL_CTX_use_PrivateKey(ctx, k);
  // The context took its own references to the certificate and key above, so these are released
  // here without affecting it.
  X509_free(x);
  EVP_PKEY_free(k);
  BIO_free(cb);
  BIO_free(kb);
  return ctx;
}

TEST(HttpClientTest, TLSVerifiesTheServer) {
  auto cert = e2e::MakeTestCert({"localhost"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().Text();
  e2e::TempDir dir("tw-http-tls");
  std::string ca = (dir.path() / "ca.pem").string();
  // The temporary stream is destroyed at the end of this statement, so the file is written and
  // closed before a client reads it. The server's own certificate serves as the client's trusted
  // one.
  std::ofstream(ca) << cert->certPEM;
  SSL_CTX* ctx = serverTLS(*cert);
  {
    ScriptServer srv([](const Received&, int) { return Ok("secure"); }, ctx);
    std::string url = "https://127.0.0.1:" + std::to_string(srv.port()) + "/";
    auto ok = HttpClient({.caFile = ca}).Get(Context::Background(), url);
    ASSERT_TRUE(ok) << ok.error().Text();
    EXPECT_EQ(ok->body, "secure");
    // The certificate lists both the name and the address, so each form of the URL has to match
    // its own kind of entry.
    auto byName = HttpClient({.caFile = ca}).Get(Context::Background(), "https://localhost:" + std::to_string(srv.port()) + "/");
    ASSERT_TRUE(byName) << byName.error().Text();

    // The system's roots do not know the test certificate.
    auto untrusted = HttpClient().Get(Context::Background(), url);
    ASSERT_FALSE(untrusted);
    EXPECT_EQ(kindOf(untrusted.error()), HttpErrorKind::TLS);
    EXPECT_NE(untrusted.error().Text().find("failed to verify certificate"), std::string::npos)
        << untrusted.error().Text();
  }
  {
    // A certificate for another name is refused even when trusted.
    auto other = e2e::MakeTestCert({"elsewhere.test"}, {});
    ASSERT_TRUE(other);
    std::string otherCA = (dir.path() / "other.pem").string();
    std::ofstream(otherCA) << other->certPEM;
    SSL_CTX* octx = serverTLS(*other);
    ScriptServer srv([](const Received&, int) { return Ok("x"); }, octx);
    auto r = HttpClient({.caFile = otherCA}).Get(Context::Background(), "https://127.0.0.1:" + std::to_string(srv.port()) + "/");
    ASSERT_FALSE(r);
    EXPECT_EQ(kindOf(r.error()), HttpErrorKind::TLS) << r.error().Text();
    SSL_CTX_free(octx);
  }
  // Freed after the inner block, by which time the server that borrowed it has been destroyed and
  // its threads joined.
  SSL_CTX_free(ctx);
}

TEST(URLTest, ResolveReference) {
  auto base = ParseURL("http://h:1/a/b/c?q=1");
  ASSERT_TRUE(base);
  // A plain "d" replaces the last segment of /a/b/c, and the base's query is dropped. An empty
  // reference keeps path and query, while "?z=2" keeps the path and replaces the query. Climbing
  // with more ".." than there are directories stops at the root, giving /x.
  std::vector<std::pair<std::string, std::string>> cases = {
      {"https://o/x/../y", "https://o/y"}, {"//o2/p", "http://o2/p"},     {"/abs/./p", "http://h:1/abs/p"},
      {"d", "http://h:1/a/b/d"},          {"../d/", "http://h:1/a/d/"},  {"", "http://h:1/a/b/c?q=1"},
      {"?z=2", "http://h:1/a/b/c?z=2"},    {"../../../../x", "http://h:1/x"},
  };
  for (const auto& [ref, want] : cases) {
    auto r = ResolveURLReference(*base, ref);
    ASSERT_TRUE(r) << ref;
    EXPECT_EQ(r->String(), want) << ref;
  }
}

}  // namespace
}  // namespace tw
