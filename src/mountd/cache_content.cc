// Layer contents through the object cache.
#include "mountd/cache_content.h"

#include <fcntl.h>
#include <sys/stat.h>

#include "base/filepath.h"
#include "store/content_hash.h"
#include "store/reader.h"

namespace tw::mountd {

CacheContent::CacheContent(store::ObjectCache cache, std::shared_ptr<store::verifiedObjects> seen)
    : Cache(std::move(cache)),
      objectsPath_(JoinPath(Cache.Root(), "objects")),
      objects_(::open(objectsPath_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC)),
      seen_(seen ? std::move(seen) : std::make_shared<store::verifiedObjects>()) {}

Result<std::string> CacheContent::HashBytes(std::string_view data) {
  auto obj = Cache.PutBytes(data);
  if (!obj) return obj.error();
  return obj->ContentHash;
}

Result<std::string> CacheContent::HashFile(const std::string& path) {
  UniqueFd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (!fd.valid()) return SysError("open", path);
  store::FdReader in(fd.get(), path);
  store::HashedCount hashed = store::RawContentHashReader(in);
  if (hashed.err) return hashed.err;
  return hashed.hash;
}

Result<UniqueFd> CacheContent::Open(const Context&, const std::string& hash) {
  auto path = Cache.Path(hash);
  if (!path) return path.error();
  const std::string& dir = objectsPath_;
  if (objects_.valid() && path->size() > dir.size() + 1 && path->compare(0, dir.size(), dir) == 0) {
    // Non-blocking: a named pipe planted in the object's place must fail
    // the check, not block the kernel's reader for good.
    UniqueFd fd(
        ::openat(objects_.get(), path->c_str() + dir.size() + 1, O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    struct stat st;
    if (fd.valid() && ::fstat(fd.get(), &st) == 0) {
      // Checked before anything reads it, the kernel included (a
      // passthrough open reads the object itself).
      if (Err e = Cache.VerifyOpened(fd.get(), st, hash, seen_.get())) return e;
      int fl = ::fcntl(fd.get(), F_GETFL);
      if (fl >= 0) (void)::fcntl(fd.get(), F_SETFL, fl & ~O_NONBLOCK);
      return fd;
    }
  }
  // Missing there (or the cache's folder was replaced): by its whole path.
  auto fd = Cache.OpenVerified(hash, seen_.get());
  if (!fd && IsNotExist(fd.error())) {
    return Wrap(fd.error(), "content " + hash + " is not in the client cache");
  }
  return fd;
}

void CacheContent::Damaged(const std::string& hash) {
  // Check hashes the object again and removes it as damaged.
  (void)Cache.Check(hash);
}

}  // namespace tw::mountd
