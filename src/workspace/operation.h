// What every command that writes a workspace runs under: the workspace's
// lock, taken for the whole command.
#ifndef TW_WORKSPACE_OPERATION_H_
#define TW_WORKSPACE_OPERATION_H_

#include <functional>
#include <string>

#include "base/context.h"
#include "base/err.h"
#include "cli/runner.h"

namespace tw::workspace {

// Runs `fn` holding the lock of the workspace around the runner's folder
// (workspace_busy when another command keeps it longer than the wait).
// Outside a workspace `fn` runs as it is and reports that itself.
// `command` names the command to others ("tw sync").
Err withWorkspaceLock(const cli::Runner& r, const Context& ctx, const std::string& command,
                      const std::function<Err()>& fn);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_OPERATION_H_
