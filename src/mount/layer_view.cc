// Layer views over a mount daemon, the layer on disk, or a snapshot.
#include "mount/layer_view.h"

#include <fcntl.h>
#include <sys/stat.h>

#include <unordered_map>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "lazyfs/layer.h"
#include "mount/env.h"
#include "mountd/cache_content.h"
#include "mountd/manifest_file.h"
#include "store/cache_cmd.h"
#include "store/runner_env.h"
#include "store/reader.h"
#include "workspace/confined.h"
#include "workspace/paths.h"

namespace tw::mount {

namespace {

// The file type sits in the high bits of a mode, so the permission bits must be masked off first:
// 0120777 & 0170000 gives 0120000, a link.
constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kTypeLink = 0120000;

// Shaped like a failed open with ENOENT, so that callers testing for not-exist need not care which
// source ReadFile used.
Err notExist(const std::string& path) { return SysError("open", path, ENOENT); }

}  // namespace

// Drains the map it is given, leaving it empty. Taking out whole nodes lets the keys be moved too,
// and since they come in sorted order the hint at the end makes each insertion cheap.
FileMap takeBaseFiles(std::map<std::string, mountd::BaseFile>& files) {
  FileMap out;
  while (!files.empty()) {
    auto node = files.extract(files.begin());
    auto& f = node.mapped();
    out.emplace_hint(out.end(), std::move(node.key()),
                     workspace::BaseSnapshotFile{std::move(f.Path), std::move(f.RelPath), std::move(f.ContentHash),
                                                 f.Mode, f.Size});
  }
  return out;
}

// The map yields its paths in sorted order, so the order of insertion has no effect. Path, content
// hash and mode count; size and relative path do not.
std::string snapshotDigest(const FileMap& files) {
  mountd::FileDigest digest;
  for (const auto& [path, f] : files) digest.Add(path, f.ContentHash, f.Mode);
  return digest.Text();
}

std::string snapshotDigest(const workspace::BaseSnapshot& snap) { return snapshotDigest(snap.Files); }

// A manifest once loaded is kept for later calls. A failure is not kept: it gives null, and the
// next call tries again. The record read here stays local and does not fill rec.
std::shared_ptr<const lazyfs::Manifest> daemonLayerView::Base() {
  if (manifest) return manifest;
  mountd::Record use = rec;
  if (use.ID.empty()) {
    auto read = readMountRecord(r, id);
    if (read) use = std::move(*read);
  }
  auto loaded = loadMountManifest(r, use);
  if (loaded) manifest = *loaded;
  return manifest;
}

Result<std::vector<lazyfs::Edit>> daemonLayerView::Edits() {
  auto res = EditsWithBase();
  if (!res) return res.error();
  return std::move(res->edits);
}

Result<editsWithBase> daemonLayerView::EditsWithBase() {
  mountd::ControlRequest req;
  req.Op = "edits";
  if (editedBaseOnly) req.BaseFiles = mountd::kEditedBaseFiles;
  auto call = callMountDaemon(r, id, req);
  // Only the lack of a daemon leads to the layer on disk. A daemon that was reached but failed
  // ends in an error below, without a look at the layer.
  if (call.err && call.err.Is(mountd::ErrNoDaemon())) {
    auto offline = offlineEdits();
    if (!offline) {
      return Err(Error("lazy_workspace_not_mounted",
                       "cannot reach the mount of this lazy workspace: " + call.err.Text(),
                       "Mount it again: tw mount <slice> " + mountRoot + "."));
    }
    // Replaces whatever manifest the view held, so that Base(), the returned commit and
    // offlineRead all speak of the same base. Base files and digest stay unset.
    manifest = offline->manifest;
    editsWithBase out;
    out.edits = std::move(offline->edits);
    out.baseCommit = manifest->CommitID();
    return out;
  }
  if (call.err) return mountServerStopped(call.err, mountRoot);
  auto& reply = call.reply;
  // Compared only when both sides are known. A view holding c1 refuses a reply for c9, since those
  // edits would be applied to the wrong base; a view without a manifest takes either.
  if (manifest && !reply.BaseCommit.empty() && reply.BaseCommit != manifest->CommitID()) {
    return Err(Error("workspace_changed", "the lazy workspace moved to another base meanwhile", "Run the command again."));
  }
  // Later loads start from this commit if rec has an ID. With an empty ID, Base() and
  // openOffline() read the record from disk instead.
  if (!reply.BaseCommit.empty()) rec.BaseCommit = reply.BaseCommit;
  editsWithBase out;
  // An empty map stays absent rather than becoming an empty FileMap, so callers can tell that no
  // base files were sent.
  if (!reply.BaseFiles.empty()) out.baseFiles = takeBaseFiles(reply.BaseFiles);
  out.edits = std::move(reply.Edits);
  out.baseCommit = reply.BaseCommit;
  out.baseDigest = reply.BaseFilesDigest;
  out.liveMount = true;
  return out;
}

Result<daemonLayerView::offlineLayer> daemonLayerView::openOffline() {
  // The id is checked before it becomes part of a path.
  if (Err e = mountd::ValidateID(id)) return e;
  auto env = store::runnerEnv(r);
  auto stateDir = store::mountStateDir(env, id);
  if (!stateDir) return stateDir.error();
  std::string layerDir = JoinPath(*stateDir, "local");
  struct stat st{};
  // lstat does not follow links, so a link named "local" is refused even if it points to a
  // directory.
  if (::lstat(layerDir.c_str(), &st) != 0) return SysError("lstat", layerDir);
  if (!S_ISDIR(st.st_mode)) return MakeError("local layer is not a real directory");

  mountd::Record use = rec;
  if (use.ID.empty()) {
    auto read = readMountRecord(r, id);
    if (!read) return read.error();
    use = std::move(*read);
  }
  auto root = mountsRoot(r);
  if (!root) return root.error();
  // The layer is read against the base it last moved to, when that base's
  // manifest is here, even if the record still names the older one.
  auto recorded = lazyfs::RecordedBase(layerDir);
  // With a record at c1 and a layer moved to c2, c2 is used if its manifest exists, otherwise c1.
  // A failed or empty answer from RecordedBase also leaves the record's commit.
  if (recorded && !recorded->empty() && *recorded != use.BaseCommit &&
      ::stat(mountd::ManifestPath(*root, id, *recorded).c_str(), &st) == 0) {
    use.BaseCommit = *recorded;
  }
  std::shared_ptr<const lazyfs::Manifest> base = manifest;
  // The view's own manifest serves only if it is for the chosen commit. Another one is loaded
  // without touching the member; offlineEdits() hands it back to the caller.
  if (!base || base->CommitID() != use.BaseCommit) {
    auto loaded = mountd::LoadManifest(*root, use);
    if (!loaded) return loaded.error();
    base = *loaded;
  }
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  lazyfs::Options opts;
  opts.NoSync = true;
  opts.MountDir = mountRoot;
  opts.Included = use.IncludedPaths;
  auto fs = lazyfs::Open(layerDir, base, std::make_shared<mountd::CacheContent>(*cache), opts);
  if (!fs) return fs.error();
  return offlineLayer{std::move(*fs), base, *cache};
}

Result<std::vector<std::string>> daemonLayerView::EmptyFolders() {
  mountd::ControlRequest req;
  req.Op = "folders";
  auto call = callMountDaemon(r, id, req);
  if (call.err && call.err.Is(mountd::ErrNoDaemon())) {
    // A workspace without a layer has no folders of its own.
    auto stateDir = store::mountStateDir(store::runnerEnv(r), id);
    struct stat st{};
    // Only ENOENT means there is no layer. Any other failure goes on to openOffline(), which
    // reports it.
    if (stateDir && ::lstat(JoinPath(*stateDir, "local").c_str(), &st) != 0 && errno == ENOENT) {
      return std::vector<std::string>{};
    }
    auto offline = openOffline();
    if (!offline) return offline.error();
    auto folders = offline->fs->EmptyFolders();
    (void)offline->fs->Close();
    return folders;
  }
  if (call.err) {
    // A server of an older tw knows no such request: it has none to tell.
    if (call.err.Text().find("unknown operation") != std::string::npos) return std::vector<std::string>{};
    return mountServerStopped(call.err, mountRoot);
  }
  return std::move(call.reply.Folders);
}

Result<daemonLayerView::offlineResult> daemonLayerView::offlineEdits() {
  auto opened = openOffline();
  if (!opened) return opened.error();
  auto& fs = opened->fs;
  auto base = opened->base;
  auto edits = fs->Edits();
  // Closed before the result is examined, so that a failed listing does not leave the layer open.
  Err closed = fs->Close();
  if (!edits) return edits.error();
  (void)closed;
  auto cache = std::make_optional(opened->cache);

  // Shared, so that copies of the reader use one index. The edits are copied into it because the
  // vector itself is moved into the result.
  auto index = std::make_shared<std::unordered_map<std::string, lazyfs::Edit>>();
  for (const auto& e : *edits) (*index)[e.Path] = e;
  // Captures values and not the view, so the function stays valid when the view is copied or
  // moved, and after the layer is closed.
  offlineRead = [index, objects = *cache, base](const Context&, const std::string& path) -> Result<std::string> {
    auto it = index->find(path);
    if (it != index->end()) {
      const lazyfs::Edit& e = it->second;
      // Links are not followed here, unlike reads through the mount root: a link reads as not
      // existing, just like a deleted path.
      if (e.Op == "delete" || (e.Mode & kTypeMask) == kTypeLink) return notExist(path);
      // Bytes in a local file are read at the time of the call, not when the index was built; the
      // others come from the cache by hash.
      if (!e.LocalPath.empty()) return tw::ReadFile(e.LocalPath);
      return objects.Read(e.ContentHash);
    }
    // Reached only for paths without an edit. Base directories and links count as not existing.
    const lazyfs::BaseEntry* entry = base->Lookup(path);
    if (entry && entry->Kind == lazyfs::Kind::File) return objects.Read(entry->ContentHash);
    return notExist(path);
  };
  return offlineResult{std::move(*edits), base};
}

Result<std::string> daemonLayerView::ReadFile(const Context& ctx, const std::string& path) {
  if (Err e = workspace::ensureNotReservedTwPath(path)) return e;
  // Once an offline listing has set the reader, this view keeps using it and no longer reads
  // through the mount root.
  if (offlineRead) return offlineRead(ctx, path);
  std::string_view p = path;
  // The confined lookup takes relative paths: "/acct/web/a.txt" becomes "acct/web/a.txt" below the
  // mount root.
  if (!p.empty() && p.front() == '/') p.remove_prefix(1);
  auto rel = workspace::cleanConfinedRelPath(p);
  if (!rel) return rel.error();
  auto root = workspace::ConfinedRoot::Open(mountRoot);
  if (!root) return root.error();
  // Links are followed only as long as they stay inside the root.
  auto resolved = root->ResolveBeneath(*rel);
  if (!resolved) return resolved.error();
  // Non-blocking, so that a pipe does not hold the open.
  auto fd = root->OpenFile(*resolved, O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (!fd) return fd.error();
  struct stat st{};
  if (::fstat(fd->get(), &st) != 0) return SysError("stat", root->Abs(*resolved));
  // A directory can be opened read-only too, so the type is checked on the open descriptor, which
  // is also the one read from.
  if (!S_ISREG(st.st_mode)) return SysError("read", root->Abs(*resolved), EINVAL);
  int flags = ::fcntl(fd->get(), F_GETFL);
  if (flags >= 0) (void)::fcntl(fd->get(), F_SETFL, flags & ~O_NONBLOCK);
  store::FdReader in(fd->get(), root->Abs(*resolved));
  return store::ReadAll(in);
}

// Copies the snapshot, which stays unchanged for the next caller. It cannot fail and asks no
// daemon.
Result<editsWithBase> cachedLayerView::EditsWithBase() {
  editsWithBase out;
  out.edits = snap_->raw;
  out.baseCommit = snap_->baseCommit;
  out.baseFiles = snap_->baseFiles;
  out.baseDigest = snap_->baseDigest;
  out.liveMount = snap_->liveMount;
  return out;
}

}  // namespace tw::mount
