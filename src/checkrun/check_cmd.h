// The check command group: the check runs the server keeps for a
// changeset (list, logs, rerun) and letting a contributor's patchset run
// its checks with secrets (allow).
#ifndef TW_CHECKRUN_CHECK_CMD_H_
#define TW_CHECKRUN_CHECK_CMD_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tarnwick::core::v1 {
class CheckRun;
class AllowPatchsetSecretsResponse;
}  // namespace tarnwick::core::v1

namespace tw::checkrun {

// One check run as machine output.
struct checkRunOutput {
  std::string Name{};
  std::string Status{};
  std::string RunID{};
  int32_t Attempt = 0;
  std::string Summary{};
  std::string Daemon{};
  int64_t DurationMs = 0;

  static checkRunOutput From(const tarnwick::core::v1::CheckRun& run);
  static std::vector<std::string> JSONFields() {
    return {"name", "status", "run_id", "attempt", "summary", "daemon", "duration_ms"};
  }
  Json ToJSON() const;
};

// What check allow did.
struct allowPatchsetSecretsOutput {
  std::string Changeset{};
  std::string ChangesetID{};
  std::string PatchsetID{};
  std::string AllowedBy{};
  std::string AllowedAt{};
  std::vector<checkRunOutput> RerunChecks{};

  static allowPatchsetSecretsOutput From(const tarnwick::core::v1::AllowPatchsetSecretsResponse& resp,
                                         const std::string& sentID);
  static std::vector<std::string> JSONFields() {
    return {"changeset", "changeset_id", "patchset_id", "allowed_by", "allowed_at", "rerun_checks"};
  }
  Json ToJSON() const;
};

struct checkCommandArgs {
  std::string changeset;
  std::string key;
};
// The changeset and the check key of check logs and check rerun, from the
// --changeset value and the arguments; `usage` goes into the hints.
Result<checkCommandArgs> resolveCheckCommandArgs(const std::string& changesetFlag,
                                                 const std::vector<std::string>& args, const std::string& usage);

std::unique_ptr<cli::Command> checkCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::checkrun

#endif  // TW_CHECKRUN_CHECK_CMD_H_
