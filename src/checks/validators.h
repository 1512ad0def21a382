// Validators of the values a check names: image references, environment
// variables, setup commands and memory and CPU limits. The parser applies
// them to every checks.yaml; the check runner applies them again to the
// checks it is handed. Pure functions; the patterns are compiled once.
#ifndef TW_CHECKS_VALIDATORS_H_
#define TW_CHECKS_VALIDATORS_H_

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace tw::checks {

// A container image reference: [registry/]name[:tag][@sha256:digest].
Err ValidateImageRef(std::string_view ref);
// An environment variable name: letters, digits and "_", not led by a digit.
Err ValidateEnvKey(std::string_view name);
// Names in byte order, each name then its value (no CR, LF or NUL).
Err ValidateEnvMap(const std::map<std::string, std::string>& env);
// No CR, LF or NUL, none blank.
Err ValidateSetupCommands(const std::vector<std::string>& commands);
// "1g", "512m", "64kb", "100": bytes; fails with "invalid memory limit %q".
Result<int64_t> ParseMemoryBytes(std::string_view text);
// The shortest of "Ng", "Nm", "Nk" that is exact, else "Nb".
std::string FormatMemoryBytes(int64_t n);
// "2", "0.5": a finite number above 0.
Result<double> ParseCPUs(std::string_view text);

}  // namespace tw::checks

#endif  // TW_CHECKS_VALIDATORS_H_
