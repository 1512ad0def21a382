// The content source of a layer over the user's object cache.
#ifndef TW_MOUNTD_CACHE_CONTENT_H_
#define TW_MOUNTD_CACHE_CONTENT_H_

#include <memory>

#include "lazyfs/layer.h"
#include "store/object_cache.h"

namespace tw::mountd {

class CacheContent : public lazyfs::Content {
 public:
  // `seen` is the memory of objects checked; none: one of its own. A
  // mount server gives its own, so that every server hashes an object the
  // first time it serves it.
  explicit CacheContent(store::ObjectCache cache, std::shared_ptr<store::verifiedObjects> seen = nullptr);

  // Stores the bytes in the cache and returns their content hash.
  Result<std::string> HashBytes(std::string_view data) override;
  // Hashes the file without storing it: the layer holds its own copy, and
  // listing edits must need no space (a missing file wraps not-exist).
  Result<std::string> HashFile(const std::string& path) override;
  // The cached object; a missing one fails with "content %s is not in the
  // client cache: %w", still not-exist.
  Result<UniqueFd> Open(const Context& ctx, const std::string& hash) override;
  // Removes the object once its bytes are seen not to match its name.
  void Damaged(const std::string& hash) override;

  store::ObjectCache Cache;

 private:
  // The cache's "objects" folder, so that an open walks the object's
  // short path from there (invalid when it could not be opened).
  std::string objectsPath_;
  UniqueFd objects_;
  std::shared_ptr<store::verifiedObjects> seen_;
};

}  // namespace tw::mountd

#endif  // TW_MOUNTD_CACHE_CONTENT_H_
