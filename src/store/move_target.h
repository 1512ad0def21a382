// Where a move lands, decided once for every front end that moves repository
// paths (fs mv, the shell's mv, the MCP move edit), as mv and git mv decide
// it: onto an existing folder the source moves into it, onto anything else
// that exists it is refused, and a folder never moves into itself.
#ifndef TW_STORE_MOVE_TARGET_H_
#define TW_STORE_MOVE_TARGET_H_

#include <functional>
#include <optional>
#include <string>

#include "base/result.h"
#include "proto/core/v1/common.pb.h"
#include "store/tree_shape.h"

namespace tw::store {

namespace v1 = ::tarnwick::core::v1;

// What is at a repository path (a link counts as a file).
using MoveLookup = std::function<Result<TreeKind>(const std::string& path)>;

// The kind of a looked-up entry (none: nothing there).
Result<TreeKind> treeKindOf(Result<std::optional<v1::TreeEntry>> entry);

struct MoveTargetOptions {
  // Checks a target made inside a destination folder (a write path the
  // caller may refuse); none takes it as it is.
  std::function<Result<std::string>(const std::string& path)> normalize;
  // How the front end removes a path, for the hint of destination_exists
  // ("tw fs rm /a/b"); none: a hint without a command.
  std::function<std::string(const std::string& shownPath)> removeCommand;
};

// The path `src` ends at when moved onto `dst` (both repository paths):
// `dst` when nothing is there, `dst/<last name of src>` when `dst` is a
// folder and that is free. invalid_move for `dst` equal to or inside `src`,
// and for a target that is `src` itself (already in that folder);
// destination_exists naming the taken target otherwise.
Result<std::string> ResolveMoveTarget(const std::string& src, const std::string& dst, const MoveLookup& lookup,
                                      const MoveTargetOptions& opts = {});

}  // namespace tw::store

#endif  // TW_STORE_MOVE_TARGET_H_
