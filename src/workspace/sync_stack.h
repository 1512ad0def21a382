// The dependency-tree steps of a sync: the check for uncaptured edits, the
// departure from a landed tree, and the restack that moves a tree (and the
// workspace with it) onto the new base.
#ifndef TW_WORKSPACE_SYNC_STACK_H_
#define TW_WORKSPACE_SYNC_STACK_H_

#include <functional>
#include <string>

#include "workspace/sync_cmd.h"

namespace tw::workspace {

// The tree of a sync after its preparation.
struct stackSyncState {
  bool active = false;  // the workspace stays on the tree for this sync
  bool landed = false;
  // The workspace holds the patchsets it was given, which the tree has
  // moved on from: the files follow the tree even when nothing else moved.
  bool behind = false;
  // The workspace's changeset is the tree's only open one, on the main
  // line: it syncs as a draft (active stays false), and the tree's base
  // follows after (catchUpTreeBase).
  bool lone = false;
  v1::ChangesetStack tree;
  // A landed tree: the workspace's own edits beyond what it was given,
  // carried over as uncommitted edits.
  std::vector<std::string> localEdits;
};

// Reads the tree and sets the working view and the plan base. For a landed
// tree those are the files and what the workspace was given (its recorded
// patchsets, else the tree's content), so edits made since carry over;
// the state then leaves the tree. Otherwise the workspace must hold the
// tree's content or its recorded patchsets exactly (sync_needs_modify, with
// a hint that works for the changeset's state), and the plan base is the
// base snapshot itself.
// Moves the base of tree `stackID` to `commitID` on the server, once its
// only open changeset took a sync patchset there (nothing is replayed: the
// changeset is on it already), so that later restacks start from it.
Err catchUpTreeBase(const syncServer& srv, const std::string& stackID, const std::string& changesetID,
                    const std::string& commitID);

Err prepareStackSync(const syncServer& srv, const cli::Runner& r, const Config& ws, const BaseSnapshot& base,
                     State& st, WorkingFiles& working, FileMap& planBase, workspaceSyncOutput& out,
                     stackSyncState& tree, const FileMap& remote);

// Promotes open children of submitted changesets, restacks the tree onto the
// new base, moves the workspace onto its snapshot and writes the restack's
// conflict files. `follow` runs once the server holds the restacked tree
// (`st` and `toCommit` then name what the workspace moves to), before any
// file moves: it says the move is to be finished, never undone.
Err runStackSyncPath(const syncServer& srv, const cli::Runner& r, const Config& ws, workspaceSyncDriver& driver,
                     const store::ObjectCache& cache, v1::ChangesetStack& tree, const std::string& moveTo,
                     bool needsRestack, const std::string& prev, const std::string& next,
                     const BaseSnapshot& newSnap, State& st, workspaceSyncOutput& out, ConflictState& toCommit,
                     const std::function<Err()>& follow);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_SYNC_STACK_H_
