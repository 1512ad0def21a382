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
#include "base/tasks.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/workspace_access.h"
#include "diffutil/line_diff.h"
#include "store/cache_cmd.h"
#include "workspace/confined.h"
#include "workspace/paths.h"
#include "workspace/scan_walk.h"

namespace tw::workspace {
namespace {

using Clock = std::chrono::steady_clock;
constexpr int64_t kRecordCutoffNs = 10'000'000;

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

constexpr size_t kLargeScanFiles = 4096;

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

std::set<std::string> trackedDirectoriesOf(const TrackedFiles& files) {
  std::set<std::string> dirs;
  if (!files) return dirs;
  files([&](std::string_view, std::string_view relPath) {
    std::string dir(relPath);
    for (auto slash = dir.rfind('/'); slash != std::string::npos; slash = dir.rfind('/')) {
      dir.resize(slash);
      if (dir.empty() || dir == "." || !dirs.insert(dir).second) break;
    }
  });
  return dirs;
}

std::set<std::string> trackedDirectories(const std::vector<const FileMap*>& maps) {
  return trackedDirectoriesOf(trackedInMaps(maps));
}

int defaultHashWorkers() { return std::clamp(AvailableProcessors() / 2, 2, 8); }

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
        err = Wrap(obj.error(), "hash workspace file " + paths[i]);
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

// The walk of one scan, with its hashing, and what it stands on.
struct walkedWorkspace {
  std::string root;
  std::optional<store::ObjectCache> cache;
  std::optional<ConfinedRoot> h;
  walkResult w;
  int64_t startNs = 0;
  workspaceScanStats stats;
};

int64_t linesOf(const diffutil::addedLineCounter& n) {
  const diffutil::LineCounts got = n.Counts();
  return got.binary ? kLinesBinary : got.added;
}

// Hashes one file into the object cache beneath its folder's descriptor,
// counting its lines on the way; a link's target text stands for its
// content.
Result<store::Object> hashBeneath(const store::ObjectCache& cache, const ConfinedRoot& h, int dirFd,
                                  workspaceScanCandidate& c) {
  diffutil::addedLineCounter lines;
  if (c.linkTarget) {
    lines.Add(*c.linkTarget);
    c.lines = linesOf(lines);
    return cache.PutBytes(*c.linkTarget);
  }
  const std::string abs = h.Abs(c.relPath);
  const auto slash = c.relPath.rfind('/');
  const std::string name = slash == std::string::npos ? c.relPath : c.relPath.substr(slash + 1);
  // Opened without following a link and without waiting on a pipe: a file
  // swapped for either since the walk fails here.
  UniqueFd fd(::openat(dirFd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", abs);
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", abs);
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", GoQuote(c.relPath));
  auto obj = cache.PutFd(fd.get(), abs, st, store::Existing::Trust, [&lines](std::string_view b) { lines.Add(b); });
  if (obj) c.lines = linesOf(lines);
  return obj;
}

// Walks the workspace, hashing every file the stat cache does not vouch for
// on the way.
Err walkWorkspace(const cli::Runner& r, const Config& ws, const Context& ctx, const TrackedFiles& tracked,
                  Ignore& ignore, const StatCacheIndex& statCache, int workers, walkedWorkspace& out) {
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  out.cache = std::move(*cache);
  auto started = Clock::now();
  out.startNs = nowNs();
  auto h = ConfinedRoot::Open(out.root);
  if (!h) return h.error();
  out.h = std::move(*h);
  walkHashing hashing;
  hashing.workers = workers;
  hashing.vouch = [&statCache](workspaceScanCandidate& c) {
    auto rec = statCache.Find(c.relPath);
    if (!rec) return false;
    c.cachedHash = statCache.Vouch(*rec, c.stat);
    c.lines = c.cachedHash.empty() ? kLinesUnknown : rec->Lines;
    return !c.cachedHash.empty();
  };
  hashing.hash = [&out](int dirFd, workspaceScanCandidate& c) { return hashBeneath(*out.cache, *out.h, dirFd, c); };
  Err walkErr = walkWorkspaceTree(ctx, *out.h, ignore, tracked, ws, &hashing, out.w);
  out.stats.WalkDuration = Clock::now() - started;
  out.stats.FileCount = static_cast<int>(out.w.candidates.size());
  out.stats.ByteCount = out.w.bytes;
  out.stats.HashWorkers = hashing.hashWorkers;
  out.stats.HashDuration = hashing.duration;
  out.stats.OutsideSlice = std::move(out.w.outsideSlice);
  for (const auto& rel : out.w.special) out.stats.SpecialFiles.push_back("/" + rel);
  if (walkErr) return walkErr;
  for (const auto& n : out.w.nested) {
    r.errOut() << "warning: skipping " << TerminalSafeLine(n)
               << ": it is another tw workspace (it has its own .tw); its files are not part of this one\n";
  }
  return std::move(hashing.err);
}

// The candidates' positions in byte order of their paths, the order of the
// stat cache and the base (the walk's order differs only where a name sorts
// before "/").
std::vector<uint32_t> pathOrder(const ScanCandidates& cands) {
  std::vector<uint32_t> order(cands.size());
  for (size_t i = 0; i < order.size(); i++) order[i] = static_cast<uint32_t>(i);
  auto byPath = [&](uint32_t a, uint32_t b) { return cands[a].relPath < cands[b].relPath; };
  if (!std::is_sorted(order.begin(), order.end(), byPath)) std::stable_sort(order.begin(), order.end(), byPath);
  return order;
}

// Records the stat cache for a finished scan when an entry it would hold
// differs from what it holds: files (not links) whose modification and
// change times are at least 10 ms before the scan started.
void recordScanStatCache(const std::string& root, const StatCacheIndex& index, const ScanCandidates& cands,
                         const std::vector<uint32_t>& order, int64_t startNs) {
  const int64_t cutoff = startNs - kRecordCutoffNs;
  // The records point into the candidates, which are already in order.
  std::vector<StatCacheRecord> view;
  view.reserve(cands.size());
  for (uint32_t i : order) {
    const auto& c = cands[i];
    if (c.linkTarget || c.stat.ModTimeNs >= cutoff || c.stat.ChangeTimeNs >= cutoff) continue;
    view.push_back(StatCacheRecord{c.relPath, c.contentHash(), c.size, c.stat.ModTimeNs, c.stat.ChangeTimeNs,
                                   c.stat.Inode, c.mode, 0, c.lines});
  }
  index.Record(root, view);
}

int scanWorkers(int requested) { return requested >= 1 ? requested : statWorkers(); }

// Hashes a file again for its line counts, beneath its folder.
Err recountAdded(walkedWorkspace& ww, workspaceScanCandidate& c) {
  const auto slash = c.relPath.rfind('/');
  auto dir = ww.h->OpenDir(slash == std::string::npos ? std::string() : c.relPath.substr(0, slash));
  if (!dir) return dir.error();
  auto obj = hashBeneath(*ww.cache, *ww.h, dir->get(), c);
  if (!obj) return Wrap(obj.error(), "hash workspace file " + ww.h->Abs(c.relPath));
  c.cachedHash = {};
  c.hash = std::move(obj->ContentHash);
  return {};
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
  if (known >= kLargeScanFiles) PrepareLargeHeap(known * 2048);
  TrackedFiles tracked = trackedInMaps(maps);
  Ignore ignore = NewIgnoreTracked(*root, tracked, ws);
  StatCacheIndex statCache = StatCacheIndex::Read(*root);
  walkedWorkspace ww;
  ww.root = *root;
  if (Err e = walkWorkspace(r, ws, ctx, tracked, ignore, statCache, scanWorkers(workers), ww)) return e;
  ScanCandidates& cands = ww.w.candidates;
  const std::vector<uint32_t> order = pathOrder(cands);
  recordScanStatCache(*root, statCache, cands, order, ww.startNs);

  // The walk's records are done with: their strings move into the result.
  WorkingFiles files;
  for (uint32_t i : order) {
    auto& c = cands[i];
    workingFile f;
    f.Path = "/" + c.relPath;
    f.AbsPath = ww.h->Abs(c.relPath);
    f.ContentHash = std::string(c.contentHash());
    f.RelPath = std::move(c.relPath);
    f.Mode = c.mode;
    f.Size = c.size;
    f.Lines = c.lines;
    c.hash = {};
    std::string key = f.Path;
    files.emplace_hint(files.end(), std::move(key), std::move(f));
  }
  return std::make_pair(std::move(files), ww.stats);
}

bool workingModeAgrees(uint32_t base, uint32_t working) {
  // A record without a mode is a plain file.
  if (base == 0) base = 0100644;
  if (working == 0) working = 0100644;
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

namespace {

// The base's records in key order, from an index or from a map.
struct indexCursor {
  const BaseSnapshotIndex& base;
  size_t i = 0;
  bool done() const { return i >= base.size(); }
  baseRecord get() const { return base.at(i); }
  void next() { ++i; }
};
struct mapCursor {
  FileMap::const_iterator it, end;
  bool done() const { return it == end; }
  baseRecord get() const {
    const BaseSnapshotFile& f = it->second;
    return baseRecord{it->first, f.Path, f.RelPath, f.ContentHash, f.Mode, f.Size};
  }
  void next() { ++it; }
};

template <class Cursor>
Result<workspaceScanDiff> scanAgainst(const cli::Runner& r, const Config& ws, const Context& ctx, int workers,
                                      size_t baseSize, Cursor base) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  if (IncludedPaths(ws).empty()) return MakeError("workspace has no included paths");
  if (baseSize >= kLargeScanFiles) PrepareLargeHeap(baseSize * 1024);
  TrackedFiles tracked = [base](const std::function<void(std::string_view, std::string_view)>& fn) {
    for (Cursor c = base; !c.done(); c.next()) {
      baseRecord rec = c.get();
      fn(rec.key, rec.relPath);
    }
  };
  Ignore ignore = NewIgnoreTracked(*root, tracked, ws);
  StatCacheIndex statCache = StatCacheIndex::Read(*root);
  walkedWorkspace ww;
  ww.root = *root;
  if (Err e = walkWorkspace(r, ws, ctx, tracked, ignore, statCache, scanWorkers(workers), ww)) return e;
  ScanCandidates& cands = ww.w.candidates;
  const ConfinedRoot& h = *ww.h;
  const std::vector<uint32_t> order = pathOrder(cands);

  // The comparison with the base, both in path order. A new file is known
  // with its line counts (what status shows of it): one the stat cache
  // vouched for without them (an entry made before they were kept) is read
  // once more here, and recorded with them below.
  workspaceScanDiff out;
  out.stats = ww.stats;
  const std::set<std::string> special(out.stats.SpecialFiles.begin(), out.stats.SpecialFiles.end());
  auto miss = [&](const baseRecord& rec) {
    // A pipe where a file was is named on its own, not taken as a deletion.
    if (special.count(std::string(rec.key)) != 0) return;
    out.missing.emplace_back(rec.key);
    out.base.emplace_hint(out.base.end(), std::string(rec.key), rec.File());
  };
  for (uint32_t i : order) {
    auto& c = cands[i];
    for (; !base.done(); base.next()) {
      baseRecord rec = base.get();
      if (compareGlobal(rec.key, c.relPath) >= 0) break;
      miss(rec);
    }
    bool added = true;
    if (!base.done()) {
      baseRecord rec = base.get();
      if (compareGlobal(rec.key, c.relPath) == 0) {
        base.next();
        if (rec.contentHash == c.contentHash() && workingModeAgrees(rec.mode, c.mode)) continue;
        out.base.emplace_hint(out.base.end(), std::string(rec.key), rec.File());
        added = false;
      }
    }
    if (added && c.lines == kLinesUnknown) {
      if (Err e = recountAdded(ww, c)) return e;
    }
    workingFile f;
    f.Path = "/" + c.relPath;
    f.AbsPath = h.Abs(c.relPath);
    f.RelPath = c.relPath;
    f.ContentHash = std::string(c.contentHash());
    f.Mode = c.mode;
    f.Size = c.size;
    f.Lines = c.lines;
    std::string key = f.Path;
    out.changed.emplace_hint(out.changed.end(), std::move(key), std::move(f));
  }
  for (; !base.done(); base.next()) miss(base.get());
  recordScanStatCache(*root, statCache, cands, order, ww.startNs);
  return out;
}

}  // namespace

Result<workspaceScanDiff> scanWorkspaceAgainstBase(const cli::Runner& r, const Config& ws, const Context& ctx,
                                                   int workers, const FileMap& base) {
  return scanAgainst(r, ws, ctx, workers, base.size(), mapCursor{base.begin(), base.end()});
}

Result<workspaceScanDiff> scanWorkspaceAgainstBase(const cli::Runner& r, const Config& ws, const Context& ctx,
                                                   int workers, const BaseSnapshotIndex& base) {
  return scanAgainst(r, ws, ctx, workers, base.size(), indexCursor{base});
}

Result<workspaceScanDiff> scanWorkspaceAgainstBase(const cli::Runner& r, const Config& ws, const Context& ctx,
                                                   int workers, const treeSnapshot& base) {
  return scanAgainst(r, ws, ctx, workers, base.size(), base.begin());
}

Result<WorkingFiles> scanWorkspaceFiles(const cli::Runner& r, const Config& ws, const std::vector<const FileMap*>& maps) {
  auto res = scanWorkspaceFilesWithStats(r, ws, Context::Background(), 0, maps);
  if (!res) return res.error();
  return std::move(res->first);
}

}  // namespace tw::workspace
