// The FUSE file system of one lazy workspace on libfuse3's low-level API.
//
// Inodes stand for global paths ("/" is the mount root); `.tw` at the root
// is the state folder's `tw` folder, reached through one descriptor on it
// (no link followed, nothing below its files). Contents of base files (and
// of "ref" entries) come from the object cache and are fetched on the first
// open that needs them, once per content hash however many wait, together
// with small files beside them. Every change goes through the layer.
#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

#include "mount/fuse_fs.h"

#include <dirent.h>
#include <fcntl.h>
#include <pthread.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <condition_variable>
#include <deque>
#include <chrono>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <mutex>
#include <thread>
#include <tuple>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/filepath.h"
#include "base/files.h"
#include "base/glob.h"
#include "base/heap.h"
#include "base/terminal_text.h"
#include "base/time_format.h"
#include "lazyfs/errors.h"
#include "lazyfs/layer.h"
#include "mount/control_server.h"
#include "mount/daemon_moves.h"
#include "mount/fuse_passthrough.h"
#include "mount/inode_table.h"
#include "mount/list_ahead.h"
#include "mount/listing_attrs.h"
#include "mountd/cache_content.h"
#include "mountd/control.h"
#include "mountd/manifest_file.h"
#include "mountd/mount_table.h"
#include "proto/core/v1/common.pb.h"

