// The raw records of automations.yaml (fields exactly its keys, decoded
// strictly) and the validation steps that turn them into the clean records.
#ifndef TW_AUTOMATIONSPEC_PARSE_INTERNAL_H_
#define TW_AUTOMATIONSPEC_PARSE_INTERNAL_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "automationspec/automation_file.h"
#include "base/result.h"
#include "base/yaml_decode.h"

namespace tw::automationspec {

// A value of any YAML form kept as text: a string as written, a number in
// decimal, a boolean as true or false, null as "", a list or mapping as
// compact JSON (`scalar` false).
struct rawValue {
  static constexpr const char* kYAMLName = "interface {}";
  std::string text;
  // False for a list or mapping; stringifyDefault refuses those, while the values of with take
  // them as JSON.
  bool scalar = true;
  bool null = true;
};

// secrets: a list of names or a mapping of slot to caller secret.
struct rawSecrets {
  static constexpr const char* kYAMLName = "automationspec.rawSecrets";
  // At most one of the two is set, by the form written; neither is set when the key is left out. A
  // list that is given but empty still sets this one.
  std::optional<std::vector<std::string>> list;
  std::optional<std::map<std::string, std::string>> bindings;
};

// runs_on: one text or a list of texts.
struct rawRunsOn {
  static constexpr const char* kYAMLName = "automationspec.rawRunsOn";
  std::vector<std::string> targets;
};

// Texts are held as written. Trimming and the check that used secrets are listed come later, in
// validation.
struct rawHTTP {
  static constexpr const char* kYAMLName = "automationspec.rawHTTP";
  std::string url;
  std::map<std::string, std::string> headers;
  std::string sign;
  bool wait_for_callback = false;
};

struct rawBashCacheSpec {
  static constexpr const char* kYAMLName = "automationspec.rawBashCacheSpec";
  std::string key;
  std::vector<std::string> restore_keys;
  std::vector<std::string> paths;
};

// Can hold combinations that validation refuses, such as run with script, or runs_on with runtime
// or size; decoding checks just keys and value types.
struct rawBashAction {
  static constexpr const char* kYAMLName = "automationspec.rawBashAction";
  std::string run, script, runtime, size, checkout;
  std::vector<std::string> include;
  std::string working_dir;
  std::map<std::string, std::string> env;
  std::vector<rawBashCacheSpec> cache;
  rawRunsOn runs_on;
};

struct rawStep {
  static constexpr const char* kYAMLName = "automationspec.rawStep";
  // The trailing underscore is needed because if is a C++ keyword; the YAML key is bound as if.
  std::string id, name, if_;
  rawSecrets secrets;
  std::vector<std::string> reveal, network;
  std::string egress, timeout;
  std::optional<rawHTTP> http;
  std::string worker;
  // The optional tells check: [], which is refused as naming no checks, from a step without the
  // key.
  std::optional<std::vector<std::string>> check;
  std::optional<rawBashAction> bash;
  std::string uses;
  std::map<std::string, rawValue> with;
};

// Has the kinds of rawStep plus steps. As rawStep has no such field, a steps key inside a step is
// an unknown key, which keeps steps from nesting.
struct rawAction {
  static constexpr const char* kYAMLName = "automationspec.rawAction";
  std::optional<rawHTTP> http;
  std::string worker;
  std::optional<std::vector<std::string>> check;
  std::optional<rawBashAction> bash;
  std::string uses;
  std::map<std::string, rawValue> with;
  std::optional<std::vector<rawStep>> steps;
};

struct rawInputSpec {
  static constexpr const char* kYAMLName = "automationspec.rawInputSpec";
  std::string type, description;
  bool required = false;
  // How to read it depends on the type, so it is kept as text until parseOneInput knows both.
  rawValue default_;
  std::vector<std::string> options;
  std::string pattern;
};

struct rawManualPolicy {
  static constexpr const char* kYAMLName = "automationspec.rawManualPolicy";
  std::vector<std::string> roles;
  bool require_human = false;
  std::string confirm;
};

struct rawAutomation {
  static constexpr const char* kYAMLName = "automationspec.rawAutomation";
  std::string description;
  std::vector<std::string> on, paths, changes, refs;
  std::map<std::string, rawInputSpec> inputs;
  std::optional<rawManualPolicy> manual;
  rawSecrets secrets;
  std::vector<std::string> reveal, network;
  std::string egress;
  std::vector<std::string> checks;
  std::string concurrency, concurrency_group, timeout;
  // Optional because writing the key can matter by itself: retry: 0 is refused on a check action.
  std::optional<int64_t> retry;
  std::optional<rawAction> action;
};

struct rawFile {
  // Appears in decoder messages, as in: field extra not found in type automationspec.rawFile.
  // Changing such a name changes text that the tests compare.
  static constexpr const char* kYAMLName = "automationspec.rawFile";
  std::optional<int64_t> version;
  // Not owned: the nodes belong to the parsed document. Entries stay undecoded here so that one
  // bad entry cannot fail the decoding of the whole file.
  std::optional<std::map<std::string, const yaml::Node*>> automations;
};

void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawValue& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawSecrets& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawRunsOn& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawHTTP& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawBashCacheSpec& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawBashAction& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawStep& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawAction& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawInputSpec& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawManualPolicy& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawAutomation& v);
void DecodeYAML(yaml::Decoder& d, const yaml::Node& n, rawFile& v);

