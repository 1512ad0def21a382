// The JSON records of automation definitions as the server sends them
// (listings, templates, a folder's policy) and the one-line summary of an
// automation's action. Shared by the automation commands and `policy`.
#ifndef TW_AUTOMATIONSPEC_OUTPUT_H_
#define TW_AUTOMATIONSPEC_OUTPUT_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"

namespace tarnwick::core::v1 {
class AutomationDefinition;
}

namespace tw::automationspec {

struct automationBashOutput {
  std::string Runtime, Size, Checkout, Script, WorkingDir;
  std::vector<std::string> Include;
  Json ToJSON() const;
};

struct automationUsesOutput {
  std::string Ref;
  std::map<std::string, std::string> With;
  Json ToJSON() const;
};

struct automationStepOutput {
  std::string ID, Name, Condition, Action;
  std::optional<automationUsesOutput> Uses;
  std::optional<automationBashOutput> Bash;
  std::string Worker, URL;
  std::vector<std::string> Checks;
  Json ToJSON() const;
};

struct automationInputOutput {
  std::string Name, Type, Description;
  bool Required = false;
  std::string Default;
  std::vector<std::string> Options;
  std::string Pattern;
  Json ToJSON() const;
};

struct automationManualOutput {
  std::vector<std::string> Roles;
  bool RequireHuman = false;
  std::string Confirm;
  Json ToJSON() const;
};

// One automation definition.
struct automationOutput {
  std::string ID, Folder, Description;
  std::vector<std::string> On, Paths, Changes;
  std::string Action, Worker, URL;
  std::optional<automationBashOutput> Bash;
  std::optional<automationUsesOutput> Uses;
  std::vector<automationStepOutput> Steps;
  std::string Egress;
  std::vector<std::string> Checks, Secrets;
  std::map<std::string, std::string> SecretBindings;
  std::vector<std::string> Reveal, Network;
  std::vector<automationInputOutput> Inputs;
  std::optional<automationManualOutput> Manual;
  std::string Concurrency;

  static std::vector<std::string> JSONFields() {
    return {"id",     "folder", "description", "on",      "paths",           "changes", "action",
            "worker", "url",    "bash",        "uses",    "steps",           "egress",  "checks",
            "secrets", "secret_bindings", "reveal", "network", "inputs", "manual", "concurrency"};
  }
  Json ToJSON() const;
};

// A null definition gives a record of empty fields.
automationOutput automationDefToOutput(const tarnwick::core::v1::AutomationDefinition* def);
// The text after the action kind in one-line listings.
std::string automationActionSummary(const automationOutput& a);

}  // namespace tw::automationspec

#endif  // TW_AUTOMATIONSPEC_OUTPUT_H_