namespace tw::mount {
namespace {

// Entries and attributes stay valid in the kernel this long: every change
// comes through this server, and a restore invalidates what it changed.
constexpr double kTimeout = 60.0;
// Files at most this large beside a first read come in its batch.
constexpr int64_t kSmallFile = 64 << 10;
constexpr size_t kBatchSiblings = 32;
// A listed folder's files fetched ahead: at most this many, each at most
// this large, by this many background tasks in batches of this many files.
constexpr size_t kReadAheadFiles = 256;
// Files of a listed folder looked for in the cache before all of them.
constexpr size_t kReadAheadProbes = 8;
constexpr int64_t kReadAheadMax = 1 << 20;
constexpr size_t kBackgroundTasks = 4;
constexpr size_t kBackgroundBatch = 64;
constexpr std::string_view kTw = "/.tw";
// Files of one folder looked up before the folder is listed ahead, the
// folders that follow it listed ahead with it, and the tasks that list.
constexpr uint32_t kListAheadLookups = 4;
constexpr size_t kListAheadFolders = 16;
constexpr size_t kListers = 16;
// Threads reading requests from the kernel, at most.
constexpr int kServingThreads = 10;

bool isTw(std::string_view p) { return p == kTw || p.substr(0, 5) == "/.tw/"; }

// `.tw` changes beside the mount: its attributes are asked for each time,
// so that the kernel sees a new time and lists it again.
double attrTimeout(std::string_view p) { return p == kTw ? 0.0 : kTimeout; }

// The inode number a path shows, the same in every mount of the workspace
// (FNV-1a of the path), so that tools that remember files by their status,
// such as git's index, find them unchanged after a remount. The kernel's
// own node ids are the table's.
uint64_t fnv1a(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

ino_t inoOfHash(uint64_t h) { return h > FUSE_ROOT_ID ? ino_t(h) : ino_t(h + 2); }

ino_t stableIno(std::string_view path) {
  if (path == "/") return FUSE_ROOT_ID;
  return inoOfHash(fnv1a(0xcbf29ce484222325ull, path));
}

// stableIno of a folder's entry, without making its path.
ino_t stableChildIno(std::string_view dir, std::string_view name) {
  uint64_t h = fnv1a(0xcbf29ce484222325ull, dir == "/" ? std::string_view() : dir);
  return inoOfHash(fnv1a(fnv1a(h, "/"), name));
}

std::string child(const std::string& parent, const char* name) {
  return parent == "/" ? "/" + std::string(name) : parent + "/" + name;
}

std::string parentOf(const std::string& p) {
  size_t i = p.rfind('/');
  return i == 0 ? "/" : p.substr(0, i);
}

int errnoOf(const Err& e) {
  int n = FileErrno(e);
  if (n != 0) return n;
  if (IsNotExist(e)) return ENOENT;
  if (lazyfs::IsInvalid(e)) return EINVAL;
  return EIO;
}

// Whether a link of the base, read from its folder, could lead outside the
// mount or into `.tw`: such links are shown as files holding their target
// text, as a checkout writes them.
bool escapingLink(const std::string& path, const std::string& target) {
  if (target.empty() || target[0] == '/') return true;
  std::vector<std::string> parts;
  std::string dir = parentOf(path);
  for (size_t i = 1; i < dir.size();) {
    size_t j = dir.find('/', i);
    if (j == std::string::npos) j = dir.size();
    parts.push_back(dir.substr(i, j - i));
    i = j + 1;
  }
  bool named = false;
  for (size_t i = 0; i <= target.size();) {
    size_t j = target.find('/', i);
    if (j == std::string::npos) j = target.size();
    std::string seg = target.substr(i, j - i);
    i = j + 1;
    if (seg.empty() || seg == ".") continue;
    if (seg == "..") {
      // Only leading climbs: after a name, that name may itself be a link.
      if (parts.empty() || named) return true;
      parts.pop_back();
      continue;
    }
    if (seg == ".tw" && parts.empty()) return true;
    parts.push_back(seg);
    named = true;
  }
  return false;
}

bool shownAsFile(const std::string& path, const lazyfs::entryMeta& m) {
  return m.kind == lazyfs::Kind::Symlink && m.fromBase && escapingLink(path, m.target);
}

// A folder's listing as opened: names, types and, taken at the same
// generation of the layer, the metadata its readdirplus replies show.
struct DirList {
  std::string dir;
  std::vector<std::pair<std::string, mode_t>> entries;
  std::vector<std::optional<lazyfs::entryMeta>> metas;  // parallel to entries
  uint64_t generation = 0;
};

class FuseServer : public WorkspaceServer {
 public:
  FuseServer(mountEnvironment env, mountd::Record rec, ServeOptions opts)
      : env_(std::move(env)), rec_(std::move(rec)), opts_(opts) {
    std::tie(stopCtx_, cancelFetches_) = Context::Background().WithCancel();
  }
  ~FuseServer() override { finish(); }

  Err start();
  Err Wait() override;
  void Stop() override;
  bool Stopping() const override;
  const mountd::Record& record() const override { return rec_; }

  // Inode table.
  fuse_ino_t inoFor(const std::string& path) { return path == "/" ? FUSE_ROOT_ID : inodes_.Ref(path); }
  std::optional<std::string> pathOf(fuse_ino_t ino) { return inodes_.Path(ino); }
  void forget(fuse_ino_t ino, uint64_t n) { inodes_.Forget(ino, n); }
  void renamed(const std::string& from, const std::string& to) { inodes_.Renamed(from, to); }
  void dropped(const std::string& path) { inodes_.Dropped(path); }

  Err attrOf(const std::string& path, struct stat* st);
  void attrFromMeta(const std::string& path, const lazyfs::entryMeta& m, struct stat* st);
  void replyEntry(fuse_req_t req, const std::string& path);
  Err ensureContent(const std::string& path, const lazyfs::entryMeta& m);
  // A batch claimed for fetching: its entries and the outcome its waiters
  // share.
  struct Claim {
    std::vector<lazyfs::BaseEntry> files;
    std::shared_ptr<std::promise<Err>> done;
    bool unchecked = false;  // the cache is asked when it is fetched
  };
  // How a claim asks the cache: before taking the fetch lock; also under
  // it, so that a fetch that ended meanwhile is not repeated (one entry);
  // or not at all, leaving it to the fetch.
  enum class CacheCheck { Before, UnderLock, AtFetch };
  Claim claim(std::vector<lazyfs::BaseEntry> wanted, CacheCheck check = CacheCheck::Before);
  // `background`: on the connection of the background tasks, so that their
  // batches never queue ahead of a reader's fetch.
  Err fetchClaimed(Claim c, bool background);
  // The connection, or the dial's error; dialed (lazily) on first use.
  Result<rpc::Conn> connection(bool background);
  void connectAhead();
  void settle(const Claim& c, const Err& err);
  Err fetchBatch(std::vector<lazyfs::BaseEntry> wanted) { return fetchClaimed(claim(std::move(wanted)), true); }
  std::optional<Claim> claimBeside(const std::string& path, const std::string& hash);
  void readAhead(const std::string& dir);
  std::vector<lazyfs::BaseEntry> readAheadFiles(const std::string& dir);
  // Work of the background tasks: a folder to read ahead, files to fetch,
  // or a batch already claimed.
  struct BgJob {
    std::string dir;
    std::vector<lazyfs::BaseEntry> files;
    std::optional<Claim> claimed;
  };
  void background(std::vector<lazyfs::BaseEntry> files);
  void enqueue(BgJob job, bool first);
  void runJob(BgJob job);
  void prefetch();
  void failure(const Err& e);
  // One write per line: serving threads log at once.
  void debug(const std::string& op, const std::string& path) {
    if (opts_.Debug) std::cerr << ("fuse: " + op + " " + TerminalSafeLine(path) + "\n") << std::flush;
  }
  bool readOnly() const { return rec_.ReadOnly; }
  void finish();
  std::string twName(const std::string& path) const { return path.substr(kTw.size() + 1); }
  mountd::ControlReply control(const mountd::ControlRequest& req);
  mountd::ControlReply move(const mountd::ControlRequest& req, mountd::ControlReply r);
  // Hands a small base content to the kernel's page cache with the open
  // that reads it, once per inode until it is invalidated, so that its
  // first read costs no round trip: `toStore` reads it before the open is
  // answered (nothing when it was handed over already), `store` hands it
  // over after, off the opener's wait.
  std::optional<std::string> toStore(fuse_ino_t ino, int fd, int64_t size);
  void store(fuse_ino_t ino, const std::string& bytes);
  void unstored(fuse_ino_t ino);
  void invalidate(const std::string& path);
  void invalidateMany(const std::vector<std::string>& paths);
  // Descriptors open for writing, by the local content they write.
  void opened(uint64_t fh);
  void released(uint64_t fh);
  bool openForWriting(const std::string& local);
  // How an open of `ino` on `fi->fh` is answered (see PassthroughOpens).
  OpenAnswer answerOpen(fuse_ino_t ino, fuse_file_info* fi, const std::string* content);
  // Sends the answer; false when it did not reach the kernel (interrupted,
  // or stale: see `refuseStale`), the descriptor then closed and
  // forgotten.
  bool sendOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, const OpenAnswer& a, const std::string& path);
  // An open the inode's passthrough opens forbid: the path is detached
  // from the inode, so that the kernel's next lookup of it makes a new one
  // (the old one keeps serving its open files), and the open fails with
  // ESTALE, which the kernel retries once after looking the path up again.
  void refuseStale(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi, const std::string& path);
  // A change in place of a file that passthrough opens read (see
  // PassthroughOpens::heldByPassthrough): ETXTBSY, as for a running
  // program's file; it goes through once they are closed.
  void refuseBusy(fuse_req_t req, const std::string& path);
  // Read-only opens of a base content through the page cache, by inode.
  // A change in place copies the file up into the layer; their descriptors
  // are then replaced by ones of the layer's copy (`followCopyUp`), so
  // that they read what the file holds, as on any file system, instead of
  // the base. `closeOpen` closes any open's descriptor, under the same lock
  // so that a replacement never lands on a descriptor number reused.
  void baseReaderOpened(fuse_ino_t ino, uint64_t fh);
  void followCopyUp(fuse_ino_t ino, const std::string& path);
  void closeOpen(uint64_t fh);

  mountEnvironment env_;
  mountd::Record rec_;
  ServeOptions opts_;
  std::unique_ptr<lazyfs::FS> layer_;
  std::optional<store::ObjectCache> cache_;
  UniqueFd twFd_;
  fuse_session* se_ = nullptr;
  std::optional<PassthroughInit> ptInit_;
  // Set once the INIT reply reached the kernel: the mount is up, and what
  // INIT logs is written, before start returns.
  std::atomic<bool> initWritten_{false};
  std::promise<void> initDone_;
  PassthroughOpens ptOpens_{[this](int fd) { return OpenBackingFile(fuse_session_fd(se_), fd); },
                            [this](int32_t id) {
                              CloseBackingFile(fuse_session_fd(se_), id);
                              debug("passthrough closed", std::to_string(id));
                            }};
  std::thread loop_;
  std::atomic<bool> stopAsked_{false}, loopEnded_{false};
  // Ends the fetches in flight once serving ends, so that Wait does not
  // outlast a slow transfer.
  Context stopCtx_ = Context::Background();
  Context::CancelFunc cancelFetches_;
  bool finished_ = false;
  int64_t mountedNs_ = 0;
  // The time base files show: that of the base's manifest file, so that it
  // is the same in every mount and changes when the base moves.
  std::atomic<int64_t> baseNs_{0};
  void baseTime(const std::string& commit);
  std::string mountedAt_;
  std::unique_ptr<ControlListener> control_;

  // Node ids by path; a folder's node also tells whether its last listing
  // showed files without attributes: a lookup of one of those files tells
  // the listing rule that they are used.
  InodeTable inodes_;
  ListingAttrs listingAttrs_;
  // Without opendir round trips (the kernel opens folders itself and keeps
  // their listings) listings are made on the first read of a folder and
  // kept until read to the end, for the requests that continue them.
  std::atomic<bool> noOpendir_{false};
  std::mutex listsMu_;
  std::unordered_map<fuse_ino_t, std::shared_ptr<DirList>> lists_;
  Result<std::shared_ptr<DirList>> listFor(fuse_ino_t ino, off_t off, fuse_file_info* fi, bool readAhead);
  void listRead(fuse_ino_t ino, bool ended);
  void listed(fuse_ino_t dir, bool bare) { inodes_.SetListedBare(dir, bare); }
  // Lookups of many files of one folder that was not listed (`git status`
  // checks every file of its index before it lists anything) make one
  // task list the folder through the mount, with every file's attributes:
  // the kernel then holds the rest of its files and asks for none of them.
  // When folders start listings one after another (a walk), the folders
  // that follow in path order are listed too. Such a listing reads nothing
  // ahead: nobody listed the folder.
  void listAhead(std::string dir);
  void startListersLocked(size_t wanted);
  void queueFoldersAfter(const std::string& dir);
  void runLister();
  void serve();
  void serveRequests();
  void moreServing();
  std::mutex servingMu_;
  std::vector<std::thread> serving_;
  bool servingClosed_ = false;
  std::atomic<int> servingIdle_{0};
  bool oursListing(fuse_req_t req) const;
  std::mutex listerMu_;
  std::condition_variable listerCv_;
  ListAheadQueue listerQueue_{1024};
  WalkSignal walks_;
  std::vector<std::thread> listers_;
  size_t listersIdle_ = 0;
  std::array<std::atomic<pid_t>, kListers> listerTids_{};
  bool listerStopping_ = false;
  uid_t uid_ = ::getuid();
  gid_t gid_ = ::getgid();

  // Held shared while a file is opened for writing, exclusively by a move.
  std::shared_mutex moveMu_;
  std::mutex baseReadersMu_;
  std::unordered_map<uint64_t, fuse_ino_t> baseReaders_;  // by descriptor
  std::mutex writersMu_;
  std::unordered_map<uint64_t, ino_t> writerFds_;
  std::unordered_multiset<ino_t> writerInos_;

  std::atomic<int64_t> opens_{0}, fetches_{0}, fetchedFiles_{0}, fetchedBytes_{0}, errors_{0};
  // Serving threads handing contents over at the moment (see `store`).
  std::atomic<int> storing_{0};
  std::mutex errMu_;
  std::string lastError_;

  std::mutex fetchMu_;
  std::map<std::string, std::shared_future<Err>, std::less<>> inflight_;
  std::optional<rpc::Conn> conn_, bgConn_;
  std::thread connector_;  // connectAhead's

  std::mutex bgMu_;
  std::condition_variable bgCv_;
  std::deque<BgJob> bgQueue_;
  // Folders whose files were queued for reading ahead since the base last
  // changed: a walk that lists them again checks nothing.
  std::unordered_set<std::string> readAheadDone_;
  std::vector<std::thread> bgThreads_;
  bool bgStopping_ = false;
};

FuseServer* srv(fuse_req_t req) { return static_cast<FuseServer*>(fuse_req_userdata(req)); }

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

void FuseServer::failure(const Err& e) {
  errors_++;
  std::lock_guard lock(errMu_);
  lastError_ = e.Text();
}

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
  int64_t ns = m.modTimeNs > 0 ? m.modTimeNs : baseNs_.load();
  st->st_mtim = st->st_ctim = st->st_atim = timespec{time_t(ns / 1000000000), long(ns % 1000000000)};
  switch (shownAsFile(path, m) ? lazyfs::Kind::File : m.kind) {
    case lazyfs::Kind::Directory:
      st->st_mode = S_IFDIR | 0755;
      st->st_nlink = 2;
      st->st_blksize = blksize_t(ListingBlockSize(layer_->Base()->ChildCount(path)));
      break;
    case lazyfs::Kind::Symlink:
      st->st_mode = S_IFLNK | 0777;
      st->st_nlink = 1;
      st->st_size = off_t(m.target.size());
      break;
    default:
      st->st_mode = S_IFREG | (m.kind == lazyfs::Kind::File && (m.mode & 0111) != 0 ? 0755 : 0644);
      st->st_nlink = 1;
      st->st_size = m.kind == lazyfs::Kind::Symlink ? off_t(m.target.size()) : m.size;
  }
  st->st_blocks = (st->st_size + 511) / 512;
}

void FuseServer::replyEntry(fuse_req_t req, const std::string& path) {
  fuse_entry_param e{};
  if (Err err = attrOf(path, &e.attr)) {
    fuse_reply_err(req, errnoOf(err));
    return;
  }
  e.ino = inoFor(path);
  e.attr_timeout = kTimeout;
  e.entry_timeout = kTimeout;
  if (fuse_reply_entry(req, &e) != 0) forget(e.ino, 1);
}

// Registers every entry that is neither cached nor being fetched as fetched
// by the claim; the waiters of any of them share its outcome. Batches ask
// the cache outside the lock, so that readers looking for a fetch in flight
// do not wait behind their many looks.
FuseServer::Claim FuseServer::claim(std::vector<lazyfs::BaseEntry> wanted, CacheCheck check) {
  Claim c{{}, std::make_shared<std::promise<Err>>(), check == CacheCheck::AtFetch};
  if (check == CacheCheck::Before) {
    std::erase_if(wanted, [this](const lazyfs::BaseEntry& e) { return cache_->Exists(e.ContentHash); });
  }
  std::shared_future<Err> done = c.done->get_future().share();
  std::lock_guard lock(fetchMu_);
  for (auto& e : wanted) {
    if (inflight_.count(e.ContentHash) != 0) continue;
    if (check == CacheCheck::UnderLock && cache_->Exists(e.ContentHash)) continue;
    inflight_[e.ContentHash] = done;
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
  auto conn = connection(background);
  if (!conn) err = conn.error();
  if (!err) {
    auto [ctx, cancel] = stopCtx_.WithTimeout(std::chrono::minutes(5));
    FetchedCounts got =
        env_.FetchBaseFiles(ctx, *conn, rec_.ServerAddr, rec_.Ref(), layer_->Base()->CommitID(), wanted, *cache_);
    cancel();
    fetchedFiles_ += got.Files;
    fetchedBytes_ += got.Bytes;
    err = got.err;
  }
  settle(c, err);
  return err;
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
// to wait for again and fetches its file itself.
void FuseServer::settle(const Claim& c, const Err& err) {
  {
    std::lock_guard lock(fetchMu_);
    for (const auto& e : c.files) inflight_.erase(e.ContentHash);
  }
  c.done->set_value(err);
}

// A first read waits for its own file alone: the small files beside it
// that the cache lacks are claimed at once (their readers wait for them
// instead of fetching them again) and fetched as one batch of their own on
// a background task once the reader's file is in. A reader that waited for
// a batch that failed for another of its files (a content the server lost)
// fetches its own file alone.
Err FuseServer::ensureContent(const std::string& path, const lazyfs::entryMeta& m) {
  if (m.hash.empty() || !m.local.empty()) return {};
  if (cache_->Exists(m.hash)) return {};
  fetches_++;
  Err err;
  for (int round = 0; round < 3; round++) {
    std::shared_future<Err> wait;
    {
      std::lock_guard lock(fetchMu_);
      auto it = inflight_.find(m.hash);
      if (it != inflight_.end()) wait = it->second;
    }
    if (wait.valid()) {
      err = wait.get();
      if (cache_->Exists(m.hash)) return {};
      continue;
    }
    Claim own = claim({{path, lazyfs::Kind::File, m.mode, m.size, m.hash, {}}}, CacheCheck::UnderLock);
    if (own.files.empty()) {
      // Another task took it up meanwhile, or it came in.
      own.done->set_value({});
      if (cache_->Exists(m.hash)) return {};
      continue;
    }
    std::optional<Claim> rest;
    if (round == 0) rest = claimBeside(path, m.hash);
    err = fetchClaimed(std::move(own), false);
    if (rest && rest->files.empty()) rest->done->set_value({});
    else if (rest) enqueue(BgJob{{}, {}, std::move(*rest)}, true);
    if (cache_->Exists(m.hash)) return {};
    break;
  }
  if (!err) err = MakeError("content " + m.hash + " of " + path + " could not be fetched");
  failure(err);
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
      allCached = cache_->Exists(candidates[i * candidates.size() / kReadAheadProbes]->ContentHash);
    }
    if (allCached) return {};
  }
  std::vector<lazyfs::BaseEntry> files;
  for (const lazyfs::BaseEntry* e : candidates) {
    if (cache_->Exists(e->ContentHash)) continue;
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
      if (job.claimed) job.claimed->done->set_value(MakeError("the mount is stopping"));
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

void FuseServer::baseTime(const std::string& commit) {
  struct stat st{};
  std::string path = mountd::ManifestPath(env_.MountsRoot, rec_.ID, commit);
  bool known = ::stat(path.c_str(), &st) == 0;
  baseNs_ = known ? int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec : mountedNs_;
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

void FuseServer::invalidate(const std::string& path) {
  auto known = inodes_.Under(path);
  for (const auto& [p, ino] : known) {
    unstored(ino);
    fuse_lowlevel_notify_inval_inode(se_, ino, 0, 0);
    std::string parent = parentOf(p);
    std::string name = p.substr(p.rfind('/') + 1);
    fuse_ino_t pino = inodes_.Find(parent);
    if (pino == 0) continue;
    fuse_lowlevel_notify_inval_entry(se_, pino, name.c_str(), name.size());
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
      r.Error = edits.error().Text();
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
    int changed = 0;
    bool all = std::find(req.Paths.begin(), req.Paths.end(), "/") != req.Paths.end();
    if (all) {
      auto n = layer_->RestoreAll();
      if (!n) r.Error = n.error().Text();
      else changed = *n;
      invalidate("/");
    } else {
      for (const auto& p : req.Paths) {
        auto n = layer_->Restore(p);
        if (!n) {
          r.Error = n.error().Text();
          break;
        }
        changed += *n;
        invalidate(p);
      }
    }
    r.Changed = changed;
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
    r.Error = moved.error().Text();
    return r;
  }
  // A base listed under another slice definition brings that definition:
  // the next listing is asked as changes against it.
  bool newDefinition = !req.DefinitionHash.empty() &&
                       (req.DefinitionHash != rec_.DefinitionHash || req.IncludedPaths != rec_.IncludedPaths);
  if (moved->base->CommitID() != rec_.BaseCommit || newDefinition) {
    rec_.BaseCommit = moved->base->CommitID();
    rec_.Files = mountd::ManifestFileCount(*moved->base);
    if (newDefinition) {
      rec_.DefinitionHash = req.DefinitionHash;
      rec_.IncludedPaths = req.IncludedPaths;
    }
    // The journal already names the new base, and the next mount follows
    // it; a record left behind is only noted.
    if (Err e = mountd::WriteRecord(env_.MountsRoot, rec_)) failure(e);
  }
  baseTime(moved->base->CommitID());
  invalidateMany(moved->result.Touched);
  {
    std::lock_guard lock(bgMu_);
    readAheadDone_.clear();
  }
  prefetch();
  r.Conflicts = moved->result.Conflicts;
  r.Changed = moved->result.Changed;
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
        if (fuse_ino_t parent = inoOf(parentOf(p))) entries.emplace_back(parent, p.substr(p.rfind('/') + 1));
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
  released(fi->fh);
  ptOpens_.released(fi->fh);
  closeOpen(fi->fh);
  return false;
}

bool FuseServer::openForWriting(const std::string& local) {
  struct stat st{};
  std::string path = JoinPath(JoinPath(mountd::StateDir(env_.MountsRoot, rec_.ID), "local/files"), local);
  if (::lstat(path.c_str(), &st) != 0) return false;
  std::lock_guard lock(writersMu_);
  return writerInos_.count(st.st_ino) != 0;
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
  }
  std::free(buf.mem);
}

void FuseServer::moreServing() {
  std::lock_guard lock(servingMu_);
  if (servingClosed_ || serving_.size() + 1 >= size_t(kServingThreads) || fuse_session_exited(se_)) return;
  serving_.emplace_back([this] { serveRequests(); });
}

// ---- FUSE operations ----

// A first pass over a tree (`git status` checking its index) looks every
// file up, from many threads at once: the path is built in a buffer that
// the serving thread keeps, and the table is locked by shard.
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name) {
  auto* s = srv(req);
  thread_local std::string p;
  bool bare = false;
  if (!s->inodes_.PathInto(parent, p, &bare)) return (void)fuse_reply_err(req, ENOENT);
  // `.tw` is the metadata folder at the root only.
  bool atRoot = p == "/";
  if (std::string_view(name) == ".tw" && !atRoot) return (void)fuse_reply_err(req, ENOENT);
  if (isTw(p) && p != kTw) return (void)fuse_reply_err(req, ENOENT);
  if (!atRoot) p += '/';
  p += name;
  s->debug("lookup", p);
  fuse_entry_param e{};
  if (Err err = s->attrOf(p, &e.attr)) return (void)fuse_reply_err(req, errnoOf(err));
  e.ino = s->inodes_.Ref(p);
  if (!S_ISDIR(e.attr.st_mode) && s->inodes_.LookedUpBelow(parent, kListAheadLookups)) {
    s->listAhead(p.substr(0, p.rfind('/')));
  }
  if (bare && !S_ISDIR(e.attr.st_mode)) s->listingAttrs_.Missed(ListingAttrs::Clock::now());
  e.attr_timeout = attrTimeout(p);
  e.entry_timeout = kTimeout;
  if (fuse_reply_entry(req, &e) != 0) s->forget(e.ino, 1);
}

void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t n) {
  srv(req)->forget(ino, n);
  fuse_reply_none(req);
}

void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* list) {
  for (size_t i = 0; i < count; i++) srv(req)->forget(list[i].ino, list[i].nlookup);
  fuse_reply_none(req);
}

