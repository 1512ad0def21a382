// Go-style value printing for templates: the %v form of JSON values and the
// print, println and printf functions.
#ifndef TW_TEXTOUT_TEMPLATE_FMT_H_
#define TW_TEXTOUT_TEMPLATE_FMT_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::textout::tmpl {

// The Go type a template value stands for: string, float64, int, bool,
// []interface {}, map[string]interface {}, or <nil>.
std::string GoTypeName(const Json& v);

// Go's %v: numbers in Go's shortest %g form (integers as digits), strings
// bare, null as <nil>, arrays as [a b], objects as map[k:v] sorted by key.
std::string FormatValue(const Json& v);

// fmt.Sprint: a space between two operands when neither is a string.
std::string Sprint(const std::vector<const Json*>& args);
// fmt.Sprintln: operands separated by spaces, then a newline.
std::string Sprintln(const std::vector<const Json*>& args);
// fmt.Sprintf with the verbs v s d q f F e E g G t x X o b c U T and %%,
// the flags + - # 0 and space, width and precision. As with Go, problems
// show in the output: %!d(string=x), %!s(MISSING), %!(EXTRA int=1).
// Integral floats also take the integer verbs, since every number read from
// the data is a float.
std::string Sprintf(std::string_view format, const std::vector<const Json*>& args);

}  // namespace tw::textout::tmpl

#endif  // TW_TEXTOUT_TEMPLATE_FMT_H_
