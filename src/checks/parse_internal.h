// The rules ParsePartial applies to single values, for tests.
#ifndef TW_CHECKS_PARSE_INTERNAL_H_
#define TW_CHECKS_PARSE_INTERNAL_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"
#include "base/time_format.h"
#include "checks/checks_file.h"

namespace tw::checks {

// ParsePartial with another alias budget for the file (benchmarks compare).
Result<File> parsePartialWithBudget(std::string_view data, size_t maxNodes, size_t maxScalarBytes);

// Backslashes turned into slashes.
std::string slashes(std::string_view p);
// Whether some slash-separated segment is exactly "..".
bool hasDotDotSegment(std::string_view p);

// "" or "patchset" -> "patchset" (or the default), "trigger"/"automation" ->
// "trigger"; anything else a fault.
Result<std::string> parseStartedBy(std::string_view context, std::string_view value, std::string_view def);
// Empty: zero; else a duration, or "<context>: parse duration %q: <why>".
Result<Duration> parseOptionalDuration(std::string_view context, std::string_view text);
// A check's paths, include and working_dir entries; `glob` for paths.
Err validatePathValue(std::string_view check, std::string_view field, std::string_view value, bool glob);
// Absolute container paths kept between runs.
Err validateCacheList(std::string_view context, const std::vector<std::string>& cache);
// A build context, dockerfile or input.
Err validateBuildPath(std::string_view context, std::string_view field, std::string_view value, bool allowAbs);

}  // namespace tw::checks

#endif  // TW_CHECKS_PARSE_INTERNAL_H_
