// Running the checks a workspace's edits trigger on this machine, one after
// another, and reporting them: the core that `ci` and changeset captures
// share, the tree reader over the workspace on disk that plans read, and
// the text forms of the results.
#ifndef TW_CHECKRUN_WORKSPACE_CHECKS_H_
#define TW_CHECKRUN_WORKSPACE_CHECKS_H_

#include <cstdint>
#include <map>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/line_summary.h"
#include "checks/plan.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::checkrun {

// One reported check.
struct WorkspaceCheckResult {
  std::string Name{};
  std::string Status{};  // passed, failed, errored, skipped
  int32_t ExitCode = 0;
  std::string Summary{};
  std::string Log{};
  int64_t SetupMs = 0;
  int64_t RunMs = 0;
  bool Cached = false;
  bool OutOfSlice = false;
  bool Unrunnable = false;

  // Text that is not valid UTF-8 (raw output, a cut) is carried with the
  // bad bytes replaced, so the document always parses.
  Json ToJSON() const;
};

// The document of `ci --json`.
struct ciOutput {
  std::string Workspace;
  std::vector<std::string> ChangedPaths;
  std::vector<WorkspaceCheckResult> Results;  // null in JSON when empty
  Json ToJSON() const;
};

// Reads configuration files from the workspace on disk, through the
// confined workspace access. The tree id is ignored.
class workspaceDiskTreeReader : public checks::TreeReader {
 public:
  workspaceDiskTreeReader(std::string root, std::vector<std::string> includedPaths)
      : root_(std::move(root)), includedPaths_(std::move(includedPaths)) {}
  Result<std::string> ReadFile(const Context& ctx, const std::string& treeID, const std::string& path) override;
  // Workspace-relative slash paths to try, in order.
  std::vector<std::string> candidateRelPaths(std::string_view path) const;

 private:
  std::string root_;
  std::vector<std::string> includedPaths_;
};

std::string cleanDiskLogicalPath(std::string_view p);
Result<std::string> workspaceDiskPath(const std::string& root, std::string_view p);

// The plan's skipped and errored checks, then each runnable check run in
// turn. No changed paths: no results. The check files are read through
// `configReader` when given, else from the workspace on disk. `envBase`:
// variables every host check gets unless its own `env` sets them (a child
// runner's, so that a check run for an agent conversation sees the
// conversation's home rather than the daemon's).
Result<std::vector<WorkspaceCheckResult>> runWorkspaceChecks(
    const Context& ctx, const std::string& root, const std::vector<std::string>& includedPaths,
    const std::vector<std::string>& changedPaths, checks::TreeReader* configReader = nullptr,
    const std::map<std::string, std::string>* envBase = nullptr);

// The run function of `tw ci`.
Err runCI(const cli::Runner& r, const Context& ctx, const cli::Options& opts);

// The one-line result of `ci`, and its parenthesised details.
void printCICheckSummary(std::ostream& out, const WorkspaceCheckResult& res);
std::string ciCheckDetails(const WorkspaceCheckResult& res);
// "0ms", "999ms", "1.0s", "61.0s".
std::string formatCheckDuration(int64_t ms);

}  // namespace tw::checkrun

#endif  // TW_CHECKRUN_WORKSPACE_CHECKS_H_
