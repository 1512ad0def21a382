// The parsers behind local validation, replaceable in tests. A kind whose
// parser a build lacks is reported as one that this version cannot parse,
// never as valid.
#ifndef TW_CONFIGVALIDATE_VALIDATE_INTERNAL_H_
#define TW_CONFIGVALIDATE_VALIDATE_INTERNAL_H_

#include <functional>
#include <map>
#include <optional>
#include <string_view>
#include <vector>

#include "automationspec/automation_file.h"
#include "base/err.h"
#include "checks/checks_file.h"
#include "configvalidate/validate.h"

namespace tw::configvalidate {

// What a partial parse gives: the file with its problems, or a file-level
// error. `unsupported` marks a kind this build cannot parse.
template <class File, class Problem>
struct PartialParse {
  std::optional<File> file;
  std::vector<Problem> problems;
  Err err;
  bool unsupported = false;
};
using ParsedAutomations = PartialParse<automationspec::File, automationspec::AutomationProblem>;
using ParsedChecks = PartialParse<checks::File, checks::CheckProblem>;

struct KindParsers {
  std::function<ParsedAutomations(std::string_view bytes)> automations;
  std::function<ParsedChecks(std::string_view bytes)> checks;
};

// The parsers of this build.
const KindParsers& DefaultParsers();

cfgpb::ValidateConfigResponse validateFilesWith(const KindParsers& parsers,
                                                const std::vector<const cfgpb::ConfigFileInput*>& files,
                                                cfgpb::ValidationSeverity mode, bool includeParsed,
                                                std::map<std::string, automationspec::File>* automations = nullptr);

}  // namespace tw::configvalidate

#endif  // TW_CONFIGVALIDATE_VALIDATE_INTERNAL_H_
