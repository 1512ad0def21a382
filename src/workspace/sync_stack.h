// The dependency-tree steps of a sync: the check for uncaptured edits, the
// departure from a landed tree, and the restack that moves a tree (and the
// workspace with it) onto the new base.
#ifndef TW_WORKSPACE_SYNC_STACK_H_
#define TW_WORKSPACE_SYNC_STACK_H_

#include <string>

#include "workspace/sync_cmd.h"

namespace tw::workspace {

// The tree of a sync after its preparation.
struct stackSyncState {
  bool active = false;  // the workspace stays on the tree for this sync
  bool landed = false;
  v1::ChangesetStack tree;
};

// Reads the tree, refuses edits its patchsets do not hold
// (sync_needs_modify), and sets the working view and the plan base: for a
// landed tree the tree's content (the state then leaves the tree), else the
// base snapshot itself.
Err prepareStackSync(const syncServer& srv, const cli::Runner& r, const Config& ws, const BaseSnapshot& base,
                     State& st, WorkingFiles& working, FileMap& planBase, workspaceSyncOutput& out,
                     stackSyncState& tree);

// Promotes open children of submitted changesets, restacks the tree onto the
// new base, moves the workspace onto its snapshot and writes the restack's
// conflict files.
Err runStackSyncPath(const syncServer& srv, const cli::Runner& r, const Config& ws, workspaceSyncDriver& driver,
                     const store::ObjectCache& cache, v1::ChangesetStack& tree, const std::string& moveTo,
                     bool needsRestack, const std::string& prev, const std::string& next,
                     const BaseSnapshot& newSnap, State& st, workspaceSyncOutput& out, ConflictState& toCommit);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SYNC_STACK_H_
