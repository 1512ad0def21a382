// The layer's edits against its base: a snapshot of the candidates under
// the read lock, then the changed local contents examined and hashed
// without it (in parallel above 8), remembered by local content name while
// their size and modification time hold, and the whole listing started
// over when the layer rebinds a path under it.
#include <sched.h>

#include <algorithm>
#include <atomic>
#include <thread>

#include "base/coded_error.h"
#include "base/files.h"
#include "lazyfs/errors.h"
#include "lazyfs/layer.h"
#include "lazyfs/paths.h"

namespace tw::lazyfs {

struct FS::pendingHashEdit {
  std::string path;
  std::string local;
  uint32_t mode = 0;
  bool inBase = false;
  std::string baseContentHash;
  uint32_t baseMode = 0;
  hashMemo memo;
  bool hasMemo = false;
};

struct FS::dirtyStatResult {
  int64_t size = 0;
  int64_t modTimeNs = 0;
  std::string hash;
  bool cached = false;
  // The hash is the memo's for this size and time (cached, or remembered
  // by this pass).
  bool remembered = false;
  bool stale = false;
  Err err;
};

struct FS::hashJob {
  size_t dirtyIdx = 0;
  const pendingHashEdit* item = nullptr;
  int64_t size = 0;
  int64_t modTimeNs = 0;
};

struct FS::hashJobResult {
  std::string hash;
  bool cacheable = false;
  bool stale = false;
  Err err;
};

struct FS::editsPass {
  std::vector<Edit> edits;
  std::vector<pendingHashEdit> pending;
  uint64_t generation = 0;
  std::vector<std::string> linkTargets;
};

// The last listing, valid while the layer's entries stay as they were
// (generation) and every local content keeps the size and time its hash
// was remembered with.
struct FS::lastListing {
  uint64_t generation = 0;
  std::vector<Edit> edits;
  struct local {
    std::string name;
    int64_t size = 0;
    int64_t modTimeNs = 0;
  };
  std::vector<local> locals;
  // Targets of the visible local links, hashed again (the content source
  // stores what it hashes).
  std::vector<std::string> linkTargets;
};

namespace {

// Above this many items the work is shared out among workers.
constexpr size_t kSerialItems = 8;

size_t availableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return static_cast<size_t>(n);
  }
  unsigned n = std::thread::hardware_concurrency();
  return n > 0 ? n : 1;
}

// Runs fn(i) for every item: by the caller for a few, else by one worker per
// processor taking the next index from one atomic counter.
void shareOut(size_t n, const std::function<void(size_t)>& fn) {
  if (n <= kSerialItems) {
    for (size_t i = 0; i < n; ++i) fn(i);
    return;
  }
  size_t workers = std::max<size_t>(1, std::min(n, availableProcessors()));
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  threads.reserve(workers);
  for (size_t w = 0; w < workers; ++w) {
    threads.emplace_back([&] {
      for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
    });
  }
  for (auto& t : threads) t.join();
}

// A shared lock on `mu` unless the caller already holds it.
std::shared_lock<std::shared_mutex> readLock(std::shared_mutex& mu, bool locked) {
  return locked ? std::shared_lock<std::shared_mutex>(mu, std::defer_lock) : std::shared_lock<std::shared_mutex>(mu);
}

}  // namespace

std::vector<FS::editCandidate> FS::candidateEditPathsLocked() const {
  std::vector<editCandidate> out;
  out.reserve(entries_.size());
  bool hidden = false;
  for (const auto& [p, e] : entries_) {
    out.push_back({p, &e});
    if (e.Kind == kEntryDir && !e.Opaque) continue;
    const BaseEntry* b = base_->Lookup(p);
    if (b && b->IsDir()) {
      for (const BaseEntry* f : base_->filesUnder(p)) {
        out.push_back({f->Path, nullptr});
        hidden = true;
      }
    }
  }
  // The local entries come in byte order already; base files hidden by
  // them are merged in.
  if (hidden) {
    // A path that is both a local entry and a hidden base file keeps the
    // local entry: it sorts first among equals.
    std::sort(out.begin(), out.end(), [](const editCandidate& a, const editCandidate& b) {
      if (a.path != b.path) return a.path < b.path;
      return a.local != nullptr && b.local == nullptr;
    });
    out.erase(std::unique(out.begin(), out.end(),
                          [](const editCandidate& a, const editCandidate& b) { return a.path == b.path; }),
              out.end());
  }
  return out;
}

