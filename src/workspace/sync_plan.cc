// The sync plan, its merge strategies and its prefetch.
#include "workspace/sync_plan.h"

#include <algorithm>
#include <optional>
#include <set>

#include "base/coded_error.h"
#include "base/strings.h"
#include "diffutil/line_merge.h"
#include "folderconfig/sync_merge.h"
#include "store/remote_read.h"

namespace tw::workspace {
namespace {

// Compares the base, working and remote files path by path and sorts the outcome into the lists of
// one plan, which the later steps edit in place. The strategy step turns conflicts into merged
// files or remote writes, drops them, or leaves them. The file/folder step turns writes that kept
// local files block back into conflicts; run before the strategy step, it would miss the writes
// that step adds. The prefetch covers whatever upserts and conflicts the plan holds when it is
// called.
BaseSnapshotFile asSnapshotFile(const workingFile& w) {
  return BaseSnapshotFile{w.Path, w.RelPath, w.ContentHash, w.Mode, w.Size};
}

// A null map reads as one without the path. The pointer returned is into the map, so it lasts only
// as long as that entry.
template <class M>
const typename M::mapped_type* lookup(const M* m, const std::string& path) {
  if (m == nullptr) return nullptr;
  auto it = m->find(path);
  return it == m->end() ? nullptr : &it->second;
}

// A linear search, since the list may be unsorted at this point; callers sort once they are done
// adding.
void addUnique(std::vector<std::string>& list, const std::string& path) {
  if (std::find(list.begin(), list.end(), path) == list.end()) list.push_back(path);
}

void sortPaths(std::vector<std::string>& list) { std::sort(list.begin(), list.end()); }

// The remote side of a conflict written to the workspace (or its deletion):
// what "theirs" and a "newest" rule do.
void takeRemote(const syncSides& s, const std::string& path, workspaceSyncPlan& plan) {
  if (const BaseSnapshotFile* r = lookup(s.remote, path)) {
    plan.RemoteUpserts.push_back(*r);
  } else {
    plan.RemoteDeletes.push_back(path);
  }
  addUnique(plan.UpdatedPaths, path);
  // Recording the conflict put the path on the local list; left there, it would count as both
  // updated and kept.
  plan.LocalPaths.erase(std::remove(plan.LocalPaths.begin(), plan.LocalPaths.end(), path), plan.LocalPaths.end());
}

// The path stays in LocalPaths, unlike in takeRemote, so a merged path is on both lists.
void addMerged(workspaceSyncPlan& plan, mergedWorkspaceFile merged) {
  addUnique(plan.MergedPaths, merged.Path);
  plan.MergedFiles.push_back(std::move(merged));
}

}  // namespace

bool sameWorkspaceFile(const BaseSnapshotFile* a, const BaseSnapshotFile* b) {
  if (a == nullptr || b == nullptr) return a == b;
  return a->ContentHash == b->ContentHash && normalizedMode(a->Mode) == normalizedMode(b->Mode);
}

// Compares each side with the base, and the two sides with each other only when both have changed.
// With a base and a local file of equal hash and mode and no remote file, localSame holds and
// remoteSame does not, so the path goes to UpdatedPaths and RemoteDeletes.
void decideWorkspaceSyncPath(const std::string& oldBase, const std::string& newBase, const std::string& path,
                             const BaseSnapshotFile* b, const BaseSnapshotFile* l, const BaseSnapshotFile* r,
                             workspaceSyncPlan& plan) {
  bool localSame = sameWorkspaceFile(b, l);
  bool remoteSame = sameWorkspaceFile(b, r);
  if (localSame && remoteSame) return;
  if (localSame) {
    plan.UpdatedPaths.push_back(path);
    if (r != nullptr) {
      plan.RemoteUpserts.push_back(*r);
    } else {
      plan.RemoteDeletes.push_back(path);
    }
  } else if (remoteSame) {
    plan.LocalPaths.push_back(path);
  } else if (sameWorkspaceFile(l, r)) {
    // Both sides made the same change, or both deleted the file, so the disk is already right: no
    // upsert or delete goes with the path.
    plan.UpdatedPaths.push_back(path);
  } else {
    // A conflicting path is also a local one, because the workspace keeps its side until a
    // strategy decides otherwise.
    plan.LocalPaths.push_back(path);
    plan.Conflicts.push_back(workspaceConflict(oldBase, newBase, path, b, l, r));
  }
}

workspaceSyncPlan buildWorkspaceSyncPlan(const std::string& oldBase, const std::string& newBase,
                                         const FileMap& base, const WorkingFiles& working, const FileMap& remote) {
  // The set gives each path once and in order, so the lists start out sorted and free of
  // duplicates even though they are filled with plain push_back.
  std::set<std::string> paths;
  for (const auto& [p, f] : base) paths.insert(p);
  for (const auto& [p, f] : working) paths.insert(p);
  for (const auto& [p, f] : remote) paths.insert(p);
  workspaceSyncPlan plan;
  for (const auto& path : paths) {
    // A copy for this turn of the loop only, as working entries have another type; the pointer to
    // it must not be kept past the call.
    std::optional<BaseSnapshotFile> lf;
    if (const workingFile* w = lookup(&working, path)) lf = asSnapshotFile(*w);
    decideWorkspaceSyncPath(oldBase, newBase, path, lookup(&base, path), lf ? &*lf : nullptr, lookup(&remote, path),
                            plan);
  }
  return plan;
}

Result<std::string> normalizeWorkspaceSyncMergeStrategy(const std::string& text) {
  std::string s = ToLowerASCII(TrimSpace(text));
  if (s.empty()) return std::string("line");
  if (s == "line" || s == "ours" || s == "manual" || s == "theirs") return s;
  return UserError("invalid_args", "invalid sync merge strategy " + s,
                   "Use --merge line, --merge manual, --merge ours, or --merge theirs.");
}

// Checks presence and modes before it reads any content. A read that fails is returned as an
// error, while a conflict that merely does not qualify gives nothing, which lets the caller try
// the folder's rule.
Result<std::optional<mergedWorkspaceFile>> tryLineMergeWorkspaceConflict(const syncSides& s, const Conflict& c) {
  using none = std::optional<mergedWorkspaceFile>;
  const BaseSnapshotFile* b = lookup(s.base, c.Path);
  const workingFile* l = lookup(s.working, c.Path);
  const BaseSnapshotFile* r = lookup(s.remote, c.Path);
  if (b == nullptr || l == nullptr || r == nullptr) return none();
  // One side's change of the execute bit merges with the other's edit.
  auto merged_mode = diffutil::MergeFileModes(b->Mode, l->Mode, r->Mode);
  // Base 0100644, local 0100755 and remote 0100644 merge to 0100755; a side that became a link
  // while another was edited gives nothing.
  if (!merged_mode) return none();
  const uint32_t mode = *merged_mode;
  auto base = remoteFileBytes(s.ctx, s.repo, s.cache, s.oldBase, b);
  if (!base) return base.error();
  auto remote = remoteFileBytes(s.ctx, s.repo, s.cache, s.newBase, r);
  if (!remote) return remote.error();
  auto local = confinedLocalWorkspaceFileBytes(s.root, s.cache, l);
  if (!local) return local.error();
  // The outer result says whether the read worked, the inner optional whether the side was found,
  // hence the double dereference further down.
  if (!*base || !*remote || !*local) return none();
  if (!isTextConflictSide(*base) || !isTextConflictSide(*local) || !isTextConflictSide(*remote)) return none();
  auto merged = diffutil::MergeTextLines(**base, **local, **remote);
  if (!merged) return none();
  return none(mergedWorkspaceFile{c.Path, std::move(*merged), mode});
}

// Hands the sides over as callbacks, so a content is read only when the decision asks for it. The
// callbacks capture locals by reference and are valid only during this call.
Result<bool> applySyncMergeRule(const syncSides& s, const Conflict& c, workspaceSyncPlan& plan) {
  using Kind = mergerules::SyncMergeDecision::Kind;
  const BaseSnapshotFile* b = lookup(s.base, c.Path);
  const workingFile* l = lookup(s.working, c.Path);
  const BaseSnapshotFile* r = lookup(s.remote, c.Path);
  mergerules::SyncConflict in;
  in.path = c.Path;
  // Rule files are looked up among the remote files, so a merge.yaml that exists only in the
  // workspace has no effect on this sync.
  in.readRuleFile = [&](const std::string& configPath) -> Result<std::optional<std::string>> {
    return remoteFileBytes(s.ctx, s.repo, s.cache, s.newBase, lookup(s.remote, configPath));
  };
  in.inBase = b != nullptr;
  in.inLocal = l != nullptr;
  in.inRemote = r != nullptr;
  in.readBase = [&]() { return remoteFileBytes(s.ctx, s.repo, s.cache, s.oldBase, b); };
  in.readLocal = [&]() { return confinedLocalWorkspaceFileBytes(s.root, s.cache, l); };
  in.readRemote = [&]() { return remoteFileBytes(s.ctx, s.repo, s.cache, s.newBase, r); };
  in.localMode = l ? l->Mode : 0;
  auto d = mergerules::DecideSyncMerge(in);
  if (!d) return d.error();
  switch (d->kind) {
    case Kind::NotHandled:
      return false;
    // The path is already on the local list, so there is nothing to change in the plan.
    case Kind::KeepLocal:
      return true;
    // One call serves both, since takeRemote itself looks up whether the remote side has the file.
    case Kind::TakeRemote:
    case Kind::DeleteRemote:
      takeRemote(s, c.Path, plan);
      return true;
    case Kind::Merged:
      addMerged(plan, mergedWorkspaceFile{c.Path, std::move(d->data), normalizedMode(d->mode)});
      return true;
  }
  return false;
}

// Collects all blocked paths first and edits the lists afterwards, so that every write is judged
// against the same working files and deletes.
void settleFileFolderConflicts(const syncSides& s, workspaceSyncPlan& plan) {
  if (s.working == nullptr || (plan.RemoteUpserts.empty() && plan.MergedFiles.empty())) return;
  // When the new base replaces the file /acct/p/a by a folder with /acct/p/a/b, the first path is
  // deleted by the sync and must not block the second.
  const std::set<std::string> deleted(plan.RemoteDeletes.begin(), plan.RemoteDeletes.end());
  // A local file stays unless the sync deletes it.
  auto stays = [&](const std::string& p) { return s.working->count(p) > 0 && !deleted.count(p); };
  auto inTheWay = [&](const std::string& w) {
    // For /acct/p/a/b this tests /acct/p/a, /acct/p and /acct. Stopping at slash 0 leaves out the
    // empty root and keeps slash - 1 from wrapping around.
    for (size_t slash = w.rfind('/'); slash != std::string::npos && slash > 0; slash = w.rfind('/', slash - 1)) {
      if (stays(w.substr(0, slash))) return true;
    }
    // The added slash keeps siblings out: below /acct/p/a only names such as /acct/p/a/b match,
    // not /acct/p/ab. Keys with one prefix are adjacent in the ordered map, so the scan stops at
    // the first other key.
    const std::string prefix = w + "/";
    for (auto it = s.working->lower_bound(prefix); it != s.working->end() && it->first.starts_with(prefix); ++it) {
      if (!deleted.count(it->first)) return true;
    }
    return false;
  };
  std::set<std::string> blocked;
  for (const auto& f : plan.RemoteUpserts) {
    if (inTheWay(f.Path)) blocked.insert(f.Path);
  }
  for (const auto& m : plan.MergedFiles) {
    if (inTheWay(m.Path)) blocked.insert(m.Path);
  }
  if (blocked.empty()) return;
  // A blocked path has to leave all four lists, or it would be written or reported as updated
  // while it is also a conflict.
  std::erase_if(plan.RemoteUpserts, [&](const BaseSnapshotFile& f) { return blocked.count(f.Path) > 0; });
  std::erase_if(plan.MergedFiles, [&](const mergedWorkspaceFile& m) { return blocked.count(m.Path) > 0; });
  std::erase_if(plan.UpdatedPaths, [&](const std::string& p) { return blocked.count(p) > 0; });
  std::erase_if(plan.MergedPaths, [&](const std::string& p) { return blocked.count(p) > 0; });
  std::set<std::string> recorded;
  for (const auto& c : plan.Conflicts) recorded.insert(c.Path);
  for (const auto& p : blocked) {
    addUnique(plan.LocalPaths, p);
    if (recorded.count(p)) continue;
    const BaseSnapshotFile* b = lookup(s.base, p);
    const BaseSnapshotFile* r = lookup(s.remote, p);
    std::optional<BaseSnapshotFile> l;
    if (const workingFile* w = lookup(s.working, p)) l = asSnapshotFile(*w);
    Conflict c = workspaceConflict(s.oldBase, s.newBase, p, b, l ? &*l : nullptr, r);
    // The local side is in the way even where it holds no file of this name.
    c.ConflictClass = workspaceConflictClass(b != nullptr, true, r != nullptr);
    plan.Conflicts.push_back(std::move(c));
  }
  sortPaths(plan.LocalPaths);
}

// Expects a normalised strategy, as any other text acts like "ours". The loop may change the other
// lists but not Conflicts, which it is walking; that list is replaced at the end. After an error
// the plan is partly changed and still lists every conflict.
Err applyWorkspaceSyncMergeStrategy(const syncSides& s, const std::string& strategy, workspaceSyncPlan& plan) {
  if (plan.Conflicts.empty() || strategy == "manual") return {};
  std::vector<Conflict> remaining;
  for (const auto& c : plan.Conflicts) {
    if (strategy == "line") {
      auto merged = tryLineMergeWorkspaceConflict(s, c);
      if (!merged) return merged.error();
      if (*merged) {
        addMerged(plan, std::move(**merged));
        continue;
      }
      auto resolved = applySyncMergeRule(s, c, plan);
      if (!resolved) return resolved.error();
      if (!*resolved) remaining.push_back(c);
    } else if (strategy == "theirs") {
      takeRemote(s, c.Path, plan);
    }
    // "ours": the working file stays as it is.
  }
  plan.Conflicts = std::move(remaining);
  // takeRemote and addMerged append in the order of the conflicts, so the path lists are sorted
  // again here.
  sortPaths(plan.LocalPaths);
  sortPaths(plan.UpdatedPaths);
  sortPaths(plan.MergedPaths);
  return {};
}

Err prefetchSyncPlanBlobs(const syncSides& s, const store::BlobServiceClient* blob, const v1::SliceRef* ref,
                          const workspaceSyncPlan& plan, bool lazy) {
  std::vector<store::remoteReadTarget> oldList, newList;
  // A lazy sync leaves out the contents of upserts but still fetches those of conflicts, which the
  // marker files are made from.
  if (!lazy) {
    for (const auto& f : plan.RemoteUpserts) {
      if (!f.ContentHash.empty()) newList.push_back({f.Path, f.ContentHash, f.Size});
    }
  }
  for (const auto& c : plan.Conflicts) {
    const BaseSnapshotFile* b = lookup(s.base, c.Path);
    // The base side is read at the old base and the remote side at the new one, hence two lists;
    // an entry without a hash is skipped.
    if (b != nullptr && !b->ContentHash.empty()) oldList.push_back({b->Path, b->ContentHash, b->Size});
    const BaseSnapshotFile* r = lookup(s.remote, c.Path);
    if (r != nullptr && !r->ContentHash.empty()) newList.push_back({r->Path, r->ContentHash, r->Size});
  }
  if (!oldList.empty()) {
    auto got = store::prefetchRemoteFilesToCache(s.ctx, s.repo, blob, ref, s.cache, s.oldBase, oldList);
    if (!got) return got.error();
  }
  if (!newList.empty()) {
    auto got = store::prefetchRemoteFilesToCache(s.ctx, s.repo, blob, ref, s.cache, s.newBase, newList);
    if (!got) return got.error();
  }
  return {};
}

}  // namespace tw::workspace
