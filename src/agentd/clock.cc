/*
 * Runs waits that end at a deadline on a steady, scaled or manual clock, when the context ends, or
 * when a notifier is ready. WaitUntil holds the one loop; Wait, Sleep and SleepUntil lead into it.
 * It subscribes a private waker to the notifiers, the clock and the context, then checks each
 * condition and sleeps until poked or timed out. A poke carries no result: state is stored first
 * and subscribers told after, and the woken loop reads that state again.
 */
#include "agentd/clock.h"

#include <algorithm>
#include <vector>

#include "base/deadline.h"

namespace tw::agentd {

uint64_t Notifier::Subscribe(std::function<void()> fn) {
  std::lock_guard<std::mutex> lock(subMu_);
  uint64_t id = nextID_++;
  subs_.emplace(id, std::move(fn));
  return id;
}

void Notifier::Unsubscribe(uint64_t id) {
  std::lock_guard<std::mutex> lock(subMu_);
  subs_.erase(id);
}

void Notifier::notifyAll() {
  // Callbacks only take the waiter's own lock, never this one.
  std::lock_guard<std::mutex> lock(subMu_);
  // Runs with subMu_ held, so an Unsubscribe on another thread returns only once the callbacks
  // under way have finished. A callback that subscribed or unsubscribed here would deadlock.
  for (auto& [id, fn] : subs_) fn();
}

void Signal::Set() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    set_ = true;
  }
  notifyAll();
}

bool Signal::Take() {
  std::lock_guard<std::mutex> lock(mu_);
  bool was = set_;
  set_ = false;
  return was;
}

bool Signal::IsSet() const {
  std::lock_guard<std::mutex> lock(mu_);
  return set_;
}

void Latch::Raise() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    // A repeated Raise wakes nobody; a wait begun later still finds raised_ set through
    // consumeReady.
    if (raised_) return;
    raised_ = true;
  }
  notifyAll();
}

bool Latch::Raised() const {
  std::lock_guard<std::mutex> lock(mu_);
  return raised_;
}

// A scale of zero or less becomes 0.001, which keeps the division in Now defined.
ScaledClock::ScaledClock(double scale) : scale_(scale <= 0 ? 0.001 : scale), base_(tw::Clock::now()) {}

TimePoint ScaledClock::Now() const {
  auto real = tw::Clock::now() - base_;
  // At scale 0.01, 10 ms of real time reads as 1 s.
  return base_ + std::chrono::duration_cast<tw::Clock::duration>(
                     std::chrono::duration<double, std::nano>(static_cast<double>(real.count()) / scale_));
}

std::optional<tw::Clock::duration> ScaledClock::RealDuration(Duration d) const {
  auto real = std::chrono::duration_cast<tw::Clock::duration>(
      std::chrono::duration<double, std::nano>(static_cast<double>(d.count()) * scale_));
  // At scale 0.01 a wait of 1 s takes 10 ms, while one of 50 µs would take 500 ns and is raised to
  // 1 ms.
  return std::max<tw::Clock::duration>(real, std::chrono::milliseconds(1));
}

ManualClock::ManualClock() : now_(tw::Clock::now()) {}

TimePoint ManualClock::Now() const {
  std::lock_guard<std::mutex> lock(mu_);
  return now_;
}

void ManualClock::Advance(Duration d) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    now_ += std::chrono::duration_cast<tw::Clock::duration>(d);
  }
  notifyAll();
}

int ManualClock::Waiters() const {
  std::lock_guard<std::mutex> lock(mu_);
  return static_cast<int>(waiters_.size());
}

bool ManualClock::AwaitWaiters(int n, std::chrono::milliseconds limit) const {
  std::unique_lock<std::mutex> lock(mu_);
  return cv_.wait_for(lock, limit, [&] { return static_cast<int>(waiters_.size()) >= n; });
}

bool ManualClock::AdvanceToNextDeadline() {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (waiters_.empty()) return false;
    TimePoint next = TimePoint::max();
    for (const auto& [id, deadline] : waiters_) {
      // With waits ending at 5 s and 8 s, the first call moves to 5 s; the next returns false
      // until the 5 s wait has called waiterEnd.
      if (deadline <= now_) return false;
      next = std::min(next, deadline);
    }
    now_ = next;
  }
  notifyAll();
  return true;
}

