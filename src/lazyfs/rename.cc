// Moves of files and folders within the layer, and the restore of paths to
// what the base holds.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <set>

#include "base/link_rule.h"
#include "lazyfs/errors.h"
#include "lazyfs/layer.h"
#include "lazyfs/paths.h"

namespace tw::lazyfs {
namespace {

localEntry folder(bool opaque) {
  localEntry e;
  e.Kind = kEntryDir;
  e.Opaque = opaque;
  return e;
}

// Whether the path is one of `keep` or a folder above one.
bool holdsKept(const std::set<std::string>& keep, const std::string& path) {
  if (keep.empty()) return false;
  if (keep.count(path)) return true;
  const std::string prefix = path == "/" ? "/" : path + "/";
  auto it = keep.lower_bound(prefix);
  return it != keep.end() && it->starts_with(prefix);
}

bool keepable(const localEntry& e) { return e.Kind == kEntryFile || e.Kind == kEntryRef || e.Kind == kEntrySymlink; }

}  // namespace

localEntry standInEntry(const std::string& hash, const std::string& target) {
  localEntry e;
  e.Kind = kEntryRef;
  e.Mode = kModeFile;
  e.Hash = hash;
  e.Size = static_cast<int64_t>(target.size());
  return e;
}

void FS::moveSubtreeLocked(const std::string& from, const entryMeta& meta, const std::string& to, Set& set) const {
  localEntry e;
  switch (meta.kind) {
    case Kind::Directory: {
      // A base folder at the destination must not show through.
      const BaseEntry* b = base_->Lookup(to);
      e = folder(b && b->IsDir());
      break;
    }
    case Kind::Symlink:
      // A base link the mount shows as a file holding its target text (one
      // leaving the workspace) moves as that file, as a full workspace's
      // does: moved as a link it could lead out from where it lands.
      if (meta.fromBase && !LinkStaysInside(from, meta.target)) {
        e = standInEntry(meta.hash, meta.target);
        break;
      }
      e.Kind = kEntrySymlink;
      e.Target = meta.target;
      break;
    default:
      if (!meta.local.empty()) {
        // The local content moves with its path; nothing is copied.
        e.Kind = kEntryFile;
        e.Mode = meta.mode;
        e.Local = meta.local;
      } else {
        e.Kind = kEntryRef;
        e.Mode = meta.mode;
        e.Hash = meta.hash;
        e.Size = meta.size;
      }
  }
  // What only this machine shows moves along; a local content keeps its
  // own times.
  e.Perm = meta.perm;
  if (meta.local.empty()) {
    e.MTime = meta.modTimeNs;
    e.ATime = meta.accessTimeNs;
  }
  set[to] = std::move(e);
  if (meta.kind != Kind::Directory) return;
  for (const auto& child : readDirLocked(from)) {
    std::string src = childPath(from, child.Name);
    auto m = lookupMetaLocked(src);
    if (m) moveSubtreeLocked(src, *m, childPath(to, child.Name), set);
  }
}

Err FS::Rename(std::string_view fromPath, std::string_view toPath) {
  if (Err e = writable()) return e;
  auto from = changePath(fromPath);
  if (!from) return from.error();
  auto to = changePath(toPath);
  if (!to) return to.error();
  std::unique_lock lock(mu_);
  auto mf = resolveMetaLocked("rename", *from);
  if (!mf) return mf.error();
  if (*from == *to) return {};
  if (isAtOrBelow(*to, *from)) return PathError("rename", *to, ErrInvalid());
  if (Err e = resolveParentLocked("rename", *to)) return e;
  if (auto mt = lookupMetaLocked(*to)) {
    if (mf->kind == Kind::Directory) {
      if (mt->kind != Kind::Directory) return PathError("rename", *to, ErrNotDir());
      if (!readDirLocked(*to).empty()) return PathError("rename", *to, ErrNotEmpty());
    } else if (mt->kind == Kind::Directory) {
      return PathError("rename", *to, ErrIsDir());
    }
  }
  Set set;
  dropSubtreeLocked(*to, set);
  dropSubtreeLocked(*from, set);
  if (needsWhiteoutLocked(*from)) set[*from] = [] {
    localEntry w;
    w.Kind = kEntryWhiteout;
    return w;
  }();
  moveSubtreeLocked(*from, *mf, *to, set);
  return appendWithCleanup(std::move(set));
}

void FS::materializeBaseLocked(const std::string& path, Set& set) const {
  const BaseEntry* b = base_->Lookup(path);
  if (!b) return;
  localEntry e;
  if (b->IsDir()) {
    e = folder(false);
  } else if (b->Kind == Kind::Symlink && !LinkStaysInside(path, b->Target)) {
    e = standInEntry(b->ContentHash, b->Target);
  } else if (b->Kind == Kind::Symlink) {
    e.Kind = kEntrySymlink;
    e.Target = b->Target;
  } else {
    e.Kind = kEntryRef;
    e.Mode = b->Mode;
    e.Hash = b->ContentHash;
    e.Size = b->Size;
  }
  set[path] = std::move(e);
  if (!b->IsDir()) return;
  for (std::string_view name : base_->Children(path)) materializeBaseLocked(childPath(path, name), set);
}

void FS::freshTimesLocked(const std::vector<std::pair<std::string, bool>>& paths, int64_t now, Set& set) const {
  auto fresh = [&](const std::string& p) {
    auto m = lookupMetaLocked(p);
    if (!m || m->kind != Kind::File || !m->local.empty()) return;
    localEntry e = entryShowingLocked(p, *m);
    e.MTime = e.ATime = now;
    e.Base = e.Base || m->fromBase;
    set[p] = std::move(e);
  };
  for (const auto& [p, hidBelow] : paths) {
    fresh(p);
    if (!hidBelow) continue;
    for (const BaseEntry* f : base_->filesUnder(p)) {
      if (f->Kind == Kind::File) fresh(f->Path);
    }
  }
}

void FS::keepFoldersLocked(const std::vector<std::string>& dirs, std::string_view under, Set& set) const {
  for (const auto& d : dirs) {
    if (d == "/" || !isCleanAbs(d) || !isAtOrBelow(d, under)) continue;
    for (size_t end = d.find('/', 1);; end = d.find('/', end + 1)) {
      std::string a = d.substr(0, end);
      auto it = set.find(a);
      bool folderSet = it != set.end() && it->second && it->second->Kind == kEntryDir;
      auto m = folderSet ? std::nullopt : lookupMetaLocked(a);
      if (!folderSet && (!m || m->kind != Kind::Directory)) {
        // A base folder hidden here stays hidden below the kept one.
        const BaseEntry* b = base_->Lookup(a);
        set[a] = folder(b != nullptr && b->IsDir());
      }
      if (end == std::string::npos) break;
    }
  }
}

bool FS::repeatsBase(const std::string& path, const localEntry& e) const {
  const BaseEntry* b = base_->Lookup(path);
  return e.Kind == kEntryRef && b != nullptr && b->Kind == Kind::File && b->ContentHash == e.Hash && b->Mode == e.Mode;
}

bool FS::timesOnly(const std::string& path, const localEntry& e) const { return e.Perm == 0 && repeatsBase(path, e); }

namespace {

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

}  // namespace

Result<int> FS::Restore(std::string_view path, const std::vector<std::string>& keepDirs) {
  if (Err e = writable()) return e;
  auto clean = cleanWritablePath(path);
  if (!clean) return clean.error();
  if (*clean == "/") return RestoreAll(keepDirs);
  auto p = changePath(*clean);
  if (!p) return p.error();
  std::unique_lock lock(mu_);
  return restoreLocked(*p, keepDirs);
}

Result<int> FS::RestorePaths(const std::vector<std::string>& paths, const std::vector<std::string>& keepDirs,
                             const MoveCheck& check, const std::set<std::string>& keep) {
  if (Err e = writable()) return e;
  std::vector<std::string> clean;
  bool all = false;
  for (const auto& path : paths) {
    auto c = cleanWritablePath(path);
    if (!c) return c.error();
    if (*c == "/") {
      all = true;
      continue;
    }
    auto p = changePath(*c);
    if (!p) return p.error();
    clean.push_back(*p);
  }
  // Same order as a listing that holds the layer still.
  std::unique_lock<std::mutex> hashing(hashMu_);
  std::unique_lock<std::shared_mutex> lock(mu_);
  if (check) {
    auto current = editsOnce(true);
    if (!current) return current.error();
    if (!*current) return MakeError("lazyfs: the local layer changed while it was held still");
    if (Err e = check(**current)) return e;
  }
  // A kept file below a path where the restore brings back the base's file
  // could not stay: nothing is restored then.
  for (const auto& k : keep) {
    if (!isCleanAbs(k)) continue;
    for (size_t slash = k.find('/', 1); slash != std::string::npos; slash = k.find('/', slash + 1)) {
      std::string a = k.substr(0, slash);
      bool restored = all || std::any_of(clean.begin(), clean.end(), [&](const auto& p) { return isAtOrBelow(a, p); });
      const BaseEntry* b = base_->Lookup(a);
      if (restored && b != nullptr && !b->IsDir()) {
        return WrapText(ErrExist(), "lazyfs: restoring " + a + " would remove " + k + ", which is no edit: file exists");
      }
    }
  }
  // Only files and links the layer holds are kept, and counted as kept.
  std::set<std::string> held;
  for (const auto& k : keep) {
    const localEntry* e = isCleanAbs(k) ? entryAt(k) : nullptr;
    if (e != nullptr && keepable(*e)) held.insert(k);
  }
  if (all) return restoreAllLocked(keepDirs, held);
  int count = 0;
  for (const auto& p : clean) {
    auto n = restoreLocked(p, keepDirs, held);
    if (!n) return n.error();
    count += *n;
  }
  return count;
}

void FS::keepEntriesLocked(const std::set<std::string>& keep, const std::string& under, Set& set) const {
  for (const auto& k : keep) {
    if (!isCleanAbs(k) || !isAtOrBelow(k, under)) continue;
    const localEntry* e = entryAt(k);
    if (e == nullptr || !keepable(*e)) continue;
    for (size_t slash = k.find('/', 1); slash != std::string::npos; slash = k.find('/', slash + 1)) {
      std::string a = k.substr(0, slash);
      if (!isAtOrBelow(a, under)) continue;
      auto it = set.find(a);
      // A folder the restore lists, or the base's own that shows again.
      if ((it != set.end() && it->second) || base_->Lookup(a) != nullptr) continue;
      const localEntry* old = entryAt(a);
      localEntry f = old != nullptr && old->Kind == kEntryDir ? *old : folder(false);
      f.Opaque = false;
      set[a] = std::move(f);
    }
    set[k] = *e;
  }
}

Result<int> FS::restoreLocked(const std::string& path, const std::vector<std::string>& keepDirs,
                              const std::set<std::string>& keep) {
  const std::string* p = &path;
  Set set;
  dropSubtreeLocked(*p, set);
  // An entry that only gives a base file the time it shows has no edit to
  // undo: it stays, and so does the time.
  std::erase_if(set, [&](const auto& kv) { return timesOnly(kv.first, *entryAt(kv.first)); });
  int count = 0;
  // The paths whose files show the base again.
  std::vector<std::pair<std::string, bool>> changed;
  for (const auto& [q, none] : set) {
    if (holdsKept(keep, q)) continue;
    const localEntry* e = entryAt(q);
    count += repeatsBase(q, *e) ? 0 : 1;
    changed.emplace_back(q, e->Kind != kEntryDir || e->Opaque);
  }
  if (base_->Lookup(*p) && !baseVisibleLocked(*p)) {
    // Something above hides the base here. The topmost hiding ancestor
    // becomes an opaque folder (what else it hid stays hidden), the folders
    // between it and the path are listed, and the path's base subtree is
    // listed entry by entry, each the same as in the base.
    bool hidden = false;
    for (size_t slash = p->find('/', 1); slash != std::string::npos; slash = p->find('/', slash + 1)) {
      std::string a = p->substr(0, slash);
      const localEntry* e = entryAt(a);
      const bool isDir = e && e->Kind == kEntryDir;
      if (!hidden) {
        if (!e || (isDir && !e->Opaque)) continue;
        hidden = true;
        if (isDir) continue;
        set[a] = folder(true);
        ++count;
      } else if (!isDir) {
        if (e) ++count;
        set[a] = folder(false);
      }
    }
    materializeBaseLocked(*p, set);
    changed.emplace_back(*p, true);
  }
  keepEntriesLocked(keep, *p, set);
  if (Err e = appendWithCleanup(std::move(set))) return e;
  Set after;
  freshTimesLocked(changed, nowNs(), after);
  keepFoldersLocked(keepDirs, *p, after);
  if (Err e = appendWithCleanup(std::move(after))) return e;
  return count;
}

Result<int> FS::RestoreAll(const std::vector<std::string>& keepDirs) {
  if (Err e = writable()) return e;
  std::unique_lock lock(mu_);
  return restoreAllLocked(keepDirs);
}

Result<int> FS::restoreAllLocked(const std::vector<std::string>& keepDirs, const std::set<std::string>& keep) {
  Set kept;
  keepEntriesLocked(keep, "/", kept);
  auto oldEntries = std::move(entries_);
  auto oldChildren = std::move(children_);
  entries_.clear();
  children_.clear();
  recountDirsLocked();
  ++generation_;
  std::vector<std::pair<std::string, bool>> changed;
  int count = 0;
  Set times;  // entries that only give a base file its time: they stay
  for (const auto& [p, e] : oldEntries) {
    if (timesOnly(p, e)) {
      times[p] = e;
      continue;
    }
    if (holdsKept(keep, p)) continue;
    count += repeatsBase(p, e) ? 0 : 1;
    changed.emplace_back(p, e.Kind != kEntryDir || e.Opaque);
  }
  Set after;
  freshTimesLocked(changed, nowNs(), after);
  keepFoldersLocked(keepDirs, "/", after);
  after.merge(times);
  for (auto& [p, e] : after) setLocked(p, std::move(e));
  // Folders first: the map holds them before what they hold.
  for (auto& [p, e] : kept) {
    auto m = lookupMetaLocked(p);
    if (e->Kind == kEntryDir && m && m->kind == Kind::Directory) continue;
    setLocked(p, std::move(e));
  }
  auto w = writeSnapshotEntries(base_->CommitID());
  if (!w) {
    entries_ = std::move(oldEntries);
    children_ = std::move(oldChildren);
    recountDirsLocked();
    ++generation_;
    return w.error();
  }
  for (const auto& [p, e] : oldEntries) {
    if (e.Kind == kEntryFile && !kept.count(p)) dropLocal(e.Local);
  }
  return count;
}

}  // namespace tw::lazyfs
