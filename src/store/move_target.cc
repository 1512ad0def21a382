// The destination of a move: into an existing folder, refused onto anything
// else that exists, never into itself.
#include "store/move_target.h"

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/repo_path.h"
#include "base/terminal_text.h"

namespace tw::store {

Result<TreeKind> treeKindOf(Result<std::optional<v1::TreeEntry>> entry) {
  if (!entry) return entry.error();
  if (!entry->has_value()) return TreeKind::kNone;
  return (*entry)->kind() == v1::ENTRY_KIND_DIRECTORY ? TreeKind::kFolder : TreeKind::kFile;
}

Result<std::string> ResolveMoveTarget(const std::string& src, const std::string& dst, const MoveLookup& lookup,
                                      const MoveTargetOptions& opts) {
  if (dst == src || Contains(src, dst)) {
    return UserError("invalid_move", "cannot move " + TerminalSafeLine(src) + " into itself",
                     "Pick a destination outside " + TerminalSafeLine(src) + ".");
  }
  auto at = lookup(dst);
  if (!at) return at.error();
  std::string target = dst;
  if (*at == TreeKind::kFolder) {
    target = (dst == "/" ? std::string() : dst) + "/" + std::string(BaseName(src));
    if (opts.normalize) {
      auto inside = opts.normalize(target);
      if (!inside) return inside.error();
      target = *inside;
    }
    at = lookup(target);
    if (!at) return at.error();
  }
  // Moving a path onto the folder it is already in names the source itself:
  // nothing to do, and no hint to remove what "is in the way".
  if (target == src) {
    return UserError("invalid_move", TerminalSafeLine(src) + " is already there",
                     "Pick a destination other than the folder it is in.");
  }
  if (*at != TreeKind::kNone) {
    std::string shown = TerminalSafeLine(target);
    std::string hint = opts.removeCommand ? "Move it away or remove it first (" + opts.removeCommand(shown) + ")."
                                          : "Move it away or remove it first.";
    return UserError("destination_exists", "destination exists: " + shown, hint);
  }
  return target;
}

}  // namespace tw::store
