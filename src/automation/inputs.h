// The --input values of `automation run`, on the server and locally.
#ifndef TW_AUTOMATION_INPUTS_H_
#define TW_AUTOMATION_INPUTS_H_

#include <map>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace tw::automation {

using inputMap = std::map<std::string, std::string>;

// Inputs reach requests and the local harness's JSON as text, which must be
// UTF-8: invalid_argument "input "k" is not valid UTF-8".
Err checkInputText(const std::string& key, const std::string& value);

// Each value cut at its first "=": the name trimmed, the value as given; a
// later name replaces an earlier one. Without "=" or with a blank name:
// invalid_argument "--input <value> is not key=value".
Result<inputMap> parseRunInputs(const std::vector<std::string>& values);

}  // namespace tw::automation

#endif  // TW_AUTOMATION_INPUTS_H_
