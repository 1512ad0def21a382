// The edits of a draft changeset's sync patchset: what the workspace will
// hold after the sync, against the new base.
#include <map>
#include <set>

#include "store/blob_upload.h"
#include "workspace/confined.h"
#include "workspace/edit_source.h"
#include "workspace/sync_cmd.h"

namespace tw::workspace {

// Builds at most one upsert or delete edit per path from a sync plan. The candidates are the
// plan's local, merged and conflicting paths; the content of each comes from merged data first,
// then conflict marker text, then the scanned working file, and a path that already matches the
// new base gets no edit. Generated contents are put into the object cache on the way, and the
// upserts go to the blob upload last, once the edits are sorted.
Result<std::vector<v1::FileEdit>> buildSyncChangesetEdits(const syncSides& s, const syncServer& srv,
                                                          const workspaceSyncPlan& plan, const FileMap& newBase) {
  std::map<std::string, const mergedWorkspaceFile*> merged;
  for (const auto& m : plan.MergedFiles) merged[m.Path] = &m;  // a later entry wins
  std::map<std::string, const Conflict*> conflicts;
  // Here emplace keeps the first record of a path, the reverse of the merged map above.
  for (const auto& c : plan.Conflicts) conflicts.emplace(c.Path, &c);
  std::set<std::string> paths(plan.LocalPaths.begin(), plan.LocalPaths.end());
  for (const auto& [p, m] : merged) paths.insert(p);
  for (const auto& [p, c] : conflicts) paths.insert(p);

  auto stored = [&](const std::string& path, const std::string& data, uint32_t mode) -> Result<workingFile> {
    auto obj = s.cache->PutBytes(data);
    if (!obj) return obj.error();
    // Merged bytes and marker text are file contents, so a link mode, like 0, becomes 0100644;
    // 0100755 is kept.
    uint32_t m = mode == 0 || IsSymlinkMode(mode) ? 0100644 : mode;
    std::string rel = path.size() > 1 ? path.substr(1) : path;
    // The empty last field means there is no file on disk: the bytes are to be read from the
    // cache, where PutBytes has just stored them.
    return workingFile{path, rel, obj->ContentHash, m, obj->Size, ""};
  };

  FileEdits edits;
  WorkingFiles sources;
  for (const auto& path : paths) {
    std::optional<workingFile> content;
    if (auto m = merged.find(path); m != merged.end()) {
      auto w = stored(path, m->second->Data, m->second->Mode);
      if (!w) return w.error();
      content = std::move(*w);
    } else if (auto c = conflicts.find(path); c != conflicts.end()) {
      auto text = workspaceConflictContentInRoot(s, *c->second);
      if (!text) return text.error();
      if (*text) {
        auto w = stored(path, (*text)->data, (*text)->mode);
        if (!w) return w.error();
        content = std::move(*w);
      } else if (auto it = s.working->find(path); it != s.working->end()) {
        // Without a marker text the user's own file is the content; if there is none either, the
        // path can still become a delete below.
        content = it->second;
      }
    } else if (auto it = s.working->find(path); it != s.working->end()) {
      content = it->second;
    }
    auto nb = newBase.find(path);
    const BaseSnapshotFile* target = nb == newBase.end() ? nullptr : &nb->second;
    if (!content && target == nullptr) continue;
    if (content && target != nullptr && content->ContentHash == target->ContentHash &&
        normalizedMode(content->Mode) == normalizedMode(target->Mode)) {
      continue;
    }
    v1::FileEdit e;
    e.set_path(path);
    if (content) {
      e.set_op("upsert");
      e.set_content_hash(content->ContentHash);
      e.set_mode(normalizedMode(content->Mode));
      // The move comes last because the hash and the mode are read from content above.
      sources[path] = std::move(*content);
    } else {
      e.set_op("delete");
    }
    edits.push_back(std::move(e));
  }
  sortFileEdits(edits);
  if (edits.empty()) return edits;
  v1::SliceRef ref;
  ref.set_account(s.ws.Account);
  ref.set_slice(s.ws.Slice);
  // These point into edits, so it must not be sorted or grown from here on.
  std::vector<v1::FileEdit*> ptrs;
  for (auto& e : edits) {
    if (e.op() == "upsert") ptrs.push_back(&e);
  }
  store::blobUploadStats stats;
  if (Err err = store::attachBlobIDsFromFilesWithStats(srv.ctx, *srv.blob, &ref, s.cache, ptrs, &sources,
                                                       store::defaultUploadWorkers(), stats)) {
    return err;
  }
  return edits;
}

}  // namespace tw::workspace
