// Durations and deadlines that never wrap around: a count of a unit that
// does not fit, a sum past the end of a clock, saturate at the largest value
// (or the smallest) instead of turning into a small or negative one. Every
// duration read from a file, a flag, the environment or a server answer,
// and every deadline made from one, goes through here.
#ifndef TW_BASE_DEADLINE_H_
#define TW_BASE_DEADLINE_H_

#include <chrono>
#include <cstdint>
#include <limits>
#include <optional>
#include <type_traits>

#include "base/time_format.h"

namespace tw {

// count × unit, or none when it leaves Duration's range.
std::optional<Duration> CheckedDuration(int64_t count, Duration unit);
// count × unit, saturating at Duration::max() or Duration::min().
Duration SaturatingDuration(int64_t count, Duration unit);
// Any chrono duration (milliseconds from a server, hours of a day count) as
// a Duration, saturating instead of wrapping.
template <class Rep, class Period>
Duration ToDuration(std::chrono::duration<Rep, Period> d) {
  using Wide = std::chrono::duration<long double, std::nano>;
  long double ns = std::chrono::duration_cast<Wide>(d).count();
  if (ns >= static_cast<long double>(std::numeric_limits<int64_t>::max())) return Duration::max();
  if (ns <= static_cast<long double>(std::numeric_limits<int64_t>::min())) return Duration::min();
  return std::chrono::duration_cast<Duration>(d);
}
// a + b, or none when the sum leaves Duration's range.
std::optional<Duration> CheckedAdd(Duration a, Duration b);
// a + b, saturating.
Duration SaturatingAdd(Duration a, Duration b);

// The point `d` after `from` (before it for a negative d). A deadline too
// far away is the clock's last point, one that never comes, rather than a
// wrapped one that has passed already; one too far back is the clock's
// epoch (long passed, and still safe to subtract the time now from).
template <class TimePoint>
TimePoint DeadlineAfter(TimePoint from, Duration d) {
  using D = typename TimePoint::duration;
  static_assert(std::is_same_v<D, Duration>, "a clock counting nanoseconds");
  int64_t sum = 0;
  if (__builtin_add_overflow(from.time_since_epoch().count(), d.count(), &sum)) {
    return d.count() > 0 ? TimePoint::max() : TimePoint();
  }
  return TimePoint(D(sum));
}

}  // namespace tw

#endif  // TW_BASE_DEADLINE_H_
