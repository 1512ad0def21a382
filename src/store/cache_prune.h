// The cache limit, the prune run by the command line (on demand and at
// most hourly after every command), and the byte-size parser.
#ifndef TW_STORE_CACHE_PRUNE_H_
#define TW_STORE_CACHE_PRUNE_H_

#include <chrono>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"
#include "store/object_cache.h"
#include "store/runner_env.h"

namespace tw::store {

inline constexpr int64_t kDefaultCacheMax = 10LL << 30;
// Objects used within this window are never pruned by the command line.
inline constexpr std::chrono::hours kPruneMinAge{6};

// "10G", "1.5K", "2048B", "10 gib"… into bytes.
Result<int64_t> parseByteSize(std::string_view text);
// TW_CACHE_MAX: empty gives 10 GiB, "off" gives 0 (no limit).
Result<int64_t> objectCacheLimit(const RunnerEnv& env);

struct CachePruneRun {
  PruneResult result;
  int64_t limit = 0;
  // The pin scan's lines about files it could not use (cachePins).
  std::vector<std::string> pinProblems;
};
// Prunes with the command line's settings; a negative limit is taken from
// TW_CACHE_MAX.
Result<CachePruneRun> pruneObjectCache(const RunnerEnv& env, int64_t limit, bool dryRun);
// At most once an hour per cache (prune.stamp), prunes with the automatic
// settings; reports nothing.
void maybePruneObjectCache(const RunnerEnv& env);
// Records an automatic prune at the cache root now without walking the
// cache: for a command that filled a cache it found empty, whose objects
// are all too recent for any prune to remove.
void stampPrunedCache(const std::string& root);

}  // namespace tw::store

#endif  // TW_STORE_CACHE_PRUNE_H_
