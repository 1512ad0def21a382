// The FUSE server of one lazy workspace, shared by its files: the server
// type, the constants of its serving, the helpers of paths and inode
// numbers, and the low-level operations each file implements. Only the
// fuse_*.cc files include it (and so libfuse3).
//
// Inodes stand for global paths ("/" is the mount root); `.tw` at the root
// is the state folder's `tw` folder, reached through one descriptor on it
// (no link followed, nothing below its files). Contents of base files (and
// of "ref" entries) come from the object cache and are fetched on the first
// open that needs them, once per content hash however many wait, together
// with small files beside them. Every change goes through the layer.
#ifndef TW_MOUNT_FUSE_SERVER_H_
#define TW_MOUNT_FUSE_SERVER_H_

#define FUSE_USE_VERSION 34
#include <fuse_lowlevel.h>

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
#include <cstdlib>
#include <cstring>
#include <future>
#include <iostream>
#include <map>
#include <set>
#include <mutex>
#include <thread>
#include <tuple>
#include <shared_mutex>
#include <unordered_map>
#include <unordered_set>

#include "base/filepath.h"
#include "base/link_rule.h"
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
#include "mount/fuse_fs.h"

namespace tw::mount::fusefs {

// Entries and attributes of the workspace's paths stay valid in the kernel
// this long: every change comes through this server, and the changes it
// makes beside the kernel (restores, moves) invalidate what they change.
constexpr double kTimeout = 24 * 3600.0;
// `.tw`'s files are written beside the mount: kept a minute.
constexpr double kTwTimeout = 60.0;
// Files at most this large beside a first read come in its batch.
constexpr int64_t kSmallFile = 64 << 10;
constexpr size_t kBatchSiblings = 32;
// A listed folder's files fetched ahead: at most this many, each at most
// this large, by this many background tasks in batches of this many files.
constexpr size_t kReadAheadFiles = 256;
// Files of a listed folder looked for in the cache before all of them.
constexpr size_t kReadAheadProbes = 8;
constexpr int64_t kReadAheadMax = 1 << 20;
constexpr size_t kReadAheadKnown = 1 << 20;
constexpr size_t kBackgroundTasks = 4;
constexpr size_t kBackgroundBatch = 64;
constexpr std::string_view kTw = "/.tw";
// The marker that makes the folder a lazy workspace: never removed or
// replaced through the mount.
constexpr std::string_view kLazyMarker = "/.tw/lazy.json";
// The binding: replaced whole by the commands that write it (a rename onto
// it), never removed or renamed away through the mount.
constexpr std::string_view kBinding = "/.tw/slice.json";
// Files of one folder looked up before the folder is listed ahead, the
// folders that follow it listed ahead with it, and the tasks that list.
constexpr uint32_t kListAheadLookups = 4;
constexpr size_t kListAheadFolders = 16;
constexpr size_t kListers = 16;
// Threads reading requests from the kernel, at most.
constexpr int kServingThreads = 10;
// The longest name in a folder (statvfs's f_namemax).
constexpr size_t kNameMax = 255;
// Names found missing that the kernel is told to keep missing, at most;
// past that, a missing name is asked for again each time.
constexpr size_t kMissingKept = 1 << 16;

inline bool isTw(std::string_view p) { return p == kTw || p.substr(0, 5) == "/.tw/"; }

// `.tw` changes beside the mount: its attributes are asked for each time,
// so that the kernel sees a new time and lists it again.
inline double attrTimeout(std::string_view p) { return p == kTw ? 0.0 : isTw(p) ? kTwTimeout : kTimeout; }
inline double entryTimeout(std::string_view p) { return isTw(p) ? kTwTimeout : kTimeout; }

// The inode number a path shows, the same in every mount of the workspace
// (FNV-1a of the path), so that tools that remember files by their status,
// such as git's index, find them unchanged after a remount. The kernel's
// own node ids are the table's.
inline uint64_t fnv1a(uint64_t h, std::string_view s) {
  for (unsigned char c : s) h = (h ^ c) * 0x100000001b3ull;
  return h;
}

inline ino_t inoOfHash(uint64_t h) { return h > FUSE_ROOT_ID ? ino_t(h) : ino_t(h + 2); }

inline ino_t stableIno(std::string_view path) {
  if (path == "/") return FUSE_ROOT_ID;
  return inoOfHash(fnv1a(0xcbf29ce484222325ull, path));
}

// stableIno of a folder's entry, without making its path.
inline ino_t stableChildIno(std::string_view dir, std::string_view name) {
  uint64_t h = fnv1a(0xcbf29ce484222325ull, dir == "/" ? std::string_view() : dir);
  return inoOfHash(fnv1a(fnv1a(h, "/"), name));
}

inline std::string child(const std::string& parent, const char* name) {
  return parent == "/" ? "/" + std::string(name) : parent + "/" + name;
}

inline std::string parentOf(const std::string& p) {
  size_t i = p.rfind('/');
  return i == 0 ? "/" : p.substr(0, i);
}

inline int errnoOf(const Err& e) {
  int n = FileErrno(e);
  if (n != 0) return n;
  if (IsNotExist(e)) return ENOENT;
  if (lazyfs::IsInvalid(e)) return EINVAL;
  return EIO;
}

// Whether a link of the base is shown as a file holding its target text:
// the one rule a checkout writes links by, so both views agree.
inline bool escapingLink(const std::string& path, const std::string& target) {
  return !LinkStaysInside(path, target);
}

inline bool shownAsFile(const std::string& path, const lazyfs::entryMeta& m) {
  return m.kind == lazyfs::Kind::Symlink && m.fromBase && escapingLink(path, m.target);
}

// A folder's listing as opened: names, types and, taken at the same
// generation of the layer, the metadata its readdirplus replies show.
struct DirList {
  std::string dir;
  std::vector<std::pair<std::string, mode_t>> entries;
  std::vector<std::optional<lazyfs::entryMeta>> metas;  // parallel to entries
  // Each entry's offset, ascending (see FuseServer::placeEntries).
  std::vector<uint64_t> cookies;
  uint64_t generation = 0;
  // The first entry a read at offset `off` shows.
  size_t from(off_t off) const {
    if (off <= 0) return 0;
    return size_t(std::upper_bound(cookies.begin(), cookies.end(), uint64_t(off)) - cookies.begin());
  }
};

// The offsets of a folder's names: a name keeps its number while it
// exists, and a new one gets a number above all others.
struct DirCookies {
  std::unordered_map<std::string, uint64_t> byName;
  uint64_t last = 0;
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
  std::optional<dev_t> Device() const override { return device_; }