// ---- Validation steps. Each returns its first broken rule's message.

Result<Automation> parseAutomation(const rawAutomation& raw);

// A list fills just secrets; a mapping fills both, so that {Z_SLOT: A, B_SLOT: C} gives the
// secrets C, A and two bindings.
struct secretSpecs {
  std::vector<std::string> secrets;
  std::map<std::string, std::string> bindings;
};
Result<secretSpecs> parseSecretSpecs(const rawSecrets& raw);
bool validNetworkHostPattern(std::string_view host);
// Also takes days, so 7d is 168 hours; 0 needs no unit, and 1w is an invalid duration.
Result<Duration> parseDuration(std::string_view text);

Result<HTTPAction> parseHTTP(const rawHTTP& raw, const std::vector<std::string>& secretNames);
Result<std::string> cleanScriptPath(std::string_view worker);
Result<UsesAction> parseUsesAction(std::string_view uses, const std::map<std::string, rawValue>& with);
// Steps inherit secrets, reveal, network and egress from the automation, so those have to be
// settled in it beforehand.
Result<std::vector<StepSpec>> parseSteps(const std::vector<rawStep>& steps, const Automation& a);

Result<std::map<std::string, InputSpec>> parseInputs(const std::map<std::string, rawInputSpec>& raw);
Result<InputSpec> parseOneInput(std::string_view name, const rawInputSpec& raw);
Result<std::string> stringifyDefault(const rawValue& v);
Result<std::optional<ManualPolicy>> parseManualPolicy(const std::optional<rawManualPolicy>& raw,
                                                      const std::vector<std::string>& events);

// Egress travels with the action because its default depends on both: offline without network
// hosts, http-gate with them, and empty when runs_on is set.
struct bashResult {
  BashAction bash;
  std::string egress;
};
Result<bashResult> parseBashAction(const rawBashAction& raw, const Automation& a);
Result<std::vector<BashCacheSpec>> parseBashCaches(const std::vector<rawBashCacheSpec>& raw);
Result<std::string> cleanCachePath(std::string_view path);
Result<std::string> cleanBashScriptPath(std::string_view path);

// ---- Shared small rules.

// ^[a-zA-Z0-9_-]+$
bool validName(std::string_view s);
// ^[A-Z_][A-Z0-9_]*$
bool validSecretName(std::string_view s);
// Appends s unless already present.
void appendOnce(std::vector<std::string>& list, const std::string& s);
bool contains(const std::vector<std::string>& list, std::string_view s);
// Slash-separated lexical cleaning ("" becomes ".").
std::string cleanSlashes(std::string_view p);
// The shortest decimal that reads back to f, without an exponent.
std::string formatFloat(double f);

}  // namespace tw::automationspec

#endif  // TW_AUTOMATIONSPEC_PARSE_INTERNAL_H_
