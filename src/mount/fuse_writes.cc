// The mount server's writes: creating and writing files, and the changes
// of the tree that go through the layer (folders, links, removals).
#include "mount/fuse_server.h"

#include "store/content_hash.h"
#include "store/reader.h"

namespace tw::mount::fusefs {

// Records the inode behind a writable descriptor under two keys: by handle, so released() can undo
// it, and by inode, so openForWriting() can test a path. It reads the inode with fstat, so the
// handle must already refer to the local file when this is called. If fstat fails, nothing is
// recorded.
void FuseServer::opened(uint64_t fh) {
  struct stat st{};
  if (::fstat(int(fh), &st) != 0) return;
  std::lock_guard lock(writersMu_);
  writerFds_[fh] = st.st_ino;
  writerInos_.insert(st.st_ino);
}

// Undoes opened(). A handle that was not recorded is ignored, so it can be called for any handle.
// The erase goes through an iterator, which takes out one entry and not every entry equal to that
// inode.
void FuseServer::released(uint64_t fh) {
  std::lock_guard lock(writersMu_);
  auto it = writerFds_.find(fh);
  if (it == writerFds_.end()) return;
  if (auto w = writerInos_.find(it->second); w != writerInos_.end()) writerInos_.erase(w);
  writerFds_.erase(it);
}

// Tells whether a file in the local store is open for writing by comparing inode numbers, so the
// answer doesn't depend on the path a writer used. A file that lstat can't find counts as not
// open.
bool FuseServer::openForWriting(const std::string& local) {
  struct stat st{};
  std::string path = JoinPath(JoinPath(mountd::StateDir(env_.MountsRoot, rec_.ID), "local/files"), local);
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::lock_guard lock(writersMu_);
  return writerInos_.count(st.st_ino) != 0;
}

// Keeps what copyDeferred() needs at the first write: the inode, from which the current path is
// looked up then, and the entry as it was at open. An inode of 0 must not be stored, since
// copyDeferred() reads it as "no record".
void FuseServer::deferCopy(uint64_t fh, fuse_ino_t ino, const lazyfs::entryMeta& m) {
  std::lock_guard lock(deferredMu_);
  deferred_[fh] = deferredOpen{ino, m};
}

void FuseServer::trackOpen(fuse_ino_t ino, uint64_t fh) {
  std::lock_guard lock(openFhsMu_);
  openFhs_.emplace(ino, fh);
}

// Several handles may be open on one inode, so the range is searched for this handle and only that
// pair goes.
void FuseServer::untrackOpen(fuse_ino_t ino, uint64_t fh) {
  std::lock_guard lock(openFhsMu_);
  auto [from, to] = openFhs_.equal_range(ino);
  for (auto it = from; it != to; ++it) {
    if (it->second == fh) {
      openFhs_.erase(it);
      return;
    }
  }
}

// Gives one of the descriptors open on the inode, whichever the lookup finds, or -1 if none is
// tracked.
int FuseServer::openFdOf(fuse_ino_t ino) {
  std::lock_guard lock(openFhsMu_);
  auto it = openFhs_.find(ino);
  return it == openFhs_.end() ? -1 : int(it->second);
}

// Builds the attributes of an open file from its handle instead of from the tree. Size, blocks and
// times come from the deferred entry or from fstat; inode number, owner and mode are set here, so
// those of the local file don't show through. A negative fd means any tracked handle of the inode
// will do.
Err FuseServer::attrOfOpen(fuse_ino_t ino, const std::string& path, int fd, struct stat* st) {
  if (fd < 0) fd = openFdOf(ino);
  struct stat open{};
  std::optional<lazyfs::entryMeta> base;
  {
    // Not written yet: its stand-in is no copy of it; the base it showed is.
    std::lock_guard lock(deferredMu_);
    if (auto it = deferred_.find(uint64_t(fd)); fd >= 0 && it != deferred_.end()) base = it->second.meta;
  }
  if (base) {
    open.st_mode = S_IFREG;
    open.st_size = base->size;
    open.st_blocks = contentBlocks(*base);
    // The base time is one count of nanoseconds, split here: 2500000000 gives 2 seconds and
    // 500000000 nanoseconds.
    open.st_mtim.tv_sec = baseNs_.load() / 1000000000;
    open.st_mtim.tv_nsec = baseNs_.load() % 1000000000;
  } else if (fd < 0 || ::fstat(fd, &open) != 0 || !S_ISREG(open.st_mode)) {
    return FileError("stat", path, ENOENT);
  }
  *st = {};
  st->st_ino = stableIno(path);
  st->st_uid = uid();
  st->st_gid = gid();
  st->st_blksize = 4096;
  st->st_mode = S_IFREG | 0644;
  // A detached file has no name left in the tree, which a link count of 0 reports.
  st->st_nlink = detached(ino, path) ? 0 : 1;
  st->st_mtim = st->st_ctim = st->st_atim = open.st_mtim;
  st->st_size = open.st_size;
  st->st_blocks = open.st_blocks;
  return {};
}

// Gives a handle whose file has left the tree a private writable copy. The copy is an O_TMPFILE,
// so it has no name and vanishes with its last descriptor. Returns 0 or an errno; on an error the
// deferred record stays, so a later write tries again.
int FuseServer::copyDetached(uint64_t fh, const std::string& path, const lazyfs::entryMeta& m,
                             std::optional<off_t> size) {
  const std::string dir = JoinPath(mountd::StateDir(env_.MountsRoot, rec_.ID), "local/files");
  UniqueFd copy(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
  if (!copy.valid()) return errno;
  // The copy is hashed as a copy-up's is: an object damaged in place after
  // this server checked it is removed and fetched again, never becoming
  // the user's own file.
  for (int attempt = 0; (!size || *size != 0); attempt++) {
    if (Err e = ensureContent(path, m)) return fetchErrno(e);
    auto src = cache_->OpenVerified(m.hash, verified_.get());
    // Found damaged (and removed) by the check: fetched again once.
    if (!src && attempt == 0 && IsNotExist(src.error())) continue;
    if (!src) {
      failure(src.error());
      return EIO;
    }
    // A second attempt must start from an empty file, or the tail of a longer first copy would
    // remain.
    if (::ftruncate(copy.get(), 0) != 0 || ::lseek(copy.get(), 0, SEEK_SET) != 0) return errno;
    char buf[1 << 16];
    for (;;) {
      ssize_t n = ::read(src->get(), buf, sizeof buf);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) return errno;
      if (n == 0) break;
      if (Err e = WriteAll(copy.get(), std::string_view(buf, size_t(n)), dir)) return EIO;
    }
    // Writing left the offset at the end; without the rewind the hash would cover no bytes.
    if (::lseek(copy.get(), 0, SEEK_SET) != 0) return errno;
    store::FdReader in(copy.get(), path);
    store::HashedCount got = store::RawContentHashReader(in);
    if (got.err) return EIO;
    if (got.hash == m.hash) break;
    (void)cache_->Check(m.hash);  // removes the damaged object
    if (attempt > 0) {
      failure(Errorf("cached content of {} is damaged: got {}, want {} (removed)", path, got.hash, m.hash));
      return EIO;
    }
  }
  // Applies the size of a truncating call. For 10 bytes of content, 4 keeps the first four, and 20
  // adds ten zero bytes.
  if (size && ::ftruncate(copy.get(), *size) != 0) return errno;
  {
    std::lock_guard lock(baseReadersMu_);
    baseReaders_.erase(fh);
    // dup3 puts the copy under the handle's existing number, so the fh the kernel holds stays
    // valid.
    if (::dup3(copy.get(), int(fh), O_CLOEXEC) < 0) return errno;
  }
  forgetDeferred(fh);
  return 0;
}

void FuseServer::forgetDeferred(uint64_t fh) {
  std::lock_guard lock(deferredMu_);
  deferred_.erase(fh);
}

bool FuseServer::deferred(uint64_t fh) {
  std::lock_guard lock(deferredMu_);
  return deferred_.count(fh) != 0;
}

// Turns a deferred open into a real writable one, and returns 0 at once for a handle that isn't
// deferred. The record is read once without copyingMu_ and again with it, so of two simultaneous
// first writes one copies and the other finds the work done. Returns 0 or an errno.
int FuseServer::copyDeferred(uint64_t fh, std::optional<off_t> size) {
  auto deferredAt = [&]() -> deferredOpen {
    std::lock_guard lock(deferredMu_);
    auto it = deferred_.find(fh);
    return it == deferred_.end() ? deferredOpen{} : it->second;
  };
  if (deferredAt().ino == 0) return 0;
  std::lock_guard copying(copyingMu_);
  deferredOpen was = deferredAt();
  fuse_ino_t ino = was.ino;
  if (ino == 0) return 0;  // copied meanwhile
  // The path the file has now (it may have moved since it was opened).
  auto p = pathOf(ino);
  if (!p) return ESTALE;
  // A file that is gone from the tree must not be copied up at its old path, where another file
  // may now be.
  if (detached(ino, *p)) return copyDetached(fh, *p, was.meta, size);
  if (ptOpens_.heldByPassthrough(ino)) return ETXTBSY;
  std::shared_lock hold(moveMu_);
  auto m = layer_->Stat(*p);
  if (!m) return errnoOf(m.error());
  if (m->kind != lazyfs::Kind::File) return EISDIR;
  Context ctx = Context::Background();
  if (size && *size == 0 && m->local.empty()) {
    // Emptied: a fresh local content, nothing to fetch.
    auto f = layer_->CreateFile(*p, m->mode, false);
    if (!f) return errnoOf(f.error());
  } else {
    if (Err e = ensureContent(*p, *m)) return fetchErrno(e);
    if (size) {
      // Tells a failed fetch from a failed layer call, as the two are turned into an errno by
      // different functions.
      bool fetchFailed = false;
      if (Err e = withContent(*p, *m, [&] { return layer_->Truncate(ctx, *p, *size); }, &fetchFailed)) {
        return fetchFailed ? fetchErrno(e) : errnoOf(e);
      }
    }
  }
  bool fetchFailed = false;
  auto fd = withContent(*p, *m, [&] { return layer_->OpenWrite(ctx, *p); }, &fetchFailed);
  if (!fd) {
    if (fetchFailed) return fetchErrno(fd.error());
    failure(fd.error());
    return errnoOf(fd.error());
  }
  {
    // No longer a reader of the base: a later copy-up must not put a
    // read-only descriptor in its place.
    std::lock_guard lock(baseReadersMu_);
    baseReaders_.erase(fh);
    if (::dup3(fd->get(), int(fh), O_CLOEXEC) < 0) return errno;
  }
  // The record is dropped only after dup3 succeeded, so a failure before this leaves the open
  // deferred. opened() comes after dup3 too, because it must see the inode of the new file.
  forgetDeferred(fh);
  opened(fh);
  followCopyUp(ino, *p);
  return 0;
}

// Creates and opens in one request. Files directly in kTw are made on disk through twFd and skip
// the read-only test; others go through the layer. From then on fi->fh owns the descriptor, so a
// failure has to dispose of it.
void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  auto* s = srv(req);
  auto dir = s->pathOf(parent);
  if (!dir) return (void)fuse_reply_err(req, ENOENT);
  std::string p = child(*dir, name);
  s->debug("create", p);
  fuse_entry_param e{};
  if (*dir == kTw) {
    if (p == kLazyMarker) return (void)fuse_reply_err(req, EPERM);
    // Only these flags of the caller are passed on, and O_NOFOLLOW refuses a symlink in place of
    // the file.
    int flags = (fi->flags & (O_ACCMODE | O_TRUNC | O_EXCL | O_APPEND)) | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
    // The umask may narrow the mode given here, so fchmod sets it again.
    int fd = ::openat(s->twFd(), name, flags, 0644);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    ::fchmod(fd, 0644);
    fi->fh = uint64_t(fd);
    fi->direct_io = 1;
  } else if (isTw(*dir) || std::string_view(name) == ".tw") {
    return (void)fuse_reply_err(req, EPERM);
  } else {
    if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    std::shared_lock<std::shared_mutex> hold(s->moveLock());
    auto f = s->layer().CreateFile(p, mode | S_IFREG, (fi->flags & O_EXCL) != 0);
    if (!f) return (void)fuse_reply_err(req, errnoOf(f.error()));
    fi->fh = uint64_t(f->Fd.release());
    s->opened(fi->fh);
    s->countOpen();
  }
  const bool tracked = *dir != kTw;
  if (Err err = s->attrOf(p, &e.attr)) {
    ::close(int(fi->fh));
    return (void)fuse_reply_err(req, errnoOf(err));
  }
  e.ino = s->inoFor(p, e.attr);
  e.attr_timeout = attrTimeout(p);
  e.entry_timeout = entryTimeout(p);
  // The files in kTw have direct_io set and don't take part in answerOpen().
  if (!fi->direct_io && s->answerOpen(e.ino, fi, nullptr).mode == OpenMode::Stale) {
    s->forget(e.ino, 1);
    return s->refuseStale(req, e.ino, fi, p);
  }
  if (tracked) s->trackOpen(e.ino, fi->fh);
  // When this reply fails, the kernel never learned of the handle and will send no release for it.
  // The lookup, the records and the descriptor are therefore given back here, with the close last,
  // so that the number can't be reused while still recorded.
  if (fuse_reply_create(req, &e, fi) != 0) {
    if (tracked) s->untrackOpen(e.ino, fi->fh);
    s->forget(e.ino, 1);
    s->released(fi->fh);
    s->passthrough().released(fi->fh);
    ::close(int(fi->fh));
  }
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  srv(req)->debugIno("write", ino);
  // The first write copies a deferred open's file in, fetching it first:
  // the writer's signal ends that wait as a reader's does.
  FuseServer::readerRequest writing(req);
  if (int e = srv(req)->copyDeferred(fi->fh)) return (void)fuse_reply_err(req, e);
  // pwrite uses the request's own offset, so concurrent writes on one handle don't disturb each
  // other. A short write is reported with its actual count.
  ssize_t n = ::pwrite(int(fi->fh), buf, size, off);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_write(req, size_t(n));
}

void opFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi) {
  srv(req)->debugIno("fsync", ino);
  // Nothing was written through a deferred open: nothing to sync (its
  // stand-in may be a device that refuses fsync).
  if (srv(req)->deferred(fi->fh)) return (void)fuse_reply_err(req, 0);
  int rc = datasync != 0 ? ::fdatasync(int(fi->fh)) : ::fsync(int(fi->fh));
  fuse_reply_err(req, rc == 0 ? 0 : errno);
}

// The changes that name a parent and an entry in it.
template <class Fn>
void change(fuse_req_t req, fuse_ino_t parent, const char* name, const char* op, Fn&& fn) {
  auto* s = srv(req);
  auto dir = s->pathOf(parent);
  if (!dir) return (void)fuse_reply_err(req, ENOENT);
  std::string p = child(*dir, name);
  s->debug(op, p);
  fn(s, *dir, p);
}

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode) {
  change(req, parent, name, "mkdir", [&](FuseServer* s, const std::string& dir, const std::string& p) {
    // The name .tw is refused in every folder, not just at the root.
    if (isTw(dir) || std::string_view(name) == ".tw") return (void)fuse_reply_err(req, EPERM);
    if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    if (Err e = s->layer().Mkdir(p, mode)) return (void)fuse_reply_err(req, errnoOf(e));
    s->replyEntry(req, p);
  });
}

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  change(req, parent, name, "symlink", [&](FuseServer* s, const std::string& dir, const std::string& p) {
    if (isTw(dir) || std::string_view(name) == ".tw") return (void)fuse_reply_err(req, EPERM);
    if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    if (Err e = s->layer().Symlink(link, p)) return (void)fuse_reply_err(req, errnoOf(e));
    s->replyEntry(req, p);
  });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  change(req, parent, name, "unlink", [&](FuseServer* s, const std::string& dir, const std::string& p) {
    if (dir == kTw) {
      if (p == kLazyMarker || p == kBinding) return (void)fuse_reply_err(req, EPERM);
      // With flags 0, unlinkat removes files but not folders.
      if (::unlinkat(s->twFd(), name, 0) != 0) return (void)fuse_reply_err(req, errno);
    } else if (isTw(dir) || isTw(p)) {
      return (void)fuse_reply_err(req, EPERM);
    } else {
      if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
      if (Err e = s->layer().Unlink(p)) return (void)fuse_reply_err(req, errnoOf(e));
    }
    // Reached only once the removal succeeded, and done before the reply, so the caller can't go
    // on while the server still holds the old entry.
    s->dropped(p);
    fuse_reply_err(req, 0);
  });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  change(req, parent, name, "rmdir", [&](FuseServer* s, const std::string& dir, const std::string& p) {
    // Testing p as well as dir protects the .tw folder itself, whose parent is an ordinary folder.
    if (isTw(dir) || isTw(p)) return (void)fuse_reply_err(req, EPERM);
    if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    if (Err e = s->layer().Rmdir(p)) return (void)fuse_reply_err(req, errnoOf(e));
    s->dropped(p);
    fuse_reply_err(req, 0);
  });
}

void opRefuse(fuse_req_t req) { fuse_reply_err(req, EPERM); }

void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { opRefuse(req); }

void opMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { opRefuse(req); }

// Allocates in the file's local content (copied into the layer first when
// the open deferred it), as the local file system does.
void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info* fi) {
  auto* s = srv(req);
  s->debugIno("fallocate", ino);
  FuseServer::readerRequest writing(req);
  if (int e = s->copyDeferred(fi->fh)) return (void)fuse_reply_err(req, e);
  // The mode goes through unchanged, so an unsupported one comes back as the local file system's
  // own errno.
  int rc = ::fallocate(int(fi->fh), mode, offset, length);
  fuse_reply_err(req, rc == 0 ? 0 : errno);
}

}  // namespace tw::mount::fusefs
