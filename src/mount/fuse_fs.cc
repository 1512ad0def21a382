// The mount server of one lazy workspace on libfuse3's low-level API: its
// start (layer, session, control socket), its serving threads, the
// session's I/O, the table of operations, and its stop.
#include "mount/fuse_server.h"
#include "mount/mount_users.h"

namespace tw::mount {
namespace fusefs {

void FuseServer::failure(const Err& e) {
  errors_++;
  std::lock_guard lock(errMu_);
  lastError_ = e.Text();
}

int64_t FuseServer::manifestTime(const std::string& commit) const {
  struct stat st{};
  std::string path = mountd::ManifestPath(env_.MountsRoot, rec_.ID, commit);
  if (::stat(path.c_str(), &st) != 0) return 0;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

void FuseServer::baseTime(const std::string& commit) {
  // The layer keeps the time it first showed, through every move.
  int64_t ns = layer_ ? layer_->BaseTime() : 0;
  if (ns == 0) ns = manifestTime(commit);
  baseNs_ = ns != 0 ? ns : mountedNs_;
}

// The serving threads: each reads a request and answers it. A thread is
// started when the last idle one takes a request, up to ten, and none
// ends before the session does: a walk from one thread (`ls -R`) keeps
// being served by the thread that is warm, while `git status` from twenty
// threads soon has them all. libfuse's own loop takes one lock twice per
// request to count idle threads, and ends and starts threads as they come
// and go, which costs more than the answer to a lookup.
void FuseServer::serve() {
  // Signals go to the process's other threads, as in libfuse's loop.
  sigset_t all;
  sigfillset(&all);
  pthread_sigmask(SIG_BLOCK, &all, nullptr);
  serveRequests();
  std::vector<std::thread> others;
  {
    std::lock_guard lock(servingMu_);
    servingClosed_ = true;
    others = std::move(serving_);
  }
  for (auto& t : others) t.join();
}

void FuseServer::serveRequests() {
  fuse_buf buf{};
  while (!fuse_session_exited(se_)) {
    servingIdle_++;
    int res = fuse_session_receive_buf(se_, &buf);
    if (servingIdle_.fetch_sub(1) == 1 && res > 0) moreServing();
    if (res == -EINTR) continue;
    // 0: the file system was unmounted (the session has exited).
    if (res <= 0) {
      fuse_session_exit(se_);
      break;
    }
    fuse_session_process_buf(se_, &buf);
    // The local contents a change left unnamed go once it is answered.
    layer_->RemoveUnnamed();
  }
  std::free(buf.mem);
}

void FuseServer::moreServing() {
  std::lock_guard lock(servingMu_);
  if (servingClosed_ || serving_.size() + 1 >= size_t(kServingThreads) || fuse_session_exited(se_)) return;
  serving_.emplace_back([this] { serveRequests(); });
}

// Replies to reads are spliced from the open files where the kernel can.
void opInit(void* userdata, fuse_conn_info* conn) {
  for (unsigned cap : {unsigned(FUSE_CAP_SPLICE_WRITE), unsigned(FUSE_CAP_SPLICE_MOVE)}) {
    if ((conn->capable & cap) != 0) conn->want |= cap;
  }
  // Every listing is a readdirplus, whose entries carry attributes as the
  // listing rule decides (folders always).
  conn->want &= ~unsigned(FUSE_CAP_READDIRPLUS_AUTO);
  // Folders opened without a round trip; the kernel then checks a kept
  // listing of `.tw` against its time, which needs attributes asked again
  // when they changed (auto_inval_data).
  // Names found missing are kept missing where the kernel can later expire
  // them.
  if ((conn->capable & FUSE_CAP_EXPIRE_ONLY) != 0) static_cast<FuseServer*>(userdata)->keepsMissing_ = true;
  unsigned folders = FUSE_CAP_NO_OPENDIR_SUPPORT | FUSE_CAP_AUTO_INVAL_DATA;
  if ((conn->capable & folders) == folders) {
    conn->want |= FUSE_CAP_AUTO_INVAL_DATA;
    static_cast<FuseServer*>(userdata)->noOpendir_ = true;
  }
}

// The session's I/O: plain system calls, with the INIT exchange shown to
// the passthrough negotiation on its way.
ssize_t ioRead(int fd, void* buf, size_t len, void* userdata) {
  ssize_t n = ::read(fd, buf, len);
  if (n > 0) static_cast<FuseServer*>(userdata)->ptInit_->request(buf, size_t(n));
  return n;
}

ssize_t ioWritev(int fd, struct iovec* iov, int count, void* userdata) {
  auto* s = static_cast<FuseServer*>(userdata);
  // Recorded before the reply reaches the kernel, so before any open.
  if (s->ptInit_->reply(iov, count)) {
    s->ptOpens_.enable();
    s->debug("init", "passthrough");
  }
  ssize_t n = ::writev(fd, iov, count);
  // The first reply is INIT's.
  if (!s->initWritten_.exchange(true)) s->initDone_.set_value();
  return n;
}

ssize_t ioSpliceSend(int fdin, off_t* offin, int fdout, off_t* offout, size_t len, unsigned int flags, void*) {
  return ::splice(fdin, offin, fdout, offout, len, flags);
}

fuse_lowlevel_ops makeOps() {
  fuse_lowlevel_ops ops{};
  ops.init = opInit;
  ops.lookup = opLookup;
  ops.forget = opForget;
  ops.forget_multi = opForgetMulti;
  ops.getattr = opGetattr;
  ops.setattr = opSetattr;
  ops.readlink = opReadlink;
  ops.mknod = opMknod;
  ops.mkdir = opMkdir;
  ops.unlink = opUnlink;
  ops.rmdir = opRmdir;
  ops.symlink = opSymlink;
  ops.rename = opRename;
  ops.link = opLink;
  ops.open = opOpen;
  ops.read = opRead;
  ops.write = opWrite;
  ops.release = opRelease;
  ops.fsync = opFsync;
  ops.fallocate = opFallocate;
  ops.opendir = opOpendir;
  ops.readdir = opReaddir;
  ops.readdirplus = opReaddirplus;
  ops.releasedir = opReleasedir;
  ops.create = opCreate;
  ops.setxattr = opSetxattr;
  ops.getxattr = opGetxattr;
  ops.listxattr = opListxattr;
  ops.removexattr = opRemovexattr;
  return ops;
}

Err FuseServer::start() {
  auto manifest = mountd::LoadManifest(env_.MountsRoot, rec_);
  if (!manifest) return manifest.error();
  // A layer that moved while its record could not be written follows its
  // journal, when the manifest of that base is at hand.
  auto recorded = lazyfs::RecordedBase(JoinPath(mountd::StateDir(env_.MountsRoot, rec_.ID), "local"));
  if (recorded && !recorded->empty() && *recorded != (*manifest)->CommitID()) {
    if (auto moved = mountd::ReadManifestShared(mountd::ManifestPath(env_.MountsRoot, rec_.ID, *recorded), *recorded)) {
      manifest = *moved;
      rec_.BaseCommit = *recorded;
      rec_.Files = mountd::ManifestFileCount(**moved);
      rec_.ManifestCheck = mountd::ManifestCheck(**moved);
      (void)mountd::WriteRecord(env_.MountsRoot, rec_);
    }
  }
  auto cache = env_.ObjectCache();
  if (!cache) return cache.error();
  cache_ = *cache;
  if (Err e = env_.WriteState(rec_, **manifest)) return e;
  std::string state = mountd::StateDir(env_.MountsRoot, rec_.ID);
  twFd_ = UniqueFd(::open(mountd::TwDir(env_.MountsRoot, rec_.ID).c_str(),
                          O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
  if (!twFd_.valid()) return FileError("open", mountd::TwDir(env_.MountsRoot, rec_.ID), errno);
  lazyfs::Options layerOpts;
  layerOpts.MountDir = rec_.MountPath;
  layerOpts.Included = rec_.IncludedPaths;
  layerOpts.DeferRemovals = true;
  // Base files show their manifest file's time, the same in every mount,
  // so git's index of a work tree in the mount stays valid.
  layerOpts.BaseTimeNs = manifestTime((*manifest)->CommitID());
  auto layer = lazyfs::Open(JoinPath(state, "local"), *manifest, std::make_shared<mountd::CacheContent>(*cache_, verified_),
                            std::move(layerOpts));
  if (!layer) return layer.error();
  layer_ = std::move(*layer);

  if (Err e = ensureRuntimeDir(env_.RuntimeDir)) return e;
  auto now = std::chrono::system_clock::now();
  mountedNs_ = std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count();
  mountedAt_ = FormatRFC3339(now);
  baseTime(layer_->Base()->CommitID());

  // Request and listing buffers (a megabyte each) and the listings of
  // large folders come from the heap and stay there, instead of fresh
  // mappings, page faults and trims on every request.
  RetainFreedHeap(size_t{4} << 20);
  static const fuse_lowlevel_ops ops = makeOps();
  std::vector<std::string> argv = {"tw", "-o", "default_permissions,fsname=tw,subtype=tw"};
  std::vector<char*> cargv;
  for (auto& a : argv) cargv.push_back(a.data());
  fuse_args args = FUSE_ARGS_INIT(int(cargv.size()), cargv.data());
  se_ = fuse_session_new(&args, &ops, sizeof ops, this);
  if (se_ == nullptr) return MakeError("cannot start the FUSE session");
  if (fuse_session_mount(se_, rec_.MountPath.c_str()) != 0) {
    fuse_session_destroy(se_);
    se_ = nullptr;
    return MakeError("cannot mount " + rec_.MountPath + " (FUSE)");
  }
  // Passthrough is asked for in the INIT reply, which libfuse writes
  // through this I/O once the loop runs; only a server that may register
  // backing files asks.
  ptInit_.emplace(env_.Passthrough && MayRegisterBackingFiles());
  static const fuse_custom_io io = {ioWritev, ioRead, nullptr, ioSpliceSend};
  if (fuse_session_custom_io(se_, &io, fuse_session_fd(se_)) != 0) {
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
    se_ = nullptr;
    return MakeError("cannot start the FUSE session");
  }
  std::future<void> initDone = initDone_.get_future();
  loop_ = std::thread([this] {
    serve();
    loopEnded_ = true;
  });
  // The kernel sends INIT as it mounts; a mount whose INIT is still
  // unanswered after this long is served all the same.
  (void)initDone.wait_for(std::chrono::seconds(5));
  device_ = MountDevice(rec_.MountPath);
  auto listener = ControlListener::Listen(mountd::ControlPath(env_.RuntimeDir, rec_.ID),
                                          [this](const mountd::ControlRequest& req) {
                                            mountd::ControlReply r = control(req);
                                            layer_->RemoveUnnamed();
                                            return r;
                                          });
  if (!listener) {
    Stop();
    finish();
    return listener.error();
  }
  control_ = std::move(*listener);
  connectAhead();
  prefetch();
  return {};
}

void FuseServer::Stop() {
  stopAsked_ = true;
  if (mountd::ForceUnmount(rec_.MountPath)) {
    if (se_ != nullptr) fuse_session_exit(se_);
  }
}

bool FuseServer::Stopping() const {
  return stopAsked_ || loopEnded_ || !mountd::IsMounted(rec_.MountPath);
}

Err FuseServer::Wait() {
  if (loop_.joinable()) loop_.join();
  finish();
  return {};
}

void FuseServer::finish() {
  if (finished_) return;
  finished_ = true;
  if (control_) control_->Close();
  cancelFetches_();
  {
    std::lock_guard lock(bgMu_);
    bgStopping_ = true;
  }
  bgCv_.notify_all();
  for (auto& t : bgThreads_) t.join();
  if (connector_.joinable()) connector_.join();
  {
    std::lock_guard lock(listerMu_);
    listerStopping_ = true;
  }
  listerCv_.notify_all();
  for (auto& t : listers_) t.join();
  // Readers waiting on a batch no task will fetch now get an error.
  for (auto& job : bgQueue_) {
    if (job.claimed) settle(*job.claimed, MakeError("the mount is stopping"));
  }
  bgQueue_.clear();
  if (loop_.joinable()) {
    Stop();
    loop_.join();
  }
  // After the serving threads, which start them; the stop cancelled them.
  joinFetchTasks(true);
  if (se_ != nullptr) {
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
    se_ = nullptr;
  }
  if (layer_) (void)layer_->Close();
}

}  // namespace fusefs

using fusefs::FuseServer;

Result<std::unique_ptr<WorkspaceServer>> startFuseServer(const mountEnvironment& env, const mountd::Record& rec,
                                                         const ServeOptions& opts) {
  auto s = std::make_unique<FuseServer>(env, rec, opts);
  if (Err e = s->start()) return e;
  return std::unique_ptr<WorkspaceServer>(std::move(s));
}

}  // namespace tw::mount
