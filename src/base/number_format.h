// Number forms that match Go's strconv and encoding/json output, so that
// printed numbers read the same as the service's other tools print them.
#ifndef TW_BASE_NUMBER_FORMAT_H_
#define TW_BASE_NUMBER_FORMAT_H_

#include <string>

namespace tw {

// The shortest decimal that reads back to `v`, in one of Go's forms
// (strconv.FormatFloat with precision -1): 'f' plain digits ("0.000001",
// "1e+21" is never used), 'e' exponent form ("1.5e+06", at least two exponent
// digits), 'g' exponent form when the exponent is below -4 or is 6 or more
// ("123456", "1e+06", "1e-05"). NaN and infinities print as "NaN", "+Inf"
// and "-Inf"; negative zero as "-0".
std::string FormatFloat(double v, char format);
// FormatFloat(v, 'g'): how jq results and template values print numbers.
std::string FormatFloatG(double v);
// How Go's JSON encoder writes a double: 'f' form, or 'e' form below 1e-6 and
// from 1e21 on, with a one-digit negative exponent cleaned ("1e-7").
// Not meant for NaN or infinities, which JSON cannot hold.
std::string FormatJSONFloat(double v);

}  // namespace tw

#endif  // TW_BASE_NUMBER_FORMAT_H_
