// The mount server's lookups and attributes: what a path shows (mode, size,
// times, inode number), and the calls that change only attributes.
#include "mount/fuse_server.h"

namespace tw::mount::fusefs {

Err FuseServer::attrOf(const std::string& path, struct stat* st) {
  if (isTw(path)) {
    struct stat t{};
    int rc = path == kTw ? ::fstat(twFd_.get(), &t) : ::fstatat(twFd_.get(), twName(path).c_str(), &t, AT_SYMLINK_NOFOLLOW);
    if (rc != 0) return FileError("stat", path, errno);
    if (path != kTw && !S_ISREG(t.st_mode)) return FileError("stat", path, ENOENT);
    t.st_ino = stableIno(path);
    *st = t;
    return {};
  }
  auto m = layer_->Stat(path);
  if (!m) return m.error();
  attrFromMeta(path, *m, st);
  return {};
}

void FuseServer::attrFromMeta(const std::string& path, const lazyfs::entryMeta& m, struct stat* st) {
  std::memset(st, 0, sizeof *st);
  st->st_ino = stableIno(path);
  st->st_uid = uid_;
  st->st_gid = gid_;
  st->st_blksize = 4096;
  // Times set in the layer, or those of a local content; the base's time
  // otherwise.
  int64_t ns = m.modTimeNs != 0 ? m.modTimeNs : baseNs_.load();
  int64_t ans = m.accessTimeNs != 0 ? m.accessTimeNs : ns;
  auto ts = [](int64_t n) { return timespec{time_t(n / 1000000000), long(n % 1000000000)}; };
  st->st_mtim = st->st_ctim = ts(ns);
  st->st_atim = ts(ans);
  // The mode set in the layer, else the kind's own.
  const mode_t perm = mode_t(m.perm & 07777);
  switch (shownAsFile(path, m) ? lazyfs::Kind::File : m.kind) {
    case lazyfs::Kind::Directory:
      st->st_mode = S_IFDIR | (m.perm != 0 ? perm : 0755);
      // As a local folder shows: a block, and a link from each folder in it.
      st->st_nlink = nlink_t(2 + layer_->SubdirCount(path));
      st->st_size = 4096;
      st->st_blksize = blksize_t(ListingBlockSize(layer_->Base()->ChildCount(path)));
      break;
    case lazyfs::Kind::Symlink:
      st->st_mode = S_IFLNK | 0777;
      st->st_nlink = 1;
      st->st_size = off_t(m.target.size());
      break;
    default:
      st->st_mode = S_IFREG | (m.perm != 0                                             ? perm
                               : m.kind == lazyfs::Kind::File && (m.mode & 0111) != 0 ? 0755
                                                                                       : 0644);
      st->st_nlink = 1;
      st->st_size = m.kind == lazyfs::Kind::Symlink ? off_t(m.target.size()) : m.size;
      if (m.kind == lazyfs::Kind::File) {
        st->st_blocks = contentBlocks(m);
        return;
      }
  }
  st->st_blocks = (st->st_size + 511) / 512;
}

// What a file's content holds on disk, as a local copy of it shows: the
// local content's blocks, else those of the cached object (both keep a
// sparse file's holes), else every block of its size.
blkcnt_t FuseServer::contentBlocks(const lazyfs::entryMeta& m) const {
  const blkcnt_t whole = blkcnt_t((m.size + 511) / 512);
  if (m.blocks >= 0) return blkcnt_t(m.blocks);
  // A file of one block or less has no hole to show.
  if (m.hash.empty() || m.size <= 4096 || !cache_) return whole;
  auto p = cache_->Path(m.hash);
  struct stat st{};
  if (!p || ::stat(p->c_str(), &st) != 0 || !S_ISREG(st.st_mode) || st.st_size != m.size) return whole;
  return st.st_blocks;
}

void FuseServer::replyEntry(fuse_req_t req, const std::string& path) {
  fuse_entry_param e{};
  if (Err err = attrOf(path, &e.attr)) {
    fuse_reply_err(req, errnoOf(err));
    return;
  }
  e.ino = inoFor(path, e.attr);
  e.attr_timeout = attrTimeout(path);
  e.entry_timeout = entryTimeout(path);
  if (fuse_reply_entry(req, &e) != 0) forget(e.ino, 1);
}

void FuseServer::replyMissing(fuse_req_t req, fuse_ino_t parent, const char* name, uint64_t changes) {
  fuse_entry_param e{};  // node 0: the name is missing
  {
    // Under the lock that forgetMissing takes: a name kept here is either
    // in the set it sweeps or was looked for after the change.
    std::lock_guard lock(missingMu_);
    if (keepsMissing_ && changes_.load() == changes && missing_.size() < kMissingKept) {
      missing_.emplace(parent, name);
      e.entry_timeout = kTimeout;
    }
  }
  if (e.entry_timeout == 0) return (void)fuse_reply_err(req, ENOENT);
  fuse_reply_entry(req, &e);
}

// A first pass over a tree (`git status` checking its index) looks every
// file up, from many threads at once: the path is built in a buffer that
// the serving thread keeps, and the table is locked by shard.
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* s = srv(req);
  // No name longer than statvfs says is ever found, nor made.
  if (std::strlen(name) > kNameMax) return (void)fuse_reply_err(req, ENAMETOOLONG);
  const uint64_t changes = s->changes();
  thread_local std::string p;
  bool bare = false;
  if (!s->inodes().PathInto(parent, p, &bare)) return (void)fuse_reply_err(req, ENOENT);
  // `.tw` is the metadata folder at the root only.
  bool atRoot = p == "/";
  if (std::string_view(name) == ".tw" && !atRoot) return s->replyMissing(req, parent, name, changes);
  if (isTw(p) && p != kTw) return (void)fuse_reply_err(req, ENOENT);
  if (!atRoot) p += '/';
  p += name;
  s->debug("lookup", p);
  fuse_entry_param e{};
  if (Err err = s->attrOf(p, &e.attr)) {
    int n = errnoOf(err);
    // `.tw`'s files come and go beside the mount.
    if (n == ENOENT && !isTw(p)) return s->replyMissing(req, parent, name, changes);
    return (void)fuse_reply_err(req, n);
  }
  e.ino = s->inoFor(p, e.attr);
  if (!S_ISDIR(e.attr.st_mode) && s->inodes().LookedUpBelow(parent, kListAheadLookups)) {
    s->listAhead(p.substr(0, p.rfind('/')));
  }
  if (bare && !S_ISDIR(e.attr.st_mode)) s->listingAttrs().Missed(ListingAttrs::Clock::now());
  e.attr_timeout = attrTimeout(p);
  e.entry_timeout = entryTimeout(p);
  if (fuse_reply_entry(req, &e) != 0) s->forget(e.ino, 1);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  srv(req)->debugIno("forget", ino);
  srv(req)->forget(ino, n);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* list) {
  srv(req)->debug("batch_forget", std::to_string(count));
  for (size_t i = 0; i < count; i++) srv(req)->forget(list[i].ino, list[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* s = srv(req);
  auto p = s->pathOf(ino);
  if (!p) return (void)fuse_reply_err(req, ENOENT);
  s->debug("getattr", *p);
  struct stat st{};
  // A file removed while open (a temporary file) is what its descriptors
  // read, whatever its last path shows now.
  if (s->detached(ino, *p) && !s->attrOfOpen(ino, *p, fi != nullptr ? int(fi->fh) : -1, &st)) {
    return (void)fuse_reply_attr(req, &st, 0);
  }
  Err err = s->attrOf(*p, &st);
  // Asked through an open file, the size is that of the bytes it reads: a
  // move may have replaced (or removed) the path's contents since it was
  // opened, and those bytes stay readable until it is closed.
  struct stat open{};
  if (fi != nullptr && !isTw(*p) && ::fstat(int(fi->fh), &open) == 0 && S_ISREG(open.st_mode)) {
    if (err || !S_ISREG(st.st_mode)) {
      st = {};
      st.st_ino = stableIno(*p);
      st.st_uid = s->uid();
      st.st_gid = s->gid();
      st.st_blksize = 4096;
      st.st_mode = S_IFREG | 0644;
      st.st_nlink = 1;
      st.st_mtim = st.st_ctim = st.st_atim = open.st_mtim;
      err = Err();
    }
    st.st_size = open.st_size;
    st.st_blocks = open.st_blocks;
  }
  if (err) return (void)fuse_reply_err(req, errnoOf(err));
  fuse_reply_attr(req, &st, attrTimeout(*p));
}

namespace {

int64_t nsOf(const timespec& t) { return int64_t(t.tv_sec) * 1000000000 + t.tv_nsec; }

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

// A size set on a file of the layer: through the open file when there is
// one (copied into the layer first when the open deferred it), else by
// path. 0 or an errno.
int setSize(FuseServer* s, fuse_req_t req, fuse_ino_t ino, const std::string& p, off_t size, fuse_file_info* fi) {
  if (fi != nullptr && fi->fh != 0) {
    if (int e = s->copyDeferred(fi->fh, size)) return e;
    return ::ftruncate(int(fi->fh), size) == 0 ? 0 : errno;
  }
  if (s->passthrough().heldByPassthrough(ino)) {
    s->refuseBusy(req, p);
    return -1;
  }
  auto m = s->layer().Stat(p);
  if (!m) return errnoOf(m.error());
  bool base = m->local.empty() && !m->hash.empty();
  if (base && size == 0 && m->kind == lazyfs::Kind::File) {
    // Emptied: a fresh local content, nothing to fetch.
    auto f = s->layer().CreateFile(p, m->mode, false);
    if (!f) return errnoOf(f.error());
  } else {
    if (Err e = s->ensureContent(p, *m)) return FuseServer::fetchErrno(e);
    bool fetchFailed = false;
    if (Err e = s->withContent(
            p, *m, [&] { return s->layer().Truncate(Context::Background(), p, size); }, &fetchFailed)) {
      return fetchFailed ? FuseServer::fetchErrno(e) : errnoOf(e);
    }
  }
  s->followCopyUp(ino, p);
  return 0;
}

}  // namespace

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  auto* s = srv(req);
  auto p = s->pathOf(ino);
  if (!p) return (void)fuse_reply_err(req, ENOENT);
  s->debug("setattr", *p);
  // A size set on a base file fetches it first: the caller's signal ends
  // that wait as a reader's does.
  FuseServer::readerRequest waiting(req);
  // Everything here belongs to the user who serves it: a chown to that
  // user changes nothing and succeeds, any other is refused.
  if (((toSet & FUSE_SET_ATTR_UID) != 0 && attr->st_uid != s->uid()) ||
      ((toSet & FUSE_SET_ATTR_GID) != 0 && attr->st_gid != s->gid())) {
    return (void)fuse_reply_err(req, EPERM);
  }
  const int times = FUSE_SET_ATTR_ATIME | FUSE_SET_ATTR_MTIME;
  if (isTw(*p)) {
    if (*p == kTw) {
      if ((toSet & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MODE | times)) != 0) return (void)fuse_reply_err(req, EPERM);
    } else {
      std::string name = s->twName(*p);
      if (*p == kLazyMarker && (toSet & FUSE_SET_ATTR_SIZE) != 0) return (void)fuse_reply_err(req, EPERM);
      if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
        int rc = fi != nullptr ? ::ftruncate(int(fi->fh), attr->st_size) : -1;
        if (fi == nullptr) {
          UniqueFd fd(::openat(s->twFd(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
          rc = fd.valid() ? ::ftruncate(fd.get(), attr->st_size) : -1;
        }
        if (rc != 0) return (void)fuse_reply_err(req, errno);
      }
      if ((toSet & FUSE_SET_ATTR_MODE) != 0 &&
          ::fchmodat(s->twFd(), name.c_str(), attr->st_mode & 0777, 0) != 0) {
        return (void)fuse_reply_err(req, errno);
      }
    }
  } else if (s->detached(ino, *p)) {
    // Removed while open: only its size, through its descriptor; no path
    // of the layer is its own any more.
    if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
      int fd = fi != nullptr && fi->fh != 0 ? int(fi->fh) : s->openFdOf(ino);
      if (fd < 0) return (void)fuse_reply_err(req, ENOENT);
      if (int e = s->copyDeferred(uint64_t(fd), attr->st_size)) return (void)fuse_reply_err(req, e);
      if (::ftruncate(fd, attr->st_size) != 0) return (void)fuse_reply_err(req, errno);
    }
    struct stat st{};
    if (Err e = s->attrOfOpen(ino, *p, fi != nullptr ? int(fi->fh) : -1, &st)) {
      return (void)fuse_reply_err(req, errnoOf(e));
    }
    return (void)fuse_reply_attr(req, &st, 0);
  } else {
    bool changes = (toSet & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MODE | times)) != 0;
    if (changes && s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
      int e = setSize(s, req, ino, *p, attr->st_size, fi);
      if (e < 0) return;  // answered
      if (e > 0) return (void)fuse_reply_err(req, e);
    }
    if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
      if (Err e = s->layer().Chmod(*p, attr->st_mode)) return (void)fuse_reply_err(req, errnoOf(e));
    }
    // Times are kept in the layer; a file not in it is not copied for them.
    if ((toSet & times) != 0) {
      const int64_t now = nowNs();
      std::optional<int64_t> atime, mtime;
      if ((toSet & FUSE_SET_ATTR_ATIME) != 0) {
        atime = (toSet & FUSE_SET_ATTR_ATIME_NOW) != 0 ? now : nsOf(attr->st_atim);
      }
      if ((toSet & FUSE_SET_ATTR_MTIME) != 0) {
        mtime = (toSet & FUSE_SET_ATTR_MTIME_NOW) != 0 ? now : nsOf(attr->st_mtim);
      }
      if (Err e = s->layer().SetTimes(*p, atime, mtime)) return (void)fuse_reply_err(req, errnoOf(e));
    }
  }
  struct stat st{};
  if (Err e = s->attrOf(*p, &st)) return (void)fuse_reply_err(req, errnoOf(e));
  fuse_reply_attr(req, &st, attrTimeout(*p));
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
  auto* s = srv(req);
  auto p = s->pathOf(ino);
  if (!p || isTw(*p)) return (void)fuse_reply_err(req, ENOENT);
  s->debug("readlink", *p);
  auto m = s->layer().Stat(*p);
  if (m && shownAsFile(*p, *m)) return (void)fuse_reply_err(req, EINVAL);
  auto t = s->layer().Readlink(*p);
  if (!t) return (void)fuse_reply_err(req, errnoOf(t.error()));
  fuse_reply_readlink(req, t->c_str());
}

void opSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(req, ENOTSUP); }

// No extended attributes are kept. ENOSYS tells the kernel so once, and it
// answers every later getxattr itself: it would otherwise ask for
// security.capability before every write.
void opGetxattr(fuse_req_t req, fuse_ino_t ino, const char*, size_t) {
  srv(req)->debugIno("getxattr", ino);
  fuse_reply_err(req, ENOSYS);
}

void opListxattr(fuse_req_t req, fuse_ino_t ino, size_t size) {
  srv(req)->debugIno("listxattr", ino);
  if (size == 0) return (void)fuse_reply_xattr(req, 0);
  fuse_reply_buf(req, nullptr, 0);
}

void opRemovexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENODATA); }

}  // namespace tw::mount::fusefs
