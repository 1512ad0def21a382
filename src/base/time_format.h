// Durations and points in time in the text forms the service and its other
// tools use: Go's duration form ("1h30m0s", "850ms") and RFC 3339.
#ifndef TW_BASE_TIME_FORMAT_H_
#define TW_BASE_TIME_FORMAT_H_

#include <chrono>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

using Duration = std::chrono::nanoseconds;
// A point in UTC with nanosecond resolution.
using SysTime = std::chrono::sys_time<std::chrono::nanoseconds>;

// "0s", "1ns", "1.5µs", "850ms", "2.5s", "1m30s", "1h30m0s", "-6h0m0s":
// hours, minutes and seconds from one second on; below that the largest of
// ms, µs and ns that keeps a non-zero integer part. Trailing zeros of a
// fraction are left out.
std::string FormatDuration(Duration d);
// Go's time.ParseDuration: an optional sign and one or more decimal numbers,
// each with a unit of ns, us (µs, μs), ms, s, m or h ("1h30m", "1.5s",
// "-2m3.5s"); "0" alone needs no unit. Errors read
// `time: invalid duration "x"`, `time: missing unit in duration "1"` or
// `time: unknown unit "d" in duration "1d"`.
Result<Duration> ParseDuration(std::string_view s);

// The current time.
SysTime Now();
// The UTC offset in seconds of the local time zone at `t`.
int LocalOffset(SysTime t);

// "2006-01-02T15:04:05Z" (Go's time.RFC3339): whole seconds, the time shown
// at `offsetSeconds` from UTC ("Z" for 0, else "+hh:mm" or "-hh:mm").
std::string FormatRFC3339(SysTime t, int offsetSeconds = 0);
// "2006-01-02T15:04:05.999999999Z07:00" (Go's time.RFC3339Nano): as above
// with the fraction of a second, trailing zeros left out, no point when zero.
std::string FormatRFC3339Nano(SysTime t, int offsetSeconds = 0);
// "2006-01-02" of the time in UTC.
std::string FormatDate(SysTime t);
// Parses "YYYY-MM-DDThh:mm:ss[.fraction](Z|±hh:mm)"; a fraction of any
// length (digits past nanoseconds are dropped). `offsetSeconds`, when given,
// receives the text's offset. Times outside 1677-09-21 to 2262-04-11, which
// SysTime cannot hold, fail with "year out of range".
Result<SysTime> ParseRFC3339(std::string_view s, int* offsetSeconds = nullptr);

}  // namespace tw

#endif  // TW_BASE_TIME_FORMAT_H_
