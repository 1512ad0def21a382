// The mount server's reads: opening files, fetching base contents on first
// use (with the small files beside them and the files ahead of a walk),
// handing small contents to the page cache and large ones to passthrough.
#include "mount/fuse_server.h"

#include "base/coded_error.h"

namespace tw::mount::fusefs {

// Registers every entry that is neither cached nor being fetched as fetched
// by the claim; the waiters of any of them share its outcome. Batches ask
// the cache outside the lock, so that readers looking for a fetch in flight
// do not wait behind their many looks.
FuseServer::Claim FuseServer::claim(std::vector<lazyfs::BaseEntry> wanted, CacheCheck check) {
  Claim c{{}, std::make_shared<Flight>(), check == CacheCheck::AtFetch};
  std::tie(c.flight->ctx, c.flight->cancel) = stopCtx_.WithCancel();
  if (check == CacheCheck::Before) {
    std::erase_if(wanted, [this](const lazyfs::BaseEntry& e) { return cache_->Exists(e.ContentHash); });
  }
  std::lock_guard lock(fetchMu_);
  for (auto& e : wanted) {
    if (inflight_.count(e.ContentHash) != 0) continue;
    if (check == CacheCheck::UnderLock && cache_->Exists(e.ContentHash)) continue;
    inflight_[e.ContentHash] = c.flight;
    c.flight->hashes.push_back(e.ContentHash);
    c.files.push_back(std::move(e));
  }
  return c;
}

// Fetches a claimed batch in one call and hands its outcome to its waiters.
Err FuseServer::fetchClaimed(Claim c, bool background) {
  std::vector<lazyfs::BaseEntry> fetch;
  if (c.unchecked) {
    std::copy_if(c.files.begin(), c.files.end(), std::back_inserter(fetch),
                 [this](const lazyfs::BaseEntry& e) { return !cache_->Exists(e.ContentHash); });
  }
  const auto& wanted = c.unchecked ? fetch : c.files;
  Err err;
  if (wanted.empty()) {
    settle(c, {});
    return {};
  }
  const Context& ctx = c.flight->ctx;
  std::vector<lazyfs::BaseEntry> left = wanted;
  for (int attempt = 0; attempt < 2 && !left.empty(); ++attempt) {
    auto conn = connection(background);
    if (!conn) {
      err = conn.error();
      break;
    }
    // No deadline of its own: the transfer ends a server that stalls
    // (no bytes for its silence limit) and waits for one that is slow.
    FetchedCounts got =
        env_.FetchBaseFiles(ctx, *conn, rec_.ServerAddr, rec_.Ref(), layer_->Base()->CommitID(), left, *cache_);
    fetchedFiles_ += got.Files;
    fetchedBytes_ += got.Bytes;
    err = got.err;
    if (!err || StatusCodeOf(err) != StatusCode::Unavailable || ctx.Done()) break;
    // A connection the server lost (closed while idle, a server restarted)
    // is dialed anew at once rather than left to its backoff, which would
    // fail every read meanwhile.
    dropConnection(background);
    std::erase_if(left, [this](const lazyfs::BaseEntry& e) { return cache_->Exists(e.ContentHash); });
  }
  settle(c, err);
  return err;
}

void FuseServer::dropConnection(bool background) {
  std::lock_guard lock(fetchMu_);
  (background ? bgConn_ : conn_).reset();
}

Result<rpc::Conn> FuseServer::connection(bool background) {
  std::lock_guard lock(fetchMu_);
  std::optional<rpc::Conn>& slot = background ? bgConn_ : conn_;
  if (!slot) {
    auto dialed = env_.DialLazy(rec_.ServerAddr, env_.Insecure, background);
    if (!dialed) return dialed.error();
    slot = *dialed;
  }
  return *slot;
}

// Both connections start connecting as serving starts, so that the first
// read does not wait for a connection (tens of milliseconds) on top of its
// fetch. Nothing is sent: a server that cannot be reached still shows in the
// first fetch.
void FuseServer::connectAhead() {
  connector_ = std::thread([this] {
    for (bool background : {false, true}) {
      auto conn = connection(background);
      if (conn) conn->StartConnecting();
    }
  });
}

// Ends a claim: its entries leave the fetches in flight before its waiters
// wake, so that a waiter whose file did not come in finds no finished batch
// to wait for again and fetches its file itself. An entry a new fetch took
// over (this one was cancelled) stays that fetch's.
void FuseServer::settle(const Claim& c, const Err& err) {
  {
    std::lock_guard lock(fetchMu_);
    for (const auto& h : c.flight->hashes) {
      auto it = inflight_.find(h);
      if (it != inflight_.end() && it->second == c.flight) inflight_.erase(it);
    }
  }
  c.flight->result.set_value(err);
  c.flight->cancel();
}

void FuseServer::leave(const std::shared_ptr<Flight>& f) {
  std::lock_guard lock(fetchMu_);
  if (--f->readers > 0 || !f->forReaders) return;
  if (f->done.wait_for(std::chrono::seconds(0)) == std::future_status::ready) return;
  // Nobody waits for it: a later reader of its contents starts afresh
  // rather than finding a fetch being cancelled.
  for (const auto& h : f->hashes) {
    auto it = inflight_.find(h);
    if (it != inflight_.end() && it->second == f) inflight_.erase(it);
  }
  f->cancel();
}

void FuseServer::startFetch(Claim own, bool beside, const std::string& path) {
  joinFetchTasks(false);
  auto ended = std::make_shared<std::atomic<bool>>(false);
  std::string hash = own.files.front().ContentHash;
  auto run = [this, beside, path, hash](Claim c) {
    std::optional<Claim> rest;
    if (beside) rest = claimBeside(path, hash);
    (void)fetchClaimed(std::move(c), false);
    if (rest && rest->files.empty()) settle(*rest, {});
    else if (rest) enqueue(BgJob{{}, {}, std::move(*rest)}, true);
  };
  auto shared = std::make_shared<Claim>(std::move(own));
  std::thread t;
  try {
    t = std::thread([run, shared, ended] {
      run(std::move(*shared));
      ended->store(true);
    });
  } catch (const std::system_error&) {
    // No thread to be had: fetched on the reader's own before it waits.
    run(std::move(*shared));
    return;
  }
  std::lock_guard lock(fetchTasksMu_);
  fetchTasks_.push_back({std::move(t), std::move(ended)});
}

// Joins the tasks that ended (all of them at the stop, whose cancel ends
// the others).
void FuseServer::joinFetchTasks(bool all) {
  std::vector<fetchTask> done;
  {
    std::lock_guard lock(fetchTasksMu_);
    auto keep = std::partition(fetchTasks_.begin(), fetchTasks_.end(),
                               [all](const fetchTask& t) { return !all && !t.ended->load(); });
    std::move(keep, fetchTasks_.end(), std::back_inserter(done));
    fetchTasks_.erase(keep, fetchTasks_.end());
  }
  for (auto& t : done) t.thread.join();
}

namespace {

// The wait of one reader: a context its request's interrupt cancels, so
// that a signalled reader is answered at once rather than when the server
// answers (a stalled server holds it for the whole fetch deadline).
class readerWait {
 public:
  readerWait(const Context& parent, fuse_req_t req) : req_(req) {
    std::tie(ctx, cancel_) = parent.WithCancel();
    // Called at once when the interrupt came already.
    if (req_ != nullptr) fuse_req_interrupt_func(req_, &readerWait::interrupted, this);
  }
  ~readerWait() {
    // Under the request's lock: no interrupt reaches this wait after it.
    if (req_ != nullptr) fuse_req_interrupt_func(req_, nullptr, nullptr);
    cancel_();
  }
  readerWait(const readerWait&) = delete;
  readerWait& operator=(const readerWait&) = delete;

