// The full-checkout edit source, the choice of source, and working-file
// reads.
#include "workspace/edit_source.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/text.h"
#include "diffutil/line_diff.h"
#include "store/content_hash.h"
#include "workspace/confined.h"
#include "workspace/lazy_detect.h"
#include "workspace/lazy_hooks.h"
#include "wsmeta/workspace_meta.h"

namespace tw::workspace {
namespace {

using Clock = std::chrono::steady_clock;

bool isLinkMode(uint32_t mode) { return (mode & 0170000) == 0120000; }

Err lazyUnavailable() {
  return UserError("lazy_workspace_unavailable",
                   "this command cannot read the edits of a lazy workspace yet: lazy workspaces come with the mount "
                   "commands",
                   "Use a full checkout (tw init <slice|account:slice> [dir]) for now.");
}

// Reads an open file to its end; with a probe, a zero byte among the first
// `probe` bytes ends the read as binary. With `identify` a binary file is
// read on to its end through Git's blob hash instead, keeping only its first
// bytes: a large file is never held whole, and its diff can still name it.
Result<workingRead> readFdProbing(int fd, const std::string& shown, size_t probe, bool identify = false) {
  workingRead out;
  char buf[65536];
  std::optional<diffutil::gitBlobHasher> hasher;
  uint64_t expected = 0, seen = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      return SysError("read", shown);
    }
    if (n == 0) break;
    if (hasher) {
      hasher->Add(std::string_view(buf, static_cast<size_t>(n)));
      seen += static_cast<uint64_t>(n);
      continue;
    }
    size_t before = out.data.size();
    out.data.append(buf, static_cast<size_t>(n));
    if (probe > 0 && before < probe) {
      size_t end = std::min(out.data.size(), probe);
      if (out.data.find('\0', before) < end) {
        out.binary = true;
        if (!identify) {
          out.data.clear();
          return out;
        }
        struct stat st;
        if (::fstat(fd, &st) != 0) return SysError("stat", shown);
        expected = static_cast<uint64_t>(st.st_size);
        hasher.emplace(expected);
        hasher->Add(out.data);
        seen = out.data.size();
        out.data.resize(end);
      }
    }
  }
  if (hasher) {
    if (seen != expected) return Errorf("{} changed while it was read", shown);
    out.blobID = hasher->ID();
  }
  return out;
}

// A cached object, checked against its name when read whole: objects are
// not synced to disk when stored, so a crash can leave one short. A damaged
// one is removed (the next read fetches the server's copy) and the error
// names the file it stood for.
Result<workingRead> readCached(const store::ObjectCache& cache, const std::string& hash, size_t probe,
                               const std::string& path, bool identify = false) {
  auto fd = cache.Open(hash);
  if (!fd) return fd.error();
  auto read = readFdProbing(fd->get(), hash, probe, identify);
  if (!read || read->binary) return read;
  std::string got = store::RawContentHash(read->data);
  if (got != hash) {
    Err removed = cache.Check(hash);
    if (removed) return WrapText(removed, "the content of " + path + " in this machine's cache is damaged");
    return Wrap(store::cachedHashMismatch(got, hash), path);
  }
  return read;
}

Result<workingRead> readFromDisk(const workingFile& w, size_t probe, bool identify) {
  auto [root, rel] = splitConfinedWorkingPath(w);
  auto h = ConfinedRoot::Open(root);
  if (!h) return h.error();
  if (isLinkMode(w.Mode)) {
    auto target = h->Readlink(rel);
    if (!target) return target.error();
    return workingRead{std::move(*target), false};
  }
  auto fd = h->OpenFile(rel, O_RDONLY | O_CLOEXEC);
  if (!fd) return fd.error();
  struct stat st;
  if (::fstat(fd->get(), &st) != 0) return SysError("stat", w.AbsPath);
  if (!S_ISREG(st.st_mode)) return Errorf("working file {} is not a regular file", w.AbsPath);
  return readFdProbing(fd->get(), w.AbsPath, probe, identify);
}

}  // namespace

