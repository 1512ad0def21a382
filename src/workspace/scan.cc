// The walk over a workspace, the hashing pool and the stat cache record.
#include "workspace/scan.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <mutex>
#include <thread>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/heap.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "store/cache_cmd.h"
#include "workspace/confined.h"
#include "workspace/paths.h"

namespace tw::workspace {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kRecordCutoffNs = 10'000'000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

std::string joinRel(const std::string& dir, const std::string& name) { return dir.empty() ? name : dir + "/" + name; }

// The names in an open folder, in byte order.
Result<std::vector<std::string>> listNames(int dirFd, const std::string& shown) {
  auto names = ReadDirNamesAt(dirFd, shown);
  if (names) std::sort(names->begin(), names->end());
  return names;
}

// A folder that holds its own workspace: a real .tw folder with slice.json.
bool isNestedWorkspace(int dirFd) {
  struct stat st;
  if (::fstatat(dirFd, ".tw", &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode)) return false;
  return ::fstatat(dirFd, ".tw/slice.json", &st, 0) == 0;
}

constexpr size_t kLargeScanFiles = 4096;

struct walker {
  const Context& ctx;
  const ConfinedRoot& h;
  Ignore& ignore;
  const std::vector<const FileMap*>& maps;
  const Config& ws;
  ScanCandidates candidates;
  std::vector<std::string> nested;
  int64_t bytes = 0;
  std::optional<std::set<std::string>> tracked;  // gathered when a nested workspace is met

  bool trackedDir(const std::string& rel) {
    if (!tracked) tracked = trackedDirectories(maps);
    return tracked->count(rel) > 0;
  }

