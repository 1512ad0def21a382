// The mount server's writes: creating and writing files, and the changes
// of the tree that go through the layer (folders, links, removals).
#include "mount/fuse_server.h"

namespace tw::mount::fusefs {

void FuseServer::opened(uint64_t fh) {
  struct stat st{};
  if (::fstat(int(fh), &st) != 0) return;
  std::lock_guard lock(writersMu_);
  writerFds_[fh] = st.st_ino;
  writerInos_.insert(st.st_ino);
}

void FuseServer::released(uint64_t fh) {
  std::lock_guard lock(writersMu_);
  auto it = writerFds_.find(fh);
  if (it == writerFds_.end()) return;
  if (auto w = writerInos_.find(it->second); w != writerInos_.end()) writerInos_.erase(w);
  writerFds_.erase(it);
}

bool FuseServer::openForWriting(const std::string& local) {
  struct stat st{};
  std::string path = JoinPath(JoinPath(mountd::StateDir(env_.MountsRoot, rec_.ID), "local/files"), local);
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::lock_guard lock(writersMu_);
  return writerInos_.count(st.st_ino) != 0;
}

void FuseServer::deferCopy(uint64_t fh, fuse_ino_t ino) {
  std::lock_guard lock(deferredMu_);
  deferred_[fh] = ino;
}

void FuseServer::forgetDeferred(uint64_t fh) {
  std::lock_guard lock(deferredMu_);
  deferred_.erase(fh);
}

bool FuseServer::deferred(uint64_t fh) {
  std::lock_guard lock(deferredMu_);
  return deferred_.count(fh) != 0;
}

int FuseServer::copyDeferred(uint64_t fh, std::optional<off_t> size) {
  auto deferredIno = [&]() -> fuse_ino_t {
    std::lock_guard lock(deferredMu_);
    auto it = deferred_.find(fh);
    return it == deferred_.end() ? 0 : it->second;
  };
  if (deferredIno() == 0) return 0;
  std::lock_guard copying(copyingMu_);
  fuse_ino_t ino = deferredIno();
  if (ino == 0) return 0;  // copied meanwhile
  // The path the file has now (it may have moved since it was opened).
  auto p = pathOf(ino);
  if (!p) return ESTALE;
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
    if (Err e = ensureContent(*p, *m)) return EIO;
    if (size) {
      bool fetchFailed = false;
      if (Err e = withContent(*p, *m, [&] { return layer_->Truncate(ctx, *p, *size); }, &fetchFailed)) {
        return fetchFailed ? EIO : errnoOf(e);
      }
    }
  }
  bool fetchFailed = false;
  auto fd = withContent(*p, *m, [&] { return layer_->OpenWrite(ctx, *p); }, &fetchFailed);
  if (!fd) {
    if (fetchFailed) return EIO;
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
  forgetDeferred(fh);
  opened(fh);
  followCopyUp(ino, *p);
  return 0;
}

void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi) {
  auto* s = srv(req);
  auto dir = s->pathOf(parent);
  if (!dir) return (void)fuse_reply_err(req, ENOENT);
  std::string p = child(*dir, name);
  s->debug("create", p);
  fuse_entry_param e{};
  if (*dir == kTw) {
    int flags = (fi->flags & (O_ACCMODE | O_TRUNC | O_EXCL | O_APPEND)) | O_CREAT | O_NOFOLLOW | O_CLOEXEC;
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
  if (Err err = s->attrOf(p, &e.attr)) {
    ::close(int(fi->fh));
    return (void)fuse_reply_err(req, errnoOf(err));
  }
  e.ino = s->inoFor(p, e.attr);
  e.attr_timeout = attrTimeout(p);
  e.entry_timeout = entryTimeout(p);
  if (!fi->direct_io && s->answerOpen(e.ino, fi, nullptr).mode == OpenMode::Stale) {
    s->forget(e.ino, 1);
    return s->refuseStale(req, e.ino, fi, p);
  }
  if (fuse_reply_create(req, &e, fi) != 0) {
    s->forget(e.ino, 1);
    s->released(fi->fh);
    s->passthrough().released(fi->fh);
    ::close(int(fi->fh));
  }
}

void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  srv(req)->debugIno("write", ino);
  if (int e = srv(req)->copyDeferred(fi->fh)) return (void)fuse_reply_err(req, e);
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
      if (::unlinkat(s->twFd(), name, 0) != 0) return (void)fuse_reply_err(req, errno);
    } else if (isTw(dir) || isTw(p)) {
      return (void)fuse_reply_err(req, EPERM);
    } else {
      if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
      if (Err e = s->layer().Unlink(p)) return (void)fuse_reply_err(req, errnoOf(e));
    }
    s->dropped(p);
    fuse_reply_err(req, 0);
  });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  change(req, parent, name, "rmdir", [&](FuseServer* s, const std::string& dir, const std::string& p) {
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
  if (int e = s->copyDeferred(fi->fh)) return (void)fuse_reply_err(req, e);
  int rc = ::fallocate(int(fi->fh), mode, offset, length);
  fuse_reply_err(req, rc == 0 ? 0 : errno);
}

}  // namespace tw::mount::fusefs