void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* s = srv(req);
  auto p = s->pathOf(ino);
  if (!p) return (void)fuse_reply_err(req, ENOENT);
  s->debug("getattr", *p);
  struct stat st{};
  Err err = s->attrOf(*p, &st);
  // Asked through an open file, the size is that of the bytes it reads: a
  // move may have replaced (or removed) the path's contents since it was
  // opened, and those bytes stay readable until it is closed.
  struct stat open{};
  if (fi != nullptr && !isTw(*p) && ::fstat(int(fi->fh), &open) == 0 && S_ISREG(open.st_mode)) {
    if (err || !S_ISREG(st.st_mode)) {
      st = {};
      st.st_ino = stableIno(*p);
      st.st_uid = s->uid_;
      st.st_gid = s->gid_;
      st.st_blksize = 4096;
      st.st_mode = S_IFREG | 0644;
      st.st_nlink = 1;
      st.st_mtim = st.st_ctim = st.st_atim = open.st_mtim;
      err = Err();
    }
    st.st_size = open.st_size;
    st.st_blocks = (st.st_size + 511) / 512;
  }
  if (err) return (void)fuse_reply_err(req, errnoOf(err));
  fuse_reply_attr(req, &st, attrTimeout(*p));
}

void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi) {
  auto* s = srv(req);
  auto p = s->pathOf(ino);
  if (!p) return (void)fuse_reply_err(req, ENOENT);
  s->debug("setattr", *p);
  if ((toSet & (FUSE_SET_ATTR_UID | FUSE_SET_ATTR_GID)) != 0) return (void)fuse_reply_err(req, EPERM);
  if (isTw(*p)) {
    if (*p == kTw) return (void)fuse_reply_err(req, EPERM);
    std::string name = s->twName(*p);
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
      int rc = fi != nullptr ? ::ftruncate(int(fi->fh), attr->st_size) : -1;
      if (fi == nullptr) {
        UniqueFd fd(::openat(s->twFd_.get(), name.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC));
        rc = fd.valid() ? ::ftruncate(fd.get(), attr->st_size) : -1;
      }
      if (rc != 0) return (void)fuse_reply_err(req, errno);
    }
    if ((toSet & FUSE_SET_ATTR_MODE) != 0 && ::fchmodat(s->twFd_.get(), name.c_str(), attr->st_mode & 0777, 0) != 0) {
      return (void)fuse_reply_err(req, errno);
    }
  } else {
    bool changes = (toSet & (FUSE_SET_ATTR_SIZE | FUSE_SET_ATTR_MODE)) != 0;
    if (changes && s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    if ((toSet & FUSE_SET_ATTR_SIZE) != 0) {
      if (fi != nullptr && fi->fh != 0) {
        if (::ftruncate(int(fi->fh), attr->st_size) != 0) return (void)fuse_reply_err(req, errno);
      } else {
        if (s->ptOpens_.heldByPassthrough(ino)) return s->refuseBusy(req, *p);
        auto m = s->layer_->Stat(*p);
        if (!m) return (void)fuse_reply_err(req, errnoOf(m.error()));
        bool base = m->local.empty() && !m->hash.empty();
        if (base && attr->st_size == 0 && m->kind == lazyfs::Kind::File) {
          // Emptied: a fresh local content, nothing to fetch.
          auto f = s->layer_->CreateFile(*p, m->mode, false);
          if (!f) return (void)fuse_reply_err(req, errnoOf(f.error()));
        } else {
          if (Err e = s->ensureContent(*p, *m)) return (void)fuse_reply_err(req, EIO);
          if (Err e = s->layer_->Truncate(Context::Background(), *p, attr->st_size)) {
            return (void)fuse_reply_err(req, errnoOf(e));
          }
        }
        s->followCopyUp(ino, *p);
      }
    }
    if ((toSet & FUSE_SET_ATTR_MODE) != 0) {
      if (Err e = s->layer_->Chmod(*p, attr->st_mode)) return (void)fuse_reply_err(req, errnoOf(e));
    }
    // Times are not kept: a file's time is that of its local content, or
    // the mount's for the base.
  }
  struct stat st{};
  if (Err e = s->attrOf(*p, &st)) return (void)fuse_reply_err(req, errnoOf(e));
  fuse_reply_attr(req, &st, kTimeout);
}