// A name the server cannot take (protobuf texts are UTF-8) is refused
// before any call, naming the file escaped.
Err checkEditNames(const FileEdits& edits) {
  for (const auto& e : edits) {
    if (ValidUTF8(e.path())) continue;
    return UserError("invalid_path", "a file name in the workspace is not valid UTF-8: " + GoQuote(e.path()),
                     "Rename the file (tw sends UTF-8 names only), or leave it out with a .gitignore rule.");
  }
  return {};
}

void sortFileEdits(FileEdits& edits) {
  std::stable_sort(edits.begin(), edits.end(), [](const v1::FileEdit& a, const v1::FileEdit& b) {
    if (a.path() != b.path()) return a.path() < b.path();
    return a.op() < b.op();
  });
}

FileEdits diffWorkingFiles(const FileMap& base, const WorkingFiles& files) {
  FileEdits edits;
  for (const auto& [path, w] : files) {
    auto it = base.find(path);
    if (it != base.end() && it->second.ContentHash == w.ContentHash && workingModeAgrees(it->second.Mode, w.Mode)) continue;
    v1::FileEdit e;
    e.set_op("upsert");
    e.set_path(path);
    e.set_content_hash(w.ContentHash);
    e.set_mode(w.Mode);
    edits.push_back(std::move(e));
  }
  for (const auto& [path, b] : base) {
    if (files.count(path)) continue;
    v1::FileEdit e;
    e.set_op("delete");
    e.set_path(path);
    edits.push_back(std::move(e));
  }
  sortFileEdits(edits);
  return edits;
}

workspaceEdits editsFromScan(workspaceScanDiff scanned) {
  workspaceEdits out;
  out.scan = scanned.stats;
  auto started = Clock::now();
  for (const auto& [path, w] : scanned.changed) {
    v1::FileEdit e;
    e.set_op("upsert");
    e.set_path(path);
    e.set_content_hash(w.ContentHash);
    e.set_mode(w.Mode);
    out.edits.push_back(std::move(e));
  }
  for (const auto& path : scanned.missing) {
    v1::FileEdit e;
    e.set_op("delete");
    e.set_path(path);
    out.edits.push_back(std::move(e));
  }
  sortFileEdits(out.edits);
  out.files = std::move(scanned.changed);
  out.baseFiles = std::move(scanned.base);
  out.outsideSlice = scanned.stats.OutsideSlice;
  out.diffDuration = Clock::now() - started;
  return out;
}

Result<workspaceEdits> walkEditSource::edits(const Context& ctx, const std::string&, const FileMap& baseFiles,
                                             int workers) {
  if (!allFiles_) {
    auto scanned = scanWorkspaceAgainstBase(r_, ws_, ctx, workers, baseFiles);
    if (!scanned) return scanned.error();
    workspaceEdits out = editsFromScan(std::move(*scanned));
    // The caller's base is the base: nothing of it is handed back.
    out.baseFiles.clear();
    if (Err e = checkEditNames(out.edits)) return e;
    return out;
  }
  // The base's own map is the only one the scan consults, so it never reads
  // base_snapshot.json itself.
  auto scanned = scanWorkspaceFilesWithStats(r_, ws_, ctx, workers, {&baseFiles});
  if (!scanned) return scanned.error();
  workspaceEdits out;
  out.scan = scanned->second;
  auto started = Clock::now();
  out.edits = diffWorkingFiles(baseFiles, scanned->first);
  // A pipe where a file was is named on its own, not taken as a deletion.
  const auto& special = out.scan.SpecialFiles;
  std::erase_if(out.edits, [&](const v1::FileEdit& e) {
    return e.op() == "delete" && std::find(special.begin(), special.end(), e.path()) != special.end();
  });
  if (Err e = checkEditNames(out.edits)) return e;
  out.files = std::move(scanned->first);
  out.outsideSlice = scanned->second.OutsideSlice;
  out.diffDuration = Clock::now() - started;
  return out;
}

namespace {

lazyHooks& hooks() {
  static lazyHooks h;
  return h;
}

// The lazy workspace around the runner's folder; none for a checkout.
Result<std::unique_ptr<editSource>> lazySource(const cli::Runner& r, const Config& ws, bool useLayerBase,
                                               const FileEdits& ancestors) {
  auto found = currentLazyWorkspace(r);
  if (!found) return found.error();
  if (!*found) return std::unique_ptr<editSource>();
  if (!hooks().makeEditSource) return lazyUnavailable();
  return hooks().makeEditSource(r, ws, **found, useLayerBase, ancestors);
}

}  // namespace