  Err walk(int dirFd, const std::string& rel) {
    auto names = listNames(dirFd, h.Abs(rel));
    if (!names) return names.error();
    for (const auto& name : *names) {
      if (Err e = ctx.Error()) return e;
      std::string childRel = joinRel(rel, name);
      struct stat st;
      if (::fstatat(dirFd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) return SysError("lstat", h.Abs(childRel));
      bool isDir = S_ISDIR(st.st_mode);
      if (shouldSkip(childRel) || ignore.Skip(childRel, isDir)) continue;
      if (isDir) {
        UniqueFd child(::openat(dirFd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
        if (!child.valid()) return SysError("open", h.Abs(childRel));
        if (isNestedWorkspace(child.get()) && !trackedDir(childRel)) {
          nested.push_back(childRel);
          continue;
        }
        if (Err e = walk(child.get(), childRel)) return e;
        continue;
      }
      // Pipes, sockets and devices are not workspace files.
      if (!S_ISREG(st.st_mode) && !S_ISLNK(st.st_mode)) continue;
      if (Err e = add(dirFd, name, childRel, st)) return e;
    }
    return {};
  }

  Err add(int dirFd, const std::string& name, const std::string& rel, const struct stat& st) {
    // A walked path is workspace-relative: its global path is itself with a
    // leading slash, and it belongs to the slice only under an included path.
    std::string global = "/" + rel;
    const auto& inc = IncludedPaths(ws);
    if (std::none_of(inc.begin(), inc.end(), [&](const std::string& p) { return Contains(p, global); })) {
      return translateWorkspaceError(OutsideSliceError(global));
    }
    workspaceScanCandidate c;
    c.relPath = rel;
    if (S_ISLNK(st.st_mode)) {
      std::string target(static_cast<size_t>(st.st_size > 0 ? st.st_size : 256), '\0');
      for (;;) {
        ssize_t n = ::readlinkat(dirFd, name.c_str(), target.data(), target.size());
        if (n < 0) return SysError("readlink", h.Abs(rel));
        if (static_cast<size_t>(n) < target.size()) {
          target.resize(static_cast<size_t>(n));
          break;
        }
        target.resize(target.size() * 2);
      }
      c.mode = 0120000;
      c.size = static_cast<int64_t>(target.size());
      c.linkTarget = std::move(target);
    } else {
      c.stat = FileStatOf(st);
      c.mode = c.stat.Mode;
      c.size = c.stat.Size;
    }
    bytes += c.size;
    candidates.push_back(std::move(c));
    return {};
  }
};

}  // namespace

bool shouldSkip(std::string_view rel) {
  size_t slash = rel.find('/');
  std::string_view first = rel.substr(0, slash);
  std::string_view last = rel.substr(rel.rfind('/') == std::string_view::npos ? 0 : rel.rfind('/') + 1);
  if (slash == std::string_view::npos) {
    if (rel == ".agent-meta.json") return true;
    if (rel.size() >= 12 && rel.substr(0, 12) == ".agent-meta-" && rel.substr(rel.size() - 4) == ".tmp") return true;
  }
  if (last == ".tw") return true;
  return first == ".tw" || first == ".git" || first == ".tarnwick";
}

std::set<std::string> trackedDirectories(const std::vector<const FileMap*>& maps) {
  std::set<std::string> dirs;
  for (const FileMap* files : maps) {
    if (!files) continue;
    for (const auto& [global, f] : *files) {
      std::string dir = f.RelPath;
      for (auto slash = dir.rfind('/'); slash != std::string::npos; slash = dir.rfind('/')) {
        dir.resize(slash);
        if (dir.empty() || dir == "." || !dirs.insert(dir).second) break;
      }
    }
  }
  return dirs;
}

int defaultHashWorkers() {
  int n = static_cast<int>(std::thread::hardware_concurrency()) / 2;
  return std::clamp(n, 2, 8);
}

Result<std::vector<store::Object>> hashWorkspaceFiles(const Context& ctx, const std::vector<std::string>& paths,
                                                      int workers, const HashFunc& hash) {
  if (paths.empty()) return std::vector<store::Object>{};
  if (workers < 1) workers = defaultHashWorkers();
  size_t n = std::min(paths.size(), static_cast<size_t>(workers));
  std::vector<store::Object> objects(paths.size());
  std::atomic<size_t> next{0};
  std::atomic<bool> stop{false};
  std::mutex mu;
  Err first;
  auto work = [&] {
    while (!stop.load()) {
      size_t i = next.fetch_add(1);
      if (i >= paths.size()) return;
      Err err = ctx.Error();
      if (!err) {
        auto obj = hash(paths[i]);
        if (obj) {
          objects[i] = std::move(*obj);
          continue;
        }
        err = WrapText(obj.error(), "hash workspace file " + paths[i] + ": " + obj.error().Text());
      }
      std::lock_guard<std::mutex> lock(mu);
      if (!first) first = err;
      stop = true;
    }
  };
  std::vector<std::thread> threads;
  for (size_t i = 0; i < n; i++) threads.emplace_back(work);
  for (auto& t : threads) t.join();
  if (first) return first;
  if (Err e = ctx.Error()) return e;
  return objects;
}

void recordStatCache(const std::string& root, const StatCache& prev,
                     const ScanCandidates& candidates, const std::vector<std::string*>& hashes,
                     int64_t scanStartNs) {
  int64_t cutoff = scanStartNs - kRecordCutoffNs;
  auto recorded = [&](const workspaceScanCandidate& c) {
    return !c.linkTarget && c.stat.ModTimeNs < cutoff && c.stat.ChangeTimeNs < cutoff;
  };
  auto entryOf = [&](size_t i) {
    const auto& c = candidates[i];
    return StatCacheEntry{c.size, c.stat.ModTimeNs, c.mode, *hashes[i], c.stat.ChangeTimeNs, c.stat.Inode};
  };
  // Usually nothing changed: compare in place and write nothing.
  size_t count = 0;
  bool changed = false;
  for (size_t i = 0; i < candidates.size() && !changed; i++) {
    if (!recorded(candidates[i])) continue;
    count++;
    auto it = prev.Files.find(candidates[i].relPath);
    changed = it == prev.Files.end() || !(it->second == entryOf(i));
  }
  if (!changed && count == prev.Files.size()) return;
  std::map<std::string, StatCacheEntry> next;
  for (size_t i = 0; i < candidates.size(); i++) {
    if (recorded(candidates[i])) next[candidates[i].relPath] = entryOf(i);
  }
  WriteStatCache(root, next);
}

namespace {

// The walk of one scan and what it stands on.
struct walkedWorkspace {
  std::string root;
  std::optional<store::ObjectCache> cache;
  std::optional<ConfinedRoot> h;
  std::optional<walker> w;
  int64_t startNs = 0;
  workspaceScanStats stats;
};

Err walkWorkspace(const cli::Runner& r, const Config& ws, const Context& ctx, const std::vector<const FileMap*>& maps,
                  Ignore& ignore, walkedWorkspace& out) {
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  out.cache = std::move(*cache);
  auto started = Clock::now();
  out.startNs = nowNs();
  auto h = ConfinedRoot::Open(out.root);
  if (!h) return h.error();
  out.h = std::move(*h);
  auto rootFd = out.h->OpenDir("");
  if (!rootFd) return rootFd.error();
  out.w.emplace(walker{ctx, *out.h, ignore, maps, ws, {}, {}, 0, std::nullopt});
  Err walkErr = out.w->walk(rootFd->get(), "");
  out.stats.WalkDuration = Clock::now() - started;
  out.stats.FileCount = static_cast<int>(out.w->candidates.size());
  out.stats.ByteCount = out.w->bytes;
  if (walkErr) return walkErr;
  for (const auto& n : out.w->nested) {
    r.errOut() << "warning: skipping " << TerminalSafeLine(n)
               << ": it is another tw workspace (it has its own .tw); its files are not part of this one\n";
  }
  return {};
}

// Hashes one candidate into the object cache.
HashFunc candidateHasher(const walkedWorkspace& ww, const std::map<std::string, size_t>& byAbs) {
  return [&ww, &byAbs](const std::string& abs) -> Result<store::Object> {
    const auto& c = ww.w->candidates[byAbs.at(abs)];
    if (c.linkTarget) return ww.cache->PutBytes(*c.linkTarget);
    // Opened beneath the root without following links: a folder swapped
    // for a link since the walk fails here instead of leading outside.
    auto fd = ww.h->OpenFile(c.relPath, O_RDONLY | O_NONBLOCK);
    if (!fd) return fd.error();
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return SysError("stat", abs);
    if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", GoQuote(c.relPath));
    return ww.cache->PutFd(fd->get(), abs);
  };
}

}  // namespace

Result<std::pair<WorkingFiles, workspaceScanStats>> scanWorkspaceFilesWithStats(
    const cli::Runner& r, const Config& ws, const Context& ctx, int workers, const std::vector<const FileMap*>& mapsIn) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  if (IncludedPaths(ws).empty()) return MakeError("workspace has no included paths");
  std::vector<const FileMap*> maps = mapsIn;
  BaseSnapshot base;
  if (maps.empty()) {
    auto snap = ReadBaseSnapshotAt(*root);
    if (!snap) return snap.error();
    base = std::move(*snap);
    maps.push_back(&base.Files);
  }
  size_t known = 0;
  for (const FileMap* m : maps) known += m->size();
  // Some kilobytes per file go through the heap during a scan.
  if (known >= kLargeScanFiles) PrepareLargeHeap(known * 4096);
  Ignore ignore = NewIgnore(*root, maps, ws);
  StatCache statCache = ReadStatCache(*root);
  walkedWorkspace ww;
  ww.root = *root;
  if (Err e = walkWorkspace(r, ws, ctx, maps, ignore, ww)) return e;
  walker& w = *ww.w;
  const ConfinedRoot* h = &*ww.h;
  workspaceScanStats stats = ww.stats;
  int64_t startNs = ww.startNs;

  // Each file's hash is found where it lies, in the stat cache or among the
  // freshly hashed, and copied nowhere: at 100,000 files every copy of
  // every file costs megabytes of fresh memory.
  std::vector<std::string*> hashes(w.candidates.size(), nullptr);
  std::vector<std::string> toHash;
  std::map<std::string, size_t> byAbs;
  std::vector<size_t> hashedIndex;
  for (size_t i = 0; i < w.candidates.size(); i++) {
    const auto& c = w.candidates[i];
    if (!c.linkTarget) {
      if (std::string* hash = statCache.Hash(c.relPath, c.stat)) {
        hashes[i] = hash;
        continue;
      }
    }
    toHash.push_back(h->Abs(c.relPath));
    byAbs[toHash.back()] = i;
    hashedIndex.push_back(i);
  }
  HashFunc hashOne = candidateHasher(ww, byAbs);
  if (!toHash.empty()) {
    stats.HashWorkers = workers < 1 ? defaultHashWorkers() : workers;
    stats.HashWorkers = std::min(stats.HashWorkers, static_cast<int>(toHash.size()));
  }
  auto hashStarted = Clock::now();
  auto hashed = hashWorkspaceFiles(ctx, toHash, stats.HashWorkers, hashOne);
  stats.HashDuration = Clock::now() - hashStarted;
  if (!hashed) return hashed.error();
  for (size_t k = 0; k < hashedIndex.size(); k++) hashes[hashedIndex[k]] = &(*hashed)[k].ContentHash;
  recordStatCache(*root, statCache, w.candidates, hashes, startNs);
  toHash = {};
  byAbs = {};

  // The hashes leave the cache (their blocks move, nothing is copied), then
  // the cache goes: its memory serves the result below instead of fresh
  // pages.
  std::vector<std::string> hashOf(w.candidates.size());
  for (size_t i = 0; i < hashOf.size(); i++) hashOf[i] = std::move(*hashes[i]);
  hashes = {};
  statCache = StatCache{};
  *hashed = std::vector<store::Object>{};

  // The walk's records are done with: their strings move into the result,
  // and each record's memory is freed for the next result entries.
  WorkingFiles files;
  for (size_t i = 0; !w.candidates.empty(); i++, w.candidates.pop_front()) {
    auto& c = w.candidates.front();
    workingFile f;
    f.Path = "/" + c.relPath;
    f.AbsPath = h->Abs(c.relPath);
    f.RelPath = std::move(c.relPath);
    f.ContentHash = std::move(hashOf[i]);
    f.Mode = c.mode;
    f.Size = c.size;
    std::string key = f.Path;
    files.emplace_hint(files.end(), std::move(key), std::move(f));
  }
  return std::make_pair(std::move(files), stats);
}

bool workingModeAgrees(uint32_t base, uint32_t working) {
  return base == working || ((base & 0170000) == 0120000 && working == 0100644);
}

namespace {

// The order of a global path (the key of a base map) against "/" + rel.
int compareGlobal(std::string_view key, std::string_view rel) {
  if (key.empty()) return -1;
  if (key[0] != '/') return static_cast<unsigned char>(key[0]) < '/' ? -1 : 1;
  return key.substr(1).compare(rel);
}

}  // namespace

Result<workspaceScanDiff> scanWorkspaceAgainstBase(const cli::Runner& r, const Config& ws, const Context& ctx,
                                                   int workers, const FileMap& base) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  if (IncludedPaths(ws).empty()) return MakeError("workspace has no included paths");
  std::vector<const FileMap*> maps{&base};
  if (base.size() >= kLargeScanFiles) PrepareLargeHeap(base.size() * 4096);
  Ignore ignore = NewIgnore(*root, maps, ws);
  // The stat cache is read while the folders are walked.
  StatCacheIndex index;
  std::thread reader([&index, &root] { index = StatCacheIndex::Read(*root); });
  walkedWorkspace ww;
  ww.root = *root;
  Err walkErr = walkWorkspace(r, ws, ctx, maps, ignore, ww);
  reader.join();
  if (walkErr) return walkErr;
  const ScanCandidates& cands = ww.w->candidates;
  const ConfinedRoot& h = *ww.h;

