// The frame's access to the workspace around a command's directory: the
// root, binding and state found from the runner (the files themselves and
// their rules: wsmeta/workspace_meta.h), how long a writer waits for the
// workspace's lock, and the mark of a command that writes a workspace.
#ifndef TW_CLI_WORKSPACE_ACCESS_H_
#define TW_CLI_WORKSPACE_ACCESS_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "wsmeta/workspace_meta.h"

namespace tw::cli {

class Command;

// workspaceRootFrom the runner's directory.
Result<std::string> workspaceRoot(const Runner& r);
// A missing slice.json is not_in_workspace; a damaged one fails naming it.
Result<wsmeta::WorkspaceConfig> readWorkspaceConfig(const Runner& r);
// A missing state.json gives an empty state.
Result<wsmeta::WorkspaceState> readWorkspaceState(const Runner& r);
// Write slice.json and state.json of the runner's workspace.
// writeWorkspaceConfig outside any workspace takes the runner's directory as
// the root.
Err writeWorkspaceConfig(const Runner& r, const wsmeta::WorkspaceConfig& cfg);
Err writeWorkspaceState(const Runner& r, const wsmeta::WorkspaceState& st);

struct LocalState {
  UserConfig config;
  wsmeta::WorkspaceConfig workspace;
  wsmeta::WorkspaceState state;
};
Result<LocalState> loadLocalState(const Runner& r);

// The annotation of a command that writes a workspace; the root runs such a
// command holding the lock of the workspace it stands in.
inline constexpr std::string_view kWorkspaceWriter = "workspace-writer";
void MarkWorkspaceWriter(Command& c);
bool IsWorkspaceWriter(const Command& c);

// How long a writer waits for a busy workspace: TW_LOCK_WAIT (a duration)
// when set, else 5 s; a value that is no duration is invalid_env.
Result<Clock::duration> workspaceLockWait(const Runner& r);

}  // namespace tw::cli

#endif  // TW_CLI_WORKSPACE_ACCESS_H_
