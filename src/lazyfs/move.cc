// Moving a layer to another base: a rebase keeps the edits and applies
// per-path merge decisions, a switch replaces the edits by a diff. A move
// is decided with the layer held still, writes its new local contents
// first and then the whole new state as one snapshot record naming the new
// base, put in place by the journal's rename; until that rename succeeds
// nothing on disk or in memory has changed.
#include <unistd.h>

#include <algorithm>
#include <chrono>

#include "base/link_rule.h"
#include "base/test_pause.h"
#include "base/text.h"
#include "lazyfs/errors.h"
#include "lazyfs/layer.h"
#include "lazyfs/layer_internal.h"
#include "lazyfs/paths.h"

namespace tw::lazyfs {

namespace {

localEntry folderEntry(bool opaque) {
  localEntry e;
  e.Kind = kEntryDir;
  e.Opaque = opaque;
  return e;
}

// The local entry that shows a base entry as it is.
localEntry entryShowing(const BaseEntry& b) {
  localEntry e;
  if (b.Kind == Kind::Symlink) {
    e.Kind = kEntrySymlink;
    e.Target = b.Target;
    return e;
  }
  e.Kind = kEntryRef;
  e.Mode = NormalizeMode(Kind::File, b.Mode);
  e.Hash = b.ContentHash;
  e.Size = b.Size;
  return e;
}

// The local entry that shows a base entry at `path` the way the mount and a
// full checkout show it there: a link that leaves the workspace is the
// plain file holding its target text.
localEntry entryShowingAt(const std::string& path, const BaseEntry& b) {
  if (b.Kind == Kind::Symlink && !LinkStaysInside(path, b.Target)) return standInEntry(b.ContentHash, b.Target);
  return entryShowing(b);
}

localEntry whiteoutEntry() {
  localEntry e;
  e.Kind = kEntryWhiteout;
  return e;
}

bool sameAsBase(const localEntry& e, const BaseEntry& b) {
  if (b.Kind == Kind::Symlink) return e.Kind == kEntrySymlink && e.Target == b.Target;
  return b.Kind == Kind::File && e.Kind == kEntryRef && e.Hash == b.ContentHash && e.Mode == b.Mode;
}

}  // namespace

std::shared_ptr<const Manifest> FS::Base() const {
  std::shared_lock lock(mu_);
  return base_;
}

struct FS::savedState {
  std::map<std::string, localEntry, std::less<>> entries;
  decltype(FS::children_) children;
  std::shared_ptr<const Manifest> base;
};

void FS::ensureFoldersLocked(const std::string& path) {
  for (size_t slash = path.find('/', 1); slash != std::string::npos; slash = path.find('/', slash + 1)) {
    std::string a = path.substr(0, slash);
    auto m = lookupMetaLocked(a);
    if (m && m->kind == Kind::Directory) continue;
    // A hidden base folder stays hidden below the new one.
    const BaseEntry* b = base_->Lookup(a);
    setLocked(a, folderEntry(b != nullptr && b->IsDir()));
  }
}

void FS::carryMetadataLocked(const std::map<std::string, std::optional<entryMeta>>& before, int64_t now) {
  for (const auto& [p, was] : before) {
    auto m = lookupMetaLocked(p);
    if (!m || !m->local.empty() || m->kind == Kind::Symlink) continue;
    localEntry e = entryShowingLocked(p, *m);
    const localEntry unchanged = e;
    // A path that stays a folder, or a file with the same execute bit,
    // keeps the mode it showed: a private file stays private.
    if (was && was->kind == m->kind && was->perm != 0 && m->perm == 0 &&
        (m->kind == Kind::Directory || NormalizeMode(Kind::File, was->perm) == m->mode)) {
      e.Perm = was->perm;
    }
    if (m->kind == Kind::File) {
      if (was && was->kind == Kind::File && was->local.empty() && was->hash == m->hash) {
        if (m->modTimeNs == 0) e.MTime = was->modTimeNs;
        if (m->accessTimeNs == 0) e.ATime = was->accessTimeNs;
      } else if (m->modTimeNs == 0) {
        e.MTime = e.ATime = now;
      }
    }
    if (e == unchanged) continue;
    e.Base = e.Base || (m->fromBase && m->kind == Kind::File);
    setLocked(p, std::move(e));
  }
}

void FS::dropEmptiedFoldersLocked(const std::vector<std::string>& deleted) {
  for (const auto& p : deleted) {
    for (std::string a(parentOf(p)); a != "/"; a = std::string(parentOf(a))) {
      auto m = lookupMetaLocked(a);
      if (!m || m->kind != Kind::Directory || !readDirLocked(a).empty()) break;
      Set drop;
      dropSubtreeLocked(a, drop);
      for (auto& [q, none] : drop) setLocked(q, std::nullopt);
      if (lookupMetaLocked(a)) setLocked(a, whiteoutEntry());
    }
  }
}

Result<MoveResult> FS::moveLocked(std::shared_ptr<const Manifest> next, const MoveCheck& check,
                                  const std::vector<std::string>& paths,
                                  const std::function<Err(MoveResult&, std::vector<std::string>&, const Manifest&)>& apply) {
  if (Err e = writable()) return e;
  if (!next) return MakeError("lazyfs: a move needs the new base manifest");
  // Same order as a listing that holds the layer still.
  std::unique_lock<std::mutex> hashing(hashMu_);
  std::unique_lock<std::shared_mutex> lock(mu_);
  auto current = editsOnce(true);
  if (!current) return current.error();
  if (!*current) return MakeError("lazyfs: the local layer changed while it was held still");
  if (check) {
    if (Err e = check(**current)) return e;
  }

  savedState old{entries_, children_, base_};
  // What the paths that may change showed before.
  std::map<std::string, std::optional<entryMeta>> before;
  for (const auto& [p, e] : entries_) before.emplace(p, lookupMetaLocked(p));
  for (const auto& p : paths) before.emplace(p, lookupMetaLocked(p));
  std::set<std::string> touched;
  for (const auto& [p, e] : entries_) touched.insert(p);
  const bool newBase = next != base_;
  if (newBase) {
    // Paths whose base entry differs between the two bases, found through
    // the manifests' own indexes: a base of many files costs two lookups
    // per file, not a map of them. A file the new base changes or adds
    // shows the move's time, as a newly written one; the others keep
    // theirs.
    next->Files([&](const BaseEntry& b) {
      const BaseEntry* a = base_->Lookup(b.Path);
      if (a == nullptr || a->IsDir() || a->Kind != b.Kind || a->Mode != b.Mode || a->ContentHash != b.ContentHash ||
          a->Target != b.Target) {
        touched.insert(b.Path);
        before.emplace(b.Path, lookupMetaLocked(b.Path));
      }
    });
    base_->Files([&](const BaseEntry& a) {
      const BaseEntry* b = next->Lookup(a.Path);
      if (b == nullptr || b->IsDir()) touched.insert(a.Path);
    });
  }

  MoveResult result;
  std::vector<std::string> fresh;  // local contents written for this move
  auto undo = [&] {
    entries_ = std::move(old.entries);
    children_ = std::move(old.children);
    base_ = std::move(old.base);
    recountDirsLocked();
    ++generation_;
    for (const auto& name : fresh) ::unlinkat(filesRoot_.get(), name.c_str(), 0);
  };
  base_ = next;
  recountDirsLocked();
  Err err = apply(result, fresh, *old.base);
  TestPausePoint("layer-move");
  if (!err) {
    carryMetadataLocked(before, std::chrono::duration_cast<std::chrono::nanoseconds>(
                                    std::chrono::system_clock::now().time_since_epoch())
                                    .count());
    auto w = writeSnapshotEntries(next->CommitID());
    if (!w) err = w.error();
  }
  if (err) {
    undo();
    return err;
  }
  ++generation_;
  listing_.reset();
  for (const auto& [p, e] : entries_) touched.insert(p);
  // Contents no entry names any more go; open handles keep reading them.
  std::set<std::string> named;
  for (const auto& [p, e] : entries_) {
    if (e.Kind == kEntryFile) named.insert(e.Local);
  }
  for (const auto& [p, e] : old.entries) {
    if (e.Kind == kEntryFile && !named.count(e.Local)) {
      dropLocal(e.Local);
    }
  }
  result.Touched.assign(touched.begin(), touched.end());
  return result;
}

Result<MoveResult> FS::Rebase(std::shared_ptr<const Manifest> next, const std::map<std::string, MergeResult>& decisions,
                              const MoveCheck& check) {
  for (const auto& [p, d] : decisions) {
    auto clean = changePath(p);
    if (!clean) return clean.error();
    if (*clean != p) return PathError("rebase", p, ErrInvalid());
  }
  std::map<std::string, std::string> edited;  // path -> op, filled by the check
  MoveCheck seeEdits = [&](const std::vector<Edit>& current) -> Err {
    for (const auto& e : current) edited[e.Path] = e.Op;
    return check ? check(current) : Err();
  };
  auto apply = [&](MoveResult& res, std::vector<std::string>& fresh) -> Err {
    for (const auto& [p, d] : decisions) {
      if (d.Keep) continue;
      const localEntry* cur = entryAt(p);
      if (d.Theirs) {
        if (cur && cur->Kind == kEntryDir) {
          // A folder of the user's where the new base has a file: both
          // cannot show; the folder stays.
          res.Conflicts.push_back(p);
          continue;
        }
        setLocked(p, std::nullopt);
        const BaseEntry* b = base_->Lookup(p);
        if (b && !b->IsDir() && !lookupMetaLocked(p)) {
          ensureFoldersLocked(p);
          setLocked(p, entryShowingAt(p, *b));
        }
        ++res.Changed;
        continue;
      }
      if (d.Delete) {
        Set drop;
        dropSubtreeLocked(p, drop);
        for (auto& [q, none] : drop) setLocked(q, std::nullopt);
        if (lookupMetaLocked(p)) setLocked(p, whiteoutEntry());
        ++res.Changed;
        continue;
      }
      // Merged content.
      auto lf = newLocal();
      if (!lf) return lf.error();
      fresh.push_back(lf->Local);
      const std::string full = dir_ + "/files/" + lf->Local;
      if (Err e = WriteAll(lf->Fd.get(), d.Content, full)) return e;
      if (!opts_.NoSync && ::fsync(lf->Fd.get()) != 0) return SysError("sync", full);
      if (Err e = lf->Fd.Close(full)) return e;
      uint32_t mode = d.Mode;
      if (mode == 0) {
        auto m = lookupMetaLocked(p);
        mode = m && m->kind == Kind::File ? m->mode : kModeFile;
      }
      Set drop;
      dropSubtreeLocked(p, drop);
      for (auto& [q, none] : drop) setLocked(q, std::nullopt);
      ensureFoldersLocked(p);
      localEntry f;
      f.Kind = kEntryFile;
      f.Mode = NormalizeMode(Kind::File, mode);
      f.Local = lf->Local;
      setLocked(p, std::move(f));
      if (d.Conflict) res.Conflicts.push_back(p);
      ++res.Changed;
    }
    return {};
  };
  std::vector<std::string> decided;
  for (const auto& [p, d] : decisions) decided.push_back(p);
  return moveLocked(std::move(next), seeEdits, decided,
                    [&](MoveResult& res, std::vector<std::string>& fresh, const Manifest& before) -> Err {
    // An entry without an edit shows the old base unchanged; kept, it
    // would hide the new base's version of its path.
    // One whose path the new base leaves as it was hides nothing: it
    // stays, with the mode and times it shows.
    std::vector<std::string> repeats;
    for (const auto& [p, e] : entries_) {
      if (edited.count(p) || (e.Kind != kEntryFile && e.Kind != kEntryRef && e.Kind != kEntrySymlink)) continue;
      const BaseEntry* b = before.Lookup(p);
      const BaseEntry* n = base_->Lookup(p);
      if (b && n && *b == *n) continue;
      if (b && !b->IsDir() && baseVisibleLocked(p)) repeats.push_back(p);
    }
    for (const auto& p : repeats) setLocked(p, std::nullopt);
    if (Err e = apply(res, fresh)) return e;
    // A folder the user deleted where the new base has a file or a link:
    // what was deleted is gone from the new base too, so its entry shows,
    // as a full sync writes it, rather than a deletion of it no one made.
    std::vector<std::string> gone;
    for (const auto& [p, e] : entries_) {
      if (e.Kind != kEntryWhiteout) continue;
      const BaseEntry* b = before.Lookup(p);
      const BaseEntry* n = base_->Lookup(p);
      if (b && b->IsDir() && n && !n->IsDir()) gone.push_back(p);
    }
    for (const auto& p : gone) setLocked(p, std::nullopt);
    // A local entry in a folder only the old base had (a file added where
    // the new base removed the folder's last file) gets the folder as a
    // local one, or it would be left where nothing can reach it.
    std::vector<std::string> stranded;
    for (const auto& [p, e] : entries_) {
      if (e.Kind == kEntryWhiteout) continue;
      std::string parent(parentOf(p));
      if (parent != "/" && !lookupMetaLocked(parent)) stranded.push_back(p);
    }
    for (const auto& p : stranded) ensureFoldersLocked(p);
    return Err();
  });
}

Result<MoveResult> FS::Switch(std::shared_ptr<const Manifest> next,
                              const std::map<std::string, std::optional<BaseEntry>>& diff,
                              const std::set<std::string>& keep, const MoveCheck& check) {
  for (const auto& [p, e] : diff) {
    auto clean = changePath(p);
    if (!clean) return clean.error();
    if (*clean != p || (e && e->Path != p)) return PathError("switch", p, ErrInvalid());
    // A link shown as its target text reads that text by the link's hash.
    if (e && e->Kind == Kind::Symlink && !LinkStaysInside(p, e->Target) && e->ContentHash.empty()) {
      return PathError("switch", p, ErrInvalid());
    }
  }
  std::vector<std::string> diffed;
  for (const auto& [p, e] : diff) diffed.push_back(p);
  return moveLocked(std::move(next), check, diffed, [&](MoveResult& res, std::vector<std::string>&, const Manifest&) -> Err {
    // Besides the entries named, those that only give a base file the
    // mode or times it shows stay where the diff leaves the file.
    std::map<std::string, localEntry, std::less<>> kept;
    for (const auto& [p, e] : entries_) {
      if (keep.count(p) || (!diff.count(p) && repeatsBase(p, e))) kept.emplace(p, e);
    }
    int dropped = 0;
    while (!entries_.empty()) {
      std::string p = entries_.begin()->first;
      if (!kept.count(p)) ++dropped;
      setLocked(p, std::nullopt);
    }
    for (auto& [p, e] : kept) {
      ensureFoldersLocked(p);
      setLocked(p, std::move(e));
    }
    int changed = 0;
    std::vector<std::string> deleted;
    std::vector<std::string> folders;
    for (const auto& [p, e] : diff) {
      if (keep.count(p) && !e) continue;  // a kept entry outlives a deletion
      if (e && e->IsDir()) {
        folders.push_back(p);
        continue;
      }
      if (!e) {
        Set drop;
        dropSubtreeLocked(p, drop);
        for (auto& [q, none] : drop) setLocked(q, std::nullopt);
        if (lookupMetaLocked(p)) setLocked(p, whiteoutEntry());
        deleted.push_back(p);
        ++changed;
        continue;
      }
      const BaseEntry* b = base_->Lookup(p);
      if (b && sameAsBase(entryShowing(*e), *b) && baseVisibleLocked(p) && !entryAt(p)) continue;
      Set drop;
      dropSubtreeLocked(p, drop);
      for (auto& [q, none] : drop) setLocked(q, std::nullopt);
      ensureFoldersLocked(p);
      setLocked(p, entryShowingAt(p, *e));
      ++changed;
    }
    // A folder whose files all stay deleted is gone too, as in a checkout;
    // one the diff names stays, empty or not.
    dropEmptiedFoldersLocked(deleted);
    for (const auto& p : folders) {
      ensureFoldersLocked(p);
      auto m = lookupMetaLocked(p);
      if (m && m->kind == Kind::Directory) continue;
      Set drop;
      dropSubtreeLocked(p, drop);
      for (auto& [q, none] : drop) setLocked(q, std::nullopt);
      // A base folder hidden above stays hidden below this one.
      const BaseEntry* b = base_->Lookup(p);
      setLocked(p, folderEntry(b != nullptr && b->IsDir()));
      ++changed;
    }
    res.Changed = std::max(changed, dropped);
    return {};
  });
}

}  // namespace tw::lazyfs