  Context ctx = Context::Background();

 private:
  static void interrupted(fuse_req_t, void* self) { static_cast<readerWait*>(self)->cancel_(); }
  fuse_req_t req_;
  Context::CancelFunc cancel_;
};

Err interruptedRead(const std::string& path) {
  return WrapText(SysError("read", path, EINTR), "the reader was interrupted while its content was fetched");
}

}  // namespace

// A first read waits for its own file alone, fetched on a task of its own
// that every reader of that content waits for: a reader interrupted leaves
// it to the others, and it is cancelled once none waits. The small files
// beside it that the cache lacks are claimed at once (their readers wait
// for them instead of fetching them again) and fetched as one batch of
// their own on a background task once the reader's file is in. A reader
// that waited for a batch that failed for another of its files (a content
// the server lost) fetches its own file alone.
Err FuseServer::ensureContent(const std::string& path, const lazyfs::entryMeta& m) {
  if (m.hash.empty() || !m.local.empty()) return {};
  if (cache_->Exists(m.hash)) return {};
  readerWait reader(stopCtx_, readerRequest::current);
  Err err;
  bool counted = false;
  for (int round = 0; round < 3; round++) {
    std::shared_ptr<Flight> f;
    std::optional<Claim> own;
    {
      std::lock_guard lock(fetchMu_);
      if (auto it = inflight_.find(m.hash); it != inflight_.end()) {
        f = it->second;
      } else if (cache_->Exists(m.hash)) {
        return {};
      } else {
        own = Claim{{{path, lazyfs::Kind::File, m.mode, m.size, m.hash, {}}}, std::make_shared<Flight>(), false};
        f = own->flight;
        f->forReaders = true;
        std::tie(f->ctx, f->cancel) = stopCtx_.WithCancel();
        f->hashes.push_back(m.hash);
        inflight_[m.hash] = f;
      }
      f->readers++;
    }
    // Counted once the reader waits.
    if (!counted) fetches_++;
    counted = true;
    if (own) startFetch(std::move(*own), round == 0, path);
    while (f->done.wait_for(std::chrono::milliseconds(50)) != std::future_status::ready) {
      if (!reader.ctx.Done()) continue;
      leave(f);
      return interruptedRead(path);
    }
    leave(f);
    err = f->done.get();
    if (cache_->Exists(m.hash)) return {};
    if (reader.ctx.Done() && !stopCtx_.Done()) return interruptedRead(path);
    // A fetch of this content alone failed for it: every reader shares
    // that, none fetches again at once.
    if (f->forReaders) break;
  }
  if (!err) err = MakeError("content " + m.hash + " of " + path + " could not be fetched");
  failure(err);
  // The reader sees EIO only: the log says which file and why.
  std::cerr << ("tw mount: reading " + TerminalSafeLine(rec_.MountPath + path) +
                " failed (answered EIO): " + TerminalSafeLine(err.Text()) + "\n")
            << std::flush;
  return err;
}

// Claims the small files beside a first read, without asking the cache,
// which the background task does.
std::optional<FuseServer::Claim> FuseServer::claimBeside(const std::string& path, const std::string& hash) {
  std::vector<lazyfs::BaseEntry> beside;
  std::string dir = parentOf(path);
  auto base = layer_->Base();
  for (std::string_view name : base->Children(dir)) {
    if (beside.size() >= kBatchSiblings) break;
    const lazyfs::BaseEntry* e = base->Lookup(child(dir, std::string(name).c_str()));
    if (e == nullptr || e->Kind != lazyfs::Kind::File || e->Size > kSmallFile || e->Path == path) continue;
    if (e->ContentHash == hash) continue;
    beside.push_back(*e);
  }
  if (beside.empty()) return std::nullopt;
  return claim(std::move(beside), CacheCheck::AtFetch);
}

// Queues the files of a folder being listed, so that a walk of the tree
// finds them fetched. The folder's files are looked for in the cache on a
// background task, once per folder until the base changes.
void FuseServer::readAhead(const std::string& dir) {
  if (!env_.Readahead) return;
  {
    std::lock_guard lock(bgMu_);
    if (readAheadDone_.count(dir) != 0) return;
  }
  enqueue(BgJob{dir, {}, std::nullopt}, false);
}

bool FuseServer::cachedAhead(const std::string& hash) {
  // The hash is checked by the manifest; a malformed one is looked up as is.
  uint64_t key = 0;
  const size_t colon = hash.find(':');
  const bool keyed = colon != std::string::npos && hash.size() >= colon + 17;
  if (keyed) key = std::strtoull(hash.substr(colon + 1, 16).c_str(), nullptr, 16);
  if (keyed) {
    std::lock_guard lock(knownMu_);
    if (knownCached_.count(key) != 0) return true;
  }
  if (!cache_->Exists(hash)) return false;
  if (keyed) {
    std::lock_guard lock(knownMu_);
    if (knownCached_.size() < kReadAheadKnown) knownCached_.insert(key);
  }
  return true;
}

// A folder whose files were fetched before (a walk of a fetched tree) is
// told by a few of its files spread over it, so that such a walk costs a
// few looks in the cache per folder instead of one per file.
std::vector<lazyfs::BaseEntry> FuseServer::readAheadFiles(const std::string& dir) {
  std::vector<const lazyfs::BaseEntry*> candidates;
  auto base = layer_->Base();
  for (const lazyfs::BaseEntry* e : base->ChildEntries(dir)) {
    if (e->Kind == lazyfs::Kind::File && e->Size <= kReadAheadMax) candidates.push_back(e);
  }
  if (candidates.size() > kReadAheadProbes) {
    bool allCached = true;
    for (size_t i = 0; i < kReadAheadProbes && allCached; i++) {
      allCached = cachedAhead(candidates[i * candidates.size() / kReadAheadProbes]->ContentHash);
    }
    if (allCached) return {};
  }
  std::vector<lazyfs::BaseEntry> files;
  for (const lazyfs::BaseEntry* e : candidates) {
    if (cachedAhead(e->ContentHash)) continue;
    files.push_back(*e);
    if (files.size() >= kReadAheadFiles) break;
  }
  return files;
}

// Fetches entries on the background tasks (at most kBackgroundTasks at a
// time), in batches of the transfer's size.
void FuseServer::background(std::vector<lazyfs::BaseEntry> files) {
  for (size_t i = 0; i < files.size(); i += kBackgroundBatch) {
    size_t end = std::min(files.size(), i + kBackgroundBatch);
    enqueue(BgJob{{}, {files.begin() + long(i), files.begin() + long(end)}, std::nullopt}, false);
  }
}

// Queues a job, first in line when asked. A claimed batch is always taken
// (its waiters need its outcome); other jobs are dropped while the queue is
// long, and a folder read ahead counts as done once queued.
void FuseServer::enqueue(BgJob job, bool first) {
  {
    std::lock_guard lock(bgMu_);
    if (bgStopping_ || (!job.claimed && bgQueue_.size() > 256)) {
      if (job.claimed) settle(*job.claimed, MakeError("the mount is stopping"));
      return;
    }
    if (!job.dir.empty() && !readAheadDone_.insert(job.dir).second) return;
    if (first) bgQueue_.push_front(std::move(job));
    else bgQueue_.push_back(std::move(job));
    while (bgThreads_.size() < kBackgroundTasks) {
      bgThreads_.emplace_back([this] {
        for (;;) {
          BgJob next;
          {
            std::unique_lock l(bgMu_);
            bgCv_.wait(l, [this] { return bgStopping_ || !bgQueue_.empty(); });
            if (bgStopping_) return;
            next = std::move(bgQueue_.front());
            bgQueue_.pop_front();
          }
          runJob(std::move(next));
        }
      });
    }
  }
  bgCv_.notify_one();
}

void FuseServer::runJob(BgJob job) {
  if (job.claimed) {
    (void)fetchClaimed(std::move(*job.claimed), true);
  } else if (!job.dir.empty()) {
    auto files = readAheadFiles(job.dir);
    for (size_t i = 0; i < files.size(); i += kBackgroundBatch) {
      size_t end = std::min(files.size(), i + kBackgroundBatch);
      (void)fetchBatch({files.begin() + long(i), files.begin() + long(end)});
    }
  } else {
    (void)fetchBatch(std::move(job.files));
  }
}

// The base files that match the record's prefetch patterns (relative to the
// mount) and that the cache lacks, fetched in the background.
void FuseServer::prefetch() {
  if (rec_.Prefetch.empty()) return;
  std::vector<lazyfs::BaseEntry> files;
  layer_->Base()->Files([&](const lazyfs::BaseEntry& e) {
    if (e.Kind != lazyfs::Kind::File || cache_->Exists(e.ContentHash)) return;
    std::string_view rel = std::string_view(e.Path).substr(1);
    for (const auto& pattern : rec_.Prefetch) {
      auto m = GlobMatch(pattern, rel);
      if (m && *m) {
        files.push_back(e);
        return;
      }
    }
  });
  if (!files.empty()) background(std::move(files));
}

std::optional<std::string> FuseServer::toStore(fuse_ino_t ino, int fd, int64_t size) {
  if (!inodes_.MarkStored(ino)) return std::nullopt;
  std::string bytes(size_t(size), '\0');
  if (::pread(fd, bytes.data(), bytes.size(), 0) != ssize_t(bytes.size())) {
    unstored(ino);
    return std::nullopt;
  }
  return bytes;
}

// Called after the open is answered: the opener reads on meanwhile, and a
// read that comes first finds the page being filled and waits for it, or
// asks for it itself. A hand-over waits while the kernel reads that page
// through another serving thread, so only a few threads hand over at once
// and the others stay free to serve those reads.
void FuseServer::store(fuse_ino_t ino, const std::string& bytes) {
  constexpr int kStoringThreads = 3;
  if (storing_.fetch_add(1) >= kStoringThreads) {
    storing_--;
    unstored(ino);
    return;
  }
  fuse_bufvec buf = FUSE_BUFVEC_INIT(bytes.size());
  buf.buf[0].mem = const_cast<char*>(bytes.data());
  // A refusal only means the first read asks for the bytes itself.
  if (fuse_lowlevel_notify_store(se_, ino, 0, &buf, fuse_buf_copy_flags(0)) != 0) unstored(ino);
  storing_--;
}

void FuseServer::unstored(fuse_ino_t ino) { inodes_.Unstored(ino); }

OpenAnswer FuseServer::answerOpen(fuse_ino_t ino, fuse_file_info* fi, const std::string* content) {
  OpenAnswer a = ptOpens_.opened(ino, fi->fh, content);
  if (a.mode == OpenMode::Passthrough) fi->keep_cache = 0;
  return a;
}

void FuseServer::refuseStale(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, const std::string& path) {
  debug("stale", path);
  released(fi->fh);
  ::close(int(fi->fh));
  inodes_.Dropped(path, ino);
  fuse_reply_err(req, ESTALE);
}

void FuseServer::refuseBusy(fuse_req_t req, const std::string& path) {
  debug("busy", path);
  fuse_reply_err(req, ETXTBSY);
}

void FuseServer::baseReaderOpened(fuse_ino_t ino, uint64_t fh) {
  std::lock_guard lock(baseReadersMu_);
  baseReaders_[fh] = ino;
}

void FuseServer::followCopyUp(fuse_ino_t ino, const std::string& path) {
  std::lock_guard lock(baseReadersMu_);
  for (const auto& [fh, of] : baseReaders_) {
    if (of != ino) continue;
    auto fd = layer_->Open(Context::Background(), path);
    if (fd) ::dup3(fd->get(), int(fh), O_CLOEXEC);
  }
}

void FuseServer::closeOpen(uint64_t fh) {
  forgetDeferred(fh);
  std::lock_guard lock(baseReadersMu_);
  baseReaders_.erase(fh);
  ::close(int(fh));
}

bool FuseServer::sendOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, const OpenAnswer& a,
                          const std::string& path) {
  if (a.mode == OpenMode::Stale) {
    refuseStale(req, ino, fi, path);
    return false;
  }
  int rc = 0;
  trackOpen(ino, fi->fh);
  if (a.mode == OpenMode::Passthrough) {
    debug("passthrough " + std::to_string(a.backingID), path);
    PassthroughOpenOut out = passthroughOpenOut(fi->fh, a.backingID);
    iovec iov{&out, sizeof out};
    rc = fuse_reply_iov(req, &iov, 1);
  } else {
    rc = fuse_reply_open(req, fi);
  }
  if (rc == 0) return true;
  // Interrupted: no release will come for this descriptor.
  untrackOpen(ino, fi->fh);
  released(fi->fh);
  ptOpens_.released(fi->fh);
  closeOpen(fi->fh);
  return false;
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* s = srv(req);
  auto p = s->pathOf(ino);
  if (!p) return (void)fuse_reply_err(req, ENOENT);
  s->debug("open", *p);
  int acc = fi->flags & O_ACCMODE;
  bool writing = acc != O_RDONLY || (fi->flags & O_TRUNC) != 0;
  if (isTw(*p)) {
    if (writing && *p == kLazyMarker) return (void)fuse_reply_err(req, EPERM);
    int flags = (fi->flags & (O_ACCMODE | O_TRUNC | O_APPEND)) | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(s->twFd(), s->twName(*p).c_str(), flags);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    fi->fh = uint64_t(fd);
    fi->direct_io = 1;
    return (void)fuse_reply_open(req, fi);
  }
  if (writing && s->readOnly()) return (void)fuse_reply_err(req, EROFS);
  if (writing && s->passthrough().heldByPassthrough(ino)) return s->refuseBusy(req, *p);
  std::shared_lock<std::shared_mutex> hold(s->moveLock(), std::defer_lock);
  if (writing) hold.lock();
  auto m = s->layer().Stat(*p);
  if (!m) return (void)fuse_reply_err(req, errnoOf(m.error()));
  if (m->kind == lazyfs::Kind::Directory) return (void)fuse_reply_err(req, EISDIR);
  s->countOpen();
  if (shownAsFile(*p, *m)) {
    // Read: the target text; written: first made a file of the layer.
    if (!writing) {
      int fd = ::memfd_create("tw-link", MFD_CLOEXEC);
      if (fd < 0 || ::write(fd, m->target.data(), m->target.size()) != ssize_t(m->target.size())) {
        if (fd >= 0) ::close(fd);
        return (void)fuse_reply_err(req, EIO);
      }
      fi->fh = uint64_t(fd);
      (void)s->sendOpen(req, ino, fi, s->answerOpen(ino, fi, nullptr), *p);
      return;
    }
    if (Err e = s->layer().WriteFile(*p, m->target, lazyfs::kModeFile)) return (void)fuse_reply_err(req, errnoOf(e));
    auto again = s->layer().Stat(*p);
    if (!again) return (void)fuse_reply_err(req, errnoOf(again.error()));
    m = std::move(again);
  }
  bool truncate = (fi->flags & O_TRUNC) != 0;
  // A file not in the layer is copied in at the first change through the
  // open, not now.
  bool deferred = writing && !truncate && m->local.empty() && m->kind == lazyfs::Kind::File;
  FuseServer::readerRequest reading(req);
  if (writing && !truncate && (!deferred || acc == O_RDWR)) {
    if (Err e = s->ensureContent(*p, *m)) return (void)fuse_reply_err(req, FuseServer::fetchErrno(e));
  }
  Context ctx = Context::Background();
  Result<UniqueFd> fd = Err();
  bool fetchFailed = false;
  if (deferred) {
    // The stand-in: what reads through the open see until it writes.
    fd = acc == O_RDWR ? s->withContent(*p, *m, [&] { return s->layer().Open(ctx, *p); }, &fetchFailed)
                       : Result<UniqueFd>(UniqueFd(::open("/dev/null", O_RDONLY | O_CLOEXEC)));
    if (fd && !fd->valid()) fd = SysError("open", "/dev/null");
  } else if (writing && truncate && m->local.empty() && m->kind == lazyfs::Kind::File) {
    // Emptied on open: a fresh local content, nothing to fetch.
    auto f = s->layer().CreateFile(*p, m->mode, false);
    if (f) fd = std::move(f->Fd);
    else fd = f.error();
  } else if (writing) {
    if (truncate) {
      if (Err e = s->layer().Truncate(ctx, *p, 0)) return (void)fuse_reply_err(req, errnoOf(e));
    }
    fd = s->withContent(*p, *m, [&] { return s->layer().OpenWrite(ctx, *p); }, &fetchFailed);
  } else {
    // Opened straight from the cache; fetched first only when it lacks the
    // content, which spares a look in the cache on every open.
    fd = s->withContent(*p, *m, [&] { return s->layer().Open(ctx, *p); }, &fetchFailed);
  }
  if (fetchFailed) return (void)fuse_reply_err(req, FuseServer::fetchErrno(fd ? Err() : fd.error()));
  if (!fd) {
    s->failure(fd.error());
    return (void)fuse_reply_err(req, errnoOf(fd.error()));
  }
  fi->fh = uint64_t(fd->release());
  if (deferred) {
    s->deferCopy(fi->fh, ino, *m);
  } else if (writing) {
    s->opened(fi->fh);
  }
  // A base content never changes under its hash. A large one is read by
  // the kernel straight from the cache object where it allows.
  bool base = !writing && m->local.empty();
  fi->keep_cache = base ? 1 : 0;
  OpenAnswer a = s->answerOpen(ino, fi, base && m->size > kSmallFile ? &m->hash : nullptr);
  if (writing && a.mode == OpenMode::Stale) {
    // A passthrough open came in meanwhile.
    s->released(fi->fh);
    s->closeOpen(fi->fh);
    return s->refuseBusy(req, *p);
  }
  if (writing && !deferred) s->followCopyUp(ino, *p);
  // A deferred open reads the base until it writes: it follows a copy-up
  // by another open as the base's readers do.
  if ((base && a.mode == OpenMode::Cached) || (deferred && acc == O_RDWR)) s->baseReaderOpened(ino, fi->fh);
  std::optional<std::string> small;
  if (fi->keep_cache && m->size > 0 && m->size <= kSmallFile) small = s->toStore(ino, int(fi->fh), m->size);
  if (!s->sendOpen(req, ino, fi, a, *p)) {
    if (small) s->unstored(ino);
    return;
  }
  if (small) s->store(ino, *small);
}

// Answered from the open file itself: libfuse splices it into the reply
// where the kernel allows, else reads it into one buffer.
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  srv(req)->debugIno("read", ino);
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = int(fi->fh);
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

// Without a flush handler the kernel learns from the first close that
// closing needs no round trip (writes go straight to the layer's files).
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* s = srv(req);
  s->debugIno("release", ino);
  s->untrackOpen(ino, fi->fh);
  s->released(fi->fh);
  s->passthrough().released(fi->fh);
  s->closeOpen(fi->fh);
  fuse_reply_err(req, 0);
}

}  // namespace tw::mount::fusefs