void setLazyHooks(lazyHooks h) { hooks() = std::move(h); }
const lazyHooks& installedLazyHooks() { return hooks(); }

Result<std::unique_ptr<editSource>> editSourceFor(const cli::Runner& r, const Config& ws) {
  return editSourceFor(r, ws, true);
}

Result<std::unique_ptr<editSource>> editSourceFor(const cli::Runner& r, const Config& ws, bool allFiles) {
  auto lazy = lazySource(r, ws, false, {});
  if (!lazy) return lazy.error();
  if (*lazy) return std::move(*lazy);
  return std::unique_ptr<editSource>(std::make_unique<walkEditSource>(r, ws, allFiles));
}

Result<std::unique_ptr<editSource>> lazyLayerEditSourceFor(const cli::Runner& r, const Config& ws,
                                                           const FileEdits& ancestors) {
  return lazySource(r, ws, true, ancestors);
}

std::pair<std::string, std::string> splitConfinedWorkingPath(const workingFile& w) {
  if (!w.RelPath.empty()) {
    auto clean = CleanConfinedRelPath(w.RelPath);
    if (clean && HasSuffix(w.AbsPath, "/" + *clean)) {
      std::string root = w.AbsPath.substr(0, w.AbsPath.size() - clean->size() - 1);
      return {root.empty() ? "/" : root, *clean};
    }
  }
  return {DirName(w.AbsPath), BaseName(w.AbsPath)};
}

namespace {

Result<workingRead> readWorking(const store::ObjectCache* cache, const workingFile& w, size_t probe, bool identify) {
  if (w.AbsPath.empty()) {
    if (cache == nullptr) return MakeError("working file " + w.Path + " has no path on disk and no cache to read");
    return readCached(*cache, w.ContentHash, probe, w.Path, identify);
  }
  auto data = readFromDisk(w, probe, identify);
  if (data) return data;
  // Removed after the scan: the cache may still hold what was scanned.
  if (IsNotExist(data.error()) && !w.ContentHash.empty() && cache != nullptr && cache->Exists(w.ContentHash)) {
    return readCached(*cache, w.ContentHash, probe, w.Path, identify);
  }
  return data.error();
}

diffutil::File diffSide(const std::string& path, workingRead&& r) {
  diffutil::File f{path, true, std::move(r.data)};
  f.BlobID = std::move(r.blobID);
  return f;
}

}  // namespace

namespace {

Result<std::optional<UniqueFd>> largeOnly(UniqueFd fd, const std::string& shown) {
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", shown);
  if (!S_ISREG(st.st_mode) || st.st_size <= kStreamedContentBytes) return std::optional<UniqueFd>();
  return std::optional<UniqueFd>(std::move(fd));
}

// A large text file as a diff side mapped from its file, not copied onto
// the heap; nothing for a binary one (a zero byte in its first bytes), which
// the probing read takes. A cached object is checked against its name.
Result<std::optional<diffutil::File>> mappedTextSide(UniqueFd fd, const std::string& shown, const std::string& path,
                                                     const std::string& wantHash) {
  auto bytes = MapFileBytes(fd.get(), shown);
  if (!bytes) return bytes.error();
  if (diffutil::isBinary(bytes->view())) return std::optional<diffutil::File>();
  if (!wantHash.empty()) {
    std::string got = store::RawContentHash(bytes->view());
    if (got != wantHash) return store::cachedHashMismatch(got, wantHash);
  }
  diffutil::File f{path, true, {}};
  f.Mapped = std::make_shared<const FileBytes>(std::move(*bytes));
  return std::optional<diffutil::File>(std::move(f));
}

}  // namespace

Result<std::optional<UniqueFd>> openLargeCachedObject(const store::ObjectCache& cache, const std::string& hash) {
  auto fd = cache.Open(hash);
  if (!fd) return fd.error();
  return largeOnly(std::move(*fd), hash);
}

