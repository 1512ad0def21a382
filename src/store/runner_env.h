// What the store reads of a command's runner (its home override and its
// environment lookup), and the folders chosen from them.
#ifndef TW_STORE_RUNNER_ENV_H_
#define TW_STORE_RUNNER_ENV_H_

#include <string>

#include "base/result.h"
#include "store/object_cache.h"

namespace tw::store {

struct RunnerEnv {
  // The runner's home-directory override; empty when it has none.
  std::string homeDir;
  // The runner's Getenv (its override map first); the process environment
  // when empty.
  EnvLookup getenv;

  std::string Getenv(const std::string& name) const;
};

// The process environment's value of `name` ("" when unset).
std::string ProcessGetenv(const std::string& name);
// The user's home folder: $HOME, else the password database; "" when unknown.
std::string UserHomeDir();

// TW_CLIENT_CACHE_DIR, then TARNWICK_CLIENT_CACHE_DIR of the process
// environment, used as they are; else DefaultRoot for the runner.
std::string objectCacheRoot(const RunnerEnv& env);
// Opens the cache at objectCacheRoot.
Result<ObjectCache> objectCache(const RunnerEnv& env);

// The folder of the lazy workspaces' state folders: XDG_DATA_HOME's
// tarnwick/mounts when set and the runner has no home override, else the
// home's .local/share/tarnwick/mounts. With neither known it fails with the
// coded error `home_unknown` rather than choosing a folder under the
// current one, which may lie in a workspace that gets uploaded.
Result<std::string> mountsRoot(const RunnerEnv& env);
// Whether `id` is a lazy workspace id: 16 characters of 0-9 and a-f.
bool IsValidID(std::string_view id);
// The state folder of one lazy workspace under a mounts root; an invalid id
// names the "_invalid_mount_id" folder, so that no id reaches outside.
std::string StateDir(const std::string& root, std::string_view id);
// Its own metadata folder ("tw" in the state folder).
std::string TwDir(const std::string& root, std::string_view id);
// The same under the runner's mounts root.
Result<std::string> mountStateDir(const RunnerEnv& env, std::string_view id);
Result<std::string> mountTwDir(const RunnerEnv& env, std::string_view id);

// Records a pin file for a workspace's conflicts file so that pruning keeps
// the contents it names. Every failure is ignored.
void pinConflictContent(const RunnerEnv& env, const std::string& conflictsPath);

}  // namespace tw::store

#endif  // TW_STORE_RUNNER_ENV_H_
