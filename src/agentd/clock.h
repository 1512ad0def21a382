// The agent daemon's one clock: every wait of the daemon (reconnection
// pauses, heartbeat and watchdog ticks, detach and standby delays, doorbell
// back-off) goes through a DaemonClock, so tests run them in milliseconds
// with a scaled or a manual clock.
#ifndef TW_AGENTD_CLOCK_H_
#define TW_AGENTD_CLOCK_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>

#include "base/context.h"

namespace tw::agentd {

using Duration = std::chrono::nanoseconds;
using TimePoint = tw::Clock::time_point;

// Something a wait can be woken by; a waiter subscribes while it waits.
class Notifier {
 public:
  virtual ~Notifier() = default;
  uint64_t Subscribe(std::function<void()> fn);
  void Unsubscribe(uint64_t id);
  // Whether a waiter should wake for it now; a Signal is taken by this.
  virtual bool consumeReady() { return false; }

 protected:
  void notifyAll();

 private:
  std::mutex subMu_;
  uint64_t nextID_ = 1;
  std::map<uint64_t, std::function<void()>> subs_;
};

// A one-slot signal: Set raises it (a second Set while raised is dropped),
// Take lowers it and says whether it was raised.
class Signal : public Notifier {
 public:
  void Set();
  bool Take();
  bool IsSet() const;
  bool consumeReady() override { return Take(); }

 private:
  mutable std::mutex mu_;
  bool set_ = false;
};

// A signal raised once and never lowered (readiness, "task ended").
class Latch : public Notifier {
 public:
  void Raise();
  bool Raised() const;
  bool consumeReady() override { return Raised(); }

 private:
  mutable std::mutex mu_;
  bool raised_ = false;
};

class DaemonClock : public Notifier {
 public:
  // Now on this clock.
  virtual TimePoint Now() const = 0;
  // The real time a wait of `d` on this clock lasts; nullopt for a clock that
  // moves only when told (it notifies its subscribers when it moves).
  virtual std::optional<tw::Clock::duration> RealDuration(Duration d) const = 0;
};

// The steady clock.
class RealClock : public DaemonClock {
 public:
  TimePoint Now() const override { return tw::Clock::now(); }
  std::optional<tw::Clock::duration> RealDuration(Duration d) const override { return d; }
};

// Real time run faster: a wait of d lasts d*scale (at least 1 ms), and Now
// advances 1/scale times as fast as real time. For runs of the binary under
// test (TW_TEST_WAIT_SCALE).
class ScaledClock : public DaemonClock {
 public:
  explicit ScaledClock(double scale);
  TimePoint Now() const override;
  std::optional<tw::Clock::duration> RealDuration(Duration d) const override;

 private:
  double scale_;
  TimePoint base_;
};

// A clock that moves only by Advance; for tests.
class ManualClock : public DaemonClock {
 public:
  ManualClock();
  TimePoint Now() const override;
  std::optional<tw::Clock::duration> RealDuration(Duration) const override { return std::nullopt; }
  void Advance(Duration d);
  // How many waits are running on this clock now.
  int Waiters() const;
  // Blocks (really) until at least n waits run, at most `limit`; false on timeout.
  bool AwaitWaiters(int n, std::chrono::milliseconds limit = std::chrono::seconds(10)) const;
  // Moves the clock to the earliest end of the waits running now; false
  // (and no move) when none runs or one has reached its end and not yet
  // returned. The code between two waits then never sees the clock move.
  bool AdvanceToNextDeadline();

  // Used by Wait.
  uint64_t waiterStart(TimePoint deadline);
  void waiterEnd(uint64_t id);

 private:
  mutable std::mutex mu_;
  mutable std::condition_variable cv_;
  TimePoint now_;
  uint64_t nextWaiter_ = 1;
  std::map<uint64_t, TimePoint> waiters_;  // deadline by wait
};

// A scaled clock for a scale below 1 (0 counts as 0.001), else the steady
// clock.
std::shared_ptr<DaemonClock> ClockForScale(double scale);

enum class WaitEnd { kElapsed, kDone, kSignalled };
struct WaitResult {
  WaitEnd end = WaitEnd::kElapsed;
  int index = -1;  // which notifier fired, for kSignalled
};

// Waits `d` on the clock, or less: the context ends (kDone), or one of the
// notifiers is ready (kSignalled: a raised Signal is taken, a raised Latch
// stays raised). A d of zero or less only looks at the context and signals.
WaitResult Wait(DaemonClock& clock, const Context& ctx, Duration d, std::initializer_list<Notifier*> wake = {});

// Wait for `d`; the context's error when it ends first.
Err Sleep(DaemonClock& clock, const Context& ctx, Duration d);

// The same up to a point in time of the clock. Tickers wait for fixed
// points (start + n * period), so a late wake-up loses no tick.
WaitResult WaitUntil(DaemonClock& clock, const Context& ctx, TimePoint deadline,
                     std::initializer_list<Notifier*> wake = {});
Err SleepUntil(DaemonClock& clock, const Context& ctx, TimePoint deadline);

}  // namespace tw::agentd

#endif  // TW_AGENTD_CLOCK_H_
