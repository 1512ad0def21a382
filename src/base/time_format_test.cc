/*
 * Checks duration and time formatting and parsing against tables of exact expected results, error
 * texts included. A table test walks its rows in a loop, and SCOPED_TRACE names the failing row.
 * Formatted text is also fed back into the parser, so both directions must agree on one spelling.
 * The last test changes the TZ variable of the whole process and puts it back, so code that
 * depends on TZ must not run beside it.
 */
#include "base/time_format.h"

#include <limits>

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono;
using namespace std::chrono_literals;

TEST(FormatDuration, Table) {
  struct Case {
    Duration in;
    const char* want;
  };
  // Once minutes or hours appear, the smaller units stay even when zero, so 90min reads 1h30m0s.
  // The last two rows are the ends of the int64_t range; the lowest count has no positive
  // counterpart there, so its digits cannot come from simply negating it.
  const Case cases[] = {
      {0ns, "0s"},
      {1ns, "1ns"},
      {1100ns, "1.1\u00B5s"},
      {2200us, "2.2ms"},
      {850ms, "850ms"},
      {3300ms, "3.3s"},
      {4min + 5s, "4m5s"},
      {4min + 5001ms, "4m5.001s"},
      {5h + 6min + 7001ms, "5h6m7.001s"},
      {8min + 1ns, "8m0.000000001s"},
      {90min, "1h30m0s"},
      {6h, "6h0m0s"},
      {-1500ms, "-1.5s"},
      {Duration(std::numeric_limits<int64_t>::max()), "2562047h47m16.854775807s"},
      {Duration(std::numeric_limits<int64_t>::min()), "-2562047h47m16.854775808s"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, FormatDuration(c.in));
  }
}

TEST(ParseDuration, Valid) {
  struct Case {
    const char* in;
    Duration want;
  };
  // Units may come in any order: 10.5s4m is 10500 ms plus 4 min. The exact product of
  // 0.3333333333333333333 and 3600000000000 ns lies just under 1200000000000, yet 20min is
  // expected, so cutting it off would miss by one. The last row has 21 fraction digits, more than
  // 64 bits can hold, and must still parse.
  const Case cases[] = {
      {"0", 0ns},
      {"5s", 5s},
      {"-5s", -5s},
      {"+5s", 5s},
      {"-0", 0ns},
      {"5.6s", 5600ms},
      {"5.s", 5s},
      {".5s", 500ms},
      {"1.004s", 1004ms},
      {"100.00100s", 100001ms},
      {"10ns", 10ns},
      {"11us", 11us},
      {"12\u00B5s", 12us},
      {"12\u03BCs", 12us},
      {"13ms", 13ms},
      {"15m", 15min},
      {"16h", 16h},
      {"3h30m", 3h + 30min},
      {"10.5s4m", 4min + 10500ms},
      {"-2m3.4s", -(2min + 3400ms)},
      {"1h2m3s4ms5us6ns", 1h + 2min + 3s + 4ms + 5us + 6ns},
      {"39h9m14.425s", 39h + 9min + 14425ms},
      {"0.3333333333333333333h", 20min},
      {"9223372036854775807ns", Duration(std::numeric_limits<int64_t>::max())},
      {"9223372036854775.807us", Duration(std::numeric_limits<int64_t>::max())},
      {"-9223372036854775808ns", Duration(std::numeric_limits<int64_t>::min())},
      {"0.100000000000000000000h", 6min},
      {"0.830103483285477580700h", 49min + 48s + 372539827ns},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(c.want.count(), r->count());
  }
}

TEST(ParseDuration, Errors) {
  struct Case {
    std::string in;
    const char* want;
  };
  // The range rows sit one nanosecond past the values accepted above. Bytes outside ASCII come
  // back as \x pairs, even for U+FFFD, which is valid UTF-8. The literal "\xff" "ff" is split
  // because the hex escape would otherwise swallow the two letters after it.
  const Case cases[] = {
      {"", R"(time: invalid duration "")"},
      {"3", R"(time: missing unit in duration "3")"},
      {"-", R"(time: invalid duration "-")"},
      {"s", R"(time: invalid duration "s")"},
      {".", R"(time: invalid duration ".")"},
      {".s", R"(time: invalid duration ".s")"},
      {"+.s", R"(time: invalid duration "+.s")"},
      {"1d", R"(time: unknown unit "d" in duration "1d")"},
      {"2h1x3s", R"(time: unknown unit "x" in duration "2h1x3s")"},
      {"9223372036854775808ns", R"(time: invalid duration "9223372036854775808ns")"},
      {"-9223372036854775809ns", R"(time: invalid duration "-9223372036854775809ns")"},
      {"9223372036854775.808us", R"(time: invalid duration "9223372036854775.808us")"},
      {"\x85\x85", R"(time: invalid duration "\x85\x85")"},
      {"\xff" "ff", R"(time: invalid duration "\xffff")"},
      {"hello \xffworld", R"(time: invalid duration "hello \xffworld")"},
      {"\uFFFD", R"(time: invalid duration "\xef\xbf\xbd")"},
      {"1\"s", R"(time: unknown unit "\"s" in duration "1\"s")"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseDuration(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.want, r.error().Text());
  }
}