void opReadlink(fuse_req_t req, fuse_ino_t ino) {
  auto* s = srv(req);
  auto p = s->pathOf(ino);
  if (!p || isTw(*p)) return (void)fuse_reply_err(req, ENOENT);
  s->debug("readlink", *p);
  auto m = s->layer_->Stat(*p);
  if (m && shownAsFile(*p, *m)) return (void)fuse_reply_err(req, EINVAL);
  auto t = s->layer_->Readlink(*p);
  if (!t) return (void)fuse_reply_err(req, errnoOf(t.error()));
  fuse_reply_readlink(req, t->c_str());
}

// A folder's listing as it is now.
Result<std::unique_ptr<DirList>> makeList(FuseServer* s, const std::string& p, bool readAhead) {
  auto list = std::make_unique<DirList>();
  list->dir = p;
  list->entries.push_back({".", S_IFDIR});
  list->entries.push_back({"..", S_IFDIR});
  if (p == kTw) {
    UniqueFd fd(::openat(s->twFd_.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    DIR* d = fd.valid() ? ::fdopendir(fd.release()) : nullptr;
    if (d == nullptr) return FileError("readdir", p, errno);
    while (dirent* de = ::readdir(d)) {
      if (de->d_type == DT_REG) list->entries.push_back({de->d_name, S_IFREG});
    }
    ::closedir(d);
    return list;
  }
  auto listed = s->layer_->ReadDirMeta(p);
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
  return list;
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
  if (s->noOpendir_) return (void)fuse_reply_err(req, ENOSYS);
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
  debug("readdir", *p);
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
  auto held = s->listFor(ino, off, fi, true);
  if (!held) return (void)fuse_reply_err(req, errnoOf(held.error()));
  DirList* list = held->get();
  char* buf = listingBuffer(size);
  size_t used = 0;
  for (size_t i = size_t(off); i < list->entries.size(); i++) {
    struct stat st{};
    st.st_ino = 0xffffffff;
    st.st_mode = list->entries[i].second;
    size_t n = fuse_add_direntry(req, buf + used, size - used, list->entries[i].first.c_str(), &st, off_t(i + 1));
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
  bool ours = s->oursListing(req);
  auto held = s->listFor(ino, off, fi, !ours);
  if (!held) return (void)fuse_reply_err(req, errnoOf(held.error()));
  DirList* list = held->get();
  char* buf = listingBuffer(size);
  size_t used = 0;
  bool listedHolds = !list->metas.empty() && s->layer_->Generation() == list->generation;
  bool files = ours || s->listingAttrs_.FilesWanted(ListingAttrs::Clock::now());
  bool bare = false;
  for (size_t i = size_t(off); i < list->entries.size(); i++) {
    const auto& [name, mode] = list->entries[i];
    fuse_entry_param e{};
    bool dot = name == "." || name == "..";
    if (!dot && !files && !S_ISDIR(mode)) {
      // Shown bare: the kernel looks it up when it is used.
      e.attr.st_ino = stableChildIno(list->dir, name);
      e.attr.st_mode = mode;
      size_t n = fuse_add_direntry_plus(req, buf + used, size - used, name.c_str(), &e, off_t(i + 1));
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
      e.ino = s->inoFor(path);
      e.attr_timeout = attrTimeout(path);
      e.entry_timeout = kTimeout;
    }
    size_t n = fuse_add_direntry_plus(req, buf + used, size - used, name.c_str(), &e, off_t(i + 1));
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

void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  delete reinterpret_cast<DirList*>(fi->fh);
  fuse_reply_err(req, 0);
}

void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi) {
  auto* s = srv(req);
  auto p = s->pathOf(ino);
  if (!p) return (void)fuse_reply_err(req, ENOENT);
  s->debug("open", *p);
  int acc = fi->flags & O_ACCMODE;
  bool writing = acc != O_RDONLY || (fi->flags & O_TRUNC) != 0;
  if (isTw(*p)) {
    int flags = (fi->flags & (O_ACCMODE | O_TRUNC | O_APPEND)) | O_NOFOLLOW | O_CLOEXEC;
    int fd = ::openat(s->twFd_.get(), s->twName(*p).c_str(), flags);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    fi->fh = uint64_t(fd);
    fi->direct_io = 1;
    return (void)fuse_reply_open(req, fi);
  }
  if (writing && s->readOnly()) return (void)fuse_reply_err(req, EROFS);
  if (writing && s->ptOpens_.heldByPassthrough(ino)) return s->refuseBusy(req, *p);
  std::shared_lock<std::shared_mutex> hold(s->moveMu_, std::defer_lock);
  if (writing) hold.lock();
  auto m = s->layer_->Stat(*p);
  if (!m) return (void)fuse_reply_err(req, errnoOf(m.error()));
  if (m->kind == lazyfs::Kind::Directory) return (void)fuse_reply_err(req, EISDIR);
  s->opens_++;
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
    if (Err e = s->layer_->WriteFile(*p, m->target, lazyfs::kModeFile)) return (void)fuse_reply_err(req, errnoOf(e));
    auto again = s->layer_->Stat(*p);
    if (!again) return (void)fuse_reply_err(req, errnoOf(again.error()));
    m = std::move(again);
  }
  bool truncate = (fi->flags & O_TRUNC) != 0;
  if (writing && !truncate) {
    if (Err e = s->ensureContent(*p, *m)) return (void)fuse_reply_err(req, EIO);
  }
  Context ctx = Context::Background();
  Result<UniqueFd> fd = Err();
  if (writing && truncate && m->local.empty() && m->kind == lazyfs::Kind::File) {
    // Emptied on open: a fresh local content, nothing to fetch.
    auto f = s->layer_->CreateFile(*p, m->mode, false);
    if (f) fd = std::move(f->Fd);
    else fd = f.error();
  } else if (writing) {
    if (truncate) {
      if (Err e = s->layer_->Truncate(ctx, *p, 0)) return (void)fuse_reply_err(req, errnoOf(e));
    }
    fd = s->layer_->OpenWrite(ctx, *p);
  } else {
    // Opened straight from the cache; fetched first only when it lacks the
    // content, which spares a look in the cache on every open.
    fd = s->layer_->Open(ctx, *p);
    bool fetchable = m->local.empty() && !m->hash.empty();
    if (!fd && fetchable && IsNotExist(fd.error())) {
      if (Err e = s->ensureContent(*p, *m)) return (void)fuse_reply_err(req, EIO);
      fd = s->layer_->Open(ctx, *p);
    }
  }
  if (!fd) {
    s->failure(fd.error());
    return (void)fuse_reply_err(req, errnoOf(fd.error()));
  }
  fi->fh = uint64_t(fd->release());
  if (writing) s->opened(fi->fh);
  // A base content never changes under its hash. A large one is read by
  // the kernel straight from the cache object where it allows.
  bool base = !writing && m->local.empty();
  fi->keep_cache = base ? 1 : 0;
  OpenAnswer a = s->answerOpen(ino, fi, base && m->size > kSmallFile ? &m->hash : nullptr);
  if (writing && a.mode == OpenMode::Stale) {
    // A passthrough open came in meanwhile.
    s->released(fi->fh);
    ::close(int(fi->fh));
    return s->refuseBusy(req, *p);
  }
  if (writing) s->followCopyUp(ino, *p);
  if (base && a.mode == OpenMode::Cached) s->baseReaderOpened(ino, fi->fh);
  std::optional<std::string> small;
  if (fi->keep_cache && m->size > 0 && m->size <= kSmallFile) small = s->toStore(ino, int(fi->fh), m->size);
  if (!s->sendOpen(req, ino, fi, a, *p)) {
    if (small) s->unstored(ino);
    return;
  }
  if (small) s->store(ino, *small);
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
    int fd = ::openat(s->twFd_.get(), name, flags, 0644);
    if (fd < 0) return (void)fuse_reply_err(req, errno);
    ::fchmod(fd, 0644);
    fi->fh = uint64_t(fd);
    fi->direct_io = 1;
  } else if (isTw(*dir) || std::string_view(name) == ".tw") {
    return (void)fuse_reply_err(req, EPERM);
  } else {
    if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    std::shared_lock<std::shared_mutex> hold(s->moveMu_);
    auto f = s->layer_->CreateFile(p, mode | S_IFREG, (fi->flags & O_EXCL) != 0);
    if (!f) return (void)fuse_reply_err(req, errnoOf(f.error()));
    fi->fh = uint64_t(f->Fd.release());
    s->opened(fi->fh);
    s->opens_++;
  }
  if (Err err = s->attrOf(p, &e.attr)) {
    ::close(int(fi->fh));
    return (void)fuse_reply_err(req, errnoOf(err));
  }
  e.ino = s->inoFor(p);
  e.attr_timeout = e.entry_timeout = kTimeout;
  if (!fi->direct_io && s->answerOpen(e.ino, fi, nullptr).mode == OpenMode::Stale) {
    s->forget(e.ino, 1);
    return s->refuseStale(req, e.ino, fi, p);
  }
  if (fuse_reply_create(req, &e, fi) != 0) {
    s->forget(e.ino, 1);
    s->released(fi->fh);
    s->ptOpens_.released(fi->fh);
    ::close(int(fi->fh));
  }
}

// Answered from the open file itself: libfuse splices it into the reply
// where the kernel allows, else reads it into one buffer.
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi) {
  if (auto* s = srv(req); s->opts_.Debug) {
    if (auto p = s->pathOf(ino)) s->debug("read", *p);
  }
  fuse_bufvec buf = FUSE_BUFVEC_INIT(size);
  buf.buf[0].flags = fuse_buf_flags(FUSE_BUF_IS_FD | FUSE_BUF_FD_SEEK);
  buf.buf[0].fd = int(fi->fh);
  buf.buf[0].pos = off;
  fuse_reply_data(req, &buf, FUSE_BUF_SPLICE_MOVE);
}

