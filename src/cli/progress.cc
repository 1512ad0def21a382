// The progress reporter: one task per operation, lines ordered by one lock.
#include "cli/progress.h"

#include <atomic>
#include <cstdlib>
#include <ostream>
#include <thread>

#include <fmt/format.h>

#include "base/time_format.h"
#include "cli/colour.h"

namespace tw::cli {

using namespace std::chrono_literals;

namespace {

constexpr auto kConsoleDelay = 1s;
constexpr auto kConsoleInterval = 200ms;
constexpr auto kPlainDelay = 2s;
constexpr auto kPlainInterval = 5s;

class RealClock : public ProgressClock {
 public:
  TimePoint Now() override { return std::chrono::steady_clock::now(); }
  void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint at,
                 const std::function<bool()>& stopped) override {
    cv.wait_until(lock, at, stopped);
  }
};

// Rounds to the nearest multiple of m, halves away from zero.
std::chrono::nanoseconds roundTo(std::chrono::nanoseconds d, std::chrono::nanoseconds m) {
  // Works on the absolute value and puts the sign back at the end. With m = 100 ms, 1.25 s leaves
  // r = 50 ms, and 50 + 50 is not below 100, so it goes up to 1.3 s; 1.249 s leaves 49 ms and goes
  // down to 1.2 s.
  bool neg = d < 0ns;
  auto a = neg ? -d : d;
  auto r = a % m;
  a = r + r < m ? a - r : a + m - r;
  return neg ? -a : a;
}

}  // namespace

// Lives on the heap behind state_, because the task keeps a raw pointer to it while the
// ProgressReporter itself may be moved. The two mutexes are never held together, so they need no
// order between them.
struct ProgressReporter::State {
  ProgressSink sink;
  std::string verb, unit;
  int64_t total = 0;
  std::atomic<int64_t> done{0};
  std::shared_ptr<ProgressClock> clock;
  ProgressClock::TimePoint start;
  std::chrono::nanoseconds delay{}, interval{};

  std::mutex mu;  // orders every write and guards shown
  bool shown = false;

  std::mutex stopMu;  // guards stop
  std::condition_variable stopCv;
  bool stop = false;
  std::thread task;  // joined: the "stopped" signal
  std::once_flag once;

  // Loads the count once so that the number and the percentage agree while Add runs on other
  // threads. A count past the total is capped: 137 of 120 prints 120/120 (100%).
  std::string line() const {
    int64_t n = done.load();
    if (total <= 0) return fmt::format("{} {} {}", verb, n, unit);
    int64_t shownCount = std::min(n, total);
    return fmt::format("{} {}/{} {} ({}%)", verb, shownCount, total, unit, shownCount * 100 / total);
  }

  // Called with mu held, by report and finish.
  void write(const std::string& text) {
    // Write errors are ignored: progress never fails an operation.
    sink.W->write(text.data(), static_cast<std::streamsize>(text.size()));
    sink.W->flush();
  }

  void report() {
    std::lock_guard<std::mutex> lock(mu);
    shown = true;
    // On a console the old line is erased first, so a shorter text leaves no remains behind, and
    // no newline is written because the next report reuses the line.
    write(sink.TTY ? "\r\x1b[K" + line() : line() + "\n");
  }

  // Waits until `at`; false when stopped first.
  bool waitUntil(ProgressClock::TimePoint at) {
    std::unique_lock<std::mutex> lock(stopMu);
    clock->WaitUntil(lock, stopCv, at, [this] { return stop; });
    return !stop;
  }

  void run() {
    auto next = start + delay;
    if (!waitUntil(next)) return;
    report();
    // The ticker starts when the delay has passed.
    next += interval;
    while (waitUntil(next)) {
      report();
      // Like a ticker, skip ticks that were missed.
      next += interval;
      // If a report due at 7 s is held up until 13 s, the tick at 12 s is dropped and the next one
      // comes at 18 s, rather than a burst of late lines.
      if (auto now = clock->Now(); next <= now) next = now + interval;
    }
  }

  // Reached from Finish, from move assignment and from the destructor; call_once lets one call do
  // the work, and a call made meanwhile waits for it to end.
  void finish() {
    std::call_once(once, [this] {
      {
        std::lock_guard<std::mutex> lock(stopMu);
        stop = true;
        stopCv.notify_all();
      }
      // Joined with stopMu released, since the task must take it again to leave its wait. After
      // the join no report can follow the final line.
      if (task.joinable()) task.join();
      std::lock_guard<std::mutex> lock(mu);
      if (!shown) return;
      auto elapsed = roundTo(std::chrono::duration_cast<std::chrono::nanoseconds>(clock->Now() - start), 100ms);
      std::string text = line() + ", done in " + FormatDuration(elapsed);
      write(sink.TTY ? "\r\x1b[K" + text + "\n" : text + "\n");
    });
  }
};

ProgressReporter::ProgressReporter() = default;
ProgressReporter::ProgressReporter(ProgressReporter&&) noexcept = default;

ProgressReporter& ProgressReporter::operator=(ProgressReporter&& other) noexcept {
  if (this != &other) {
    // The old task must be joined before its State goes: destroying a joinable std::thread ends
    // the process.
    Finish();
    state_ = std::move(other.state_);
  }
  return *this;
}

ProgressReporter::~ProgressReporter() { Finish(); }

void ProgressReporter::Add(int64_t n) {
  // Relaxed order is enough because the count publishes no other data.
  if (state_) state_->done.fetch_add(n, std::memory_order_relaxed);
}

void ProgressReporter::Finish() {
  if (state_) state_->finish();
}

std::shared_ptr<ProgressClock> RealProgressClock() {
  static const auto clock = std::make_shared<RealClock>();
  return clock;
}

Context WithProgress(const Context& ctx, std::ostream* w) {
  auto sink = std::make_shared<ProgressSink>();
  sink->W = w;
  const char* term = std::getenv("TERM");
  sink->TTY = w != nullptr && IsTerminal(*w) && !(term && std::string_view(term) == "dumb");
  return ctx.WithValue<ProgressSink>(std::move(sink));
}

std::shared_ptr<const ProgressSink> ProgressFromContext(const Context& ctx) { return ctx.Value<ProgressSink>(); }

ProgressReporter StartProgress(const Context& ctx, std::string verb, std::string unit, int64_t total) {
  auto sink = ProgressFromContext(ctx);
  if (!sink || !sink->W) return ProgressReporter();
  if (sink->TTY) {
    return StartProgressEvery(sink->W, true, std::move(verb), std::move(unit), total, kConsoleDelay, kConsoleInterval);
  }
  return StartProgressEvery(sink->W, false, std::move(verb), std::move(unit), total, kPlainDelay, kPlainInterval);
}

ProgressReporter StartProgressEvery(std::ostream* w, bool console, std::string verb, std::string unit, int64_t total,
                                    std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
                                    std::shared_ptr<ProgressClock> clock) {
  ProgressReporter r;
  if (!w) return r;
  r.state_ = std::make_unique<ProgressReporter::State>();
  auto* s = r.state_.get();
  s->sink = ProgressSink{w, console};
  s->verb = std::move(verb);
  s->unit = std::move(unit);
  s->total = total;
  s->clock = clock ? std::move(clock) : RealProgressClock();
  s->start = s->clock->Now();
  s->delay = delay;
  // A zero or negative interval would make run loop without pausing.
  s->interval = interval > 0ns ? interval : 1ms;
  // Started last, when every field the task reads has been set.
  s->task = std::thread([s] { s->run(); });
  return r;
}

}  // namespace tw::cli