  // What the low-level operations use (fuse_*.cc).
  // Inode table.
  fuse_ino_t inoFor(const std::string& path, const struct stat& st) {
    return path == "/" ? FUSE_ROOT_ID : inodes_.Ref(path, S_ISDIR(st.st_mode));
  }
  std::optional<std::string> pathOf(fuse_ino_t ino) { return inodes_.Path(ino); }
  void forget(fuse_ino_t ino, uint64_t n) { inodes_.Forget(ino, n); }
  void renamed(const std::string& from, const std::string& to) { inodes_.Renamed(from, to); }
  void dropped(const std::string& path) { inodes_.Dropped(path); }

  Err attrOf(const std::string& path, struct stat* st);
  void attrFromMeta(const std::string& path, const lazyfs::entryMeta& m, struct stat* st);
  blkcnt_t contentBlocks(const lazyfs::entryMeta& m) const;
  void replyEntry(fuse_req_t req, const std::string& path);
  // A name found missing, kept missing by the kernel (git asks every folder
  // for .gitignore and .gitattributes): `changes` is what `changes()` was
  // before the name was looked for. A restore or a move that may have made
  // it appear since answers it without keeping; after one, `forgetMissing`
  // has the kernel drop every name it keeps missing. Names made through the
  // mount the kernel sees itself.
  void replyMissing(fuse_req_t req, fuse_ino_t parent, const char* name, uint64_t changes);
  uint64_t changes() const { return changes_.load(); }
  // Fetches a base content the cache lacks. On a serving thread that set
  // `readerRequest`, the reader's signal (kill -9 included) ends the wait
  // with EINTR (`fetchErrno`): the kernel holds a killed reader until its
  // request is answered.
  Err ensureContent(const std::string& path, const lazyfs::entryMeta& m);
  // The request a serving thread answers, for the fetches it waits on.
  class readerRequest {
   public:
    explicit readerRequest(fuse_req_t req) : prev_(current) { current = req; }
    ~readerRequest() { current = prev_; }
    readerRequest(const readerRequest&) = delete;
    readerRequest& operator=(const readerRequest&) = delete;
    static inline thread_local fuse_req_t current = nullptr;

