// The workspace binding and state files in .tw/ and the lookup of the
// workspace root, as the frame and every family read them.
#ifndef TW_CLI_WORKSPACE_META_H_
#define TW_CLI_WORKSPACE_META_H_

#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/user_config.h"

namespace tw::cli {

// slice.json: the workspace binding.
struct WorkspaceConfig {
  std::string Account;
  std::string Slice;
  std::string SliceID;
  std::string DefinitionHash;
  std::optional<std::vector<std::string>> IncludedPaths;  // null when absent
  std::string BaseCommitID;
  std::string ConversationID;

  Json ToJSON() const;
  static Result<WorkspaceConfig> FromJSON(const Json& doc);
};

// state.json: the workspace state.
struct WorkspaceState {
  std::string CurrentChangesetID;
  std::string CurrentPatchsetID;
  std::string BaseCommitID;
  std::string ActiveStackID;

  Json ToJSON() const;
  static Result<WorkspaceState> FromJSON(const Json& doc);
};

// Walks up from `dir` to the first folder holding .tw/slice.json. Fails with
// "not in a tarnwick workspace", or a damaged-workspace error when a .tw
// folder without slice.json comes first.
Result<std::string> FindRoot(const std::string& dir);
// FindRoot from the runner's directory, with coded errors (not_in_workspace,
// workspace_damaged).
Result<std::string> workspaceRoot(const Runner& r);
Result<WorkspaceConfig> readWorkspaceConfig(const Runner& r);
// A missing state.json gives an empty state.
Result<WorkspaceState> readWorkspaceState(const Runner& r);

struct LocalState {
  UserConfig config;
  WorkspaceConfig workspace;
  WorkspaceState state;
};
Result<LocalState> loadLocalState(const Runner& r);

}  // namespace tw::cli

#endif  // TW_CLI_WORKSPACE_META_H_
