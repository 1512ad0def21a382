// The `cache` commands: show and prune this machine's object cache.
//
// The root files `cacheCommand` with the mount commands. The runner forms of
// the cache helpers other families call are here too.
#ifndef TW_STORE_CACHE_CMD_H_
#define TW_STORE_CACHE_CMD_H_

#include <memory>
#include <string>

#include "base/context.h"
#include "base/err.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "store/object_cache.h"
#include "store/runner_env.h"

namespace tw::store {

// `cache` (alone: `cache status`), `cache status`, `cache prune`.
std::unique_ptr<cli::Command> cacheCommand(const cli::Runner& r, cli::Options* opts);

Err runCacheStatus(const cli::Runner& r, const cli::Options& opts);
Err runCachePrune(const cli::Runner& r, const cli::Options& opts, const std::string& max, bool dryRun);

// What the store reads of a runner.
RunnerEnv runnerEnv(const cli::Runner& r);

// The runner's cache root and a fresh handle on its object cache; the pin of
// a workspace's conflicts file; the hourly automatic prune.
std::string objectCacheRoot(const cli::Runner& r);
Result<ObjectCache> objectCache(const cli::Runner& r);
void pinConflictContent(const cli::Runner& r, const std::string& conflictsPath);
void maybePruneObjectCache(const cli::Runner& r);

}  // namespace tw::store

#endif  // TW_STORE_CACHE_CMD_H_