   private:
    fuse_req_t prev_;
  };
  // EINTR for a fetch the reader's signal ended, else EIO.
  static int fetchErrno(const Err& err) { return FileErrno(err) == EINTR ? EINTR : EIO; }
  // Runs `use` (an open or change of the path that reads its base
  // content) and, when it failed for want of that content (missing, or
  // found damaged and removed), fetches it and runs it once more. A fetch
  // that failed is counted among the errors already, and says so in
  // `fetchFailed`.
  template <class F>
  auto withContent(const std::string& path, const lazyfs::entryMeta& m, F&& use, bool* fetchFailed = nullptr)
      -> decltype(use()) {
    auto got = use();
    Err failed;
    if constexpr (std::is_same_v<decltype(got), Err>) {
      failed = got;
    } else if (!got) {
      failed = got.error();
    }
    bool fetchable = m.local.empty() && !m.hash.empty();
    if (!failed || !fetchable || !IsNotExist(failed)) return got;
    if (Err e = ensureContent(path, m)) {
      if (fetchFailed) *fetchFailed = true;
      return e;
    }
    return use();
  }
  void readAhead(const std::string& dir);
  void failure(const Err& e);
  // One write per line: serving threads log at once.
  void debug(const std::string& op, const std::string& path) {
    if (opts_.Debug) std::cerr << ("fuse: " + op + " " + TerminalSafeLine(path) + "\n") << std::flush;
  }
  // debug with the inode's path, looked up only when debugging.
  void debugIno(const std::string& op, fuse_ino_t ino) {
    if (!opts_.Debug) return;
    auto p = pathOf(ino);
    debug(op, p ? *p : "inode " + std::to_string(ino));
  }
  bool readOnly() const { return rec_.ReadOnly; }
  std::string twName(const std::string& path) const { return path.substr(kTw.size() + 1); }
  // Hands a small base content to the kernel's page cache with the open
  // that reads it, once per inode until it is invalidated, so that its
  // first read costs no round trip: `toStore` reads it before the open is
  // answered (nothing when it was handed over already), `store` hands it
  // over after, off the opener's wait.
  std::optional<std::string> toStore(fuse_ino_t ino, int fd, int64_t size);
  void store(fuse_ino_t ino, const std::string& bytes);
  void unstored(fuse_ino_t ino);
  // Descriptors open for writing, by the local content they write.
  void opened(uint64_t fh);
  void released(uint64_t fh);
  // An open for writing of a file whose bytes are not in the layer (a base
  // file, an object of the cache) copies nothing until the first change
  // through it (a write, a truncation, an allocation): an open that
  // changes nothing (touch) leaves the file as it is. Until then the open
  // holds a stand-in: the cache object read-only (opened for reading and
  // writing), or /dev/null.
  void deferCopy(uint64_t fh, fuse_ino_t ino, const lazyfs::entryMeta& m);
  // Copies the open's file into the layer if it is still deferred
  // (truncated to `size` first when given, which spares fetching what
  // goes) and puts the layer's descriptor in the stand-in's place.
  // Returns 0 or an errno.
  int copyDeferred(uint64_t fh, std::optional<off_t> size = std::nullopt);
  // Open files by node, for a node whose path is gone while it is open (a
  // temporary file, removed at once): its attributes, size and changes go
  // through one of its descriptors.
  void trackOpen(fuse_ino_t ino, uint64_t fh);
  void untrackOpen(fuse_ino_t ino, uint64_t fh);
  // A descriptor open on the node, -1 when none.
  int openFdOf(fuse_ino_t ino);
  // Whether the node's last path no longer names it (removed, or another
  // file made there since).
  bool detached(fuse_ino_t ino, const std::string& path) const {
    return !isTw(path) && inodes_.Find(path) != ino;
  }
  // The attributes of a node read through an open descriptor (`fd`, or one
  // of the node's), for a node whose path is gone or shows other bytes.
  Err attrOfOpen(fuse_ino_t ino, const std::string& path, int fd, struct stat* st);
  bool deferred(uint64_t fh);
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
  Result<std::shared_ptr<DirList>> listFor(fuse_ino_t ino, off_t off, fuse_file_info* fi, bool readAhead);
  // Gives the listing's entries their offsets and orders them by those: a
  // read that continues a folder's listing, even one made again after
  // entries were removed (a program deleting what it lists), resumes after
  // the last entry it was given and skips none.
  void placeEntries(DirList& list);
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
  bool oursListing(fuse_req_t req) const;
  // What the operations reach beside the methods above.
  lazyfs::FS& layer() { return *layer_; }
  // The descriptor of the state folder's `tw` folder.
  int twFd() const { return twFd_.get(); }
  uid_t uid() const { return uid_; }
  gid_t gid() const { return gid_; }
  InodeTable& inodes() { return inodes_; }
  ListingAttrs& listingAttrs() { return listingAttrs_; }
  PassthroughOpens& passthrough() { return ptOpens_; }
  bool noOpendir() const { return noOpendir_; }
  // Held shared while a file is opened for writing, exclusively by a move.
  std::shared_mutex& moveLock() { return moveMu_; }
  void countOpen() { opens_++; }

