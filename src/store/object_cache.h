// ObjectCache: the per-user, content-addressed store of file contents,
// shared by every workspace and process of the user without any lock.
#ifndef TW_STORE_OBJECT_CACHE_H_
#define TW_STORE_OBJECT_CACHE_H_

#include <sys/stat.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <mutex>
#include <unordered_set>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "base/err.h"
#include "base/files.h"
#include "base/result.h"
#include "store/reader.h"

struct stat;

namespace tw::store {

struct cacheFolders;
struct openCacheFolders;

// The result of storing a content.
struct Object {
  std::string ContentHash;
  int64_t Size = 0;
};

// How a store treats an object already in place under the content's hash.
// Trust takes it as written. Verify re-hashes it and replaces it with the
// new bytes when it does not hold what its name says, so that a damaged
// object can be repaired by a verified fetch.
enum class Existing { Trust, Verify };

struct PruneOptions {
  int64_t MaxBytes = 0;     // 0 or less: no limit
  int64_t TargetBytes = 0;  // 0 or less, or above MaxBytes: four fifths of the limit
  std::chrono::seconds MinAge{0};  // under two hours counts as two hours
  std::function<bool(const std::string&)> Keep;  // true: pinned
  bool DryRun = false;
};

struct PruneResult {
  int64_t Objects = 0;
  int64_t Bytes = 0;
  int64_t Kept = 0;
  int64_t Removed = 0;
  int64_t RemovedBytes = 0;
};

struct CacheUsage {
  int64_t Objects = 0;
  int64_t Bytes = 0;
};

// Objects found to hold what their names say, by hash and file identity
// (device, inode, size, modification and change time: any write moves the
// change time, also one whose other times were put back). Bounded: past
// the limit it starts again, which only costs hashing again. Damage that
// no write made (bit rot keeps every time) is not seen by a memory that
// checked the object before: each mount server keeps its own, so a
// workspace mounted later hashes anew.
class verifiedObjects {
 public:
  static std::string key(std::string_view hash, const struct stat& st);
  bool has(const std::string& k);
  void add(std::string k);

 private:
  static constexpr size_t kMax = 1 << 20;
  std::mutex mu_;
  std::unordered_set<std::string> seen_;
};

class ObjectCache {
 public:
  // Opens (and creates) the cache at `root`.
  static Result<ObjectCache> New(const std::string& root);

  // Creates the root, "objects" and "tmp" with mode 0700.
  Err EnsureDir() const;
  const std::string& Root() const { return root_; }
  // True when "objects" cannot be listed or holds no entry at all.
  bool Empty() const;
  // The object file's path for a content hash; does not look at the disk.
  Result<std::string> Path(std::string_view hash) const;

  Result<Object> PutBytes(std::string_view data, Existing existing = Existing::Trust) const;
  Result<Object> PutReader(Reader& r, Existing existing = Existing::Trust) const;
  Result<Object> PutFile(const std::string& path, Existing existing = Existing::Trust) const;
  // Stores what an open descriptor reads from its current offset to its
  // end; `path` names it in errors.
  Result<Object> PutFd(int fd, const std::string& path, Existing existing = Existing::Trust) const;
  // The same for a descriptor whose metadata the caller has just read;
  // `see`, when given, is shown every byte stored, in order, as it passes.
  using ContentSeer = std::function<void(std::string_view)>;
  Result<Object> PutFd(int fd, const std::string& path, const struct stat& st,
                       Existing existing = Existing::Trust, const ContentSeer& see = {}) const;