  // The candidates in path byte order, the order of the cache and the base
  // (the walk's order differs only where a name sorts before "/").
  std::vector<uint32_t> order(cands.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
  auto byPath = [&](uint32_t a, uint32_t b) { return cands[a].relPath < cands[b].relPath; };
  if (!std::is_sorted(order.begin(), order.end(), byPath)) std::stable_sort(order.begin(), order.end(), byPath);

  // Each file's hash: the cache's word, else hashed.
  const auto& recs = index.records();
  std::vector<std::string_view> hashOf(cands.size());
  std::vector<const StatCacheRecord*> recOf(cands.size(), nullptr);
  std::vector<std::string> toHash;
  std::map<std::string, size_t> byAbs;
  std::vector<size_t> hashedIndex;
  size_t j = 0;
  for (uint32_t i : order) {
    const auto& c = cands[i];
    while (j < recs.size() && recs[j].path < c.relPath) j++;
    if (j < recs.size() && recs[j].path == c.relPath) {
      recOf[i] = &recs[j];
      if (!c.linkTarget) {
        std::string_view vouched = index.Vouch(recs[j], c.stat);
        if (!vouched.empty()) {
          hashOf[i] = vouched;
          continue;
        }
      }
    }
    toHash.push_back(h.Abs(c.relPath));
    byAbs[toHash.back()] = i;
    hashedIndex.push_back(i);
  }
  workspaceScanDiff out;
  out.stats = ww.stats;
  if (!toHash.empty()) {
    out.stats.HashWorkers = workers < 1 ? defaultHashWorkers() : workers;
    out.stats.HashWorkers = std::min(out.stats.HashWorkers, static_cast<int>(toHash.size()));
  }
  HashFunc hashOne = candidateHasher(ww, byAbs);
  auto hashStarted = Clock::now();
  auto hashed = hashWorkspaceFiles(ctx, toHash, out.stats.HashWorkers, hashOne);
  out.stats.HashDuration = Clock::now() - hashStarted;
  if (!hashed) return hashed.error();
  for (size_t k = 0; k < hashedIndex.size(); k++) hashOf[hashedIndex[k]] = (*hashed)[k].ContentHash;

  // The stat cache, rewritten only when an entry it would hold changed.
  int64_t cutoff = ww.startNs - kRecordCutoffNs;
  auto recorded = [&](const workspaceScanCandidate& c) {
    return !c.linkTarget && c.stat.ModTimeNs < cutoff && c.stat.ChangeTimeNs < cutoff;
  };
  auto entryOf = [&](size_t i) {
    const auto& c = cands[i];
    return StatCacheEntry{c.size, c.stat.ModTimeNs, c.mode, std::string(hashOf[i]), c.stat.ChangeTimeNs,
                          c.stat.Inode};
  };
  size_t count = 0;
  bool changed = false;
  for (size_t i = 0; i < cands.size() && !changed; i++) {
    const auto& c = cands[i];
    if (!recorded(c)) continue;
    count++;
    const StatCacheRecord* rec = recOf[i];
    changed = rec == nullptr || rec->Size != c.size || rec->ModTimeNs != c.stat.ModTimeNs || rec->Mode != c.mode ||
              rec->hash != hashOf[i] || rec->ChangeTimeNs != c.stat.ChangeTimeNs || rec->Inode != c.stat.Inode;
  }
  if (changed || count != recs.size()) {
    std::map<std::string, StatCacheEntry> next;
    for (uint32_t i : order) {
      if (recorded(cands[i])) next.emplace_hint(next.end(), cands[i].relPath, entryOf(i));
    }
    WriteStatCache(*root, next);
  }

  // The comparison with the base, both in path order.
  auto bit = base.begin();
  for (uint32_t i : order) {
    const auto& c = cands[i];
    while (bit != base.end() && compareGlobal(bit->first, c.relPath) < 0) {
      out.missing.push_back(bit->first);
      ++bit;
    }
    if (bit != base.end() && compareGlobal(bit->first, c.relPath) == 0) {
      bool same = bit->second.ContentHash == hashOf[i] && workingModeAgrees(bit->second.Mode, c.mode);
      ++bit;
      if (same) continue;
    }
    workingFile f;
    f.Path = "/" + c.relPath;
    f.AbsPath = h.Abs(c.relPath);
    f.RelPath = c.relPath;
    f.ContentHash = std::string(hashOf[i]);
    f.Mode = c.mode;
    f.Size = c.size;
    std::string key = f.Path;
    out.changed.emplace_hint(out.changed.end(), std::move(key), std::move(f));
  }
  for (; bit != base.end(); ++bit) out.missing.push_back(bit->first);
  return out;
}

Result<WorkingFiles> scanWorkspaceFiles(const cli::Runner& r, const Config& ws, const std::vector<const FileMap*>& maps) {
  auto res = scanWorkspaceFilesWithStats(r, ws, Context::Background(), 0, maps);
  if (!res) return res.error();
  return std::move(res->first);
}

}  // namespace tw::workspace
