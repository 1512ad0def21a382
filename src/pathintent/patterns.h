// Intent patterns and lifetimes: the canonical form of a pattern, its
// non-glob leading part, the test that it lies inside a slice, the --for
// lifetime syntax and the remaining-time text. Pure functions; their errors
// are plain texts that the command layer codes.
#ifndef TW_PATHINTENT_PATTERNS_H_
#define TW_PATHINTENT_PATTERNS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "base/time_format.h"

namespace tw::intents {

// The longest lifetime an intent may have.
inline constexpr Duration kMaxIntentLifetime = std::chrono::hours(7 * 24);

// Whether the text holds none of the glob characters * ? [ {.
bool IsPlainPattern(std::string_view p);

// The canonical pattern: trimmed, rooted, slashes collapsed, no trailing
// "/" ("dir/" stands for "dir/**"), no "."/".." segments, no backslash or
// control character, valid UTF-8, balanced classes and braces.
Result<std::string> NormalizePattern(std::string_view p);

// The leading segments that hold no glob character, rooted ("" when the
// first one already holds one).
std::string StaticPrefix(std::string_view p);

// The canonical pattern when its static prefix lies within one of the roots
// (the slice's included paths); with no roots, within some account/slice.
Result<std::string> ValidateSlicePattern(std::string_view p, const std::vector<std::string>& roots);

// An intent lifetime: Go's duration form, or "<days>d" optionally followed
// by one; above zero and at most 7 days.
Result<Duration> ParseDuration(std::string_view s);

// "expired", "42s", "5m", "2h30m", "2h", "1d3h", "1d".
std::string FormatRemaining(Duration d);

// The pattern syntax test: every class holds a member and is closed, every
// "}" closes a "{" and none is left open.
bool validGlobSyntax(std::string_view p);

}  // namespace tw::intents

#endif  // TW_PATHINTENT_PATTERNS_H_