Result<FS::editsPass> FS::snapshotEdits(bool locked) {
  auto lock = readLock(mu_, locked);
  editsPass pass;
  pass.generation = generation_;
  auto candidates = candidateEditPathsLocked();
  pass.pending.reserve(candidates.size());
  for (const auto& [p, local] : candidates) {
    const BaseEntry* b = base_->Lookup(p);
    const bool inBase = b && !b->IsDir();
    if (local && local->Kind == kEntryFile) {
      // What lookupMetaLocked finds for a "file" entry, without copying it.
      pendingHashEdit item{std::string(p), local->Local, local->Mode, inBase, inBase ? b->ContentHash : "",
                           inBase ? b->Mode : 0, {}, false};
      if (auto it = hashes_.find(local->Local); it != hashes_.end()) {
        item.memo = it->second;
        item.hasMemo = true;
      }
      pass.pending.push_back(std::move(item));
      continue;
    }
    auto m = lookupMetaLocked(p);
    if (m && m->kind != Kind::Directory) {
      if (m->fromBase) continue;
      std::string hash;
      if (m->kind == Kind::Symlink) {
        auto h = content_->HashBytes(m->target);
        if (!h) return h.error();
        hash = std::move(*h);
        pass.linkTargets.push_back(m->target);
      } else {
        hash = m->hash;
      }
      if (inBase && b->ContentHash == hash && b->Mode == m->mode) continue;
      pass.edits.push_back(Edit{"upsert", std::string(p), std::move(hash), m->mode, ""});
    } else if (inBase) {
      pass.edits.push_back(Edit{"delete", std::string(p), "", 0, ""});
    }
  }
  return pass;
}

bool FS::localStillBound(const std::string& path, const std::string& local, bool locked) {
  auto lock = readLock(mu_, locked);
  const localEntry* e = entryAt(path);
  return e && e->Kind == kEntryFile && e->Local == local;
}

namespace {
// The message of a lost local edit, written and read back in one place.
constexpr std::string_view kLostHead = "the local edit of ", kLostTail = " is lost: its content ";
}  // namespace

std::optional<std::string> LostLocalEditPath(const Err& err) {
  for (Err at = err; at; at = at.Unwrap()) {
    // Either kind of coded error: the layer's own, or the mount server's
    // answer carrying it.
    std::string code, message;
    if (const auto* coded = dynamic_cast<const Error*>(at.node())) {
      code = coded->Code;
      message = coded->Message;
    } else if (const auto* user = dynamic_cast<const UserCodedError*>(at.node())) {
      auto f = user->UserError();
      code = f.code;
      message = f.message;
    }
    if (code != "lazy_workspace_damaged") continue;
    std::string_view m = message;
    if (!m.starts_with(kLostHead)) return std::nullopt;
    size_t end = m.find(kLostTail, kLostHead.size());
    if (end == std::string_view::npos) return std::nullopt;
    return std::string(m.substr(kLostHead.size(), end - kLostHead.size()));
  }
  return std::nullopt;
}

Err FS::missingLocal(const std::string& path, const std::string& local, const Err& cause) const {
  // The path as the user reaches it, for a command that works from anywhere.
  std::string shown = opts_.MountDir.empty() ? path : opts_.MountDir + path;
  Error e("lazy_workspace_damaged",
          std::string(kLostHead) + path + std::string(kLostTail) + dir_ + "/files/" + local +
              " is missing from the layer",
          "Run tw restore " + shown +
              " to show the base's version there; the other edits stay. tw checkpoint list may show a checkpoint "
              "that holds the edit (tw fork <n> <dir> opens it).");
  e.Cause = cause;
  return Err(std::move(e));
}

std::vector<FS::dirtyStatResult> FS::statDirtyFiles(const std::vector<pendingHashEdit>& items, bool locked) {
  std::vector<dirtyStatResult> out(items.size());
  shareOut(items.size(), [&](size_t i) {
    const auto& item = items[i];
    auto& r = out[i];
    auto st = statLocal(item.local);
    if (!st) {
      if (IsNotExist(st.error()) && !localStillBound(item.path, item.local, locked)) {
        r.stale = true;
      } else {
        r.err = IsNotExist(st.error()) ? missingLocal(item.path, item.local, st.error()) : st.error();
      }
      return;
    }
    r.size = st->size;
    r.modTimeNs = st->mtime;
    if (item.hasMemo && item.memo.size == r.size && item.memo.modTime == r.modTimeNs) {
      r.hash = item.memo.hash;
      r.cached = true;
      r.remembered = true;
    }
  });
  return out;
}

