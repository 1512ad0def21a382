// Local validation of .tarnwick/ configuration files from their bytes alone:
// each file's kind and parser, every complaint as an issue with a stable code
// and line, the file's entries, optionally its parsed schema form, and the
// check references of automations against the checks.yaml of their folder.
#ifndef TW_CONFIGVALIDATE_VALIDATE_H_
#define TW_CONFIGVALIDATE_VALIDATE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "automationspec/automation_file.h"

namespace tarnwick::config::v1 {
enum ConfigKind : int;
enum ValidationSeverity : int;
class ConfigFileInput;
class ValidateConfigResponse;
}  // namespace tarnwick::config::v1

namespace tw::configvalidate {

namespace cfgpb = tarnwick::config::v1;

// Codes of the issues raised here.
inline constexpr std::string_view kUnknownField = "unknown_field";
inline constexpr std::string_view kSyntaxError = "syntax_error";
inline constexpr std::string_view kSchemaError = "schema_error";
inline constexpr std::string_view kUnsupportedConfig = "unsupported_config";
inline constexpr std::string_view kMissingCheckRef = "missing_check_ref";

// The kind a path names: automations.yaml, checks.yaml, owners.yaml or
// merge.yaml directly inside a folder named exactly .tarnwick; nullopt for
// anything else.
std::optional<cfgpb::ConfigKind> KindFromPath(std::string_view path);

// Validates the files (null entries skipped) in path order. `mode` WARNING
// reports every issue as a warning and leaves files valid; any other mode
// reports errors. With `includeParsed` each file that parsed carries its
// schema form. Never fails: every problem is an issue. `automations`, when
// given, receives each automations file's parsed form by input path (it
// keeps what the schema form does not, such as scripts as written).
cfgpb::ValidateConfigResponse ValidateFiles(const std::vector<const cfgpb::ConfigFileInput*>& files,
                                            cfgpb::ValidationSeverity mode, bool includeParsed,
                                            std::map<std::string, automationspec::File>* automations = nullptr);

// ---- The pieces, exposed for tests.

// Backslashes to slashes, trimmed, cleaned lexically; "" stays "".
std::string cleanSlashPath(std::string_view path);
// The folder holding a configuration file's .tarnwick/ folder, with one
// leading slash (web/.tarnwick/owners.yaml gives /web; "/" at the top).
std::string folderFromConfigPath(std::string_view path);
// unknown_field, syntax_error or schema_error for a parser's message.
std::string classifyErrorCode(std::string_view message);
// The line a message names ("line 7:"), or 0.
int32_t extractLine(std::string_view message);

// A check named by an automation that its folder's checks.yaml lacks.
struct missingCheckRef {
  std::string check;
  std::string stepID;  // empty when the automation's own action names it
};
// The action's check list, then each step's, each name once, in order.
std::vector<missingCheckRef> collectMissingCheckRefs(const std::set<std::string>& defined,
                                                     const automationspec::Action& action);

}  // namespace tw::configvalidate

#endif  // TW_CONFIGVALIDATE_VALIDATE_H_