void opWrite(fuse_req_t req, fuse_ino_t, const char* buf, size_t size, off_t off, fuse_file_info* fi) {
  ssize_t n = ::pwrite(int(fi->fh), buf, size, off);
  if (n < 0) return (void)fuse_reply_err(req, errno);
  fuse_reply_write(req, size_t(n));
}

// Without a flush handler the kernel learns from the first close that
// closing needs no round trip (writes go straight to the layer's files).

void opRelease(fuse_req_t req, fuse_ino_t, fuse_file_info* fi) {
  auto* s = srv(req);
  s->released(fi->fh);
  s->ptOpens_.released(fi->fh);
  s->closeOpen(fi->fh);
  fuse_reply_err(req, 0);
}

void opFsync(fuse_req_t req, fuse_ino_t, int datasync, fuse_file_info* fi) {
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

void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t) {
  change(req, parent, name, "mkdir", [&](FuseServer* s, const std::string& dir, const std::string& p) {
    if (isTw(dir) || std::string_view(name) == ".tw") return (void)fuse_reply_err(req, EPERM);
    if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    if (Err e = s->layer_->Mkdir(p)) return (void)fuse_reply_err(req, errnoOf(e));
    s->replyEntry(req, p);
  });
}

void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name) {
  change(req, parent, name, "symlink", [&](FuseServer* s, const std::string& dir, const std::string& p) {
    if (isTw(dir) || std::string_view(name) == ".tw") return (void)fuse_reply_err(req, EPERM);
    if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    if (Err e = s->layer_->Symlink(link, p)) return (void)fuse_reply_err(req, errnoOf(e));
    s->replyEntry(req, p);
  });
}

