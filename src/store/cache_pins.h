// The pinned contents that pruning must keep: what lazy workspaces' layers,
// checkpoints and unresolved conflicts still refer to.
#ifndef TW_STORE_CACHE_PINS_H_
#define TW_STORE_CACHE_PINS_H_

#include <set>
#include <string>
#include <vector>

#include "store/runner_env.h"

namespace tw::store {

// The largest files the scan reads: a pin file holds one path; conflicts
// and checkpoint files are JSON documents; the layer journal grows with
// the workspace.
inline constexpr size_t kPinFileMaxBytes = 4096;
inline constexpr size_t kPinStateMaxBytes = 64 << 20;
inline constexpr size_t kLayerIndexMaxBytes = 256 << 20;

// The pinned content hashes. A file that is missing or cannot be decoded
// pins nothing, silently. A file that is there but is no regular file (a
// named pipe, a device, a symbolic link), is too large or cannot be read
// pins nothing either and adds one line to `problems` when given: the scan
// never waits on such a file nor reads it without end. Pin files whose
// workspace is gone are removed on the way.
std::set<std::string> cachePins(const RunnerEnv& env, std::vector<std::string>* problems = nullptr);

// The base, local and remote content hashes of a conflicts.json file.
// False when it cannot be read or decoded.
bool conflictHashes(const std::string& path, std::set<std::string>& out, std::vector<std::string>* problems = nullptr);
// The content hashes that a lazy workspace's checkpoints name.
void checkpointHashes(const std::string& stateDir, std::set<std::string>& out,
                      std::vector<std::string>* problems = nullptr);

}  // namespace tw::store

#endif  // TW_STORE_CACHE_PINS_H_