Result<bool> FS::hashDirtyJobs(const std::vector<hashJob>& jobs, std::vector<dirtyStatResult>& stats, bool locked) {
  std::unique_lock<std::mutex> hashing(hashMu_, std::defer_lock);
  if (!locked) hashing.lock();
  std::vector<const hashJob*> kept;
  {
    auto lock = readLock(mu_, locked);
    for (const auto& job : jobs) {
      const localEntry* e = entryAt(job.item->path);
      if (!e || e->Kind != kEntryFile || e->Local != job.item->local) return true;
      // Another pass may have remembered it meanwhile.
      auto it = hashes_.find(job.item->local);
      if (it != hashes_.end() && it->second.size == job.size && it->second.modTime == job.modTimeNs) {
        stats[job.dirtyIdx].hash = it->second.hash;
        stats[job.dirtyIdx].cached = true;
        stats[job.dirtyIdx].remembered = true;
      } else {
        kept.push_back(&job);
      }
    }
  }
  if (kept.empty()) return false;

  std::vector<hashJobResult> results(kept.size());
  shareOut(kept.size(), [&](size_t k) {
    const hashJob& job = *kept[k];
    auto& r = results[k];
    auto h = content_->HashFile(dir_ + "/files/" + job.item->local);
    if (!h) {
      if (IsNotExist(h.error()) && !localStillBound(job.item->path, job.item->local, locked)) {
        r.stale = true;
      } else {
        r.err = IsNotExist(h.error()) ? missingLocal(job.item->path, job.item->local, h.error()) : h.error();
      }
      return;
    }
    r.hash = std::move(*h);
    auto st = statLocal(job.item->local);
    if (!st) {
      r.err = st.error();
      return;
    }
    r.cacheable = st->size == job.size && st->mtime == job.modTimeNs;
  });

  Err first;
  bool anyStale = false, anyCacheable = false;
  for (size_t k = 0; k < kept.size(); ++k) {
    auto& r = results[k];
    if (r.err) {
      if (!first) first = r.err;
      continue;
    }
    if (r.stale) {
      anyStale = true;
      continue;
    }
    // A content that changed while it was hashed serves this listing only.
    stats[kept[k]->dirtyIdx].hash = r.hash;
    anyCacheable = anyCacheable || r.cacheable;
  }
  if (anyCacheable) {
    std::unique_lock<std::shared_mutex> lock(mu_, std::defer_lock);
    if (!locked) lock.lock();
    for (size_t k = 0; k < kept.size(); ++k) {
      const auto& r = results[k];
      if (r.err || r.stale || !r.cacheable) continue;
      const localEntry* e = entryAt(kept[k]->item->path);
      if (!e || e->Kind != kEntryFile || e->Local != kept[k]->item->local) continue;
      hashes_[kept[k]->item->local] = hashMemo{kept[k]->size, kept[k]->modTimeNs, r.hash};
      stats[kept[k]->dirtyIdx].remembered = true;
    }
  }
  if (first) return first;
  return anyStale;
}

Result<std::optional<std::vector<Edit>>> FS::editsOnce(bool locked) {
  using Out = std::optional<std::vector<Edit>>;
  auto pass = snapshotEdits(locked);
  if (!pass) return pass.error();
  if (pass->pending.empty()) {
    keepListing(*pass, {}, locked);
    return Out(std::move(pass->edits));
  }
  if (!locked && editsHook_) editsHook_();

  auto stats = statDirtyFiles(pass->pending, locked);
  std::vector<hashJob> jobs;
  for (size_t i = 0; i < stats.size(); ++i) {
    if (stats[i].err) return stats[i].err;
    if (stats[i].stale) return Out();
    if (!stats[i].cached) jobs.push_back(hashJob{i, &pass->pending[i], stats[i].size, stats[i].modTimeNs});
  }
  if (!jobs.empty()) {
    auto restart = hashDirtyJobs(jobs, stats, locked);
    if (!restart) return restart.error();
    if (*restart) return Out();
  }
  auto& edits = pass->edits;
  const size_t fromSnapshot = edits.size();
  edits.reserve(fromSnapshot + pass->pending.size());
  const std::string filesDir = dir_ + "/files/";
  for (size_t i = 0; i < pass->pending.size(); ++i) {
    auto& item = pass->pending[i];
    std::string& hash = stats[i].hash;
    if (item.inBase && hash == item.baseContentHash && item.mode == item.baseMode) continue;
    std::string localPath;
    localPath.reserve(filesDir.size() + item.local.size());
    localPath.append(filesDir).append(item.local);
    edits.push_back(Edit{"upsert", std::move(item.path), std::move(hash), item.mode, std::move(localPath)});
  }
  // Both parts are in path order (paths are unique): merge them.
  std::inplace_merge(edits.begin(), edits.begin() + static_cast<std::ptrdiff_t>(fromSnapshot), edits.end(),
                     [](const Edit& a, const Edit& b) { return a.Path < b.Path; });
  keepListing(*pass, stats, locked);
  return Out(std::move(edits));
}