uint64_t ManualClock::waiterStart(TimePoint deadline) {
  std::lock_guard<std::mutex> lock(mu_);
  uint64_t id = nextWaiter_++;
  waiters_.emplace(id, deadline);
  // Wakes AwaitWaiters, which counts the entries again.
  cv_.notify_all();
  return id;
}

void ManualClock::waiterEnd(uint64_t id) {
  std::lock_guard<std::mutex> lock(mu_);
  waiters_.erase(id);
  cv_.notify_all();
}

std::shared_ptr<DaemonClock> ClockForScale(double scale) {
  if (scale < 1) return std::make_shared<ScaledClock>(scale);
  return std::make_shared<RealClock>();
}

WaitResult Wait(DaemonClock& clock, const Context& ctx, Duration d, std::initializer_list<Notifier*> wake) {
  return WaitUntil(clock, ctx, DeadlineAfter(clock.Now(), d), wake);
}

Err SleepUntil(DaemonClock& clock, const Context& ctx, TimePoint deadline) {
  if (WaitUntil(clock, ctx, deadline).end == WaitEnd::kDone) return ctx.Error();
  return {};
}

WaitResult WaitUntil(DaemonClock& clock, const Context& ctx, TimePoint deadline,
                     std::initializer_list<Notifier*> wake) {
  struct Waker {
    std::mutex mu;
    std::condition_variable cv;
    uint64_t gen = 0;
    void poke() {
      std::lock_guard<std::mutex> lock(mu);
      ++gen;
      cv.notify_all();
    }
  };
  // Shared with the callbacks, so the lock and condition variable live as long as any callback
  // that may poke them.
  auto waker = std::make_shared<Waker>();
  std::vector<std::pair<Notifier*, uint64_t>> subs;
  subs.reserve(wake.size() + 1);
  for (Notifier* n : wake) {
    if (n != nullptr) subs.emplace_back(n, n->Subscribe([waker] { waker->poke(); }));
  }
  subs.emplace_back(&clock, clock.Subscribe([waker] { waker->poke(); }));
  auto reg = ctx.OnCancel([waker] { waker->poke(); });
  auto* manual = dynamic_cast<ManualClock*>(&clock);
  uint64_t waiterID = manual != nullptr ? manual->waiterStart(deadline) : 0;

  WaitResult result;
  for (;;) {
    uint64_t seen;
    {
      std::lock_guard<std::mutex> lock(waker->mu);
      // Read before the checks: a poke that lands between them and the sleep changes gen, so the
      // wait below returns at once instead of missing it.
      seen = waker->gen;
    }
    // Checked before the notifiers, so a cancelled wait leaves a raised Signal for the next one.
    // The deadline comes last, so a wait of zero length can still take a signal.
    if (ctx.Done()) {
      result.end = WaitEnd::kDone;
      break;
    }
    int i = 0;
    bool fired = false;
    for (Notifier* n : wake) {
      if (n != nullptr && n->consumeReady()) {
        result = {WaitEnd::kSignalled, i};
        fired = true;
        break;
      }
      // Null entries count too: with {nullptr, &s}, s is reported as index 1.
      ++i;
    }
    if (fired) break;
    TimePoint now = clock.Now();
    if (now >= deadline) {
      result.end = WaitEnd::kElapsed;
      break;
    }
    std::unique_lock<std::mutex> lock(waker->mu);
    auto real = clock.RealDuration(deadline - now);
    // Deadlines of the context are checked when asked: look again at least
    // once a second when one is set.
    if (ctx.Deadline()) {
      auto cap = std::chrono::seconds(1);
      // A manual clock gives no real duration, yet the cap still applies, so a context deadline
      // can end the wait while that clock stands still.
      real = real ? std::min<tw::Clock::duration>(*real, cap) : tw::Clock::duration(cap);
    }
    // A wait of centuries (a deadline that never comes) is taken a day at a
    // time: the condition variable adds it to the clock's reading.
    if (real) real = std::min<tw::Clock::duration>(*real, std::chrono::hours(24));
    if (real) {
      waker->cv.wait_for(lock, *real, [&] { return waker->gen != seen; });
    } else {
      waker->cv.wait(lock, [&] { return waker->gen != seen; });
    }
  }
  if (manual != nullptr) manual->waiterEnd(waiterID);
  for (auto& [n, id] : subs) n->Unsubscribe(id);
  return result;
}

Err Sleep(DaemonClock& clock, const Context& ctx, Duration d) {
  if (Wait(clock, ctx, d).end == WaitEnd::kDone) return ctx.Error();
  return {};
}

}  // namespace tw::agentd