TEST(ParseDuration, RoundTripsFormat) {
  // 1500ns prints with a micro sign, so the parser must take the spelling the formatter writes;
  // -6h covers the sign and the zero units.
  for (Duration d : std::initializer_list<Duration>{1ns, 1500ns, 2200us, 90min, -6h, 8min + 1ns, 1h + 1ns}) {
    auto r = ParseDuration(FormatDuration(d));
    ASSERT_TRUE(r.ok()) << FormatDuration(d);
    EXPECT_EQ(d.count(), r->count());
  }
}

// Built through a wide integer: near the ends of SysTime's range the whole
// seconds alone do not fit in nanoseconds.
SysTime at(int y, unsigned m, unsigned d, int hh, int mm, int ss, int64_t ns = 0) {
  sys_seconds secs = sys_days(year(y) / month(m) / day(d)) + hours(hh) + minutes(mm) + seconds(ss);
  // For 1677-09-21T00:12:43 the seconds are -9223372037, and times 1000000000 that lies below the
  // int64_t minimum. Adding ns = 145224192 in 128 bits gives exactly -9223372036854775808, so the
  // cast loses nothing.
  __int128 total = static_cast<__int128>(secs.time_since_epoch().count()) * 1000000000 + ns;
  return SysTime(nanoseconds(static_cast<int64_t>(total)));
}

TEST(RFC3339, Format) {
  struct Case {
    SysTime t;
    int offset;
    const char* plain;
    const char* nano;
  };
  // Half a second before 1970 must show as 23:59:59.5: the whole second is rounded towards the
  // past, not towards zero. An offset moves the date too, so 03:00 on 1 January at -07:00 falls in
  // the year before.
  const Case cases[] = {
      {SysTime{}, 0, "1970-01-01T00:00:00Z", "1970-01-01T00:00:00Z"},
      {at(2026, 12, 14, 8, 15, 2, 500000000), 0, "2026-12-14T08:15:02Z", "2026-12-14T08:15:02.5Z"},
      {at(2026, 12, 14, 8, 15, 2, 123456789), 0, "2026-12-14T08:15:02Z", "2026-12-14T08:15:02.123456789Z"},
      {at(2026, 12, 14, 8, 15, 2, 100), 0, "2026-12-14T08:15:02Z", "2026-12-14T08:15:02.0000001Z"},
      {at(2026, 12, 14, 8, 15, 2), 5 * 3600 + 1800, "2026-12-14T13:45:02+05:30", "2026-12-14T13:45:02+05:30"},
      {at(2026, 1, 1, 3, 0, 0), -7 * 3600, "2025-12-31T20:00:00-07:00", "2025-12-31T20:00:00-07:00"},
      {SysTime{} - 500ms, 0, "1969-12-31T23:59:59Z", "1969-12-31T23:59:59.5Z"},
      {at(2262, 4, 11, 23, 47, 16, 854775807), 0, "2262-04-11T23:47:16Z", "2262-04-11T23:47:16.854775807Z"},
      {at(1677, 9, 21, 0, 12, 43, 145224192), 0, "1677-09-21T00:12:43Z", "1677-09-21T00:12:43.145224192Z"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.nano);
    EXPECT_EQ(c.plain, FormatRFC3339(c.t, c.offset));
    EXPECT_EQ(c.nano, FormatRFC3339Nano(c.t, c.offset));
  }
  EXPECT_EQ("2026-12-14", FormatDate(at(2026, 12, 14, 23, 59, 59)));
}

