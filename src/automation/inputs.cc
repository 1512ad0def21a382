// The --input values of `automation run`.
#include "automation/inputs.h"

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::automation {

// Turns the --input arguments into a map of names to values. parseRunInputs checks both halves of
// each argument with checkInputText and stops at the first bad one, so a caller gets the complete
// map or an error.
Err checkInputText(const std::string& key, const std::string& value) {
  if (ValidUTF8(key) && ValidUTF8(value)) return {};
  return UserError("invalid_argument", "input " + GoQuote(key) + " is not valid UTF-8");
}

Result<inputMap> parseRunInputs(const std::vector<std::string>& values) {
  inputMap out;
  for (const std::string& v : values) {
    size_t eq = v.find('=');
    if (eq == std::string::npos || TrimSpace(v.substr(0, eq)).empty()) {
      return UserError("invalid_argument", "--input " + v + " is not key=value");
    }
    std::string key = TrimSpace(v.substr(0, eq));
    // "a=b=c" gives "b=c", and "a=" gives an accepted empty value.
    std::string value = v.substr(eq + 1);
    if (Err err = checkInputText(key, value)) return err;
    out[key] = value;
  }
  return out;
}

}  // namespace tw::automation
