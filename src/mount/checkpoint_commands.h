// tw checkpoint, tw checkpoint list, tw rewind and tw fork: saving a lazy
// workspace's edits, putting them back, and opening a checkpoint in a
// workspace of its own.
#ifndef TW_MOUNT_CHECKPOINT_COMMANDS_H_
#define TW_MOUNT_CHECKPOINT_COMMANDS_H_

#include <functional>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "lazyfs/manifest.h"
#include "mount/checkpoints.h"
#include "mount/commands.h"
#include "rpc/conn.h"
#include "workspace/lazy_detect.h"
#include "workspace/paths.h"

namespace tw::mount {

struct requiredLazyWorkspace {
  workspace::lazyWorkspace lazy;
  workspace::Config ws;
};
// The lazy workspace around the runner's folder; checkpoints_unsupported in
// a full checkout.
Result<requiredLazyWorkspace> requireLazyWorkspace(const cli::Runner& r, const std::string& command);

Err runCheckpoint(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& message);
Err runCheckpointList(const cli::Runner& r, const cli::Options& opts);
Err runRewind(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& name);
Err runFork(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& name,
            const std::string& dir);

struct lazyRemoteConn {
  cli::UserConfig cfg;
  rpc::Conn conn;  // the caller closes it
};
// The user's configuration and a connection made without waiting for the
// server.
Result<lazyRemoteConn> lazyRemote(const cli::Runner& r);

// "1 edit", "%d edits".
std::string editCount(size_t n);
// The JSON object of one checkpoint (its edits counted).
Json checkpointJSON(const checkpointRecord& c);

// The mount step of a fork (replaced by tests).
using forkMountFunc = std::function<Err(const cli::Runner&, const cli::Options&, const Context&,
                                        const std::string& slice, const std::string& dir, const mountOptions&)>;
extern forkMountFunc forkMountStep;

// The source's manifest file of a commit, when it has one.
std::optional<std::string> localManifestPathForCommit(const workspace::lazyWorkspace& source,
                                                      const std::string& commit);
// That file put in the workspace `id` (linked, or copied where links fail)
// without reading it; false when there is none or that fails.
bool linkLocalManifest(const workspace::lazyWorkspace& source, const std::string& id, const std::string& commit);
// That file put in the workspace `id` as above, and read; none when
// anything fails (the caller asks the server instead).
std::shared_ptr<const lazyfs::Manifest> copyLocalManifestToWorkspace(const workspace::lazyWorkspace& source,
                                                                     const std::string& id,
                                                                     const std::string& commit);

}  // namespace tw::mount

#endif  // TW_MOUNT_CHECKPOINT_COMMANDS_H_
