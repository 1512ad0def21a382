// fetch, restore, mount discard and init --lazy, and the installation of
// what the workspace commands need to reach lazy workspaces.
#ifndef TW_MOUNT_LAZY_COMMANDS_H_
#define TW_MOUNT_LAZY_COMMANDS_H_

#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::mount {

// Fills the object cache with the base contents of files under the paths
// (the whole workspace without any), each content once.
Err runMountFetch(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& workspace,
                  const std::vector<std::string>& paths);
// Drops local edits under the paths, or all of them, through the daemon,
// after an automatic checkpoint.
Err runRestore(const cli::Runner& r, const cli::Options& opts, const Context& ctx,
               const std::vector<std::string>& paths, bool all);
// Deletes an unmounted workspace's state for good.
Err runMountDiscard(const cli::Runner& r, const cli::Options& opts, const std::string& target, bool confirmed);
// tw init --lazy: a mount of the slice at dir (the current folder when
// empty).
Err runInitLazy(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& slice,
                const std::string& dir, std::optional<bool> readOnly, const std::vector<std::string>& prefetch);

// not_in_workspace in the folder of a lazy workspace that is not mounted
// (its folder then holds nothing): says to mount it; any other error
// unchanged.
Err explainUnmountedWorkspace(const cli::Runner& r, Err err);
// Gives the workspace commands the lazy edit source and init --lazy. Called
// once when the program starts.
void installLazyWorkspaceHooks();

}  // namespace tw::mount

#endif  // TW_MOUNT_LAZY_COMMANDS_H_
