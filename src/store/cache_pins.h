// The pinned contents that pruning must keep: what lazy workspaces' layers,
// checkpoints and unresolved conflicts still refer to.
#ifndef TW_STORE_CACHE_PINS_H_
#define TW_STORE_CACHE_PINS_H_

#include <set>
#include <string>
#include <vector>

#include "store/runner_env.h"

namespace tw::store {

// The pinned content hashes; every failure is skipped. Pin files whose
// workspace is gone are removed on the way.
std::set<std::string> cachePins(const RunnerEnv& env);

// The base, local and remote content hashes of a conflicts.json file.
// False when it cannot be read or decoded.
bool conflictHashes(const std::string& path, std::set<std::string>& out);
// The content hashes that a lazy workspace's checkpoints name.
void checkpointHashes(const std::string& stateDir, std::set<std::string>& out);

}  // namespace tw::store

#endif  // TW_STORE_CACHE_PINS_H_
