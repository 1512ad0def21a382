// A fast checksum of the bytes of a cache file, which tells a file cut
// short or damaged from the one that was written.
#ifndef TW_BASE_CACHE_CHECKSUM_H_
#define TW_BASE_CACHE_CHECKSUM_H_

#include <cstdint>
#include <string_view>

namespace tw {

// Not cryptographic: it guards against damage, not against a writer that
// means harm (who could write the cache could write the checksum too).
uint64_t CacheChecksum(std::string_view bytes);

}  // namespace tw

#endif  // TW_BASE_CACHE_CHECKSUM_H_
