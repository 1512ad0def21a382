// The mount server's moves: renames in the tree, the control socket's
// restores, rebases and switches, and what the kernel must forget after them.
#include "mount/fuse_server.h"

#include "base/test_pause.h"
#include "cli/errors.h"
#include "mount/mount_users.h"

namespace tw::mount::fusefs {

bool FuseServer::keepsEntry(const std::string& path, fuse_ino_t ino) {
  if (isTw(path)) return true;
  // A file that became a folder: the kernel's node is a file's.
  if (!inodes_.Folder(ino)) return false;
  auto m = layer_->Stat(path);
  return m && m->kind == lazyfs::Kind::Directory;
}

void FuseServer::invalidate(const std::string& path) {
  auto known = inodes_.Under(path);
  for (const auto& [p, ino] : known) {
    unstored(ino);
    fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
    std::string parent = parentOf(p);
    std::string name = p.substr(p.rfind('/') + 1);
    fuse_ino_t pino = inodes_.Find(parent);
    if (pino == 0) continue;
    // Dropped, a folder's entry would leave a process working in it in a
    // deleted folder.
    if (!keepsEntry(p, ino)) fuse_lowlevel_notify_inval_entry(se_, pino, name.c_str(), name.size());
    fuse_lowlevel_notify_inval_inode(se_, pino, 0, 0);  // its listing
  }
  // The listing that shows the path again (it may have been forgotten
  // since it was deleted).
  if (path != "/") {
    fuse_ino_t pino = inodes_.Find(parentOf(path));
    if (pino != 0) fuse_lowlevel_notify_inval_inode(se_, pino, 0, 0);
  }
  fuse_lowlevel_notify_inval_inode(se_, FUSE_ROOT_ID, 0, 0);
}

// The kernel may keep missing, until told, a name the change made appear:
// every name it keeps missing expires (they are few: git's per-folder
// files, names a build probed for). Expired, not dropped: a name made
// through the mount since is an entry the kernel keeps, and a folder's
// dropped would leave a process working in it in a deleted one. Its
// lookup of such a name, if one is in flight, ends before the kernel takes
// the notice (it holds the folder meanwhile).
void FuseServer::forgetMissing() {
  std::set<std::pair<fuse_ino_t, std::string>> kept;
  {
    std::lock_guard lock(missingMu_);
    changes_++;
    kept.swap(missing_);
  }
  for (const auto& [parent, name] : kept) {
    fuse_lowlevel_notify_expire_entry(se_, parent, name.c_str(), name.size(), FUSE_LL_EXPIRE_ONLY);
  }
}

mountd::ControlReply FuseServer::control(const mountd::ControlRequest& req) {
  mountd::ControlReply r;
  r.PID = ::getpid();
  r.MountedAt = mountedAt_;
  r.Opens = opens_;
  r.Fetches = fetches_;
  r.FetchedFiles = fetchedFiles_;
  r.FetchedBytes = fetchedBytes_;
  r.Errors = errors_;
  {
    std::lock_guard lock(errMu_);
    r.LastError = lastError_;
  }
  if (req.Op == "status") return r;
  if (req.Op == "edits") {
    auto edits = layer_->Edits();
    if (!edits) {
      r.SetError(cli::ExplainDiskFull(edits.error()));
      return r;
    }
    r.Edits = std::move(*edits);
    auto base = layer_->Base();
    r.BaseCommit = base->CommitID();
    auto add = [&r](const lazyfs::BaseEntry& e) {
      r.BaseFiles.emplace_hint(r.BaseFiles.end(), e.Path,
                               mountd::BaseFile{e.Path, e.Path.substr(1), e.ContentHash, e.Mode, e.Size});
    };
    if (req.BaseFiles == mountd::kEditedBaseFiles) {
      // Most commands look up only the base files they report on: a few
      // entries instead of every file of a large base.
      for (const auto& e : r.Edits) {
        const auto* entry = base->Lookup(e.Path);
        if (entry && !entry->IsDir()) add(*entry);
      }
      base->Files([&](const lazyfs::BaseEntry& e) {
        std::string_view p = e.Path;
        if (p.size() >= 11 && p.substr(p.size() - 11) == "/.gitignore") add(e);
      });
    } else {
      base->Files(add);
    }
    // The digest depends on the base alone: worked out once per manifest.
    r.BaseFilesDigest = mountd::ManifestDigest(base);
    return r;
  }
  if (req.Op == "folders") {
    r.Folders = layer_->EmptyFolders();
    r.BaseCommit = layer_->Base()->CommitID();
    return r;
  }
  if (req.Op == "unmount") {
    // Detached after the reply is written.
    std::thread([this] { Stop(); }).detach();
    return r;
  }
  if (req.Op == "restore") {
    if (readOnly()) {
      r.Error = "the lazy workspace is read-only";
      return r;
    }
    bool all = std::find(req.Paths.begin(), req.Paths.end(), "/") != req.Paths.end();
    mountd::ControlRequest checked = req;
    if (all) checked.Paths = {"/"};
    const std::vector<std::string>& paths = checked.Paths;
    Result<int> changed = 0;
    {
      // A file a process has open for writing keeps its local content: the
      // writes that process was told succeeded, and those still to come,
      // would land in a content the restore unnamed. Opens for writing
      // wait meanwhile.
      std::unique_lock hold(moveMu_);
      const std::set<std::string> kept(req.Keep.begin(), req.Keep.end());
      for (const auto& p : paths) {
        for (const auto& [path, local] : layer_->LocalContentsUnder(p)) {
          if (kept.count(path) || !openForWriting(local)) continue;
          r.Error = path + " is open for writing";
          return r;
        }
      }
      // A folder a process works in (the shell that runs tw restore) stays.
      const std::vector<std::string> keep = WorkingFoldersIn(rec_.MountPath);
      daemonMove m{layer_.get(), env_.MountsRoot, rec_.ID,
                   [this](const std::string& local) { return openForWriting(local); }};
      changed = daemonRestore(m, checked, keep);
    }
    forgetMissing();
    for (const auto& p : paths) invalidate(p);
    if (!changed) {
      r.SetError(cli::ExplainDiskFull(changed.error()));
      return r;
    }
    r.Changed = *changed;
    return r;
  }
  if (req.Op == "rebase" || req.Op == "switch") return move(req, std::move(r));
  r.Error = "unknown operation " + req.Op;
  return r;
}

// A move replaces the layer's state in one step (see daemon_moves.h); the
// kernel then forgets what it cached of every path the move touched, and
// the record names the new base for the next mount.
mountd::ControlReply FuseServer::move(const mountd::ControlRequest& req, mountd::ControlReply r) {
  if (readOnly()) {
    r.Error = "the lazy workspace is read-only";
    return r;
  }
  daemonMove m{layer_.get(), env_.MountsRoot, rec_.ID, [this](const std::string& local) { return openForWriting(local); }};
  Result<movedLayer> moved = Err();
  {
    std::unique_lock hold(moveMu_);
    moved = req.Op == "rebase" ? daemonRebase(m, req) : daemonSwitch(m, req);
  }
  if (!moved) {
    r.SetError(cli::ExplainDiskFull(moved.error()));
    return r;
  }
  TestPausePoint("layer-moved");
  // A base listed under another slice definition brings that definition:
  // the next listing is asked as changes against it.
  bool newDefinition = !req.DefinitionHash.empty() &&
                       (req.DefinitionHash != rec_.DefinitionHash || req.IncludedPaths != rec_.IncludedPaths);
  if (moved->base->CommitID() != rec_.BaseCommit || newDefinition) {
    rec_.BaseCommit = moved->base->CommitID();
    rec_.Files = mountd::ManifestFileCount(*moved->base);
    rec_.ManifestCheck = mountd::ManifestCheck(*moved->base);
    if (newDefinition) {
      rec_.DefinitionHash = req.DefinitionHash;
      rec_.IncludedPaths = req.IncludedPaths;
    }
    // The journal already names the new base, and the next mount follows
    // it; a record left behind is only noted.
    if (Err e = mountd::WriteRecord(env_.MountsRoot, rec_)) failure(e);
  }
  const int64_t shownBefore = baseNs_;
  baseTime(moved->base->CommitID());
  forgetMissing();
  invalidateMany(moved->result.Touched);
  // Files shown from the base show the new base's time: the kernel asks
  // again for the attributes it keeps of every path (its pages stay).
  if (baseNs_ != shownBefore) {
    fuse_lowlevel_notify_inval_inode(se_, FUSE_ROOT_ID, -1, 0);
    for (const auto& [p, ino] : inodes_.All()) {
      if (!isTw(p)) fuse_lowlevel_notify_inval_inode(se_, ino, -1, 0);
    }
  }
  {
    std::lock_guard lock(bgMu_);
    readAheadDone_.clear();
  }
  prefetch();
  r.Conflicts = moved->result.Conflicts;
  r.Changed = moved->result.Changed;
  TestPausePoint("layer-move-answer");
  return r;
}

void FuseServer::invalidateMany(const std::vector<std::string>& paths) {
  if (paths.empty()) return;
  std::unordered_set<std::string_view> touched(paths.begin(), paths.end());
  std::vector<std::pair<fuse_ino_t, std::string>> entries;  // parent inode, name
  std::set<fuse_ino_t> inodes{FUSE_ROOT_ID};
  {
    auto all = inodes_.All();
    std::unordered_map<std::string_view, fuse_ino_t> byPath;
    for (const auto& [p, ino] : all) byPath.emplace(p, ino);
    auto inoOf = [&](const std::string& p) -> fuse_ino_t {
      if (p == "/") return FUSE_ROOT_ID;
      auto it = byPath.find(p);
      return it == byPath.end() ? 0 : it->second;
    };
    for (const auto& [p, ino] : all) {
      for (std::string_view a = p; a.size() > 1; a = a.substr(0, std::max<size_t>(a.rfind('/'), 1))) {
        if (!touched.count(a)) continue;
        inodes.insert(ino);
        fuse_ino_t parent = inoOf(parentOf(p));
        if (parent != 0 && !keepsEntry(p, ino)) entries.emplace_back(parent, p.substr(p.rfind('/') + 1));
        break;
      }
    }
    // The listings that show a touched path (or show it no more).
    for (const auto& p : paths) {
      if (fuse_ino_t parent = inoOf(parentOf(p))) inodes.insert(parent);
    }
  }
  for (const auto& [parent, name] : entries) fuse_lowlevel_notify_inval_entry(se_, parent, name.c_str(), name.size());
  for (fuse_ino_t ino : inodes) {
    unstored(ino);
    fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
  }
}

void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags) {
  auto* s = srv(req);
  auto dir = s->pathOf(parent);
  auto ndir = s->pathOf(newparent);
  if (!dir || !ndir) return (void)fuse_reply_err(req, ENOENT);
  std::string from = child(*dir, name), to = child(*ndir, newname);
  s->debug("rename", from + " " + to);
  if ((flags & RENAME_EXCHANGE) != 0) return (void)fuse_reply_err(req, EINVAL);
  if (*dir == kTw && *ndir == kTw) {
    if (from == kLazyMarker || to == kLazyMarker || from == kBinding) return (void)fuse_reply_err(req, EPERM);
    if (::renameat2(s->twFd(), name, s->twFd(), newname, flags) != 0) return (void)fuse_reply_err(req, errno);
    s->renamed(from, to);
    return (void)fuse_reply_err(req, 0);
  }
  if (isTw(*dir) || isTw(*ndir) || isTw(from) || isTw(to)) return (void)fuse_reply_err(req, EXDEV);
  if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
  if ((flags & RENAME_NOREPLACE) != 0 && s->layer().Lookup(to)) return (void)fuse_reply_err(req, EEXIST);
  if (Err e = s->layer().Rename(from, to)) return (void)fuse_reply_err(req, errnoOf(e));
  s->renamed(from, to);
  fuse_reply_err(req, 0);
}

}  // namespace tw::mount::fusefs
