// The `cache` commands: show and prune this machine's object cache.
//
// The root files `cacheCommand` with the mount commands.
#ifndef TW_STORE_CACHE_CMD_H_
#define TW_STORE_CACHE_CMD_H_

#include <memory>
#include <string>

#include "base/context.h"
#include "base/err.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "store/runner_env.h"

namespace tw::store {

// `cache` (alone: `cache status`), `cache status`, `cache prune`.
std::unique_ptr<cli::Command> cacheCommand(const cli::Runner& r, cli::Options* opts);

Err runCacheStatus(const cli::Runner& r, const cli::Options& opts);
Err runCachePrune(const cli::Runner& r, const cli::Options& opts, const std::string& max, bool dryRun);

// What the store reads of a runner.
RunnerEnv runnerEnv(const cli::Runner& r);

}  // namespace tw::store

#endif  // TW_STORE_CACHE_CMD_H_
