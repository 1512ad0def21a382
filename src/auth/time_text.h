// RFC 3339 timestamps as the API sends them, and the date forms shown in text
// output.
#ifndef TW_AUTH_TIME_TEXT_H_
#define TW_AUTH_TIME_TEXT_H_

#include <chrono>
#include <optional>
#include <string>
#include <string_view>

namespace tw::auth {

using SysTime = std::chrono::time_point<std::chrono::system_clock, std::chrono::nanoseconds>;

// "2025-03-07T14:05:00Z", "2025-03-07T14:05:00.5+01:00": an RFC 3339 date and
// time with an optional fraction of a second; none when the text is not one.
std::optional<SysTime> ParseRFC3339(std::string_view text);
// UTC with whole seconds and a trailing Z.
std::string FormatRFC3339UTC(SysTime t);
// The UTC date: "2025-03-07".
std::string FormatDateUTC(SysTime t);

}  // namespace tw::auth

#endif  // TW_AUTH_TIME_TEXT_H_
