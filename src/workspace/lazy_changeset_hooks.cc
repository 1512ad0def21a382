// The installed changeset hooks of lazy workspaces.
#include "workspace/lazy_changeset_hooks.h"

#include "base/coded_error.h"

namespace tw::workspace {

namespace {

// The static is built on first use, so hooks can be installed even from another file's static
// initializer. Until then each hook is an empty std::function, to be tested before it is called.
lazyChangesetHooks& changesetHooks() {
  static lazyChangesetHooks h;
  return h;
}

}  // namespace

void setLazyChangesetHooks(lazyChangesetHooks h) { changesetHooks() = std::move(h); }
const lazyChangesetHooks& installedLazyChangesetHooks() { return changesetHooks(); }

Err lazyChangesetSupportMissing() {
  return UserError("lazy_workspace_unavailable", "lazy workspaces are not available in this build",
                   "Use a full checkout (tw init).");
}

}  // namespace tw::workspace
