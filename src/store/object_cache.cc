// ObjectCache: layout, paths, reads and the write path (temporary file,
// then rename; an object in place counts as written).
#include "store/object_cache.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <atomic>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <unordered_set>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/kernel_copy.h"
#include "base/test_pause.h"
#include "base/text.h"
#include "store/content_hash.h"
#include "store/paths.h"

namespace tw::store {
namespace {

constexpr size_t kCopyBuffer = 256 * 1024;
// Files up to this size are hashed from memory first, so that storing one
// that is cached already writes nothing.
constexpr int64_t kSmallFile = 1 << 20;
constexpr int kShardRetries = 5;

std::chrono::system_clock::time_point mtimeOf(const struct stat& st) {
  return std::chrono::system_clock::time_point(std::chrono::seconds(st.st_mtim.tv_sec) +
                                               std::chrono::nanoseconds(st.st_mtim.tv_nsec)) ;
}

char* copyBuffer() {
  thread_local std::string buf(kCopyBuffer, '\0');
  return buf.data();
}

bool isShardRace(const Err& e) {
  int c = FileErrno(e);
  return c == ENOENT || c == EINVAL;
}

// The shard folder of an object: one mkdir when only the last level is
// missing, as for most new objects; the whole chain otherwise. A folder
// already there is no error.
Err makeShardDir(const std::string& dir) {
  if (::mkdir(dir.c_str(), 0700) == 0 || errno == EEXIST) return {};
  if (errno != ENOENT) return SysError("mkdir", dir);
  return MakeDirAll(dir, 0700);
}

// How an unnamed temporary file gets its name in a shard: by its descriptor
// where the kernel allows that without privileges, else through /proc.
enum class linkWay { unknown, emptyPath, procFd, none };
std::atomic<linkWay> gLinkWay{linkWay::unknown};

int linkUnnamed(int fd, int dirFd, const char* name, linkWay way) {
  if (way == linkWay::emptyPath) return ::linkat(fd, "", dirFd, name, AT_EMPTY_PATH);
  char proc[32];
  std::snprintf(proc, sizeof proc, "/proc/self/fd/%d", fd);
  return ::linkat(AT_FDCWD, proc, dirFd, name, AT_SYMLINK_FOLLOW);
}

// Tried once per process on a throw-away unnamed file in "tmp" (a file
// once linked cannot be linked again after its name goes). The probe name
// starts with "object-", so a crash leaves nothing pruning would not take.
linkWay probeLinkWay(int tmpFd) {
  static std::atomic<unsigned> probes{0};
  for (linkWay way : {linkWay::emptyPath, linkWay::procFd}) {
    UniqueFd fd(::openat(tmpFd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0600));
    if (!fd.valid()) return linkWay::none;
    std::string name = fmt::format("object-link-probe-{}-{}", ::getpid(), probes++);
    if (linkUnnamed(fd.get(), tmpFd, name.c_str(), way) == 0) {
      ::unlinkat(tmpFd, name.c_str(), 0);
      return way;
    }
  }
  return linkWay::none;
}

linkWay linkWayFor(int tmpFd) {
  linkWay way = gLinkWay.load(std::memory_order_acquire);
  if (way != linkWay::unknown) return way;
  way = probeLinkWay(tmpFd);
  gLinkWay.store(way, std::memory_order_release);
  return way;
}

// Whether a file made with mode 0400 needs a chmod to get it: only when the
// umask takes the owner's read bit. Read once from /proc (asking the umask
// means setting it, which races with other threads making files).
bool umaskKeeps0400() {
  static const bool keeps = [] {
    FILE* f = std::fopen("/proc/self/status", "re");
    if (f == nullptr) return false;
    char line[256];
    bool ok = false;
    while (std::fgets(line, sizeof line, f) != nullptr) {
      unsigned mask = 0;
      if (std::sscanf(line, "Umask: %o", &mask) == 1) {
        ok = (mask & 0400) == 0;
        break;
      }
    }
    std::fclose(f);
    return ok;
  }();
  return keeps;
}

// "sha256/ab/cd/<64 digits>" of a checked content hash: the object's path
// from the "objects" folder.
std::string objectRel(std::string_view hash) {
  std::string_view digits = hash.substr(hash.find(':') + 1);
  return fmt::format("sha256/{}/{}/{}", digits.substr(0, 2), digits.substr(2, 2), digits);
}

}  // namespace

// The "objects" and "tmp" folders open, so that writing an object walks no
// path from the root; reopened when the cache folder was replaced. Beside
// them, which shard folders ("sha256/ab/cd") are known to exist: each
// first-level folder is listed when a new object first needs one of its
// shards, so that a new object in a missing shard makes the shard before
// its one link instead of failing a link first, and skips looking for
// itself where its shard was missing. Knowledge that went stale (a prune
// removed a shard) costs the retries of the write path and nothing else.
struct openCacheFolders {
  UniqueFd objects, tmp;

