// Layer contents through the object cache.
#include "mountd/cache_content.h"

namespace tw::mountd {

Result<std::string> CacheContent::HashBytes(std::string_view data) {
  auto obj = Cache.PutBytes(data);
  if (!obj) return obj.error();
  return obj->ContentHash;
}

Result<std::string> CacheContent::HashFile(const std::string& path) {
  auto obj = Cache.PutFile(path);
  if (!obj) return obj.error();
  return obj->ContentHash;
}

Result<UniqueFd> CacheContent::Open(const Context&, const std::string& hash) {
  auto fd = Cache.Open(hash);
  if (!fd && IsNotExist(fd.error())) {
    return WrapText(fd.error(), "content " + hash + " is not in the client cache: " + fd.error().Text());
  }
  return fd;
}

}  // namespace tw::mountd
