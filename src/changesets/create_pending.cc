// The record of a tw create that added a changeset to a dependency tree but
// has not given it its first patchset yet: .tw/create-pending.json, written
// right after AddStackEntry and removed once state.json names the
// changeset. The next tw create reuses that changeset when it goes in the
// same place, and abandons it otherwise, so a retry never leaves a second
// empty changeset behind.
#include "changesets/create_pending.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/json.h"
#include "base/terminal_text.h"
#include "cli/workspace_access.h"
#include "wsmeta/metadata_commit.h"
#include "wsmeta/workspace_meta.h"

namespace tw::changesets {
namespace {

constexpr const char* kFile = "create-pending.json";
// Room for the record, with some to spare: ids are short.
constexpr size_t kPendingRoom = 1024;

Result<std::string> recordPath(const cli::Runner& r) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  return wsmeta::twFileOf(*root, kFile);
}

}  // namespace

Result<std::optional<pendingCreate>> readPendingCreate(const cli::Runner& r) {
  using none = std::optional<pendingCreate>;
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  const std::string path = wsmeta::twFileOf(*root, kFile);
  auto doc = wsmeta::readMetadataDoc(path);
  if (!doc) {
    if (IsNotExist(doc.error())) return none();
    return wsmeta::damagedMetadata(*root, kFile, doc.error());
  }
  auto text = [&](const char* key) -> const Json* {
    auto it = doc->find(key);
    return it == doc->end() ? nullptr : &*it;
  };
  const Json* id = text("changeset_id");
  const Json* tree = text("dependency_id");
  const Json* fresh = text("new_tree");
  if (!doc->is_object() || (id && !id->is_string()) || (tree && !tree->is_string()) ||
      (fresh && !fresh->is_boolean())) {
    return wsmeta::damagedMetadata(
        *root, kFile,
        Errorf("decoding {}: changeset_id and dependency_id must be strings and new_tree true or false", path));
  }
  pendingCreate p;
  if (id) p.changesetID = id->get<std::string>();
  if (tree) p.stackID = tree->get<std::string>();
  if (fresh) p.newTree = fresh->get<bool>();
  if (p.changesetID.empty()) return none();
  return none(std::move(p));
}

Err writePendingCreate(const cli::Runner& r, const pendingCreate& p) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  Json doc = {{"changeset_id", p.changesetID}, {"dependency_id", p.stackID}, {"new_tree", p.newTree}};
  return wsmeta::writeRecordFile(*root, kFile, doc);
}

Err reserveCreateRecords(const cli::Runner& r) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  // And what the create's move writes once the server holds its patchset.
  Err e = wsmeta::reserveRecordRoom(*root, kFile, kPendingRoom);
  if (!e) e = wsmeta::reserveMoveRoom(*root);
  if (!e) return {};
  releaseCreateRecords(r);
  int code = FileErrno(e);
  if (code != ENOSPC && code != EDQUOT) return e;
  Error full("disk_full",
             "the file system that holds " + TerminalSafeLine(wsmeta::twDirOf(*root)) + " is full (" + e.Text() +
                 "); tw create records there the changeset it makes, so it made none",
             "Free space there, then run tw create again.");
  full.Cause = std::move(e);
  return Err(std::move(full));
}

void releaseCreateRecords(const cli::Runner& r) {
  auto root = cli::workspaceRoot(r);
  if (!root) return;
  wsmeta::releaseRecordRoom(*root, kFile);
  wsmeta::releaseMoveRoom(*root);
}

Err clearPendingCreate(const cli::Runner& r) {
  auto path = recordPath(r);
  if (!path) return path.error();
  if (::unlink(path->c_str()) != 0 && errno != ENOENT) return SysError("remove", *path);
  return {};
}

}  // namespace tw::changesets