  // Whether the shard of a hash's first four digits is known to exist:
  // listing its first-level folder when that was not done yet.
  bool shardPresent(std::string_view digits) const {
    const unsigned a = hexByte(digits.substr(0, 2)), b = hexByte(digits.substr(2, 2));
    if (a > 255 || b > 255) return false;
    if (!listed[a].load(std::memory_order_acquire)) list(a);
    return present[a * 256 + b].load(std::memory_order_acquire);
  }
  void markPresent(std::string_view digits) const {
    const unsigned a = hexByte(digits.substr(0, 2)), b = hexByte(digits.substr(2, 2));
    if (a <= 255 && b <= 255) present[a * 256 + b].store(true, std::memory_order_release);
  }

 private:
  static unsigned hexByte(std::string_view two) {
    auto digit = [](char c) -> unsigned {
      if (c >= '0' && c <= '9') return static_cast<unsigned>(c - '0');
      if (c >= 'a' && c <= 'f') return static_cast<unsigned>(c - 'a' + 10);
      return 256;
    };
    if (two.size() != 2) return 256;
    const unsigned hi = digit(two[0]), lo = digit(two[1]);
    return hi > 15 || lo > 15 ? 256 : hi * 16 + lo;
  }
  void list(unsigned a) const {
    std::lock_guard<std::mutex> lock(listMu);
    if (listed[a].load(std::memory_order_relaxed)) return;
    const std::string first = fmt::format("sha256/{:02x}", a);
    UniqueFd dir(::openat(objects.get(), first.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (dir.valid()) {
      if (auto names = ReadDirEntriesAt(dir.get(), first)) {
        for (const auto& e : *names) {
          const unsigned b = hexByte(e.name);
          if (b <= 255 && e.type != DT_REG) present[a * 256 + b].store(true, std::memory_order_relaxed);
        }
      }
    }
    listed[a].store(true, std::memory_order_release);
  }

  mutable std::mutex listMu;
  mutable std::array<std::atomic<bool>, 256> listed{};
  mutable std::unique_ptr<std::atomic<bool>[]> present{new std::atomic<bool>[65536]()};
};

struct cacheFolders {
  using open = openCacheFolders;
  std::mutex mu;
  std::shared_ptr<const open> cur;
  bool failed = false;

  std::shared_ptr<const open> get(const std::string& root) {
    std::lock_guard<std::mutex> lock(mu);
    if (cur || failed) return cur;
    auto o = std::make_shared<open>();
    o->objects = UniqueFd(::open(JoinPath(root, "objects").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    o->tmp = UniqueFd(::open(JoinPath(root, "tmp").c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!o->objects.valid() || !o->tmp.valid()) {
      failed = true;
      return nullptr;
    }
    cur = std::move(o);
    return cur;
  }
  // Drops folders found gone (a removed cache), to be opened again.
  void drop(const std::shared_ptr<const open>& seen) {
    std::lock_guard<std::mutex> lock(mu);
    if (cur == seen) cur.reset();
  }
};

void TouchIfStale(const std::string& path, std::chrono::system_clock::time_point mtime) {
  if (std::chrono::system_clock::now() - mtime >= std::chrono::hours(1)) {
    ::utimensat(AT_FDCWD, path.c_str(), nullptr, 0);
  }
}

namespace {

// Opens a cached object for reading. Non-blocking, so that a named pipe
// planted in an object's place fails its kind check instead of blocking
// the reader (for a mount's kernel reader, every process reading the
// file with it); a regular file gets blocking reads back.
int openObjectFd(const std::string& path, int extraFlags) {
  auto fd = OpenNoWaitAt(AT_FDCWD, path, extraFlags, path);
  if (!fd) {
    errno = FileErrno(fd.error());
    return -1;
  }
  return fd->release();
}

}  // namespace

bool FileMatchesHash(const std::string& path, std::string_view hash) {
  UniqueFd fd(openObjectFd(path, 0));
  if (!fd.valid()) return false;
  FdReader r(fd.get(), path);
  HashedCount hc = RawContentHashReader(r);
  return !hc.err && hc.hash == hash;
}

Result<ObjectCache> ObjectCache::New(const std::string& root) {
  if (root.empty()) return Errorf("client object cache root is required");
  ObjectCache c;
  c.root_ = root;
  c.objectsDir_ = JoinPath(JoinPath(root, "objects"), "sha256");
  c.tmpDir_ = JoinPath(root, "tmp");
  if (Err e = c.EnsureDir()) return e;
  // Made here only: New lays "objects" out as the write path expects.
  c.folders_ = std::make_shared<cacheFolders>();
  return c;
}

Err ObjectCache::EnsureDir() const {
  for (const auto& dir : {root_, JoinPath(root_, "objects"), JoinPath(root_, "tmp")}) {
    if (Err e = EnsureDirMode(dir, 0700)) return e;
  }
  return {};
}

bool ObjectCache::Empty() const {
  auto names = ReadDirNames(JoinPath(root_, "objects"));
  return !names || names->empty();
}

Result<std::string> ObjectCache::Path(std::string_view hash) const {
  auto colon = hash.find(':');
  if (colon == std::string_view::npos || hash.substr(0, colon) != "sha256" || !IsContentHash(hash)) {
    return Errorf("invalid content hash {}", GoQuote(hash));
  }
  std::string_view digits = hash.substr(colon + 1);
  std::string dir = objectsDir_.empty() ? JoinPath(JoinPath(root_, "objects"), "sha256") : objectsDir_;
  return fmt::format("{}/{}/{}/{}", dir, digits.substr(0, 2), digits.substr(2, 2), digits);
}

Result<ObjectCache::Temp> ObjectCache::createTemp() const {
  std::string dir = tmpDir_.empty() ? JoinPath(root_, "tmp") : tmpDir_;
  for (int attempt = 0;; attempt++) {
    std::string tmpl = JoinPath(dir, "object-XXXXXX");
    int fd = ::mkostemp(tmpl.data(), O_CLOEXEC);
    if (fd >= 0) return Temp{UniqueFd(fd), tmpl};
    Err e = SysError("open", tmpl);
    if (attempt > 0 || FileErrno(e) != ENOENT) return e;
    if (Err me = EnsureDirMode(dir, 0700)) return me;
  }
}

Result<ObjectCache::Commit> ObjectCache::commitTempObject(const std::string& tmp, const std::string& objPath,
                                                          const std::string& hash, int64_t size) const {
  auto rename = [&]() -> Err {
    if (::rename(tmp.c_str(), objPath.c_str()) != 0) return SysError("rename", tmp);
    return {};
  };
  Err last = rename();
  int retries = 0;
  // Shard folders are made on demand and may vanish under us when a prune
  // empties them; a bounded number of retries absorbs both.
  while (last && isShardRace(last) && retries < kShardRetries) {
    Err me = makeShardDir(ParentDir(objPath));
    retries++;
    if (me) {
      if (isShardRace(me)) continue;
      return me;
    }
    last = rename();
  }
  if (!last) return Commit{Object{hash, size}, true};
  struct stat st;
  if (::stat(objPath.c_str(), &st) == 0) return Commit{Object{hash, size}, false};
  return last;
}

bool ObjectCache::keepExisting(const std::string& objPath, const struct stat& st, const std::string& hash,
                               Existing existing) const {
  if (existing == Existing::Verify && !FileMatchesHash(objPath, hash)) return false;
  TouchIfStale(objPath, mtimeOf(st));
  return true;
}

std::optional<UniqueFd> ObjectCache::openUnnamed(const std::shared_ptr<const openCacheFolders>& dirs) const {
  if (linkWayFor(dirs->tmp.get()) == linkWay::none) return std::nullopt;
  UniqueFd fd(::openat(dirs->tmp.get(), ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, 0400));
  if (fd.valid()) return fd;
  // The cache folder went away under an open cache: opened again next time.
  if (errno == ENOENT) folders_->drop(dirs);
  return std::nullopt;
}

Result<Object> ObjectCache::placeUnnamed(UniqueFd& fd, const openCacheFolders& dirs, const std::string& hash,
                                         const std::string& rel, int64_t size, bool replace) const {
  const linkWay way = gLinkWay.load(std::memory_order_acquire);
  const int objects = dirs.objects.get();
  if (!umaskKeeps0400() && ::fchmod(fd.get(), 0400) != 0) return SysError("chmod", tmpDir_);
  // The name comes last and at once: nobody sees the object before it is
  // whole, as with a rename.
  TestPausePoint("object");
  const std::string shard = rel.substr(0, rel.rfind('/'));
  const std::string_view digits = std::string_view(rel).substr(rel.rfind('/') + 1);
  if (!replace && !dirs.shardPresent(digits)) {
    // Known missing: made first (its first level too when that is
    // missing), so that the one link succeeds.
    int made = ::mkdirat(objects, shard.c_str(), 0700);
    if (made != 0 && errno == ENOENT) {
      (void)::mkdirat(objects, shard.substr(0, shard.rfind('/')).c_str(), 0700);
      made = ::mkdirat(objects, shard.c_str(), 0700);
    }
    if (made == 0 || errno == EEXIST) dirs.markPresent(digits);
  }
  for (int retries = 0; !replace && retries <= kShardRetries; retries++) {
    if (linkUnnamed(fd.get(), objects, rel.c_str(), way) == 0) {
      dirs.markPresent(digits);
      if (Err e = fd.Close(tmpDir_)) {
        ::unlinkat(objects, rel.c_str(), 0);
        return e;
      }
      return Object{hash, size};
    }
    if (errno == EEXIST) return Object{hash, size};  // another writer was first
    if (errno != ENOENT) break;
    // A missing shard (new, or emptied and removed by a prune meanwhile):
    // one mkdir when only its last level is missing, as for most.
    if (::mkdirat(objects, shard.c_str(), 0700) == 0 || errno == EEXIST) {
      dirs.markPresent(digits);
      continue;
    }
    if (errno != ENOENT) break;
    for (size_t end : {shard.find('/'), shard.rfind('/'), shard.size()}) {
      if (::mkdirat(objects, shard.substr(0, end).c_str(), 0700) != 0 && errno != EEXIST && errno != ENOENT) break;
    }
  }
  // Named in "tmp" and renamed into place, which replaces what is there.
  static std::atomic<unsigned> named{0};
  std::string leaf;
  for (int attempt = 0;; attempt++) {
    leaf = fmt::format("object-u{}-{}", ::getpid(), named++);
    if (linkUnnamed(fd.get(), dirs.tmp.get(), leaf.c_str(), way) == 0) break;
    if (errno != EEXIST || attempt > 3) return SysError("link", JoinPath(tmpDir_, leaf));
  }
  const std::string tmp = JoinPath(tmpDir_, leaf);
  Err cerr = fd.Close(tmp);
  auto path = Path(hash);
  Result<Commit> c = cerr ? Result<Commit>(cerr) : path ? commitTempObject(tmp, *path, hash, size)
                                                        : Result<Commit>(path.error());
  if (!c || !c->tempGone) ::unlinkat(dirs.tmp.get(), leaf.c_str(), 0);
  if (!c) return c.error();
  return c->obj;
}

namespace {

// A content into a new object file, its zero blocks as holes (a sparse
// file's object stays sparse, and so do the copies made from it).
Err writeSparse(int fd, std::string_view data, const std::string& path) {
  SparseWriter out(fd, path);
  if (Err e = out.Write(data)) return e;
  return out.Finish();
}

}  // namespace

Result<Object> ObjectCache::PutBytes(std::string_view data, Existing existing) const {
  std::string hash = RawContentHash(data);
  auto path = Path(hash);
  if (!path) return path.error();
  // Looked up from the open "objects" folder where it is open: no walk
  // from the root for each object.
  auto dirs = folders_ ? folders_->get(root_) : nullptr;
  const std::string rel = dirs ? objectRel(hash) : std::string();
  // In a shard known missing the object cannot be: not looked for (another
  // writer placing it meanwhile makes the link find it).
  if (dirs && existing == Existing::Trust && !dirs->shardPresent(std::string_view(rel).substr(rel.rfind('/') + 1))) {
    if (auto fd = openUnnamed(dirs)) {
      if (Err e = writeSparse(fd->get(), data, tmpDir_)) return e;
      return placeUnnamed(*fd, *dirs, hash, rel, static_cast<int64_t>(data.size()), false);
    }
  }
  struct stat st;
  if ((dirs ? ::fstatat(dirs->objects.get(), rel.c_str(), &st, 0) : ::stat(path->c_str(), &st)) == 0) {
    if (keepExisting(*path, st, hash, existing)) return Object{hash, static_cast<int64_t>(data.size())};
  } else if (errno != ENOENT) {
    return SysError("stat", *path);
  } else if (dirs) {
    if (auto fd = openUnnamed(dirs)) {
      if (Err e = writeSparse(fd->get(), data, tmpDir_)) return e;
      return placeUnnamed(*fd, *dirs, hash, rel, static_cast<int64_t>(data.size()), false);
    }
  }
  auto tmp = createTemp();
  if (!tmp) return tmp.error();
  Err err = writeSparse(tmp->fd.get(), data, tmp->path);
  if (!err && ::fchmod(tmp->fd.get(), 0400) != 0) err = SysError("chmod", tmp->path);
  Err cerr = tmp->fd.Close(tmp->path);
  if (!err) err = cerr;
  if (err) {
    ::unlink(tmp->path.c_str());
    return err;
  }
  auto c = commitTempObject(tmp->path, *path, hash, static_cast<int64_t>(data.size()));
  if (!c || !c->tempGone) ::unlink(tmp->path.c_str());
  if (!c) return c.error();
  return c->obj;
}

// Reads the stream to its end into `fd`, hashing it on the way: the hash
// and the size, or the first read or write error.
Result<Object> ObjectCache::copyHashing(Reader& r, int fd, const std::string& path) const {
  Sha256 h;
  char* buf = copyBuffer();
  // Runs of zero bytes (a sparse file's holes) are skipped, not written:
  // the object stays sparse, and a large sparse file costs a read and a
  // hash, not as many bytes of writing.
  SparseWriter out(fd, path);
  for (;;) {
    ReadResult rr = r.Read(buf, kCopyBuffer);
    h.Write(buf, rr.n);
    if (rr.n > 0) {
      if (Err we = out.Write(std::string_view(buf, rr.n))) return we;
    }
    if (rr.err) return rr.err;
    if (rr.eof) break;
  }
  if (Err e = out.Finish()) return e;
  const int64_t size = out.Size();
  return Object{h.ContentHash(), size};
}

Result<Object> ObjectCache::PutReader(Reader& r, Existing existing) const {
  // Through the open folders where it can: an unnamed file, dropped by a
  // close when the object is there already.
  if (auto dirs = folders_ ? folders_->get(root_) : nullptr) {
    if (auto fd = openUnnamed(dirs)) {
      auto got = copyHashing(r, fd->get(), tmpDir_);
      if (!got) return got.error();
      auto path = Path(got->ContentHash);
      if (!path) return path.error();
      const std::string rel = objectRel(got->ContentHash);
      struct stat st;
      bool present = ::fstatat(dirs->objects.get(), rel.c_str(), &st, 0) == 0;
      if (!present && errno != ENOENT) return SysError("stat", *path);
      if (present && keepExisting(*path, st, got->ContentHash, existing)) return *got;
      return placeUnnamed(*fd, *dirs, got->ContentHash, rel, got->Size, present);
    }
  }
  auto tmp = createTemp();
  if (!tmp) return tmp.error();
  auto got = copyHashing(r, tmp->fd.get(), tmp->path);
  Err err = got ? Err() : got.error();
  if (!err && ::fchmod(tmp->fd.get(), 0400) != 0) err = SysError("chmod", tmp->path);
  Err cerr = tmp->fd.Close(tmp->path);
  if (!err) err = cerr;
  if (err) {
    ::unlink(tmp->path.c_str());
    return err;
  }
  const std::string hash = got->ContentHash;
  const int64_t size = got->Size;
  auto path = Path(hash);
  if (!path) {
    ::unlink(tmp->path.c_str());
    return path.error();
  }
  struct stat st;
  bool present = ::stat(path->c_str(), &st) == 0;
  if (!present && errno != ENOENT) {
    Err se = SysError("stat", *path);
    ::unlink(tmp->path.c_str());
    return se;
  }
  if (present && keepExisting(*path, st, hash, existing)) {
    ::unlink(tmp->path.c_str());
    return Object{hash, size};
  }
  auto c = commitTempObject(tmp->path, *path, hash, size);
  if (!c || !c->tempGone) ::unlink(tmp->path.c_str());
  if (!c) return c.error();
  return c->obj;
}

Result<Object> ObjectCache::PutFile(const std::string& path, Existing existing) const {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path);
  return PutFd(fd.get(), path, existing);
}

Result<Object> ObjectCache::PutFd(int fd, const std::string& path, Existing existing) const {
  struct stat st;
  if (::fstat(fd, &st) != 0) st = {};
  return PutFd(fd, path, st, existing);
}

namespace {

// A reader that shows what it reads.
class seeingReader : public Reader {
 public:
  seeingReader(Reader& r, const ObjectCache::ContentSeer& see) : r_(r), see_(see) {}
  ReadResult Read(char* buf, size_t len) override {
    ReadResult rr = r_.Read(buf, len);
    if (rr.n > 0) see_(std::string_view(buf, rr.n));
    return rr;
  }

 private:
  Reader& r_;
  const ObjectCache::ContentSeer& see_;
};

}  // namespace

Result<Object> ObjectCache::PutFd(int fd, const std::string& path, const struct stat& st, Existing existing,
                                  const ContentSeer& see) const {
  if (S_ISREG(st.st_mode) && st.st_size <= kSmallFile) {
    // Small files: read whole, hash from memory, write only when missing.
    // A read that brings the file to the size it had ends it: a small file
    // costs one read.
    const size_t size = static_cast<size_t>(st.st_size);
    thread_local std::string data;
    data.resize(size + 1);
    size_t got = 0;
    for (;;) {
      if (got == data.size()) data.resize(data.size() * 2);
      ssize_t n = ::read(fd, data.data() + got, data.size() - got);
      if (n < 0) {
        if (errno == EINTR) continue;
        return SysError("read", path);
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got == size) break;
    }
    if (see) see(std::string_view(data.data(), got));
    return PutBytes(std::string_view(data.data(), got), existing);
  }
  FdReader r(fd, path);
  if (see) {
    seeingReader seen(r, see);
    return PutReader(seen, existing);
  }
  return PutReader(r, existing);
}

namespace {

verifiedObjects& verified() {
  static auto* v = new verifiedObjects();
  return *v;
}

// The error of a damaged object; it wraps not-exist (the object is gone).
Err damagedObject(std::string_view hash, const std::string& path, const std::string& why) {
  Error e("cached_content_damaged",
          fmt::format("the client cache's copy of content {} was damaged ({}) and has been removed", hash, why),
          "Run the command again: what the server holds is fetched again.");
  e.Cause = SysError("open", path, ENOENT);
  return e;
}

// Removes what is at `path` when it is still the damaged file `st` names
// (a repaired object put there meanwhile stays), or is not a regular file.
void removeDamaged(const std::string& path, const struct stat* st) {
  struct stat now;
  if (::lstat(path.c_str(), &now) != 0) return;
  if (S_ISDIR(now.st_mode)) {
    (void)::rmdir(path.c_str());
    return;
  }
  if (S_ISREG(now.st_mode) && st != nullptr && (now.st_dev != st->st_dev || now.st_ino != st->st_ino)) return;
  (void)::unlink(path.c_str());
}

// Opens an object without following a link, as a regular file; a link or
// anything else in its place is removed as damaged.
Result<UniqueFd> openRegularObject(std::string_view hash, const std::string& path, struct stat& st) {
  UniqueFd fd(openObjectFd(path, O_NOFOLLOW));
  if (!fd.valid()) {
    if (errno == ELOOP) {
      removeDamaged(path, nullptr);
      return damagedObject(hash, path, "a link in its place");
    }
    return SysError("open", path);
  }
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", path);
  if (!S_ISREG(st.st_mode)) {
    removeDamaged(path, nullptr);
    return damagedObject(hash, path, "not a regular file");
  }
  return fd;
}

// What the bytes of an open file hash to, read from its start whatever
// its offset, with its size; empty on a read error.
HashedCount hashFd(int fd, const std::string& path) {
  HashedCount out;
  Sha256 h;
  char* buf = copyBuffer();
  for (;;) {
    ssize_t n = ::pread(fd, buf, kCopyBuffer, out.size);
    if (n < 0) {
      if (errno == EINTR) continue;
      out.err = SysError("read", path);
      return out;
    }
    if (n == 0) break;
    h.Write(buf, static_cast<size_t>(n));
    out.size += n;
  }
  out.hash = h.ContentHash();
  return out;
}

}  // namespace

std::string verifiedObjects::key(std::string_view hash, const struct stat& st) {
  // The change time moves on every write, also one whose modification
  // time was set back afterwards (touch -r), and no caller can set it.
  return fmt::format("{}/{}/{}/{}/{}.{}/{}.{}", hash, st.st_dev, st.st_ino, st.st_size, st.st_mtim.tv_sec,
                     st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
}

bool verifiedObjects::has(const std::string& k) {
  std::lock_guard lock(mu_);
  return seen_.count(k) != 0;
}

void verifiedObjects::add(std::string k) {
  std::lock_guard lock(mu_);
  if (seen_.size() >= kMax) seen_.clear();
  seen_.insert(std::move(k));
}

bool IsDamagedObject(const Err& err) {
  auto e = AsError(err);
  return e && e->Code == "cached_content_damaged";
}

Err ObjectCache::VerifyOpened(int fd, const struct stat& st, std::string_view hash,
                              verifiedObjects* seen) const {
  verifiedObjects& mem = seen != nullptr ? *seen : verified();
  auto path = Path(hash);
  if (!path) return path.error();
  if (!S_ISREG(st.st_mode)) {
    removeDamaged(*path, nullptr);
    return damagedObject(hash, *path, "not a regular file");
  }
  std::string k = verifiedObjects::key(hash, st);
  if (!mem.has(k)) {
    HashedCount got = hashFd(fd, *path);
    if (got.err) return got.err;
    if (got.hash != hash || got.size != st.st_size) {
      removeDamaged(*path, &st);
      return damagedObject(hash, *path, got.size != st.st_size ? "its size changed while read" : "its bytes hash to " + got.hash);
    }
    mem.add(std::move(k));
  }
  if (std::chrono::system_clock::now() - mtimeOf(st) >= std::chrono::hours(1)) {
    // The touch changes the modification time: the check is remembered
    // under the new one too.
    TouchIfStale(*path, mtimeOf(st));
    struct stat again;
    if (::fstat(fd, &again) == 0 && again.st_dev == st.st_dev && again.st_ino == st.st_ino &&
        again.st_size == st.st_size) {
      mem.add(verifiedObjects::key(hash, again));
    }
  }
  return {};
}

Result<UniqueFd> ObjectCache::OpenVerified(std::string_view hash, verifiedObjects* seen) const {
  auto path = Path(hash);
  if (!path) return path.error();
  struct stat st;
  auto fd = openRegularObject(hash, *path, st);
  if (!fd) return fd.error();
  if (Err e = VerifyOpened(fd->get(), st, hash, seen)) return e;
  return std::move(*fd);
}

Err ObjectCache::Check(std::string_view hash) const {
  auto path = Path(hash);
  if (!path) return path.error();
  struct stat st;
  auto fd = openRegularObject(hash, *path, st);
  if (!fd) return fd.error();
  HashedCount got = hashFd(fd->get(), *path);
  if (got.err) return got.err;
  if (got.hash != hash) {
    removeDamaged(*path, &st);
    return damagedObject(hash, *path, "its bytes hash to " + got.hash);
  }
  TouchIfStale(*path, mtimeOf(st));
  return {};
}

Result<UniqueFd> ObjectCache::Open(std::string_view hash) const {
  auto path = Path(hash);
  if (!path) return path.error();
  UniqueFd fd(openObjectFd(*path, 0));
  if (!fd.valid()) return SysError("open", *path);
  struct stat st;
  if (::fstat(fd.get(), &st) == 0) TouchIfStale(*path, mtimeOf(st));
  return fd;
}

Result<std::string> ObjectCache::Read(std::string_view hash) const {
  auto path = Path(hash);
  if (!path) return path.error();
  struct stat st;
  auto fd = openRegularObject(hash, *path, st);
  if (!fd) return fd.error();
  TouchIfStale(*path, mtimeOf(st));
  std::string data;
  data.reserve(static_cast<size_t>(st.st_size));
  FdReader r(fd->get(), *path);
  char* buf = copyBuffer();
  for (;;) {
    ReadResult rr = r.Read(buf, kCopyBuffer);
    data.append(buf, rr.n);
    if (rr.err) return rr.err;
    if (rr.eof) break;
  }
  std::string got = RawContentHash(data);
  if (got != hash) {
    removeDamaged(*path, &st);
    return damagedObject(hash, *path, "its bytes hash to " + got);
  }
  return data;
}

Result<std::optional<std::string>> ObjectCache::ReadIfPresent(std::string_view hash) const {
  auto path = Path(hash);
  if (!path) return path.error();
  UniqueFd fd(openObjectFd(*path, 0));
  if (!fd.valid()) {
    if (errno == ENOENT || errno == ENOTDIR) return std::optional<std::string>();
    return SysError("open", *path);
  }
  struct stat st;
  if (::fstat(fd.get(), &st) != 0) return SysError("stat", *path);
  TouchIfStale(*path, mtimeOf(st));
  std::string data;
  if (S_ISREG(st.st_mode) && st.st_size > 0) data.reserve(static_cast<size_t>(st.st_size));
  FdReader r(fd.get(), *path);
  char buf[64 * 1024];
  for (;;) {
    ReadResult rr = r.Read(buf, sizeof buf);
    data.append(buf, rr.n);
    if (rr.err) return rr.err;
    if (rr.eof) return std::optional<std::string>(std::move(data));
  }
}

// Looked for from the open "objects" folder where it is open: four path
// steps instead of the whole path from the root, for a look that the mount
// server makes for every file a walk leads it to. A miss in a folder that
// was removed meanwhile (the cache deleted and made again) drops it and
// looks by path.
bool ObjectCache::Exists(std::string_view hash) const {
  auto path = Path(hash);
  if (!path) return false;
  struct stat st;
  if (auto dirs = folders_ ? folders_->get(root_) : nullptr) {
    const std::string rel = objectRel(hash);
    if (::fstatat(dirs->objects.get(), rel.c_str(), &st, 0) == 0) {
      if (std::chrono::system_clock::now() - mtimeOf(st) >= std::chrono::hours(1)) {
        ::utimensat(dirs->objects.get(), rel.c_str(), nullptr, 0);
      }
      return true;
    }
    struct stat folder;
    if (errno != ENOENT || ::fstat(dirs->objects.get(), &folder) != 0 || folder.st_nlink != 0) return false;
    folders_->drop(dirs);
  }
  if (::stat(path->c_str(), &st) != 0) return false;
  TouchIfStale(*path, mtimeOf(st));
  return true;
}

}  // namespace tw::store
