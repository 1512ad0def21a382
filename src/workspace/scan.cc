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
  const std::set<std::string>& tracked;
  const Config& ws;
  ScanCandidates candidates;
  std::vector<std::string> nested;
  int64_t bytes = 0;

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
        if (!tracked.count(childRel) && isNestedWorkspace(child.get())) {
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

Result<std::pair<WorkingFiles, workspaceScanStats>> scanWorkspaceFilesWithStats(
    const cli::Runner& r, const Config& ws, const Context& ctx, int workers, const std::vector<const FileMap*>& mapsIn) {
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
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
  auto started = Clock::now();
  int64_t startNs = nowNs();
  StatCache statCache = ReadStatCache(*root);
  std::set<std::string> tracked = trackedDirectories(maps);

  auto h = ConfinedRoot::Open(*root);
  if (!h) return h.error();
  auto rootFd = h->OpenDir("");
  if (!rootFd) return rootFd.error();
  walker w{ctx, *h, ignore, tracked, ws, {}, {}, 0};
  Err walkErr = w.walk(rootFd->get(), "");
  workspaceScanStats stats;
  stats.WalkDuration = Clock::now() - started;
  stats.FileCount = static_cast<int>(w.candidates.size());
  stats.ByteCount = w.bytes;
  if (walkErr) return walkErr;
  for (const auto& n : w.nested) {
    r.errOut() << "warning: skipping " << TerminalSafeLine(n)
               << ": it is another tw workspace (it has its own .tw); its files are not part of this one\n";
  }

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
  const store::ObjectCache& objCache = *cache;
  HashFunc hashOne = [&](const std::string& abs) -> Result<store::Object> {
    const auto& c = w.candidates[byAbs.at(abs)];
    if (c.linkTarget) return objCache.PutBytes(*c.linkTarget);
    // Opened beneath the root without following links: a folder swapped
    // for a link since the walk fails here instead of leading outside.
    auto fd = h->OpenFile(c.relPath, O_RDONLY | O_NONBLOCK);
    if (!fd) return fd.error();
    struct stat st;
    if (::fstat(fd->get(), &st) != 0) return SysError("stat", abs);
    if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", GoQuote(c.relPath));
    return objCache.PutFd(fd->get(), abs);
  };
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

Result<WorkingFiles> scanWorkspaceFiles(const cli::Runner& r, const Config& ws, const std::vector<const FileMap*>& maps) {
  auto res = scanWorkspaceFilesWithStats(r, ws, Context::Background(), 0, maps);
  if (!res) return res.error();
  return std::move(res->first);
}

}  // namespace tw::workspace
