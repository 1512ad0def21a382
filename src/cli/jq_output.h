// jq filters over a command's JSON output, and the number form shared by jq
// results and templates.
#ifndef TW_CLI_JQ_OUTPUT_H_
#define TW_CLI_JQ_OUTPUT_H_

#include <iosfwd>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/json.h"

namespace tw::cli {

// Runs the jq expression over the value's JSON form and prints each result on
// its own line: strings bare, numbers in Go's shortest %g
// form (FormatFloatG: 123456, 1e+06, 1e-05), anything else as
// compact JSON with sorted keys and HTML characters escaped. Results printed
// before a failure stay printed.
Err WriteJQOutput(std::ostream& w, std::string_view expression, const Json& value);

// Compact JSON with sorted keys and <, > and & escaped: the form of jq's
// non-scalar results and of the template function `json`.
std::string CompactJSON(const Json& value);

}  // namespace tw::cli

#endif  // TW_CLI_JQ_OUTPUT_H_
