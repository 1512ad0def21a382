// Repository and workspace paths: canonical global paths, containment, the
// mappings between user input, workspace-relative paths and global paths,
// the reserved .tw segment, and the workspace library's error kinds with
// their one translation into coded errors. Nothing here touches the disk.
#ifndef TW_WORKSPACE_PATHS_H_
#define TW_WORKSPACE_PATHS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/repo_path.h"
#include "base/result.h"
#include "wsmeta/workspace_meta.h"

namespace tw::workspace {

// The workspace binding (slice.json) and state (state.json).
using Config = wsmeta::WorkspaceConfig;
using State = wsmeta::WorkspaceState;

// The included paths of a binding (none when absent).
const std::vector<std::string>& IncludedPaths(const Config& ws);

// ---- Error kinds. Each typed kind wraps its fixed value, so callers can
// test a chain with Is(ErrReservedPath()) or As<ReservedPathError>().

const Err& ErrReservedPath();  // "path refers to reserved .tw metadata"
const Err& ErrOutsideSlice();  // "path is outside the workspace slice"
using wsmeta::DamagedError;
using wsmeta::ErrNotInWorkspace;
using wsmeta::ErrWorkspaceDamaged;

class ReservedPathError : public ErrorNode {
 public:
  explicit ReservedPathError(std::string path) : Path(std::move(path)) {}
  std::string Text() const override { return "path refers to reserved .tw metadata: " + Path; }
  Err Unwrap() const override { return ErrReservedPath(); }
  std::string Path;
};

class OutsideSliceError : public ErrorNode {
 public:
  explicit OutsideSliceError(std::string path) : Path(std::move(path)) {}
  std::string Text() const override { return "path is outside the workspace slice: " + Path; }
  Err Unwrap() const override { return ErrOutsideSlice(); }
  std::string Path;
};

// The coded form of the library's kinds (reserved_path, workspace_damaged,
// not_in_workspace, outside_slice), the original kept as the cause; any
// other error unchanged.
Err translateWorkspaceError(const Err& err);

// ---- Repository path rules.

// Canonical form and containment (base/repo_path.h).
using tw::CanonicalPath;
using tw::canonicalize;
using tw::Canonical;
using tw::Contains;
// p typed relative to root (normally the first included path); p already
// starting with root's account is taken as account-rooted.
Result<std::string> FromWorkspacePath(std::string_view root, std::string_view p);

// ---- Workspace path rules.

// Trimmed, slashes for backslashes, rooted and cleaned; "/" for blank.
std::string CleanGlobalPath(std::string_view p);
// Whether some segment is exactly ".tw".
bool HasReservedTwSegment(std::string_view p);
// The workspace-relative path of a global path: a ReservedPathError or an
// OutsideSliceError when it has none.
Result<std::string> RelPath(const Config& ws, std::string_view globalPath);

// ---- Command-layer mappings (coded errors).

// reserved_path when p has a .tw segment.
Err ensureNotReservedTwPath(std::string_view p);

// A path the server sent (a listing, a patchset, a conflict) that breaks
// the rule for paths tw writes (base/repo_path.h: a .tw or .git component,
// an empty, . or .. component, a name over 255 bytes): the rule's coded
// error, saying the server sent it and the slice's owner must fix it. None
// for a good path.
Err checkServerPath(const Config& ws, std::string_view path);
// A path typed by the user: "." or empty is the first included path,
// "/..." a global path, anything else relative to the root or to the first
// included path.
Result<std::string> workspaceInputToGlobalPath(const Config& ws, std::string_view input);
// A path relative to the workspace root, or to the first included path.
Result<std::string> workspaceRelativePathToGlobalPath(const Config& ws, std::string_view p);
// The coded form of RelPath.
Result<std::string> workspaceRelPath(const Config& ws, std::string_view globalPath);
// CleanGlobalPath of an included path, refusing the repository root.
Result<std::string> canonicalIncludedRoot(std::string_view includedPath);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_PATHS_H_
