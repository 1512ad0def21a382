// What keeps a check run inside its workspace and away from the host's
// secrets and resources: confinement of the working folder, the host and
// container-client environments, the container environment file, the
// memory and processor caps, and the settings of local check runs. Every
// setting is an environment variable read when it is needed.
#ifndef TW_CHECKEXEC_ISOLATION_H_
#define TW_CHECKEXEC_ISOLATION_H_

#include <cstdint>
#include <functional>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "base/result.h"

namespace tw::checkexec {

// A logical folder ("", "." and "/" name the root) cleaned below the root:
// "." or the path without its leading slash; ".." never climbs above.
std::string logicalPathRel(std::string_view path);

// The host folder of a logical folder inside the workspace root, with links
// resolved where they exist; refuses folders that leave the root, also
// through links.
Result<std::string> workspaceDir(const std::string& root, std::string_view logicalDir);
// The lexical relative path from root to target must stay below root.
Err lexicalInside(const std::string& root, const std::string& target);
// target lies inside root, lexically and through every existing link on the
// way (walked with the workspace's root-confined handle).
Err ensureInside(const std::string& root, const std::string& target);

// LD_*, DYLD_* and the shell and resolver names that change what a program
// loads or reads; compared in upper case.
bool isBlockedHostEnvKey(std::string_view name);
// The environment of every container-runtime command: this process's
// environment without malformed entries and blocked names.
std::vector<std::string> containerClientEnv();
// The environment of a host-mode check: the container client environment
// under the rule of repository code (RepoCodeEnv: no credential names, HOME
// and TMPDIR the run's own), the check's own names replaced, then the
// check's variables in name order.
Result<std::vector<std::string>> hostEnv(const std::map<std::string, std::string>& env, const std::string& home,
                                         const std::string& tmp);
// "NAME=value" in ascending name order.
std::vector<std::string> envPairs(const std::map<std::string, std::string>& env);

// The container environment file (0600, created exclusively in the
// temporary folder, one "NAME=value" line per variable in name order). No
// file for an empty map (empty path). The cleanup removes it the first time
// it is called and does nothing afterwards.
struct envFile {
  std::string path;
  std::function<void()> cleanup;
};
Result<envFile> writeContainerEnvFile(const std::map<std::string, std::string>& env);

// The runner's maxima: TARNWICK_CHECK_MAX_MEMORY (16 GiB) and
// TARNWICK_CHECK_MAX_CPUS (8).
int64_t runnerMaxMemoryBytes();
double runnerMaxCPUs();
// The value (else the default) read and capped by the maxima, as text.
Result<std::string> cappedMemoryLimit(std::string_view value, std::string_view def);
Result<std::string> cappedCPULimit(std::string_view value, std::string_view def);

// TARNWICK_CHECK_HOST_NETWORK is exactly "1".
bool HostNetwork();
// TARNWICK_CHECKS_REQUIRE_CONTAINER is "1" or "true" in any case.
bool RequireContainerChecks();
// The folder holding check cache folders: TARNWICK_CHECK_CACHE_DIR made
// absolute, else the per-user cache folder's tarnwick/check-cache.
Result<std::string> CacheRoot();

// A trimmed environment variable ("" when unset).
std::string setting(const char* name);

// Lexical helpers over absolute slash paths.
std::string absPath(std::string_view p);
// The relative path from base to target, both absolute and clean.
std::string relPath(const std::string& base, const std::string& target);

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_ISOLATION_H_
