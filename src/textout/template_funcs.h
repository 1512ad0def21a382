// Template values and the built-in functions: and, or, not, eq, ne, lt, le,
// gt, ge, len, index, slice, print, printf, println and json.
#ifndef TW_TEXTOUT_TEMPLATE_FUNCS_H_
#define TW_TEXTOUT_TEMPLATE_FUNCS_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"

namespace tw::textout::tmpl {

// A template value: shared and immutable, so reading a member of the data
// points into it instead of copying. Integers (literals, len, range indexes)
// and floats (everything from the data) stay apart, as in Go.
using Value = std::shared_ptr<const Json>;

Value MakeValue(Json v);
// A value that points at `member`, kept alive by `owner`.
inline Value MemberValue(const Value& owner, const Json& member) { return Value(owner, &member); }

// Go's truth: false, 0, "", null and empty arrays and objects are false.
bool Truth(const Json& v);

// What a built-in throws for a failure; the caller adds "error calling <name>: ".
struct FuncError {
  std::string message;
};

struct Builtin {
  int minArgs = 0;
  int maxArgs = -1;            // -1: no upper limit
  bool shortCircuit = false;   // and, or: the executor evaluates lazily
  bool stringFirst = false;    // printf: the format must be a string
  std::function<Value(const std::vector<Value>&)> fn;
};

// The built-in of that name, or null.
const Builtin* FindBuiltin(std::string_view name);

}  // namespace tw::textout::tmpl

#endif  // TW_TEXTOUT_TEMPLATE_FUNCS_H_
