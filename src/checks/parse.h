// The reader of checks.yaml: ParsePartial turns one file's bytes into a File
// of validated checks. A fault of the whole file (malformed YAML, an unknown
// top-level key, a wrong version, bad defaults or services) rejects it with a
// parseError; a fault inside one check only sets that check aside as a
// CheckProblem.
#ifndef TW_CHECKS_PARSE_H_
#define TW_CHECKS_PARSE_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"
#include "checks/checks_file.h"

namespace tw::checks {

// A rejected file: its message, and the local names of every check under
// `checks` in byte order when the reading got far enough to know them.
class parseError : public ErrorNode {
 public:
  parseError(std::string message, std::vector<std::string> checkNames)
      : message(std::move(message)), checkNames(std::move(checkNames)) {}
  std::string Text() const override { return message; }
  std::string message;
  std::vector<std::string> checkNames;
};

// Nodes (and scalar bytes) that alias expansion may copy over all the checks
// of one file; the checks after the budget is spent are set aside.
inline constexpr size_t kFileCopyNodeBudget = 250000;
inline constexpr size_t kFileCopyByteBudget = 32u << 20;

// The file with its problems (File::Problems, one per set-aside check in
// ascending name order), or a parseError.
Result<File> ParsePartial(std::string_view data);

}  // namespace tw::checks

#endif  // TW_CHECKS_PARSE_H_