void FS::keepListing(const editsPass& pass, const std::vector<dirtyStatResult>& stats, bool locked) {
  auto listing = std::make_shared<lastListing>();
  listing->generation = pass.generation;
  for (size_t i = 0; i < pass.pending.size(); ++i) {
    // A hash that serves this listing only (the content changed while it
    // was hashed) cannot be reused.
    if (!stats[i].remembered) return;
    listing->locals.push_back({pass.pending[i].local, stats[i].size, stats[i].modTimeNs});
  }
  listing->edits = pass.edits;
  listing->linkTargets = pass.linkTargets;
  std::unique_lock<std::shared_mutex> lock(mu_, std::defer_lock);
  if (!locked) lock.lock();
  if (generation_ == pass.generation) listing_ = std::move(listing);
}

Result<std::optional<std::vector<Edit>>> FS::reuseListing() {
  std::shared_ptr<const lastListing> listing;
  {
    std::shared_lock lock(mu_);
    if (!listing_ || listing_->generation != generation_) return std::optional<std::vector<Edit>>();
    listing = listing_;
  }
  std::vector<char> same(listing->locals.size(), 0);
  shareOut(listing->locals.size(), [&](size_t i) {
    const auto& l = listing->locals[i];
    auto st = statLocal(l.name);
    same[i] = st && st->size == l.size && st->mtime == l.modTimeNs;
  });
  for (char ok : same) {
    if (!ok) return std::optional<std::vector<Edit>>();
  }
  {
    // The entries moved on meanwhile: list them afresh.
    std::shared_lock lock(mu_);
    if (generation_ != listing->generation) return std::optional<std::vector<Edit>>();
  }
  for (const auto& target : listing->linkTargets) {
    auto h = content_->HashBytes(target);
    if (!h) return h.error();
  }
  return std::optional<std::vector<Edit>>(listing->edits);
}

Result<std::vector<Edit>> FS::Edits() {
  // Nothing changed since the last listing: no snapshot, no content read.
  if (!editsHook_) {
    auto again = reuseListing();
    if (!again) return again.error();
    if (*again) return std::move(**again);
  }
  for (int attempt = 0;; ++attempt) {
    const bool holdStill = attempt >= std::max(0, opts_.MaxEditRestarts);
    std::unique_lock<std::mutex> hashing(hashMu_, std::defer_lock);
    std::unique_lock<std::shared_mutex> still(mu_, std::defer_lock);
    if (holdStill) {
      // The layer kept changing: hold writers off while this pass runs,
      // so that nothing can rebind a path under it. Same order as a
      // hashing pass: hashMu_, then mu_.
      hashing.lock();
      still.lock();
    }
    auto r = editsOnce(holdStill);
    if (!r) return r.error();
    if (*r) return std::move(**r);
    if (holdStill) return MakeError("lazyfs: the local layer changed while it was held still");
  }
}

bool NeedsMerge(const Edit& edit, const Manifest& current, const Manifest& next) {
  const BaseEntry* cur = current.Lookup(edit.Path);
  if (cur && cur->IsDir()) cur = nullptr;
  const BaseEntry* nxt = next.Lookup(edit.Path);
  const bool unchanged = (!cur && !nxt) || (cur && nxt && cur->Kind == nxt->Kind && cur->Mode == nxt->Mode &&
                                            cur->ContentHash == nxt->ContentHash && cur->Target == nxt->Target);
  if (unchanged) return false;
  if (edit.Op == "delete") return nxt != nullptr;
  if (nxt && !nxt->IsDir() && nxt->ContentHash == edit.ContentHash) return nxt->Mode != edit.Mode;
  return true;
}

}  // namespace tw::lazyfs
