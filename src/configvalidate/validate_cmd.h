// The validate command: finds the .tarnwick/ files under its paths, checks
// them locally and on the connected server, merges the findings file by file
// and prints one report. The evaluation is also the engine of the automation
// group's own validate subcommand, which formats the report itself.
#ifndef TW_CONFIGVALIDATE_VALIDATE_CMD_H_
#define TW_CONFIGVALIDATE_VALIDATE_CMD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "automationspec/automation_file.h"
#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tarnwick::config::v1 {
class FileValidationResult;
class ValidationIssue;
}  // namespace tarnwick::config::v1

namespace tw::configvalidate {

// One validation run's request, from the command's flags or from the
// automation group's validate subcommand.
struct configValidateOptions {
  std::vector<std::string> paths;  // files or folders, absolute or relative to the working directory
  std::string severity;            // as typed: error, warn
  std::string target;              // as typed: both, server, local
  bool strictServer = false;
  std::string kind;                 // as typed: automations, checks, owners, merge or empty
  bool automationMode = false;      // the automation group's subcommand
};

struct discoveredConfigFile {
  std::string absPath;      // cleaned, used to read the file and find its scripts
  std::string displayPath;  // shown and sent to the validators
  int kind = 0;             // a ConfigKind; 0 when not recognised
};

struct configValidateIssueOutput {
  std::string path, kind, entry, code, severity, message;
  int32_t line = 0;
  std::string source;  // local, server or local+server

  Json ToJSON() const;
  static std::vector<std::string> JSONFields() {
    return {"path", "kind", "entry", "code", "severity", "message", "line", "source"};
  }
};

struct configValidateFileOutput {
  std::string path, kind;
  bool valid = true;
  int32_t entryCount = 0;
  std::vector<std::string> entries;
  bool localValidated = false;
  bool serverValidated = false;
  std::string serverWarning;
  std::vector<configValidateIssueOutput> issues;
  // Over the size limit: not read, not sent (not part of the report).
  bool notSent = false;

  Json ToJSON() const;
  static std::vector<std::string> JSONFields() {
    return {"path", "kind", "valid", "entry_count", "entries", "local_validated", "server_validated",
            "server_warning", "issues"};
  }
};

struct configValidateOutput {
  bool valid = true;
  std::string schemaVersion;
  std::string target, severity;
  bool localValidated = false;
  bool serverValidated = false;
  std::string serverWarning;
  int32_t errorCount = 0, warningCount = 0;
  std::vector<configValidateFileOutput> files;
  std::vector<configValidateIssueOutput> issues;

  Json ToJSON() const;
  static std::vector<std::string> JSONFields() {
    return {"valid", "schema_version", "target", "severity", "local_validated", "server_validated",
            "server_warning", "error_count", "warning_count", "files", "issues"};
  }
};

// The flag parsers: trimmed, any case; anything else is invalid_argument
// quoting the value as typed.
struct parsedSeverity {
  std::string name;  // error or warn
  int value = 1;     // a ValidationSeverity
};
Result<parsedSeverity> parseValidateSeverity(std::string_view text);
Result<std::string> parseValidateTarget(std::string_view text);
Result<int> parseValidateKind(std::string_view text);  // a ConfigKind, 0 for none

// The files under the paths (or the working directory, then the workspace
// root), sorted by display path.
Result<std::vector<discoveredConfigFile>> discoverConfigFiles(const cli::Runner& r,
                                                              const std::vector<std::string>& paths, int kindFilter,
                                                              bool automationMode);

// Adds a missing_script issue for each worker or bash script an automations
// file names that is not there, relative to its .tarnwick folder. With the
// file's parsed form, scripts are taken as written ("./two.mjs"), which the
// schema form holds cleaned ("two.mjs").
void checkLocalAutomationScripts(const std::string& absPath, tarnwick::config::v1::FileValidationResult* result,
                                 int severity, const automationspec::File* parsed = nullptr);

configValidateIssueOutput protoIssueToOutput(const tarnwick::config::v1::ValidationIssue& is, std::string source);

// Reads, validates and merges; prints nothing. A failure leaves no report.
Result<configValidateOutput> evaluateConfigValidation(const Context& ctx, const cli::Runner& r,
                                                      const cli::Options& opts, const configValidateOptions& req);
void printConfigValidateText(const cli::Runner& r, const cli::Options& opts, const configValidateOutput& report);
Err runConfigValidate(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                      const configValidateOptions& req);

std::unique_ptr<cli::Command> validateCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::configvalidate

#endif  // TW_CONFIGVALIDATE_VALIDATE_CMD_H_
