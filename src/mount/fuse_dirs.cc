// The mount server's folders: listings (kept for the reads that continue
// them, with attributes as the listing rule wants) and the listing ahead of
// walks that look files up before they list.
#include "mount/fuse_server.h"

namespace tw::mount::fusefs {

// A listing reply's buffer, kept by each serving thread: the kernel asks
// for up to a megabyte at a time, and a fresh buffer per request would cost
// page faults for every page of it. The entries fill what they use.
char* listingBuffer(size_t size) {
  thread_local std::unique_ptr<char[]> buf;
  thread_local size_t capacity = 0;
  if (capacity < size) {
    buf.reset(new char[size]);
    capacity = size;
  }
  return buf.get();
}

void FuseServer::listAhead(std::string dir) {
  if (isTw(dir)) return;
  {
    std::lock_guard lock(listerMu_);
    bool walk = walks_.Started(WalkSignal::Clock::now());
    if (listerStopping_ || !listerQueue_.Push({std::move(dir), 0, walk})) return;
    startListersLocked(1);
  }
  listerCv_.notify_one();
}

// Starts listers until `wanted` are idle or all run.
void FuseServer::startListersLocked(size_t wanted) {
  if (listerStopping_) return;
  for (size_t idle = listersIdle_; idle < wanted && listers_.size() < kListers; idle++) {
    size_t i = listers_.size();
    listers_.emplace_back([this, i] {
      listerTids_[i] = pid_t(::gettid());
      runLister();
    });
  }
}

// Lists queued folders through the mount, by path (a descriptor kept open
// would keep a detached mount alive), reading each to its end. A folder
// whose lookups started the listing brings the folders after it into the
// queue, behind the folders other walks are in now: a walk in path order
// (git's index check, split in ranges among threads) then finds them
// listed when it gets there.
void FuseServer::runLister() {
  std::vector<char> buf;
  for (;;) {
    ListAheadItem next;
    {
      std::unique_lock lock(listerMu_);
      listersIdle_++;
      listerCv_.wait(lock, [this] { return listerStopping_ || !listerQueue_.Empty(); });
      listersIdle_--;
      if (listerStopping_) return;
      next = *listerQueue_.Pop();
    }
    const std::string& dir = next.dir;
    if (next.walk) queueFoldersAfter(dir);
    std::string path = rec_.MountPath + dir;
    // Reads of the size the C library would use (the kernel maps that much per request).
    buf.resize(ListingBlockSize(layer_->Base()->ChildCount(dir)));
    UniqueFd fd(::open(path.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) {
      while (::syscall(SYS_getdents64, fd.get(), buf.data(), buf.size()) > 0) {
      }
      inodes_.ListedAhead(dir);
    }
    std::lock_guard lock(listerMu_);
    listerQueue_.Done(dir);
  }
}

void FuseServer::queueFoldersAfter(const std::string& dir) {
  std::vector<std::string> after = FoldersAfter(*layer_->Base(), dir, kListAheadFolders);
  std::erase_if(after, [this](const std::string& d) { return !inodes_.ListAheadDue(d); });
  if (after.empty()) return;
  {
    std::lock_guard lock(listerMu_);
    for (size_t i = 0; i < after.size(); i++) (void)listerQueue_.Push({std::move(after[i]), uint32_t(i + 1)});
    startListersLocked(after.size());
  }
  listerCv_.notify_all();
}

bool FuseServer::oursListing(fuse_req_t req) const {
  pid_t caller = fuse_req_ctx(req)->pid;
  for (const auto& tid : listerTids_) {
    if (tid.load(std::memory_order_relaxed) == caller) return true;
  }
  return false;
}

// A folder's listing as it is now.
Result<std::unique_ptr<DirList>> makeList(FuseServer* s, const std::string& p, bool readAhead) {
  auto list = std::make_unique<DirList>();
  list->dir = p;
  list->entries.push_back({".", S_IFDIR});
  list->entries.push_back({"..", S_IFDIR});
  if (p == kTw) {
    UniqueFd fd(::openat(s->twFd(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = fd.valid() ? ::fdopendir(fd.release()) : nullptr;
    if (d == nullptr) return FileError("readdir", p, errno);
    while (dirent* de = ::readdir(d)) {
      if (de->d_type == DT_REG) list->entries.push_back({de->d_name, S_IFREG});
    }
    ::closedir(d);
    s->placeEntries(*list);
    return list;
  }
  auto listed = s->layer().ReadDirMeta(p);
  if (!listed) return listed.error();
  list->generation = listed->Generation;
  list->metas.resize(list->entries.size());
  if (p == "/") {
    list->entries.push_back({".tw", S_IFDIR});
    list->metas.emplace_back();
  }
  if (readAhead) s->readAhead(p);
  list->entries.reserve(list->entries.size() + listed->Entries.size());
  list->metas.reserve(list->entries.capacity());
  for (auto& e : listed->Entries) {
    lazyfs::Kind kind = e.Meta ? e.Meta->kind : lazyfs::Kind::File;
    mode_t m = kind == lazyfs::Kind::Directory ? S_IFDIR : kind == lazyfs::Kind::Symlink ? S_IFLNK : S_IFREG;
    if (kind == lazyfs::Kind::Symlink && shownAsFile(child(p, e.Name.c_str()), *e.Meta)) m = S_IFREG;
    list->entries.push_back({std::move(e.Name), m});
    list->metas.push_back(std::move(e.Meta));
  }
  s->placeEntries(*list);
  return list;
}

void FuseServer::placeEntries(DirList& list) {
  // Folders listed once are few next to their names; past this many the
  // numbering starts over (a read continued across that may repeat names).
  constexpr size_t kFolders = 1 << 16;
  const size_t n = list.entries.size();
  list.cookies.assign(n, 0);
  {
    std::lock_guard lock(cookiesMu_);
    if (cookies_.size() >= kFolders && !cookies_.count(list.dir)) cookies_.clear();
    DirCookies& dc = cookies_[list.dir];
    // Only the names there now keep numbers: one removed and made again
    // is a new name.
    std::unordered_map<std::string, uint64_t> kept;
    kept.reserve(n);
    for (size_t i = 0; i < n; i++) {
      const std::string& name = list.entries[i].first;
      auto it = dc.byName.find(name);
      uint64_t c = it != dc.byName.end() ? it->second : ++dc.last;
      kept[name] = c;
      list.cookies[i] = c;
    }
    dc.byName = std::move(kept);
  }
  if (std::is_sorted(list.cookies.begin(), list.cookies.end())) return;
  std::vector<size_t> order(n);
  for (size_t i = 0; i < n; i++) order[i] = i;
  std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return list.cookies[a] < list.cookies[b]; });
  DirList sorted;
  sorted.entries.reserve(n);
  sorted.cookies.reserve(n);
  for (size_t i : order) {
    sorted.entries.push_back(std::move(list.entries[i]));
    sorted.cookies.push_back(list.cookies[i]);
    if (!list.metas.empty()) sorted.metas.push_back(std::move(list.metas[i]));
  }
  list.entries = std::move(sorted.entries);
  list.cookies = std::move(sorted.cookies);
  if (!list.metas.empty()) list.metas = std::move(sorted.metas);
}

// Where the kernel can, folders are opened without a round trip (it then
// keeps every folder's listing, as it is asked to below). The kernel keeps
// listings between opens: changes made through the mount update them
// itself, and the daemon's own changes (restore) invalidate them. `.tw` is
// written beside the mount too: it is listed afresh each time, or, opened
// by the kernel alone, when its time changed (its attributes are never
// kept, so the kernel asks for its time before reading a kept listing).
void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* s = srv(req);
  if (s->noOpendir()) return (void)fuse_reply_err(req, ENOSYS);
  auto p = s->pathOf(ino);
  if (!p) return (void)fuse_reply_err(req, ENOENT);
  s->debug("opendir", *p);
  auto list = makeList(s, *p, !s->oursListing(req));
  if (!list) return (void)fuse_reply_err(req, errnoOf(list.error()));
  if (*p != kTw) {
    fi->cache_readdir = 1;
    fi->keep_cache = 1;
  }
  fi->fh = reinterpret_cast<uint64_t>(list->release());
  fuse_reply_open(req, fi);
}

// The listing a read continues: the one opened, else the one made by the
// read at offset 0 while the layer is unchanged, else a new one (a listing
// made again at the same generation has the same order).
Result<std::shared_ptr<DirList>> FuseServer::listFor(fuse_ino_t ino, off_t off, fuse_file_info* fi, bool readAhead) {
  if (fi != nullptr && fi->fh != 0) {
    return std::shared_ptr<DirList>(reinterpret_cast<DirList*>(fi->fh), [](DirList*) {});
  }
  if (off != 0) {
    std::lock_guard lock(listsMu_);
    auto it = lists_.find(ino);
    if (it != lists_.end() && (it->second->dir == kTw || it->second->generation == layer_->Generation())) {
      return it->second;
    }
  }
  auto p = pathOf(ino);
  if (!p) return FileError("readdir", "inode " + std::to_string(ino), ENOENT);
  debug("listing", *p);
  auto made = makeList(this, *p, readAhead);
  if (!made) return made.error();
  std::shared_ptr<DirList> list = std::move(*made);
  std::lock_guard lock(listsMu_);
  // Listings abandoned half-way are dropped in bulk.
  if (lists_.size() >= 256) lists_.clear();
  lists_[ino] = list;
  return list;
}

// A listing read to its end is no longer kept.
void FuseServer::listRead(fuse_ino_t ino, bool ended) {
  if (!ended || !noOpendir_) return;
  std::lock_guard lock(listsMu_);
  lists_.erase(ino);
}

void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  auto* s = srv(req);
  s->debugIno("readdir", ino);
  auto held = s->listFor(ino, off, fi, true);
  if (!held) return (void)fuse_reply_err(req, errnoOf(held.error()));
  DirList* list = held->get();
  char* buf = listingBuffer(size);
  size_t used = 0;
  for (size_t i = list->from(off); i < list->entries.size(); i++) {
    struct stat st{};
    st.st_ino = 0xffffffff;
    st.st_mode = list->entries[i].second;
    size_t n = fuse_add_direntry(req, buf + used, size - used, list->entries[i].first.c_str(), &st,
                                 off_t(list->cookies[i]));
    if (n > size - used) break;
    used += n;
  }
  s->listRead(ino, used == 0);
  fuse_reply_buf(req, buf, used);
}

// The entries with their attributes, so that a walk that stats every file
// needs no lookup round trip per file; files only when the listing rule
// wants them (ListingAttrs), folders always, so that a walk goes down
// without lookups. Each entry with attributes counts as a lookup. While the
// layer is unchanged since the folder was opened, the metadata listed then
// still holds, but for local contents (written in place): those are asked
// again, as is everything once the layer changed.
void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  auto* s = srv(req);
  s->debugIno("readdirplus", ino);
  bool ours = s->oursListing(req);
  auto held = s->listFor(ino, off, fi, !ours);
  if (!held) return (void)fuse_reply_err(req, errnoOf(held.error()));
  DirList* list = held->get();
  char* buf = listingBuffer(size);
  size_t used = 0;
  bool listedHolds = !list->metas.empty() && s->layer().Generation() == list->generation;
  bool files = ours || s->listingAttrs().FilesWanted(ListingAttrs::Clock::now());
  bool bare = false;
  for (size_t i = list->from(off); i < list->entries.size(); i++) {
    const auto& [name, mode] = list->entries[i];
    fuse_entry_param e{};
    bool dot = name == "." || name == "..";
    if (!dot && !files && !S_ISDIR(mode)) {
      // Shown bare: the kernel looks it up when it is used.
      e.attr.st_ino = stableChildIno(list->dir, name);
      e.attr.st_mode = mode;
      size_t n = fuse_add_direntry_plus(req, buf + used, size - used, name.c_str(), &e, off_t(list->cookies[i]));
      if (n > size - used) break;
      used += n;
      bare = true;
      continue;
    }
    std::string path = child(list->dir, name.c_str());
    const auto* meta = listedHolds && list->metas[i] && list->metas[i]->local.empty() ? &*list->metas[i] : nullptr;
    if (meta != nullptr) {
      s->attrFromMeta(path, *meta, &e.attr);
    }
    if (dot || (meta == nullptr && s->attrOf(path, &e.attr))) {
      // No entry information: the kernel looks the name up itself.
      e = fuse_entry_param{};
      e.attr.st_ino = 0xffffffff;
      e.attr.st_mode = mode;
    } else {
      e.ino = s->inoFor(path, e.attr);
      e.attr_timeout = attrTimeout(path);
      e.entry_timeout = entryTimeout(path);
    }
    size_t n = fuse_add_direntry_plus(req, buf + used, size - used, name.c_str(), &e, off_t(list->cookies[i]));
    if (n > size - used) {
      if (e.ino != 0) s->forget(e.ino, 1);
      break;
    }
    used += n;
  }
  if (used > 0) s->listed(ino, bare);
  s->listRead(ino, used == 0);
  fuse_reply_buf(req, buf, used);
}

void opReleasedir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  srv(req)->debugIno("releasedir", ino);
  delete reinterpret_cast<DirList*>(fi->fh);
  fuse_reply_err(req, 0);
}

}  // namespace tw::mount::fusefs
