// Serving lazy workspaces: in the command's own process (`mount
// --foreground`), or through the per-user supervisor (`tw mountd`), the one
// background process that serves all of a user's lazy workspaces.
#ifndef TW_MOUNT_SUPERVISOR_H_
#define TW_MOUNT_SUPERVISOR_H_

#include <functional>
#include <string>

#include "base/context.h"
#include "base/err.h"
#include "cli/runner.h"
#include "mountd/records.h"

namespace tw::mount {

// The supervisor's files in the runtime folder.
std::string supervisorSocket(const std::string& runtimeDir);
std::string supervisorPidFile(const std::string& runtimeDir);
std::string supervisorLog(const std::string& runtimeDir);

// Serves the workspace here until it is unmounted (or SIGINT/SIGTERM);
// `ready` is called once the mount is up.
Err serveMount(const cli::Runner& r, const Context& ctx, bool debug, const std::function<void()>& ready,
               const mountd::Record& rec);
// Hands the workspace to the supervisor, starting it (detached) when none
// answers; returns once the workspace is served.
Err attachViaSupervisor(const cli::Runner& r, const mountd::Record& rec);
// The supervisor itself: serves what is attached, exits after the last
// unmount; SIGTERM unmounts everything.
Err runMountSupervisor(const cli::Runner& r, const Context& ctx);

}  // namespace tw::mount

#endif  // TW_MOUNT_SUPERVISOR_H_