void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name) {
  change(req, parent, name, "unlink", [&](FuseServer* s, const std::string& dir, const std::string& p) {
    if (dir == kTw) {
      if (::unlinkat(s->twFd_.get(), name, 0) != 0) return (void)fuse_reply_err(req, errno);
    } else if (isTw(dir) || isTw(p)) {
      return (void)fuse_reply_err(req, EPERM);
    } else {
      if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
      if (Err e = s->layer_->Unlink(p)) return (void)fuse_reply_err(req, errnoOf(e));
    }
    s->dropped(p);
    fuse_reply_err(req, 0);
  });
}

void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name) {
  change(req, parent, name, "rmdir", [&](FuseServer* s, const std::string& dir, const std::string& p) {
    if (isTw(dir) || isTw(p)) return (void)fuse_reply_err(req, EPERM);
    if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
    if (Err e = s->layer_->Rmdir(p)) return (void)fuse_reply_err(req, errnoOf(e));
    s->dropped(p);
    fuse_reply_err(req, 0);
  });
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
    if (::renameat2(s->twFd_.get(), name, s->twFd_.get(), newname, flags) != 0) return (void)fuse_reply_err(req, errno);
    s->renamed(from, to);
    return (void)fuse_reply_err(req, 0);
  }
  if (isTw(*dir) || isTw(*ndir) || isTw(from) || isTw(to)) return (void)fuse_reply_err(req, EXDEV);
  if (s->readOnly()) return (void)fuse_reply_err(req, EROFS);
  if ((flags & RENAME_NOREPLACE) != 0 && s->layer_->Lookup(to)) return (void)fuse_reply_err(req, EEXIST);
  if (Err e = s->layer_->Rename(from, to)) return (void)fuse_reply_err(req, errnoOf(e));
  s->renamed(from, to);
  fuse_reply_err(req, 0);
}

