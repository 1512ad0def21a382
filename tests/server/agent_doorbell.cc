// The agent doorbell: a websocket endpoint on the HTTP/1.1 front (Beast's
// server side). A daemon standing by connects with its doorbell token; the
// server writes "wake" on it (agent.ring) and can drop it
// (agent.doorbell_drop).
#include <sys/socket.h>
#include <unistd.h>

#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/beast/core.hpp>
#include <boost/beast/http.hpp>
#include <boost/beast/websocket.hpp>

#include "base/strings.h"
#include "server/agent_model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
namespace websocket = beast::websocket;
using tcp = asio::ip::tcp;

// Keeps websocket connections open for daemons and lets control ops reach them from other threads.
// serveDoorbell checks the token, registers a shared DoorbellSocket with the daemon's record,
// completes the handshake and then runs an event loop on the calling thread until the connection
// ends. The ops do not touch the connection: agent.ring queues text and agent.doorbell_drop sets a
// flag, both of which the loop picks up on a timer. am.mu guards the daemon records and each
// socket's mu its queue and flag; code needing both takes am.mu first.
void refuse(int fd, int status, const std::string& why) {
  std::string out = fmt::format("HTTP/1.1 {} {}\r\nContent-Type: text/plain\r\nContent-Length: {}\r\nConnection: close\r\n\r\n{}",
                                status, HttpReasonPhrase(status), why.size(), why);
  (void)!::send(fd, out.data(), out.size(), MSG_NOSIGNAL);
}

void serveDoorbell(TestServer& server, int fd, const HttpCall& call, const std::string& rest) {
  AgentModel& am = Agents(server);
  std::string auth = call.Header("authorization");
  // The scheme matches in any case: "BEARER abc" gives "abc". The second substr is reached with at
  // least seven characters present, so it cannot throw.
  std::string token = ToLowerASCII(auth.substr(0, 7)) == "bearer " ? TrimSpace(auth.substr(7)) : "";
  auto sock = std::make_shared<DoorbellSocket>();
  std::string daemonID;
  bool silent;
  {
    std::lock_guard<std::mutex> lock(am.mu);
    AgentDaemonRecord* d = am.FindByDoorbellToken(token);
    if (d == nullptr) return refuse(fd, 401, "doorbell token not accepted\n");
    // The id is kept instead of the pointer, which is not used once the lock is released; later
    // steps look the record up again.
    daemonID = d->id;
    sock->origin = call.Header("origin");
    // The origin stays in this list after the connection ends; forget removes just the socket.
    d->doorbellOrigins.push_back(sock->origin);
    d->doorbells.push_back(sock);
    silent = am.standby.doorbellSilent;
  }
  // Needed on every exit after registration, or agent.ring would go on counting a connection that
  // is gone.
  auto forget = [&] {
    std::lock_guard<std::mutex> lock(am.mu);
    if (AgentDaemonRecord* d = am.Find(daemonID)) {
      std::erase(d->doorbells, sock);
    }
  };
  if (!rest.empty()) {
    forget();
    return refuse(fd, 400, "unexpected bytes after the upgrade request\n");
  }

  asio::io_context ioc;
  sockaddr_storage addr{};
  // The socket's address family decides whether it is assigned as v4 or v6 below.
  socklen_t len = sizeof(addr);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len);
  tcp::socket s(ioc);
  beast::error_code ec;
  // Asio gets a duplicate descriptor and closes that one; the caller's fd stays open.
  s.assign(addr.ss_family == AF_INET6 ? tcp::v6() : tcp::v4(), ::dup(fd), ec);
  if (ec) {
    forget();
    return;
  }
  websocket::stream<tcp::socket> ws(std::move(s));
  // The HTTP front has already read the upgrade request from the socket, so Beast is given a
  // rebuilt copy to accept instead of reading one.
  http::request<http::empty_body> req;
  req.method_string(call.method);
  req.target(call.query.empty() ? call.path : call.path + "?" + call.query);
  req.version(11);
  for (const auto& [k, v] : call.headers) req.set(k, v);
  ws.accept(req, ec);
  if (ec) {
    forget();
    return;
  }
  beast::flat_buffer buf;
  asio::steady_timer tick(ioc);
  // The handlers run on the one thread inside ioc.run(), so this flag, `writing` and `writeBusy`
  // need no lock.
  bool closed = false;
  std::vector<std::string> writing;
  std::function<void()> readNext = [&] {
    ws.async_read(buf, [&](beast::error_code rec, size_t) {
      if (rec) {
        closed = true;
        // Without the cancel the timer would keep the loop alive; with neither a read nor a wait
        // pending, ioc.run() returns.
        tick.cancel();
        return;
      }
      std::string msg = beast::buffers_to_string(buf.data());
      buf.consume(buf.size());
      if (msg == "ping") {
        std::lock_guard<std::mutex> lock(am.mu);
        sock->pings++;
        if (AgentDaemonRecord* d = am.Find(daemonID)) d->doorbellPings++;
      }
      // Each read starts the next one, so at most one is pending.
      readNext();
    });
  };
  bool writeBusy = false;
  std::function<void()> poll = [&] {
    // The queue is filled by other threads, so it is polled: a ring is noticed within about 20 ms.
    tick.expires_after(std::chrono::milliseconds(20));
    tick.async_wait([&](beast::error_code tec) {
      // A wait that had already expired when it was cancelled still reports success, hence the
      // check of `closed` too.
      if (tec || closed) return;
      bool drop;
      {
        std::lock_guard<std::mutex> lock(sock->mu);
        drop = sock->drop;
        // One message per tick, and none while a write is running, since Beast allows one write at
        // a time. Three queued texts need at least three ticks.
        if (!writeBusy && !sock->out.empty()) {
          writing.assign(1, sock->out.front());
          sock->out.pop_front();
        }
      }
      if (drop || server.stopping()) {
        beast::error_code cec;
        // Ends the TCP connection without a websocket close frame, so the daemon sees an abrupt
        // loss. The pending read then fails and the loop runs out of work.
        ws.next_layer().shutdown(tcp::socket::shutdown_both, cec);
        ws.next_layer().close(cec);
        closed = true;
        return;
      }
      if (!writeBusy && !writing.empty()) {
        writeBusy = true;
        ws.text(true);
        // The buffer refers to the string in `writing`, which must stay unchanged until the
        // handler clears it.
        ws.async_write(asio::buffer(writing.front()), [&](beast::error_code, size_t) {
          writeBusy = false;
          writing.clear();
        });
      }
      poll();
    });
  };
  (void)silent;
  readNext();
  poll();
  // Blocks for the life of the connection; the locals captured by reference above stay valid
  // because of that.
  ioc.run();
  forget();
}

}  // namespace

