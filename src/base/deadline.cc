// Overflow-checked duration arithmetic.
#include "base/deadline.h"

namespace tw {

std::optional<Duration> CheckedDuration(int64_t count, Duration unit) {
  int64_t out = 0;
  if (__builtin_mul_overflow(count, unit.count(), &out)) return std::nullopt;
  return Duration(out);
}

Duration SaturatingDuration(int64_t count, Duration unit) {
  if (auto d = CheckedDuration(count, unit)) return *d;
  // An overflowing product is negative just when the signs differ: a huge count times a negative
  // unit gives min().
  return (count < 0) != (unit.count() < 0) ? Duration::min() : Duration::max();
}

std::optional<Duration> CheckedAdd(Duration a, Duration b) {
  int64_t out = 0;
  if (__builtin_add_overflow(a.count(), b.count(), &out)) return std::nullopt;
  return Duration(out);
}

Duration SaturatingAdd(Duration a, Duration b) {
  if (auto d = CheckedAdd(a, b)) return *d;
  // A sum overflows only when both operands share a sign, so the sign of b alone picks the end.
  return b.count() > 0 ? Duration::max() : Duration::min();
}

}  // namespace tw
