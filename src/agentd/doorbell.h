// The wake-up doorbell of a standing-by daemon: a websocket on which the
// server writes "wake" when a check is queued for it.
#ifndef TW_AGENTD_DOORBELL_H_
#define TW_AGENTD_DOORBELL_H_

#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <thread>

#include "agentd/clock.h"
#include "base/context.h"
#include "base/result.h"

namespace tw::agentd {

using GetenvFn = std::function<std::string(const std::string&)>;

// ws/wss as they are, http as ws, https as wss; TLS is required by the
// argument, or for a host that is not loopback unless insecure transport was
// requested.
Result<std::string> NormalizeDoorbellURL(const std::string& url, bool requireTLS, bool insecure,
                                         const GetenvFn& getenv);
// https:// (for wss) or http:// and the host; "https://localhost" when the
// URL does not parse.
std::string OriginForDoorbell(const std::string& url);
// TARNWICK_AGENT_DOORBELL is "off" in any case.
bool DoorbellDisabled(const GetenvFn& getenv);
bool doorbellLoopbackHost(const std::string& host);
bool insecureTransportRequested(bool insecure, const GetenvFn& getenv);

// The wait before the next connection attempt: 1 s after a connection that
// lasted more than 75 s, else the current retry delay; and the next retry
// delay (twice the wait, at most 60 s).
struct DoorbellBackoff {
  Duration wait;
  Duration next;
};
DoorbellBackoff NextDoorbellBackoff(Duration retry, Duration attemptLasted);

// The timings of a doorbell connection.
struct DoorbellTimings {
  Duration openLimit = std::chrono::seconds(15);
  Duration keepAlive = std::chrono::seconds(30);
  Duration writeLimit = std::chrono::seconds(10);
  Duration readLimit = std::chrono::seconds(75);
};

class Doorbell {
 public:
  using InsecureFn = std::function<bool(const Context&)>;
  using SayFn = std::function<void(const std::string&)>;

  // Starts the listener task under a child of ctx.
  Doorbell(const Context& ctx, std::shared_ptr<DaemonClock> clock, std::string url, std::string token,
           bool requireTLS, InsecureFn insecure, SayFn say, GetenvFn getenv, DoorbellTimings timings = {});
  ~Doorbell();  // stops
  Doorbell(const Doorbell&) = delete;
  Doorbell& operator=(const Doorbell&) = delete;

  // New values, used from the next connection attempt.
  void Update(std::string url, std::string token, bool requireTLS);
  // Returns once the first attempt has ended (or the listener stopped), the
  // context ends or the timeout passes.
  void WaitReady(const Context& ctx, Duration timeout);
  bool IsConnected() const;
  Signal& woken() { return wake_; }
  Signal& lost() { return lost_; }
  void Stop();

 private:
  struct Conn;
  void run();
  Err listenOnce(const std::string& url, const std::string& token, bool requireTLS);
  void setConnected(bool c);

  std::pair<Context, Context::CancelFunc> cc_;
  const Context& ctx_;
  Context::CancelFunc& cancel_;
  std::shared_ptr<DaemonClock> clock_;
  InsecureFn insecure_;
  SayFn say_;
  GetenvFn getenv_;
  DoorbellTimings timings_;

  mutable std::mutex mu_;
  std::string url_, token_;
  bool requireTLS_ = false;
  bool connected_ = false;
  std::string lastFail_;
  TimePoint started_;

  Latch ready_;
  Signal wake_;
  Signal lost_;
  std::mutex stopMu_;
  std::thread thread_;
};

}  // namespace tw::agentd

#endif  // TW_AGENTD_DOORBELL_H_