void opRefuse(fuse_req_t req) { fuse_reply_err(req, EPERM); }
void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*) { opRefuse(req); }
void opMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t) { opRefuse(req); }
void opSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int) { fuse_reply_err(req, ENOTSUP); }
void opGetxattr(fuse_req_t req, fuse_ino_t, const char*, size_t) { fuse_reply_err(req, ENODATA); }
void opListxattr(fuse_req_t req, fuse_ino_t, size_t size) {
  if (size == 0) return (void)fuse_reply_xattr(req, 0);
  fuse_reply_buf(req, nullptr, 0);
}
void opRemovexattr(fuse_req_t req, fuse_ino_t, const char*) { fuse_reply_err(req, ENODATA); }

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
  auto layer = lazyfs::Open(JoinPath(state, "local"), *manifest, std::make_shared<mountd::CacheContent>(*cache_));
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
  auto listener = ControlListener::Listen(mountd::ControlPath(env_.RuntimeDir, rec_.ID),
                                          [this](const mountd::ControlRequest& req) { return control(req); });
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
    if (job.claimed) job.claimed->done->set_value(MakeError("the mount is stopping"));
  }
  bgQueue_.clear();
  if (loop_.joinable()) {
    Stop();
    loop_.join();
  }
  if (se_ != nullptr) {
    fuse_session_unmount(se_);
    fuse_session_destroy(se_);
    se_ = nullptr;
  }
  if (layer_) (void)layer_->Close();
}

}  // namespace

Result<std::unique_ptr<WorkspaceServer>> startFuseServer(const mountEnvironment& env, const mountd::Record& rec,
                                                         const ServeOptions& opts) {
  auto s = std::make_unique<FuseServer>(env, rec, opts);
  if (Err e = s->start()) return e;
  return std::unique_ptr<WorkspaceServer>(std::move(s));
}

}  // namespace tw::mount
