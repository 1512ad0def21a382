// The automation command group: listing automations and runs, logs and
// following, manual runs, reruns, cancels, template inspection, and
// validate, which checks .tarnwick/automations.yaml files locally and
// against the connected server.
#ifndef TW_AUTOMATION_COMMANDS_H_
#define TW_AUTOMATION_COMMANDS_H_

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::configvalidate {
struct configValidateOutput;
}

namespace tw::automation {

// One file of `automation validate`.
struct automationValidateFileResult {
  std::string path;
  bool valid = true;
  int32_t automationCount = 0;
  std::vector<std::string> automations;
  bool serverValidated = false;
  std::string serverWarning;
  std::vector<std::string> errors;
  std::vector<std::string> warnings;

  Json ToJSON() const;
  static std::vector<std::string> JSONFields() {
    return {"path", "valid", "automation_count", "automations", "server_validated", "server_warning", "errors",
            "warnings"};
  }
};

struct automationValidateOutput {
  bool valid = true;
  std::vector<automationValidateFileResult> files;

  Json ToJSON() const;
  static std::vector<std::string> JSONFields() { return {"valid", "files"}; }
};

// The per-file records of a validation report: server issues prefixed
// "server: ", warnings apart from errors, the report's server warning for
// files without their own.
automationValidateOutput automationValidateFromReport(const configvalidate::configValidateOutput& report);

Err runAutomationValidate(const Context& ctx, const std::vector<std::string>& paths, bool offline, bool strictServer,
                          const std::string& severity, const cli::Runner& r, const cli::Options& opts);

std::unique_ptr<cli::Command> automationCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::automation

#endif  // TW_AUTOMATION_COMMANDS_H_
