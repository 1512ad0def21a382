// The doorbell listener over Boost.Beast's websocket client.
#include "agentd/doorbell.h"

#include <boost/asio/connect.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ssl.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/ssl.hpp>
#include <boost/beast/websocket.hpp>
#include <boost/beast/websocket/ssl.hpp>

#include "base/strings.h"
#include "base/url.h"
#include "rpc/target_policy.h"

namespace tw::agentd {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace websocket = beast::websocket;
namespace http = beast::http;
using tcp = asio::ip::tcp;

// An empty getenv function reads the process environment instead, so callers may pass {}; a
// function that is given replaces the environment entirely.
std::string envOf(const GetenvFn& getenv, const std::string& name) {
  return getenv ? getenv(name) : rpc::ProcessGetenv(name);
}

struct ParsedURL {
  std::string scheme, host, port, target;
};

}  // namespace

// Takes the host with or without IPv6 brackets: "[::1]" and "::1" both reach isLoopbackHost as
// "::1".
bool doorbellLoopbackHost(const std::string& host) {
  std::string h = TrimSpace(host);
  if (!h.empty() && h.front() == '[') h.erase(0, 1);
  if (!h.empty() && h.back() == ']') h.pop_back();
  return rpc::isLoopbackHost(TrimSpace(h));
}

// The argument wins without looking at the environment. Otherwise either variable is enough, and
// its value is trimmed and lower-cased first, so " Yes " counts while "on" does not.
bool insecureTransportRequested(bool insecure, const GetenvFn& getenv) {
  if (insecure) return true;
  for (const char* name : {"TW_INSECURE", "TARNWICK_INSECURE"}) {
    std::string v = ToLowerASCII(TrimSpace(envOf(getenv, name)));
    if (v == "1" || v == "true" || v == "yes") return true;
  }
  return false;
}

bool DoorbellDisabled(const GetenvFn& getenv) {
  return ToLowerASCII(TrimSpace(envOf(getenv, "TARNWICK_AGENT_DOORBELL"))) == "off";
}

// The scheme is judged before the host, so a URL wrong in both is reported for its scheme. On
// success only the scheme has been rewritten, and listenOnce parses the returned string again to
// get at its parts.
Result<std::string> NormalizeDoorbellURL(const std::string& raw, bool requireTLS, bool insecure,
                                         const GetenvFn& getenv) {
  auto u = ParseURL(TrimSpace(raw));
  if (!u) return Wrap(u.error(), "invalid doorbell URL");
  // ParseURL lower-cases the scheme; the message shows it as written.
  std::string written = TrimSpace(raw).substr(0, TrimSpace(raw).find(':'));
  std::string scheme;
  if (u->Scheme == "ws" || u->Scheme == "http") {
    scheme = "ws";
  } else if (u->Scheme == "wss" || u->Scheme == "https") {
    scheme = "wss";
  } else {
    return Errorf("unsupported doorbell scheme \"{}\"", u->Scheme.empty() ? std::string() : written);
  }
  if (u->Host.empty() || u->Hostname().empty()) return MakeError("doorbell URL missing host");
  bool needTLS = requireTLS || (!doorbellLoopbackHost(u->Hostname()) && !insecureTransportRequested(insecure, getenv));
  if (needTLS && scheme != "wss") return MakeError("doorbell URL must use wss:// for non-loopback TLS target");
  u->Scheme = scheme;
  return u->String();
}

// Expects a URL that went through NormalizeDoorbellURL: only "wss" is mapped to https, and every
// other scheme gives http. The port stays part of the origin.
std::string OriginForDoorbell(const std::string& raw) {
  auto u = ParseURL(TrimSpace(raw));
  if (!u || u->Host.empty()) return "https://localhost";
  return std::string(u->Scheme == "wss" ? "https" : "http") + "://" + u->Host;
}

// A retry of 32 s gives a wait of 32 s and a next delay of 60 s, since 64 is over the cap. After a
// long connection the wait is 1 s and the next delay 2 s. Exactly 75 s does not yet count as long.
DoorbellBackoff NextDoorbellBackoff(Duration retry, Duration attemptLasted) {
  Duration wait = attemptLasted > std::chrono::seconds(75) ? Duration(std::chrono::seconds(1)) : retry;
  Duration next = std::min<Duration>(wait * 2, std::chrono::seconds(60));
  return {wait, next};
}

