// Reconnects and retries of the Git import: which failures a new attempt
// may cure, the growing delays, the server-side import's attempt loop and
// the retry routine every call of the local import goes through. Waits go
// through an injected sleep so tests never wait for real.
#ifndef TW_GITIMPORT_IMPORT_RETRY_H_
#define TW_GITIMPORT_IMPORT_RETRY_H_

#include <chrono>
#include <functional>
#include <memory>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"

namespace tw::cli {
struct Runner;
}

namespace tw::gitimport {

// The waits of one import run. Real values by default; binary tests shorten
// them through TW_TEST_WAIT_SCALE.
struct importTiming {
  Clock::duration firstDelay = std::chrono::seconds(2);
  Clock::duration maxDelay = std::chrono::seconds(60);
  // How long the server may stay silent after "working".
  Clock::duration silenceLimit = std::chrono::seconds(60);
  // Least time between per-commit lines of a large import.
  Clock::duration lineThrottle = std::chrono::seconds(2);
  std::function<Err(const Context&, Clock::duration)> sleep;  // empty: ctx.Sleep
  std::function<Clock::time_point()> now;                      // empty: Clock::now

  Err Sleep(const Context& ctx, Clock::duration d) const { return sleep ? sleep(ctx, d) : ctx.Sleep(d); }
  Clock::time_point Now() const { return now ? now() : Clock::now(); }
  // firstDelay shifted left `shift` times, at most maxDelay (also for shifts
  // that would overflow).
  Clock::duration Delay(int shift) const;
};

importTiming importTimingFor(const cli::Runner& r);

// The silence error of an attempt.
Err serverWentSilent();

// Whether a reconnect may help after this failure.
bool importRetryable(const Err& err);

// The failure's status message (its text when it carries no status) on one
// line.
std::string failureSummary(const Err& err);

// One streamed attempt: raises `commits` to the highest commit it saw
// published or skipped.
template <class T>
using importAttemptFunc = std::function<Result<T>(const Context&, int64_t& commits)>;

// Runs attempts until one succeeds or a failure is final; `retryOut` (may
// be null) receives the reconnect lines.
template <class T>
Result<T> importWithRetries(const Context& ctx, int retries, bool resume, std::ostream* retryOut,
                            const importTiming& t, const importAttemptFunc<T>& attempt);

// Makes `call`, retrying retryable failures up to `retries` times in a row
// with growing delays; notes go through `note`.
using notePrinter = std::function<void(const std::string&)>;
Err retryLocalImportCall(const Context& ctx, int retries, const notePrinter& note, const std::string& label,
                         const importTiming& t, const std::function<Err()>& call);

// ---- implementation of the template

// The decision after a failed attempt: an error to return, or the delay and
// the line to print before the next attempt.
struct retryStep {
  Err final;
  Clock::duration delay{};
  int number = 0;
  int64_t best = 0;
};
// Updates best count and streak (`state`) and decides; see importWithRetries.
retryStep nextImportRetry(const Context& ctx, const Err& err, int64_t commits, int retries, bool resume,
                          const importTiming& t, int64_t& best, int& streak);
std::string importRetryLine(const retryStep& s, const Err& err, int retries);

template <class T>
Result<T> importWithRetries(const Context& ctx, int retries, bool resume, std::ostream* retryOut,
                            const importTiming& t, const importAttemptFunc<T>& attempt) {
  int64_t best = 0;
  int streak = 0;
  for (;;) {
    int64_t commits = 0;
    auto r = attempt(ctx, commits);
    if (r) return r;
    retryStep s = nextImportRetry(ctx, r.error(), commits, retries, resume, t, best, streak);
    if (s.final) return s.final;
    if (retryOut) *retryOut << importRetryLine(s, r.error(), retries) << std::flush;
    if (Err e = t.Sleep(ctx, s.delay)) return e;
    if (Err e = ctx.Error()) return e;
  }
}

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_IMPORT_RETRY_H_