void RegisterAgentDoorbell(TestServer& server) {
  server.HandleUpgrade("/agent/doorbell", [&server](int fd, const HttpCall& call, const std::string& rest) {
    serveDoorbell(server, fd, call, rest);
  });
  AgentModel& am = Agents(server);
  server.AddControlOp("agent.ring", [&am](const Json& args) -> Result<Json> {
    std::lock_guard<std::mutex> lock(am.mu);
    AgentDaemonRecord* d = am.Find(args.value("daemon_id", std::string()));
    if (d == nullptr) return Errorf("agent.ring: unknown daemon");
    // Counts the sockets the text was queued on, not deliveries. A silent doorbell queues nothing
    // and answers 0.
    int rung = 0;
    if (!am.standby.doorbellSilent) {
      for (auto& s : d->doorbells) {
        std::lock_guard<std::mutex> sl(s->mu);
        s->out.push_back(args.value("text", std::string("wake")));
        ++rung;
      }
    }
    return Json{{"rung", rung}};
  });
  server.AddControlOp("agent.doorbell_drop", [&am](const Json& args) -> Result<Json> {
    std::lock_guard<std::mutex> lock(am.mu);
    AgentDaemonRecord* d = am.Find(args.value("daemon_id", std::string()));
    if (d == nullptr) return Errorf("agent.doorbell_drop: unknown daemon");
    int dropped = 0;
    for (auto& s : d->doorbells) {
      std::lock_guard<std::mutex> sl(s->mu);
      // Just a request: the socket's own loop closes the connection on its next tick, so it may
      // still be open when this op answers.
      s->drop = true;
      ++dropped;
    }
    return Json{{"dropped", dropped}};
  });
}

}  // namespace tw::testserver
