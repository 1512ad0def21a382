// jq filters over a command's JSON output, and the compact JSON form shared
// by jq results and templates.
#ifndef TW_TEXTOUT_JQ_OUTPUT_H_
#define TW_TEXTOUT_JQ_OUTPUT_H_

#include <chrono>
#include <iosfwd>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/json.h"
#include "textout/forked_frames.h"

namespace tw::textout {

// Runs the jq expression over the value's JSON form, with no further inputs,
// and prints each result on its own line: strings bare, whole numbers below
// 2^53 as digits, other numbers in Go's shortest %g form (FormatFloatG:
// 1e+21, 1e-05, 1.5), anything else as compact JSON with sorted keys and
// HTML characters escaped. Results printed before a failure stay printed.
// `debug` lines go to `debug`, standard error when null. The jq library is
// loaded at the first call.
// The filter runs at most `timeLimit` (a filter that loops without end, in
// constant memory, fails there with jq_failed).
inline constexpr std::chrono::milliseconds kJQTimeLimit = kUserCodeTimeLimit;
Err WriteJQOutput(std::ostream& w, std::string_view expression, const Json& value, std::ostream* debug = nullptr,
                  std::chrono::milliseconds timeLimit = kJQTimeLimit);

// Compiles the expression without running it: the invalid_jq (or
// jq_unavailable) failure WriteJQOutput would give, or none.
Err CheckJQ(std::string_view expression);

// Compact JSON with sorted keys and <, > and & escaped: the form of jq's
// non-scalar results and of the template function `json`.
std::string CompactJSON(const Json& value);

}  // namespace tw::textout

#endif  // TW_TEXTOUT_JQ_OUTPUT_H_
