// The workspace binding and state files in .tw/, the lookup of the
// workspace root and its two error kinds, as the frame and every family read
// and write them (the frame's runner-based access: cli/workspace_access.h).
// The workspace library (src/workspace) builds the rest of the metadata on
// these.
#ifndef TW_WSMETA_WORKSPACE_META_H_
#define TW_WSMETA_WORKSPACE_META_H_

#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"

namespace tw::wsmeta {

// slice.json: the workspace binding.
struct WorkspaceConfig {
  std::string Account;
  std::string Slice;
  std::string SliceID;
  std::string DefinitionHash;
  std::optional<std::vector<std::string>> IncludedPaths;  // null when absent
  std::string BaseCommitID;
  std::string ConversationID;
  // The workspace's root folder when read from one (readWorkspaceConfigAt);
  // not stored.
  std::string Root;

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

// "not in a tarnwick workspace": no workspace root above a folder. One fixed
// value, recognised anywhere in a chain with Is.
const Err& ErrNotInWorkspace();
// "workspace has lost its slice binding": what every DamagedError wraps.
const Err& ErrWorkspaceDamaged();

// A .tw folder without slice.json.
class DamagedError : public ErrorNode {
 public:
  explicit DamagedError(std::string twDir) : TwDir(std::move(twDir)) {}
  std::string Text() const override;
  Err Unwrap() const override { return ErrWorkspaceDamaged(); }
  std::string TwDir;
};

// Walks up from `dir` (lexical parents) to the first folder holding
// .tw/slice.json. Fails with ErrNotInWorkspace, or a DamagedError when a .tw
// folder without slice.json comes first, or a file-system error.
Result<std::string> FindRoot(const std::string& dir);
// FindRoot from `dir` with coded errors (not_in_workspace, workspace_damaged).
Result<std::string> workspaceRootFrom(const std::string& dir);
// slice.json and state.json of the workspace at a known root. A missing
// slice.json is not_in_workspace, a missing state.json an empty state; a
// damaged one fails naming it.
Result<WorkspaceConfig> readWorkspaceConfigAt(const std::string& root);
Result<WorkspaceState> readWorkspaceStateAt(const std::string& root);
// Write slice.json and state.json (0644, indented) into the root's .tw
// (0755); init writes them before the root is a workspace.
Err writeWorkspaceConfigAt(const std::string& root, const WorkspaceConfig& cfg);
Err writeWorkspaceStateAt(const std::string& root, const WorkspaceState& st);
// Replaces the file `name` in the root's .tw with the document (indented),
// as the writers above do: for a caller that passes members this build does
// not know through unchanged.
Err writeMetadataDocAt(const std::string& root, std::string_view name, const Json& doc);
// The same into a metadata folder that is not a workspace's own .tw (a lazy
// workspace's, kept by its mount), written whole as a lone file.
Err writeWorkspaceConfigIn(const std::string& twDir, const WorkspaceConfig& cfg);
Err writeWorkspaceStateIn(const std::string& twDir, const WorkspaceState& st);

// The key of a workspace in this process's tables of held locks and open
// records: the root's real path (the root as given when it has none).
std::string workspaceKey(const std::string& root);

// The workspace's metadata folder and a file in it.
std::string twDirOf(const std::string& root);
std::string twFileOf(const std::string& root, std::string_view name);
// The decoded JSON object of a metadata file, decoding errors naming it; a
// missing file fails with IsNotExist true.
Result<Json> readMetadataDoc(const std::string& path);
// metadata_damaged for a metadata file of the workspace at root (`name` in
// .tw) that does not decode, or has a folder or a loop of links in its
// place: the error, and how to get past it. Other errors of reading the
// file pass through unchanged.
Err damagedMetadata(const std::string& root, std::string_view name, const Err& cause);

}  // namespace tw::wsmeta

#endif  // TW_WSMETA_WORKSPACE_META_H_