// ctx_ and cancel_ are references into cc_, so cc_ has to be initialised before them.
Doorbell::Doorbell(const Context& ctx, std::shared_ptr<DaemonClock> clock, std::string url, std::string token,
                   bool requireTLS, InsecureFn insecure, SayFn say, GetenvFn getenv, DoorbellTimings timings)
    : cc_(ctx.WithCancel()),
      ctx_(cc_.first),
      cancel_(cc_.second),
      clock_(std::move(clock)),
      insecure_(std::move(insecure)),
      say_(std::move(say)),
      getenv_(std::move(getenv)),
      timings_(timings),
      url_(std::move(url)),
      token_(std::move(token)),
      requireTLS_(requireTLS) {
  started_ = clock_->Now();
  // The thread starts last because run() uses the other members at once, started_ included.
  thread_ = std::thread([this] { run(); });
}

Doorbell::~Doorbell() { Stop(); }

// Cancelling comes before the join because run() leaves its loop only when the context ends; the
// cancellation also closes an open socket. stopMu_ lets several callers, the destructor among
// them, stop in turn. Must not be called from the say or insecure callbacks: they run on the
// listener thread, which would then join itself.
void Doorbell::Stop() {
  std::lock_guard<std::mutex> lock(stopMu_);
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void Doorbell::Update(std::string url, std::string token, bool requireTLS) {
  // One lock covers all three values, so that run() cannot pair a new URL with an old token. A
  // connection that is already open keeps the values it was opened with.
  std::lock_guard<std::mutex> lock(mu_);
  url_ = std::move(url);
  token_ = std::move(token);
  requireTLS_ = requireTLS;
}

// Success and failure both raise ready_, and the wait's result is dropped, so the caller has to
// ask IsConnected() how the attempt went.
void Doorbell::WaitReady(const Context& ctx, Duration timeout) {
  if (timeout <= Duration::zero()) return;
  (void)Wait(*clock_, ctx, timeout, {&ready_});
}

bool Doorbell::IsConnected() const {
  std::lock_guard<std::mutex> lock(mu_);
  return connected_;
}

// lost_ is set only on the change from connected to not connected, so an attempt that never opened
// does not count as a loss. connected_ is stored before ready_ is raised, so a waiter woken by it
// sees the new state.
void Doorbell::setConnected(bool c) {
  bool wasConnected;
  {
    std::lock_guard<std::mutex> lock(mu_);
    wasConnected = connected_;
    connected_ = c;
  }
  if (c) ready_.Raise();
  if (wasConnected && !c) lost_.Set();
}

// Body of the listener thread. listenOnce blocks for the whole life of a connection, so each pass
// ends either with a failed opening or with a connection that is over.
void Doorbell::run() {
  Duration retry = std::chrono::seconds(1);
  while (!ctx_.Done()) {
    std::string url, token;
    bool requireTLS;
    {
      // The values are copied so that mu_ is free during listenOnce, which locks it again in
      // opened and setConnected.
      std::lock_guard<std::mutex> lock(mu_);
      url = url_;
      token = token_;
      requireTLS = requireTLS_;
    }
    TimePoint begin = clock_->Now();
    Err err = listenOnce(url, token, requireTLS);
    setConnected(false);
    // Needed for a failed first attempt: setConnected(false) does not raise ready_, and WaitReady
    // would sit out its timeout.
    ready_.Raise();
    if (ctx_.Done()) break;
    std::string text = err ? err.Text() : "connection closed";
    bool report = false;
    {
      std::lock_guard<std::mutex> lock(mu_);
      // A failure that repeats with the same text is reported once. opened() clears lastFail_, so
      // the same text is reported again after a connection in between.
      if (text != lastFail_) {
        lastFail_ = text;
        report = true;
      }
    }
    if (report && say_) say_("doorbell: " + text + "; polling every half minute until it is back");
    DoorbellBackoff b = NextDoorbellBackoff(retry, clock_->Now() - begin);
    if (Sleep(*clock_, ctx_, b.wait)) break;
    retry = b.next;
  }
  // Covers a context that ended before the first pass, when nothing in the loop has raised ready_.
  ready_.Raise();
}

namespace {

// One connection's reading, keep-alive and deadlines, on one io_context.
template <class WS>
Err serveSocket(WS& ws, asio::io_context& ioc, const Context& ctx, const DoorbellTimings& t,
                const std::function<tw::Clock::duration(Duration)>& real, Signal& wake) {
  beast::flat_buffer buf;
  asio::steady_timer readTimer(ioc), pingTimer(ioc), writeTimer(ioc);
  Err result;
  bool closed = false;
  std::string pingText = "ping";
  // The first reason is kept. Closing the socket makes the pending read and write finish with
  // errors, whose handlers come back here and stop at the closed flag. Cancelling the timers takes
  // away the remaining work, so that ioc.run() can return.
  auto closeAll = [&](Err why) {
    if (closed) return;
    closed = true;
    if (!result) result = std::move(why);
    beast::error_code ec;
    beast::get_lowest_layer(ws).socket().shutdown(tcp::socket::shutdown_both, ec);
    beast::get_lowest_layer(ws).socket().close(ec);
    readTimer.cancel();
    pingTimer.cancel();
    writeTimer.cancel();
  };
  // Cancellation can come from another thread, such as one in Stop(). The closing is posted
  // because the stream and timers may only be touched from the thread running ioc.
  auto reg = ctx.OnCancel([&] { asio::post(ioc, [&] { closeAll(Canceled()); }); });

  std::function<void()> readNext;
  readNext = [&] {
    // Setting a new expiry aborts the previous wait, whose handler then sees an error and does
    // nothing. Each complete message thus restarts the limit.
    readTimer.expires_after(real(t.readLimit));
    readTimer.async_wait([&](beast::error_code ec) {
      if (!ec) closeAll(MakeError("no message from the doorbell in " + std::to_string(
                                      std::chrono::duration_cast<std::chrono::seconds>(t.readLimit).count()) + "s"));
    });
    ws.async_read(buf, [&](beast::error_code ec, size_t) {
      if (ec) return closeAll(MakeError(ec.message()));
      std::string msg = beast::buffers_to_string(buf.data());
      // Without this the next message would be appended to this one and "wake" would no longer
      // compare equal.
      buf.consume(buf.size());
      if (ws.got_text() && msg == "wake") wake.Set();
      readNext();
    });
  };
  std::function<void()> pingLater;
  // The next ping is scheduled only after the previous write has finished, because Beast allows
  // one outstanding write at a time. The ping is an ordinary text message, not a websocket control
  // frame.
  pingLater = [&] {
    pingTimer.expires_after(real(t.keepAlive));
    pingTimer.async_wait([&](beast::error_code ec) {
      // The timer may have fired just before closeAll cancelled it; the closed flag stops that
      // late handler from writing.
      if (ec || closed) return;
      writeTimer.expires_after(real(t.writeLimit));
      writeTimer.async_wait([&](beast::error_code wec) {
        if (!wec) closeAll(MakeError("doorbell keep-alive write timed out"));
      });
      ws.text(true);
      ws.async_write(asio::buffer(pingText), [&](beast::error_code wec, size_t) {
        writeTimer.cancel();
        if (wec) return closeAll(MakeError(wec.message()));
        pingLater();
      });
    });
  };
  readNext();
  pingLater();
  // Blocks until the connection is over. The handlers hold references to the locals above, which
  // therefore outlive them.
  ioc.run();
  return result;
}

}  // namespace

Err Doorbell::listenOnce(const std::string& rawURL, const std::string& token, bool requireTLS) {
  // insecure_ is asked again on every attempt, so a changed answer takes effect at the next
  // connection.
  auto norm = NormalizeDoorbellURL(rawURL, requireTLS, insecure_ ? insecure_(ctx_) : false, getenv_);
  if (!norm) return norm.error();
  auto u = ParseURL(*norm);
  if (!u) return u.error();
  bool tls = u->Scheme == "wss";
  std::string host = u->Hostname();
  std::string port = u->Port().empty() ? (tls ? "443" : "80") : u->Port();
  std::string target = EscapePath(u->Path.empty() ? "/" : u->Path);
  if (!u->RawQuery.empty()) target += "?" + u->RawQuery;
  std::string origin = OriginForDoorbell(*norm);
  // Limits are given in the daemon clock's time, while the socket timers run in real time. With a
  // clock scaled by 0.01, 30 s becomes 0.3 s; if the clock has no conversion, the duration is used
  // as it is.
  auto real = [this](Duration d) -> tw::Clock::duration {
    auto r = clock_->RealDuration(d);
    return r ? *r : tw::Clock::duration(d);
  };

  asio::io_context ioc;
  auto decorate = [&](websocket::request_type& req) {
    req.set(http::field::origin, origin);
    req.set(http::field::authorization, "Bearer " + token);
  };
  auto opened = [&] {
    bool sayWaiting;
    {
      std::lock_guard<std::mutex> lock(mu_);
      sayWaiting = !lastFail_.empty() || clock_->Now() - started_ < std::chrono::seconds(75);
      lastFail_.clear();
    }
    // Said before the bell counts as connected, so that whoever waits for
    // the connection finds the line already written.
    if (sayWaiting && say_) say_("waiting on the doorbell: it rings when a check is queued");
    setConnected(true);
  };
  // Opening: resolve, connect and handshake within the open limit, ended
  // early by the context.
  auto openWith = [&](auto& ws, auto&& handshake) -> Err {
    auto& lowest = beast::get_lowest_layer(ws);
    // Set once, so connecting and the handshakes share this limit instead of each getting a new
    // one.
    lowest.expires_after(real(timings_.openLimit));
    tcp::resolver resolver(ioc);
    Err err;
    bool done = false;
    auto reg = ctx_.OnCancel([&] { asio::post(ioc, [&] { lowest.cancel(); resolver.cancel(); }); });
    resolver.async_resolve(host, port, [&](beast::error_code ec, tcp::resolver::results_type results) {
      if (ec) {
        err = MakeError(ec.message());
        done = true;
        return;
      }
      lowest.async_connect(results, [&](beast::error_code cec, const tcp::endpoint&) {
        if (cec) {
          err = MakeError(cec == beast::error::timeout ? "doorbell connection timed out" : cec.message());
          done = true;
          return;
        }
        handshake([&](beast::error_code hec) {
          if (hec) err = MakeError(hec == beast::error::timeout ? "doorbell handshake timed out" : hec.message());
          done = true;
        });
      });
    });
    ioc.run();
    // run() leaves the io_context stopped when it runs out of work; without the restart, the run()
    // in serveSocket would return at once.
    ioc.restart();
    // Checked before err, because a cancelled opening would otherwise be reported as a network
    // error.
    if (ctx_.Done()) return Canceled();
    if (!done && !err) err = MakeError("doorbell connection failed");
    // The open limit would otherwise still apply to later reads and writes and end a healthy
    // connection; serveSocket keeps its own deadlines.
    if (!err) lowest.expires_never();
    return err;
  };

  if (!tls) {
    websocket::stream<beast::tcp_stream> ws(ioc);
    ws.set_option(websocket::stream_base::decorator(decorate));
    Err err = openWith(ws, [&](auto cb) { ws.async_handshake(host + ":" + port, target, cb); });
    if (err) return err;
    opened();
    Err e = serveSocket(ws, ioc, ctx_, timings_, real, wake_);
    return e;
  }
  asio::ssl::context sslCtx(asio::ssl::context::tls_client);
  sslCtx.set_options(asio::ssl::context::no_sslv2 | asio::ssl::context::no_sslv3 | asio::ssl::context::no_tlsv1 |
                     asio::ssl::context::no_tlsv1_1);
  sslCtx.set_default_verify_paths();
  // The named file adds to the system's default authorities. If it cannot be loaded the attempt
  // fails, rather than going on without it.
  std::string caFile = TrimSpace(envOf(getenv_, std::string(rpc::kTLSCAFileEnv)));
  if (!caFile.empty()) {
    beast::error_code ec;
    sslCtx.load_verify_file(caFile, ec);
    if (ec) return Errorf("{}: {}", rpc::kTLSCAFileEnv, ec.message());
  }
  sslCtx.set_verify_mode(asio::ssl::verify_peer);
  websocket::stream<beast::ssl_stream<beast::tcp_stream>> ws(ioc, sslCtx);
  if (!SSL_set_tlsext_host_name(ws.next_layer().native_handle(), host.c_str())) {
    return MakeError("doorbell: cannot set the TLS server name");
  }
  // verify_peer alone checks the certificate chain; this also ties the certificate to the host
  // name.
  ws.next_layer().set_verify_callback(asio::ssl::host_name_verification(host));
  ws.set_option(websocket::stream_base::decorator(decorate));
  // TLS has to be up before the websocket handshake is sent through it. A TLS failure goes to the
  // same callback, so openWith handles both alike. cb is captured by value because it must outlive
  // this call.
  Err err = openWith(ws, [&](auto cb) {
    ws.next_layer().async_handshake(asio::ssl::stream_base::client, [&, cb](beast::error_code ec) {
      if (ec) return cb(ec);
      ws.async_handshake(host + ":" + port, target, cb);
    });
  });
  if (err) return err;
  opened();
  return serveSocket(ws, ioc, ctx_, timings_, real, wake_);
}

}  // namespace tw::agentd
