// The record of a tw create that added a changeset to a dependency tree but
// has not given it its first patchset yet: .tw/create-pending.json, written
// right after AddStackEntry and removed once state.json names the
// changeset. The next tw create reuses that changeset when it goes in the
// same place, and abandons it otherwise, so a retry never leaves a second
// empty changeset behind.
#include "changesets/create_pending.h"

#include <unistd.h>

#include <cerrno>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/json.h"
#include "cli/workspace_access.h"

namespace tw::changesets {
namespace {

constexpr const char* kFile = "create-pending.json";

Result<std::string> recordPath(const cli::Runner& r) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  return wsmeta::twFileOf(*root, kFile);
}

}  // namespace

Result<std::optional<pendingCreate>> readPendingCreate(const cli::Runner& r) {
  using none = std::optional<pendingCreate>;
  auto path = recordPath(r);
  if (!path) return path.error();
  auto doc = wsmeta::readMetadataDoc(*path);
  if (!doc) {
    if (IsNotExist(doc.error())) return none();
    return doc.error();
  }
  pendingCreate p;
  p.changesetID = doc->value("changeset_id", std::string());
  p.stackID = doc->value("dependency_id", std::string());
  p.newTree = doc->value("new_tree", false);
  if (p.changesetID.empty()) return none();
  return none(std::move(p));
}

Err writePendingCreate(const cli::Runner& r, const pendingCreate& p) {
  auto path = recordPath(r);
  if (!path) return path.error();
  Json doc = {{"changeset_id", p.changesetID}, {"dependency_id", p.stackID}, {"new_tree", p.newTree}};
  return WriteJSONFile(*path, doc, 0644);
}

Err clearPendingCreate(const cli::Runner& r) {
  auto path = recordPath(r);
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return SysError("remove", *path);
  return {};
}

}  // namespace tw::changesets