 private:
  // The session's start and I/O (fuse_fs.cc).
  friend void opInit(void* userdata, fuse_conn_info* conn);
  friend ssize_t ioRead(int fd, void* buf, size_t len, void* userdata);
  friend ssize_t ioWritev(int fd, struct iovec* iov, int count, void* userdata);

  // One fetch in flight, its outcome shared by every reader waiting for
  // one of its contents. A fetch a reader started runs on a task of its
  // own, under its own context: a reader that leaves (its request
  // interrupted) takes nothing from the others, and the fetch is cancelled
  // once no reader waits for it. Batches fetched ahead run to their end.
  struct Flight {
    std::promise<Err> result;
    std::shared_future<Err> done = result.get_future().share();
    Context ctx = Context::Background();
    Context::CancelFunc cancel;
    int readers = 0;           // under fetchMu_
    bool forReaders = false;   // cancelled when its last reader leaves
    std::vector<std::string> hashes;  // its entries in inflight_
  };
  // A batch claimed for fetching: its entries and the flight its waiters
  // share.
  struct Claim {
    std::vector<lazyfs::BaseEntry> files;
    std::shared_ptr<Flight> flight;
    bool unchecked = false;  // the cache is asked when it is fetched
  };
  // How a claim asks the cache: before taking the fetch lock; also under
  // it, so that a fetch that ended meanwhile is not repeated (one entry);
  // or not at all, leaving it to the fetch.
  enum class CacheCheck { Before, UnderLock, AtFetch };
  Claim claim(std::vector<lazyfs::BaseEntry> wanted, CacheCheck check = CacheCheck::Before);
  // `background`: on the connection of the background tasks, so that their
  // batches never queue ahead of a reader's fetch. Runs under the claim's
  // flight's context.
  Err fetchClaimed(Claim c, bool background);
  // A reader's fetch of one content on a task of its own, with the small
  // files beside it claimed for the background tasks (`beside`).
  void startFetch(Claim own, bool beside, const std::string& path);
  // The reader is no longer waiting for the flight; a reader's fetch that
  // no reader waits for any more is cancelled.
  void leave(const std::shared_ptr<Flight>& f);
  void joinFetchTasks(bool all);
  // The connection, or the dial's error; dialed (lazily) on first use.
  Result<rpc::Conn> connection(bool background);
  // Forgets the connection, so that the next fetch dials a new one.
  void dropConnection(bool background);
  void connectAhead();
  void settle(const Claim& c, const Err& err);
  Err fetchBatch(std::vector<lazyfs::BaseEntry> wanted) { return fetchClaimed(claim(std::move(wanted)), true); }
  std::optional<Claim> claimBeside(const std::string& path, const std::string& hash);
  std::vector<lazyfs::BaseEntry> readAheadFiles(const std::string& dir);
  // Whether the read-ahead finds a content cached: each content looked for
  // in the cache once per mount while it is found there.
  bool cachedAhead(const std::string& hash);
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
  void finish();
  mountd::ControlReply control(const mountd::ControlRequest& req);
  mountd::ControlReply move(const mountd::ControlRequest& req, mountd::ControlReply r);
  void invalidate(const std::string& path);
  // Whether the kernel's entry of the path stays valid after a restore or
  // a move: a folder that is still one (its node is the path's, given to
  // the kernel as a folder), and .tw.
  bool keepsEntry(const std::string& path, fuse_ino_t ino);
  void invalidateMany(const std::vector<std::string>& paths);
  void forgetMissing();
  bool openForWriting(const std::string& local);
  void forgetDeferred(uint64_t fh);

