// The lock every workspace writer holds.
#include "workspace/operation.h"

#include "cli/workspace_lock.h"
#include "cli/workspace_meta.h"

namespace tw::workspace {

Err withWorkspaceLock(const cli::Runner& r, const Context& ctx, const std::string& command,
                      const std::function<Err()>& fn) {
  auto root = cli::FindRoot(r.cwd());
  if (!root) return fn();
  auto lock = cli::WorkspaceLock::Acquire(ctx, *root, command, cli::workspaceLockWait(r));
  if (!lock) return lock.error();
  return fn();
}

}  // namespace tw::workspace
