// The records of one parsed automations.yaml: each automation with its
// defaults applied and its action.
#ifndef TW_AUTOMATIONSPEC_AUTOMATION_FILE_H_
#define TW_AUTOMATIONSPEC_AUTOMATION_FILE_H_

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/err.h"
#include "base/time_format.h"

namespace tw::automationspec {

// A call of an outside endpoint.
struct HTTPAction {
  std::string URL;
  std::map<std::string, std::string> Headers;
  std::string Sign;  // secret name, or empty
  bool WaitForCallback = false;
};

// One cache of a bash job.
struct BashCacheSpec {
  std::string Key;
  std::vector<std::string> RestoreKeys;
  std::vector<std::string> Paths;
};

// A shell job.
struct BashAction {
  std::string Run;
  std::string Script;
  std::string ScriptText;  // the script as written, trimmed, for messages
  std::string Runtime;
  std::string Size;
  std::string Checkout;
  std::vector<std::string> Include;
  std::string WorkingDir;
  std::map<std::string, std::string> Env;
  std::vector<BashCacheSpec> Cache;
  std::vector<std::string> RunsOn;

  bool HasRunsOn() const { return !RunsOn.empty(); }
};

// A run of a reusable automation template.
struct UsesAction {
  std::string Ref;
  std::map<std::string, std::string> With;
};

struct StepSpec;

// What an automation or a step runs; Kind names the member that is set.
struct Action {
  std::string Kind;  // http, worker, check, bash, uses or steps
  std::optional<HTTPAction> HTTP;
  std::string Worker;      // script path relative to the .tarnwick folder
  std::string WorkerText;  // the worker as written, trimmed, for messages
  std::vector<std::string> Check;
  std::optional<BashAction> Bash;
  std::optional<UsesAction> Uses;
  std::vector<StepSpec> Steps;  // in file order
};

// One step of a steps action.
struct StepSpec {
  std::string ID;  // given, or "step-" and the 1-based position
  std::string Name;
  std::string If;  // success, failure or always
  std::vector<std::string> Secrets;
  std::map<std::string, std::string> SecretBindings;  // slot to secret
  std::vector<std::string> Reveal;
  std::vector<std::string> Network;
  std::string Egress;
  Duration Timeout{0};
  bool TimeoutExplicit = false;
  automationspec::Action Action;  // never of kind steps
};

struct InputSpec {
  std::string Type;  // string, choice, boolean, number
  std::string Description;
  bool Required = false;
  std::string Default;
  bool HasDefault = false;
  std::vector<std::string> Options;
  std::string Pattern;
};

struct ManualPolicy {
  std::vector<std::string> Roles;  // admin, writer
  bool RequireHuman = false;
  std::string Confirm;
};

// One automation, defaults applied; every list free of duplicates.
struct Automation {
  std::string Description;
  std::vector<std::string> On;
  std::vector<std::string> Paths;
  std::vector<std::string> Changes;
  std::vector<std::string> Refs;
  std::map<std::string, InputSpec> Inputs;
  std::optional<ManualPolicy> Manual;
  std::vector<std::string> Secrets;
  std::map<std::string, std::string> SecretBindings;  // slot to secret; empty in the list form
  std::vector<std::string> Reveal;
  std::vector<std::string> Network;
  std::string Egress;
  std::vector<std::string> Checks;
  std::string Concurrency;
  std::string ConcurrencyGroup;
  Duration Timeout{0};
  bool TimeoutExplicit = false;
  int64_t Retry = 0;
  automationspec::Action Action;
};

// An automation set aside: its name and why.
struct AutomationProblem {
  std::string Name;
  std::string Message;
};

// The whole file unusable; its text is the message alone.
class ParseError : public ErrorNode {
 public:
  explicit ParseError(std::string message) : Message(std::move(message)) {}
  std::string Text() const override { return Message; }
  std::string Message;
};

// One automations.yaml as its partial parse returns it.
struct File {
  int64_t Version = 1;
  std::map<std::string, Automation> Automations;  // only those that parsed
};

}  // namespace tw::automationspec

#endif  // TW_AUTOMATIONSPEC_AUTOMATION_FILE_H_