  mountEnvironment env_;
  mountd::Record rec_;
  ServeOptions opts_;
  std::unique_ptr<lazyfs::FS> layer_;
  std::optional<store::ObjectCache> cache_;
  // The objects this server has checked, each hashed the first time it is
  // served (another server's check does not count for this one).
  std::shared_ptr<store::verifiedObjects> verified_ = std::make_shared<store::verifiedObjects>();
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
  // The modification time of a base's manifest file (0: none).
  int64_t manifestTime(const std::string& commit) const;
  std::string mountedAt_;
  std::optional<dev_t> device_;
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
  std::mutex cookiesMu_;
  std::unordered_map<std::string, DirCookies> cookies_;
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
  // Deferred copies by descriptor; copies are made one at a time.
  struct deferredOpen {
    fuse_ino_t ino = 0;
    lazyfs::entryMeta meta;  // what it showed when opened
  };
  std::mutex deferredMu_;
  std::unordered_map<uint64_t, deferredOpen> deferred_;
  // A deferred open whose path is gone: a copy of its own, named nowhere.
  int copyDetached(uint64_t fh, const std::string& path, const lazyfs::entryMeta& m, std::optional<off_t> size);
  std::mutex openFhsMu_;
  std::unordered_multimap<fuse_ino_t, uint64_t> openFhs_;
  std::mutex copyingMu_;

  std::atomic<int64_t> opens_{0}, fetches_{0}, fetchedFiles_{0}, fetchedBytes_{0}, errors_{0};
  // Serving threads handing contents over at the moment (see `store`).
  std::atomic<int> storing_{0};
  std::mutex errMu_;
  std::string lastError_;

  // Restores and moves made (see replyMissing), and the names the kernel
  // keeps missing since the last (parent node, name). Only where the kernel
  // can expire an entry without dropping it (see forgetMissing).
  std::atomic<bool> keepsMissing_{false};
  std::atomic<uint64_t> changes_{0};
  std::mutex missingMu_;
  std::set<std::pair<fuse_ino_t, std::string>> missing_;

  std::mutex fetchMu_;
  std::map<std::string, std::shared_ptr<Flight>, std::less<>> inflight_;
  // The tasks of readers' fetches, joined as they end and at the stop.
  struct fetchTask {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> ended;
  };
  std::mutex fetchTasksMu_;
  std::vector<fetchTask> fetchTasks_;
  std::optional<rpc::Conn> conn_, bgConn_;
  std::thread connector_;  // connectAhead's

