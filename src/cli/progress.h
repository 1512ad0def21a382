// The progress line of long operations: silent for short ones, rewritten in
// place on a console, a line every few seconds otherwise.
#ifndef TW_CLI_PROGRESS_H_
#define TW_CLI_PROGRESS_H_

#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <iosfwd>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"

namespace tw::cli {

// Where progress may be shown, kept in a command's context. Absent when the
// user asked for quiet or machine output.
struct ProgressSink {
  std::ostream* W = nullptr;
  // W is a console and TERM is not "dumb" (read when the sink is made).
  bool TTY = false;
};

// Time for the reporter: real by default, replaceable in tests.
class ProgressClock {
 public:
  using TimePoint = std::chrono::steady_clock::time_point;
  virtual ~ProgressClock() = default;
  virtual TimePoint Now() = 0;
  // Waits on `cv` (with `lock` held) until `at` has come or `stopped()`.
  virtual void WaitUntil(std::unique_lock<std::mutex>& lock, std::condition_variable& cv, TimePoint at,
                         const std::function<bool()>& stopped) = 0;
};
std::shared_ptr<ProgressClock> RealProgressClock();

// One running operation's reporter. A default-made reporter is the null
// reporter: Add and Finish do nothing. Dropping a running reporter finishes it.
class ProgressReporter {
 public:
  ProgressReporter();
  ProgressReporter(ProgressReporter&&) noexcept;
  ProgressReporter& operator=(ProgressReporter&&) noexcept;
  ~ProgressReporter();

  explicit operator bool() const { return state_ != nullptr; }

  // Adds n finished units; a single atomic addition.
  void Add(int64_t n);
  // Ends reporting; writes the final line (", done in 1.3s") when a line was
  // shown. Later calls do nothing.
  void Finish();

  struct State;

 private:
  friend ProgressReporter StartProgressEvery(std::ostream*, bool, std::string, std::string, int64_t,
                                             std::chrono::nanoseconds, std::chrono::nanoseconds,
                                             std::shared_ptr<ProgressClock>);
  std::unique_ptr<State> state_;
};

// A child context carrying a sink for the writer.
Context WithProgress(const Context& ctx, std::ostream* w);
// The sink in the context, or none.
std::shared_ptr<const ProgressSink> ProgressFromContext(const Context& ctx);

// A reporter on the context's sink (1 s delay and 200 ms interval on a
// console, else 2 s and 5 s), or the null reporter when there is no sink.
// `verb` is an -ing word, `unit` plural; a total of 0 or less means none.
ProgressReporter StartProgress(const Context& ctx, std::string verb, std::string unit, int64_t total);

// A reporter with its own timings.
ProgressReporter StartProgressEvery(std::ostream* w, bool console, std::string verb, std::string unit, int64_t total,
                                    std::chrono::nanoseconds delay, std::chrono::nanoseconds interval,
                                    std::shared_ptr<ProgressClock> clock = nullptr);

}  // namespace tw::cli

#endif  // TW_CLI_PROGRESS_H_