TEST(RFC3339, ParseValid) {
  struct Case {
    const char* in;
    SysTime want;
    int offset;
  };
  // The offset is subtracted to get UTC, so 15:04:05-07:00 is 22:04:05. In the last row the local
  // reading lies past the end of SysTime and only the UTC time fits, so the range check has to
  // follow the subtraction.
  const Case cases[] = {
      {"2006-01-02T15:04:05Z", at(2006, 1, 2, 15, 4, 5), 0},
      {"2006-01-02T15:04:05.999999999-07:00", at(2006, 1, 2, 22, 4, 5, 999999999), -7 * 3600},
      {"2006-01-02T15:04:05.1234567891Z", at(2006, 1, 2, 15, 4, 5, 123456789), 0},
      {"2006-01-02T15:04:05.5+05:30", at(2006, 1, 2, 9, 34, 5, 500000000), 5 * 3600 + 1800},
      {"2024-02-29T00:00:00Z", at(2024, 2, 29, 0, 0, 0), 0},
      {"2006-01-02T00:00:00+00:00", at(2006, 1, 2, 0, 0, 0), 0},
      {"2262-04-12T01:47:16.854775807+02:00", at(2262, 4, 11, 23, 47, 16, 854775807), 7200},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    // No row expects 99, so a parser that leaves the variable untouched fails, even in the rows
    // that want 0.
    int offset = 99;
    auto r = ParseRFC3339(c.in, &offset);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(c.want, *r);
    EXPECT_EQ(c.offset, offset);
  }
  // What FormatRFC3339Nano writes reads back.
  SysTime t = at(2031, 7, 9, 1, 2, 3, 40);
  EXPECT_EQ(t, *ParseRFC3339(FormatRFC3339Nano(t, -3 * 3600)));
}

TEST(RFC3339, ParseErrors) {
  struct Case {
    const char* in;
    const char* want;
  };
  // Text of the wrong shape reports what is left at the point of failure and the layout piece
  // expected there; a well-formed field with a bad value gets the short form. Second 60 is
  // refused, so leap seconds do not parse.
  const Case cases[] = {
      {"2006-01-02", R"(parsing time "2006-01-02" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "T")"},
      {"2006-01-02 15:04:05Z",
       R"(parsing time "2006-01-02 15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse " 15:04:05Z" as "T")"},
      {"06-01-02T15:04:05Z",
       R"(parsing time "06-01-02T15:04:05Z" as "2006-01-02T15:04:05Z07:00": cannot parse "06-01-02T15:04:05Z" as "2006")"},
      {"2006-01-02T15:04:05",
       R"(parsing time "2006-01-02T15:04:05" as "2006-01-02T15:04:05Z07:00": cannot parse "" as "Z07:00")"},
      {"2006-01-02T15:04:05+0700",
       R"(parsing time "2006-01-02T15:04:05+0700" as "2006-01-02T15:04:05Z07:00": cannot parse "+0700" as "Z07:00")"},
      {"2006-01-02T15:04:05.Z",
       R"(parsing time "2006-01-02T15:04:05.Z" as "2006-01-02T15:04:05Z07:00": cannot parse ".Z" as "Z07:00")"},
      {"2006-01-02T15:04:05Zjunk", R"(parsing time "2006-01-02T15:04:05Zjunk": extra text: "junk")"},
      {"2006-13-02T15:04:05Z", R"(parsing time "2006-13-02T15:04:05Z": month out of range)"},
      {"2006-02-29T15:04:05Z", R"(parsing time "2006-02-29T15:04:05Z": day out of range)"},
      {"2006-01-00T15:04:05Z", R"(parsing time "2006-01-00T15:04:05Z": day out of range)"},
      {"2006-01-02T24:04:05Z", R"(parsing time "2006-01-02T24:04:05Z": hour out of range)"},
      {"2006-01-02T15:60:05Z", R"(parsing time "2006-01-02T15:60:05Z": minute out of range)"},
      {"2006-01-02T15:04:60Z", R"(parsing time "2006-01-02T15:04:60Z": second out of range)"},
      {"2006-01-02T15:04:05+24:00", R"(parsing time "2006-01-02T15:04:05+24:00": time zone offset out of range)"},
      {"0001-01-01T00:00:00Z", R"(parsing time "0001-01-01T00:00:00Z": year out of range)"},
      {"2262-04-11T23:47:16.854775808Z", R"(parsing time "2262-04-11T23:47:16.854775808Z": year out of range)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = ParseRFC3339(c.in);
    ASSERT_FALSE(r.ok());
    EXPECT_EQ(c.want, r.error().Text());
  }
}

TEST(LocalOffset, MatchesTZ) {
  const char* old = std::getenv("TZ");
  // Copied before setenv runs, which may change or free the text that getenv returned.
  std::string saved = old ? old : "";
  ::setenv("TZ", "UTC", 1);
  ::tzset();
  EXPECT_EQ(0, LocalOffset(Now()));
  ::setenv("TZ", "XYZ-3", 1);  // three hours east, no daylight saving
  ::tzset();
  // POSIX counts TZ offsets as positive to the west, so XYZ-3 is UTC+3, or 10800 seconds.
  EXPECT_EQ(3 * 3600, LocalOffset(Now()));
  // Only the null test of old matters by now, since its text may be gone. An unset TZ is unset
  // again because an empty one is a different setting.
  if (old) {
    ::setenv("TZ", saved.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  ::tzset();
}

}  // namespace
}  // namespace tw