  std::mutex bgMu_;
  std::condition_variable bgCv_;
  std::deque<BgJob> bgQueue_;
  // Folders whose files were queued for reading ahead since the base last
  // changed: a walk that lists them again checks nothing.
  std::unordered_set<std::string> readAheadDone_;
  // Contents the read-ahead found cached, by the first 64 bits of their
  // hash (kReadAheadKnown at most): reads check the cache themselves, so a
  // content pruned since costs its read a fetch and nothing else.
  std::mutex knownMu_;
  std::unordered_set<uint64_t> knownCached_;
  std::vector<std::thread> bgThreads_;
  bool bgStopping_ = false;
};

inline FuseServer* srv(fuse_req_t req) { return static_cast<FuseServer*>(fuse_req_userdata(req)); }

// A listing reply's buffer, kept by each serving thread (fuse_dirs.cc).
char* listingBuffer(size_t size);
// The making of a folder's listing (fuse_dirs.cc).
Result<std::unique_ptr<DirList>> makeList(FuseServer* s, const std::string& p, bool readAhead);

// The low-level operations, by the file that implements them.
// fuse_attrs.cc: lookups and attributes.
void opLookup(fuse_req_t req, fuse_ino_t parent, const char* name);
void opForget(fuse_req_t req, fuse_ino_t ino, uint64_t n);
void opForgetMulti(fuse_req_t req, size_t count, fuse_forget_data* list);
void opGetattr(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opSetattr(fuse_req_t req, fuse_ino_t ino, struct stat* attr, int toSet, fuse_file_info* fi);
void opReadlink(fuse_req_t req, fuse_ino_t ino);
void opSetxattr(fuse_req_t req, fuse_ino_t, const char*, const char*, size_t, int);
void opGetxattr(fuse_req_t req, fuse_ino_t, const char*, size_t);
void opListxattr(fuse_req_t req, fuse_ino_t, size_t size);
void opRemovexattr(fuse_req_t req, fuse_ino_t, const char*);
// fuse_reads.cc: opening and reading files.
void opOpen(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opRead(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void opRelease(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
// fuse_writes.cc: writes and the layer's changes.
void opCreate(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t mode, fuse_file_info* fi);
void opWrite(fuse_req_t req, fuse_ino_t ino, const char* buf, size_t size, off_t off, fuse_file_info* fi);
void opFsync(fuse_req_t req, fuse_ino_t ino, int datasync, fuse_file_info* fi);
void opMkdir(fuse_req_t req, fuse_ino_t parent, const char* name, mode_t);
void opSymlink(fuse_req_t req, const char* link, fuse_ino_t parent, const char* name);
void opUnlink(fuse_req_t req, fuse_ino_t parent, const char* name);
void opRmdir(fuse_req_t req, fuse_ino_t parent, const char* name);
void opLink(fuse_req_t req, fuse_ino_t, fuse_ino_t, const char*);
void opMknod(fuse_req_t req, fuse_ino_t, const char*, mode_t, dev_t);
void opFallocate(fuse_req_t req, fuse_ino_t ino, int mode, off_t offset, off_t length, fuse_file_info* fi);
// fuse_dirs.cc: folders.
void opOpendir(fuse_req_t req, fuse_ino_t ino, fuse_file_info* fi);
void opReaddir(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void opReaddirplus(fuse_req_t req, fuse_ino_t ino, size_t size, off_t off, fuse_file_info* fi);
void opReleasedir(fuse_req_t req, fuse_ino_t, fuse_file_info* fi);
// fuse_moves.cc: moves in the tree.
void opRename(fuse_req_t req, fuse_ino_t parent, const char* name, fuse_ino_t newparent, const char* newname,
              unsigned int flags);

}  // namespace tw::mount::fusefs

#endif  // TW_MOUNT_FUSE_SERVER_H_