Result<std::optional<UniqueFd>> openLargeWorkingFile(const store::ObjectCache* cache, const workingFile& w) {
  if (isLinkMode(w.Mode)) return std::optional<UniqueFd>();
  if (w.AbsPath.empty()) {
    if (cache == nullptr) return std::optional<UniqueFd>();
    return openLargeCachedObject(*cache, w.ContentHash);
  }
  auto [root, rel] = splitConfinedWorkingPath(w);
  auto h = ConfinedRoot::Open(root);
  if (!h) return h.error();
  auto fd = h->OpenFile(rel, O_RDONLY | O_CLOEXEC);
  if (!fd) {
    // Removed after the scan: the cache may still hold what was scanned.
    if (IsNotExist(fd.error()) && !w.ContentHash.empty() && cache != nullptr && cache->Exists(w.ContentHash)) {
      return openLargeCachedObject(*cache, w.ContentHash);
    }
    return fd.error();
  }
  return largeOnly(std::move(*fd), w.AbsPath);
}

Result<workingRead> readWorkingFileProbing(const store::ObjectCache* cache, const workingFile& w, size_t probe) {
  return readWorking(cache, w, probe, false);
}

namespace {

// A large working file as a mapped diff side, mapped only from an object of
// the cache: another program may cut a workspace file short while it is
// mapped, and touching the lost pages ends the process with SIGBUS. The
// object the scan kept stands for the file; without it the open file is
// copied into the cache first, and a file whose size changed during the
// copy is refused rather than shown half read. Nothing without a cache.
Result<std::optional<diffutil::File>> largeWorkingSide(const store::ObjectCache* cache, const workingFile& w,
                                                       UniqueFd fd, const std::string& path) {
  if (w.AbsPath.empty()) return mappedTextSide(std::move(fd), w.ContentHash, path, "");
  if (cache == nullptr) return std::optional<diffutil::File>();
  std::string hash = w.ContentHash;
  if (hash.empty() || !cache->Exists(hash)) {
    struct stat st;
    if (::fstat(fd.get(), &st) != 0) return SysError("stat", w.AbsPath);
    TestPausePoint("diff-side-copy");
    auto obj = cache->PutFd(fd.get(), w.AbsPath, st, store::Existing::Trust);
    if (!obj) return obj.error();
    if (obj->Size != static_cast<int64_t>(st.st_size)) {
      return UserError("file_changed_while_read", w.AbsPath + " changed while tw read it",
                       "Run the command again once the file is written.");
    }
    hash = obj->ContentHash;
  }
  auto held = openLargeCachedObject(*cache, hash);
  if (!held) return held.error();
  if (!*held) return std::optional<diffutil::File>();
  auto side = mappedTextSide(std::move(**held), hash, path, hash);
  TestPausePoint("diff-side-mapped");
  return side;
}

}  // namespace

Result<diffutil::File> readWorkingDiffSide(const store::ObjectCache* cache, const workingFile& w,
                                           const std::string& path) {
  auto large = openLargeWorkingFile(cache, w);
  if (!large) return large.error();
  if (*large) {
    auto mapped = largeWorkingSide(cache, w, std::move(**large), path);
    if (!mapped) return mapped.error();
    if (*mapped) return std::move(**mapped);
  }
  auto r = readWorking(cache, w, diffutil::kBinaryProbeBytes, true);
  if (!r) return r.error();
  return diffSide(path, std::move(*r));
}

Result<diffutil::File> readCachedDiffSide(const store::ObjectCache& cache, const std::string& hash,
                                          const std::string& path) {
  auto large = openLargeCachedObject(cache, hash);
  if (!large) return large.error();
  if (*large) {
    auto mapped = mappedTextSide(std::move(**large), hash, path, hash);
    if (!mapped) return mapped.error();
    if (*mapped) return std::move(**mapped);
  }
  auto r = readCached(cache, hash, diffutil::kBinaryProbeBytes, path, true);
  if (!r) return r.error();
  return diffSide(path, std::move(*r));
}

Result<std::string> readWorkingFile(const store::ObjectCache* cache, const workingFile& w) {
  auto r = readWorkingFileProbing(cache, w, 0);
  if (!r) return r.error();
  return std::move(r->data);
}

Result<workingRead> readCachedObjectProbing(const store::ObjectCache& cache, const std::string& hash, size_t probe,
                                            const std::string& path) {
  return readCached(cache, hash, probe, path);
}

}  // namespace tw::workspace
