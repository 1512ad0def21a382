// Serving lazy workspaces: in the command's own process (`mount
// --foreground`), or through the per-user supervisor (`tw mountd`), the one
// background process that serves all of a user's lazy workspaces.
#ifndef TW_MOUNT_SUPERVISOR_H_
#define TW_MOUNT_SUPERVISOR_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"
#include "cli/runner.h"
#include "mountd/records.h"

namespace tw::mount {

struct mountEnvironment;

// The supervisor's file with the extension (".sock", ".pid", ".log",
// ".lock") in the runtime folder: tw-mountd.pid in the home's own runtime
// folder, else one per mounts root (tw-mountd-<12 hex digits>.pid).
std::string supervisorFile(const mountEnvironment& env, std::string_view ext);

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
