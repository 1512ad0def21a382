/*
 * Compares the old base, the new head and the layer's edits path by path and turns the differences
 * into sync decisions. A first pass collects candidate paths in a sorted set. A second builds a
 * base, a local and a remote record for each, leaving null for a side that has no file, and hands
 * them to decideWorkspaceSyncPath together with the plan. The last pass needs the conflicts those
 * decisions produced, so it runs after them and adds merge rule files to the remote map.
 */
#include "mount/lazy_sync_plan.h"

#include <map>
#include <set>

#include "folderconfig/merge_rules.h"
#include "workspace/paths.h"
#include "workspace/sync_conflicts.h"

namespace tw::mount {

namespace {

using workspace::BaseSnapshotFile;
using workspace::normalizedMode;

const lazyfs::BaseEntry* fileAt(const lazyfs::Manifest& m, const std::string& path) {
  const lazyfs::BaseEntry* e = m.Lookup(path);
  return e && !e->IsDir() ? e : nullptr;
}

BaseSnapshotFile snapshotFile(const lazyfs::BaseEntry& e, std::string rel, uint32_t mode) {
  return BaseSnapshotFile{e.Path, std::move(rel), e.ContentHash, mode, e.Size};
}

BaseSnapshotFile asSnapshotFile(const workspace::workingFile& w) {
  return BaseSnapshotFile{w.Path, w.RelPath, w.ContentHash, w.Mode, w.Size};
}

}  // namespace

Result<lazySyncPlan> buildLazyWorkspaceSyncPlan(const std::string& prevBase, const std::string& head,
                                                const lazyfs::Manifest& oldManifest,
                                                const lazyfs::Manifest& newManifest, const workspace::Config& ws,
                                                const workspace::workspaceEdits& layerEdits) {
  // Holds pointers into layerEdits; when a path is listed twice, the later edit wins.
  std::map<std::string, const workspace::v1::FileEdit*> edits;
  for (const auto& e : layerEdits.edits) edits[e.path()] = &e;

  std::set<std::string> candidates;
  oldManifest.Files([&](const lazyfs::BaseEntry& o) {
    const lazyfs::BaseEntry* n = fileAt(newManifest, o.Path);
    // Modes are compared normalized, so 0 against 0100644 is no change, while 0100644 against
    // 0100755 is one.
    if (!n || n->ContentHash != o.ContentHash || normalizedMode(n->Mode) != normalizedMode(o.Mode)) {
      candidates.insert(o.Path);
    }
  });
  newManifest.Files([&](const lazyfs::BaseEntry& n) {
    if (!fileAt(oldManifest, n.Path)) candidates.insert(n.Path);
  });
  for (const auto& [p, e] : edits) candidates.insert(p);

  lazySyncPlan out;
  out.base.CommitID = prevBase;
  workspace::workspaceSyncPlan& plan = out.plan;
  for (const auto& path : candidates) {
    const BaseSnapshotFile* b = nullptr;
    if (const lazyfs::BaseEntry* o = fileAt(oldManifest, path)) {
      // b points into the map, which holds because std::map never moves its nodes. substr(1) turns
      // /alice/a into alice/a.
      b = &(out.base.Files[path] = snapshotFile(*o, path.substr(1), o->Mode));
    }
    const BaseSnapshotFile* r = nullptr;
    if (const lazyfs::BaseEntry* n = fileAt(newManifest, path)) {
      auto rel = workspace::workspaceRelPath(ws, path);
      if (!rel) return rel.error();
      r = &(out.remote[path] = snapshotFile(*n, *rel, normalizedMode(n->Mode)));
    }
    std::optional<BaseSnapshotFile> lf;
    if (auto e = edits.find(path); e != edits.end()) {
      if (e->second->op() != "delete") {
        auto w = layerEdits.files.find(path);
        // An upsert without a file record is still planned from the edit's hash and mode, with
        // size 0 and an empty file path.
        workspace::workingFile wf = w != layerEdits.files.end()
                                        ? w->second
                                        : workspace::workingFile{path, path.substr(1), e->second->content_hash(),
                                                                 e->second->mode(), 0, ""};
        lf = asSnapshotFile(wf);
        out.working[path] = std::move(wf);
      }
    } else if (b) {
      // Without an edit the layer shows the base file, so only the head can differ.
      lf = *b;
      out.working[path] = workspace::workingFile{b->Path, b->RelPath, b->ContentHash, b->Mode, b->Size, ""};
    }
    const BaseSnapshotFile* l = lf ? &*lf : nullptr;

    workspace::decideWorkspaceSyncPath(prevBase, head, path, b, l, r, plan);
  }

  // The merge rules the strategy may read for a conflicting path come from
  // the head, also where neither side changed them.
  for (const auto& c : plan.Conflicts) {
    for (const auto& rule : mergerules::ConfigPaths(c.Path)) {
      if (out.remote.count(rule)) continue;
      const lazyfs::BaseEntry* n = newManifest.Lookup(rule);
      if (!n || n->Kind != lazyfs::Kind::File) continue;
      auto rel = workspace::workspaceRelPath(ws, rule);
      // A rule outside the binding is skipped, whereas a candidate outside it fails the plan.
      if (!rel) continue;
      out.remote[rule] = snapshotFile(*n, *rel, normalizedMode(n->Mode));
    }
  }
  return out;
}

}  // namespace tw::mount
