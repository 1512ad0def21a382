// The walk of a scan: the folders read one after another on the caller's
// thread, the files of each folder looked at together through the folder's
// own descriptor by a pool of threads sized to the machine.
#ifndef TW_WORKSPACE_SCAN_WALK_H_
#define TW_WORKSPACE_SCAN_WALK_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "store/object_cache.h"
#include "workspace/confined.h"
#include "workspace/ignore.h"
#include "workspace/scan.h"

namespace tw::workspace {

// What a walk found: the candidates in walk order (each folder's entries in
// byte order of their names, a folder's contents where the folder stands),
// the nested workspaces left out, the pipes, sockets and devices under an
// included path (workspace-relative), and the bytes of the candidates.
struct walkResult {
  ScanCandidates candidates;
  std::vector<std::string> nested;
  std::vector<std::string> outsideSlice;  // files beside every included path, global
  std::vector<std::string> special;  // pipes, sockets and devices under an included path
  int64_t bytes = 0;
};

// What the walk's pool does with each file once it has looked at it, when
// given: a regular file the stat cache vouches for (`vouch` gives it its
// hash and what else the cache knows, and answers true) is done; every other
// file, links always, is hashed with `hash` beneath its folder's descriptor
// (which may also fill the candidate's line counts). `workers` sizes the
// pool (below 1: the machine's size).
struct walkHashing {
  std::function<bool(workspaceScanCandidate&)> vouch;
  std::function<Result<store::Object>(int dirFd, workspaceScanCandidate&)> hash;
  int workers = 0;
  // Filled by the walk: how many files were hashed, by how many workers at
  // most, and the time from the first hash begun to the last one done.
  size_t hashed = 0;
  int hashWorkers = 0;
  std::chrono::nanoseconds duration{0};
  Err err;  // the first failure to hash a file, in walk order
};

// Walks the workspace beneath the root handle. The first failure in walk
// order ends it (an unreadable folder, a file whose metadata or link target
// cannot be read, a file outside every included path, a cancelled context);
// `out` then holds what was found before. The first failure to hash a file
// in walk order ("hash workspace file %s: …") goes to `hashing->err`.
Err walkWorkspaceTree(const Context& ctx, const ConfinedRoot& h, Ignore& ignore, const TrackedFiles& tracked,
                      const Config& ws, walkHashing* hashing, walkResult& out);

// The threads that look at files: the processors this process may use, at
// most 20; files beyond the first few hundred of a walk go to them.
int statWorkers();

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SCAN_WALK_H_
