// Reconnect decisions, delays and retry lines of the Git import.
#include "gitimport/import_retry.h"

#include <algorithm>
#include <array>
#include <limits>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/line_summary.h"
#include "base/strings.h"
#include "base/time_format.h"
#include "cli/runner.h"
#include "cli/test_wait.h"

namespace tw::gitimport {
namespace {

class silenceError : public ErrorNode {
 public:
  std::string Text() const override { return "the server went silent"; }
};

// One shared error object, built on the first call, so that importRetryable can recognise silence
// with Is, even when it has been wrapped.
const Err& silenceSentinel() {
  static const Err e = Err(std::make_shared<silenceError>());
  return e;
}

// Multiplying by a double gives a floating-point duration; the cast back drops any fraction of a
// clock tick.
Clock::duration scaled(Clock::duration d, double scale) {
  return std::chrono::duration_cast<Clock::duration>(d * scale);
}

}  // namespace

// With the default timing, shift 4 gives 2 s * 16 = 32 s, and shift 5 gives 64 s, which is cut to
// 60 s.
Clock::duration importTiming::Delay(int shift) const {
  if (shift < 0) shift = 0;
  if (shift >= 63) return maxDelay;
  auto count = firstDelay.count();
  // Tested before shifting: max >> shift is the largest count that can be shifted without
  // overflow.
  if (count > 0 && count > (std::numeric_limits<Clock::rep>::max() >> shift)) return maxDelay;
  Clock::duration d(count << shift);
  if (d <= Clock::duration::zero() && firstDelay > Clock::duration::zero()) return maxDelay;
  return std::min(d, maxDelay);
}

// Only a scale below 1 changes the defaults. At 0.001 the silence limit would be 60 ms and is
// raised to 200 ms.
importTiming importTimingFor(const cli::Runner& r) {
  importTiming t;
  double s = cli::testWaitScale(r);
  if (s < 1) {
    t.firstDelay = scaled(t.firstDelay, s);
    t.maxDelay = scaled(t.maxDelay, s);
    t.lineThrottle = scaled(t.lineThrottle, s);
    // A test still needs time to see the server's messages arrive.
    t.silenceLimit = std::max<Clock::duration>(scaled(t.silenceLimit, s), std::chrono::milliseconds(200));
  }
  return t;
}

Err serverWentSilent() { return silenceSentinel(); }

bool importRetryable(const Err& err) {
  if (!err) return false;
  if (err.Is(silenceSentinel())) return true;
  const StatusError* st = StatusOf(err);
  if (st == nullptr) return false;
  switch (st->code) {
    case StatusCode::DeadlineExceeded:
    case StatusCode::Aborted:
    case StatusCode::Unavailable:
      return true;
    // These codes alone don't tell a broken connection from a real failure, so the message
    // decides: "received GOAWAY" is retried, "bad tree" is not.
    case StatusCode::Canceled:
    case StatusCode::Unknown:
    case StatusCode::Internal: {
      // The message is lowercased before the search, so entries here must be lower case.
      static constexpr std::array<std::string_view, 10> kTransport = {
          "context canceled", "rst_stream", "eof", "connection reset", "transport is closing", "goaway",
          "server closed the stream without sending trailers", "unexpected content-type", "statuscode: 429",
          "serviceunavailable"};
      std::string msg = ToLowerASCII(st->message);
      return std::any_of(kTransport.begin(), kTransport.end(),
                         [&](std::string_view t) { return msg.find(t) != std::string::npos; });
    }
    default:
      return false;
  }
}

std::string failureSummary(const Err& err) {
  const StatusError* st = StatusOf(err);
  return oneLineSummary(st ? st->message : err.Text());
}

// The caller keeps best and streak across attempts, starting both at 0. Only a count above best is
// progress; reaching the same commit again is not.
retryStep nextImportRetry(const Context& ctx, const Err& err, int64_t commits, int retries, bool resume,
                          const importTiming& t, int64_t& best, int& streak) {
  retryStep s;
  // New progress restarts the numbering and the delays.
  int shift = commits > best ? 0 : streak;
  streak = shift + 1;
  best = std::max(best, commits);
  s.best = best;
  s.number = streak;
  // streak already counts this failure: with 8 retries the ninth failure in a row is final, and
  // with 0 the first is. If the context has ended, the attempt's own error is returned, not the
  // context's.
  if (!importRetryable(err) || retries < streak || ctx.Error()) {
    s.final = err;
    return s;
  }
  // Tested after the check above, so an error that can't be retried keeps its own code. best
  // covers earlier attempts too, not just the last one.
  if (!resume && best > 0) {
    s.final = Err(Error("import_interrupted",
                        fmt::format("the connection dropped after {} commit(s) were published: {}", best, err.Text()),
                        "Run the same tw import with --resume to continue where it stopped."));
    return s;
  }
  // Uses shift, not streak, so the first wait of a streak is firstDelay itself.
  s.delay = t.Delay(shift);
  return s;
}

std::string importRetryLine(const retryStep& s, const Err& err, int retries) {
  return fmt::format("connection lost{} ({}); reconnecting in {} (retry {} of {})...\n",
                     s.best > 0 ? fmt::format(" at commit {}", s.best) : std::string(), failureSummary(err),
                     FormatDuration(s.delay), s.number, retries);
}

// n counts the retries already made, so 2 retries allow three calls. It never restarts within one
// invocation, unlike the streak in nextImportRetry.
Err retryLocalImportCall(const Context& ctx, int retries, const notePrinter& note, const std::string& label,
                         const importTiming& t, const std::function<Err()>& call) {
  for (int n = 0;; n++) {
    Err e = call();
    if (!e) return {};
    if (!importRetryable(e) || n >= retries || ctx.Error()) return e;
    Clock::duration d = t.Delay(n);
    if (note) {
      note(fmt::format("{} failed ({}); retrying in {} ({}/{})...", label, failureSummary(e), FormatDuration(d), n + 1,
                       retries));
    }
    if (Err w = t.Sleep(ctx, d)) return w;
    // An injected sleep may return success although the context has ended; this stops the loop
    // before another call.
    if (Err w = ctx.Error()) return w;
  }
}

}  // namespace tw::gitimport
