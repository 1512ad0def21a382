// Workspace initialisation and hydration of chosen paths, the two folder
// guards, agent guide discovery, and the workspace command tree.
#ifndef TW_WORKSPACE_INIT_CMD_H_
#define TW_WORKSPACE_INIT_CMD_H_

#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "cli/command.h"
#include "cli/context_cmd.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "workspace/hydrate.h"

namespace tw::workspace {

// `init` and `workspace init`: checks the slice out into the runner's
// folder, which must be empty and outside every workspace; slice.json is
// written last, and on failure what this init made is removed again.
Err runWorkspaceInit(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& slice,
                     const std::string& conversationID);
// `workspace hydrate`: rewrites the named files and folders at the
// workspace's base commit.
Err runWorkspaceHydrate(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                        const std::vector<std::string>& paths, bool force = false);

// already_in_workspace, workspace_not_empty, or nothing. A .tw folder is
// allowed; with the folder's lock held, only one holding the lock file alone.
Err requireEmptyWorkspaceInitDir(const cli::Runner& r, bool lockHeld);
// already_in_workspace, agent_workspace_not_empty, or nothing: only
// conversations/, run-homes/ and hidden entries may be there.
Err requireAgentWorkspaceDir(const cli::Runner& r);
// AGENTS.md, CLAUDE.md and GEMINI.md in the included paths' folders, then
// at the root; slash paths relative to the root.
std::vector<std::string> discoverWorkspaceAgentGuides(const cli::Runner& r, const std::vector<std::string>& included);

// The JSON of init.
struct initOutput {
  std::string Workspace;  // account:slice
  std::string SliceRef;   // account/slice
  std::string SliceID;
  std::string BaseCommitID;
  std::string ClientObjectCache;
  hydrateResult Hydrated;
  std::optional<std::vector<std::string>> IncludedPaths;
  std::string FilesUnder;
  std::vector<std::string> AgentGuides;

  static std::vector<std::string> JSONFields() {
    return {"workspace", "slice_id", "base_commit_id", "client_object_cache", "hydrated"};
  }
  Json ToJSON() const;
};

// The JSON of workspace hydrate.
struct hydrateOutput {
  std::string Workspace;
  std::string BaseCommitID;
  std::string ClientObjectCache;
  hydrateResult Hydrated;
  std::vector<std::string> OverwrittenPaths{};  // changed files --force overwrote
  std::string BackupDir{};                      // where their copies went
  std::vector<std::string> ReplacedPaths{};     // pipes, sockets and devices --force replaced

  static std::vector<std::string> JSONFields() {
    return {"workspace",          "base_commit_id", "client_object_cache", "hydrated", "overwritten_paths",
            "backup_dir",         "replaced_paths"};
  }
  Json ToJSON() const;
};

// The root's workspace group: init, workspace (alias ws: init, hydrate),
// and the status commands (context). The root files them under
// "Workspaces & History:".
std::vector<std::unique_ptr<cli::Command>> workspaceCommands(const cli::Runner& r, cli::Options* opts);
std::vector<std::unique_ptr<cli::Command>> statusCommands(const cli::Runner& r, cli::Options* opts,
                                                          cli::AuthProbeFunc probe);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_INIT_CMD_H_
