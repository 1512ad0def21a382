// The policy command: a folder's effective owners, checks, automations,
// secrets and CI runners as the server computes them.
#ifndef TW_CONFIGVALIDATE_POLICY_CMD_H_
#define TW_CONFIGVALIDATE_POLICY_CMD_H_

#include <iosfwd>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "automationspec/output.h"
#include "base/json.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tarnwick::core::v1 {
class FolderPolicyResponse;
}

namespace tw::configvalidate {

struct folderOwnerRuleOutput {
  std::optional<std::vector<std::string>> Paths, Owners;  // null when the server sent none
  int32_t Require = 0;
  int32_t RequireHuman = 0;
  Json ToJSON() const;
};

struct folderCheckOutput {
  std::string ID, Name, Folder, ConfigPath, Run;
  std::vector<std::string> Paths;
  std::string StartedBy;
  bool Required = false;
  Json ToJSON() const;
};

struct folderSecretOutput {
  std::string Name, SecretID, SourceFolder;
  std::vector<std::string> Paths;
  Json ToJSON() const;
};

struct folderPolicyProblemOutput {
  std::string Kind, Folder, File, Message;
  Json ToJSON() const;
};

struct folderPolicyOutput {
  std::string Folder, Account, CommitID, OwnerConfigPath, OwnerSourceFolder;
  std::vector<folderOwnerRuleOutput> OwnerRules;
  std::vector<folderCheckOutput> Checks;
  std::vector<automationspec::automationOutput> Automations;
  std::vector<folderSecretOutput> Secrets;
  bool CanManageSecrets = false;
  std::vector<std::string> CIDaemonIDs, CIDaemonNames;
  std::vector<folderPolicyProblemOutput> Problems;

  static std::vector<std::string> JSONFields() {
    return {"folder",  "account", "commit_id",          "owner_config_path", "owner_source_folder",
            "owner_rules", "checks", "automations", "secrets", "can_manage_secrets", "ci_daemon_ids",
            "ci_daemon_names", "problems"};
  }
  Json ToJSON() const;
};

// A null response gives an all-empty record.
folderPolicyOutput folderPolicyFromProto(const tarnwick::core::v1::FolderPolicyResponse* resp);
// The text form on `out`; the problems on `err` after it.
void printFolderPolicy(std::ostream& out, std::ostream& err, const folderPolicyOutput& p);

std::unique_ptr<cli::Command> policyCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::configvalidate

#endif  // TW_CONFIGVALIDATE_POLICY_CMD_H_