  // The object's bytes, checked against its name: a damaged object is
  // removed and fails with cached_content_damaged (see OpenVerified).
  Result<std::string> Read(std::string_view hash) const;
  // The object's bytes, or nothing when the cache does not hold it (or held
  // a damaged copy, now removed): one open, where Exists then Read costs
  // three path lookups.
  Result<std::optional<std::string>> ReadIfPresent(std::string_view hash) const;
  // An open read-only descriptor on the object; refreshes its last-use time.
  // Its bytes are not checked: for readers that hash what they copy
  // (CachedObjectReader).
  Result<UniqueFd> Open(std::string_view hash) const;
  // The same, its bytes checked against its name before it is returned, for
  // readers that hand the descriptor on (the lazy workspace's reads, which
  // may give it to the kernel). A check is remembered in this process by
  // the hash and the object file's device, inode, size and modification
  // time, so a long-lived reader hashes each object once and a file put in
  // its place is checked again. A damaged object, or anything but a regular
  // file in its place, is removed and fails with cached_content_damaged,
  // which wraps not-exist: a reader that can fetch takes it as missing.
  // `seen`, when given, is the memory of checks used instead of the
  // process's own.
  Result<UniqueFd> OpenVerified(std::string_view hash, verifiedObjects* seen = nullptr) const;
  // The check of OpenVerified for a descriptor the caller opened (without
  // following links) on Path(hash) and has just read the metadata of.
  Err VerifyOpened(int fd, const struct stat& st, std::string_view hash, verifiedObjects* seen = nullptr) const;
  // Hashes the object now, for a command that names it to another process
  // without reading it; damaged: removed, as OpenVerified. A missing object
  // fails with not-exist.
  Err Check(std::string_view hash) const;
  bool Exists(std::string_view hash) const;

  // Objects and their total size.
  Result<CacheUsage> Usage() const;
  Result<PruneResult> Prune(const PruneOptions& opts) const;

  const std::string& objectsDir() const { return objectsDir_; }
  const std::string& tmpDir() const { return tmpDir_; }

 private:
  struct Temp {
    UniqueFd fd;
    std::string path;
  };
  struct Commit {
    Object obj;
    bool tempGone = false;
  };
  Result<Temp> createTemp() const;
  // The write path through the cache's open folders: an unnamed file in
  // "tmp" (none where that way is not open here: the named temporary file
  // is used then), and its placing under the object's name, `rel` from the
  // "objects" folder: linked into its shard, or, to replace a damaged
  // object or when linking fails, named in "tmp" and renamed.
  Result<Object> copyHashing(Reader& r, int fd, const std::string& path) const;
  std::optional<UniqueFd> openUnnamed(const std::shared_ptr<const openCacheFolders>& dirs) const;
  Result<Object> placeUnnamed(UniqueFd& fd, const openCacheFolders& dirs, const std::string& hash,
                              const std::string& rel, int64_t size, bool replace) const;
  Result<Commit> commitTempObject(const std::string& tmp, const std::string& objPath, const std::string& hash,
                                  int64_t size) const;
  // The object in place already satisfies the put (touched when it does).
  bool keepExisting(const std::string& objPath, const struct stat& st, const std::string& hash,
                    Existing existing) const;

  std::string root_;
  std::string objectsDir_;
  std::string tmpDir_;
  // The cache's folders, opened on the first write and shared by copies.
  std::shared_ptr<cacheFolders> folders_;
};

// Refreshes a file's access and modification times when it was last used
// an hour ago or more; errors are ignored.
void TouchIfStale(const std::string& path, std::chrono::system_clock::time_point mtime);

// Whether the file at `path` holds exactly the content named by `hash`.
bool FileMatchesHash(const std::string& path, std::string_view hash);

// Whether the error says a cached object was found damaged (and removed).
bool IsDamagedObject(const Err& err);

// The cache root chosen from the environment (see DefaultRoot).
using EnvLookup = std::function<std::string(const std::string&)>;
// TW_CLIENT_CACHE_DIR, TARNWICK_CLIENT_CACHE_DIR (trimmed, through `lookup`),
// else home/.cache/tarnwick, else the system's cache folder.
std::string DefaultRoot(const std::string& home, const EnvLookup& lookup = {});

}  // namespace tw::store

#endif  // TW_STORE_OBJECT_CACHE_H_
