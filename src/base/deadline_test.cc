// Tests of overflow-checked durations and deadlines.
#include "base/deadline.h"

#include <gtest/gtest.h>

#include "base/context.h"

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(DeadlineTest, CountsOfAUnit) {
  struct Case {
    const char* name;
    int64_t count;
    Duration unit;
    std::optional<Duration> checked;
    Duration saturated;
  };
  // 213504 days come to 18,446,745,600 s, about 1.5 s more than 2^64 ns, so a wrapped product
  // would be a small positive duration that looks valid; a check of the sign alone would not
  // notice it.
  const Case kCases[] = {
      {"fits", 90, 1min, Duration(90min), Duration(90min)},
      {"a day count past 2^64 ns", 213504, 24h, std::nullopt, Duration::max()},
      {"most milliseconds", INT64_MAX, 1ms, std::nullopt, Duration::max()},
      {"negative past the range", -INT64_MAX, 1ms, std::nullopt, Duration::min()},
      {"zero", 0, 24h, Duration(0), Duration(0)},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.checked, CheckedDuration(c.count, c.unit));
    EXPECT_EQ(c.saturated, SaturatingDuration(c.count, c.unit));
  }
  EXPECT_EQ(Duration::max(), ToDuration(std::chrono::milliseconds(INT64_MAX)));
  // Even halved, the count is far below the range in nanoseconds. ToDuration compares in long
  // double first, so the integer cast is not reached.
  EXPECT_EQ(Duration::min(), ToDuration(std::chrono::hours(-INT64_MAX / 2)));
  EXPECT_EQ(Duration(1500ms), ToDuration(std::chrono::duration<double>(1.5)));
  EXPECT_EQ(std::nullopt, CheckedAdd(Duration::max(), 1ns));
  EXPECT_EQ(Duration::max(), SaturatingAdd(Duration::max() - 1s, 2s));
  EXPECT_EQ(Duration::min(), SaturatingAdd(Duration::min() + 1s, -2s));
  EXPECT_EQ(Duration(3s), SaturatingAdd(1s, 2s));
}

TEST(DeadlineTest, DeadlinesNeverWrap) {
  Clock::time_point now = Clock::now();
  EXPECT_EQ(now + 5s, DeadlineAfter(now, 5s));
  EXPECT_EQ(Clock::time_point::max(), DeadlineAfter(now, Duration::max()));
  // With now past the clock's epoch, adding a negative count cannot overflow, so this is the plain
  // sum and only its order is checked.
  EXPECT_LT(DeadlineAfter(now, Duration::min()), now);
  // This sum does fall below the range, and a negative duration then gives the epoch, not min().
  EXPECT_EQ(Clock::time_point(), DeadlineAfter(Clock::time_point::min() + 1s, -2s));
  EXPECT_GT(DeadlineAfter(Clock::time_point::max() - 1s, 2s), now);
  SysTime t = Now();
  EXPECT_EQ(SysTime::max(), DeadlineAfter(t, Duration::max()));
}

TEST(DeadlineTest, AContextWithAHugeTimeoutIsNotDoneAtOnce) {
  // A wrapped timeout would put the deadline in the past, and the context would start out done.
  auto [ctx, cancel] = Context::Background().WithTimeout(ToDuration(std::chrono::milliseconds(INT64_MAX)));
  EXPECT_FALSE(ctx.Error());
  EXPECT_EQ(Clock::time_point::max(), ctx.Deadline());
  cancel();
}

}  // namespace
}  // namespace tw
