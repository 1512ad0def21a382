// What the commands that change the active dependency tree share: the
// opening (local state, tree checks, one connection, the tree), the
// clean-workspace test, the reading of a restack's answer, the move of the
// workspace onto an entry (with the conflict-marker files of a restack that
// stopped), the state files written last, and the reparenting calls of the
// shape edits with their shared ending.
#ifndef TW_STACKS_TREE_EDIT_H_
#define TW_STACKS_TREE_EDIT_H_

#include <functional>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.pb.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"
#include "workspace/snapshot.h"

namespace tw::stacks {

namespace v1 = ::tarnwick::core::v1;

// An open run on the workspace's active tree.
struct treeRun {
  cli::Runner runner;
  cli::Options opts;
  cli::LocalState local;
  cli::Session* session = nullptr;
  v1::ChangesetStack tree;

  workspace::snapshotEnv env() const { return {runner, local.config, local.workspace}; }
};

// The refusals of a state without an active tree: the pre-dependency form
// (a changeset or patchset but no tree), else no_active_stack.
Err requireActiveStack(const workspace::State& st);

// Loads the local state, refuses a state without an active tree, runs
// `beforeDial` (when given) on it, opens one connection, reads the active
// tree (validated) and runs `fn` while the connection is open.
Err withActiveStack(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                    const std::function<Err(treeRun&)>& fn,
                    const std::function<Err(const cli::LocalState&)>& beforeDial = nullptr);

// The shape edits (move, reorder, insert, detach) have no lazy form: a
// lazy workspace is refused with lazy_workspace_unsupported before
// anything is read or sent.
Err refuseLazyTreeEdit(const cli::Runner& r, const std::string& command);

// The hints of workspace_dirty: with a current changeset, and without one.
struct dirtyHints {
  const char* withCurrent;
  const char* without;
};
// workspace_dirty for edits the current entry does not hold, with the
// command's hint; while conflicts.json records conflicts of the current
// changeset (a restack or a sync stopped there), the hint is the way to
// record their resolution instead.
Err workspaceDirty(const cli::Runner& r, const workspace::State& st, const dirtyHints& hints);
// The tree's base through the state's current changeset (the base snapshot
// without one), which the workspace must hold exactly: workspace_dirty
// otherwise. Answers that snapshot: what the workspace holds.
Result<workspace::FileMap> requireCleanWorkspace(treeRun& run, const dirtyHints& hints);

// The workspace's changeset, as the server now shows it, takes a new
// patchset from this workspace: it is a draft (else changeset_not_open,
// towards a new changeset), and its current patchset is the one the
// workspace holds (else patchset_moved_on with `movedOnHint`).
Err requireWritableChangeset(const v1::Changeset& cs, const workspace::State& st, const std::string& movedOnHint);

// A restack's answer: the ids of its entries in order and the first entry
// whose current patchset lists conflicts.
struct restackOutcome {
  std::vector<std::string> ids;
  std::optional<v1::Changeset> conflict;
  const v1::Patchset* conflictPatchset() const {
    return conflict ? workspace::currentPatchset(&*conflict) : nullptr;
  }
};
restackOutcome readRestackOutcome(const v1::RestackResponse& resp);

// The conflict state of a conflicting changeset: both base commits are the
// patchset's base commit, else the workspace's.
workspace::ConflictState conflictRecord(const v1::Changeset& cs, const v1::Patchset& ps,
                                        const std::string& stateBase);

Result<v1::RestackResponse> callRestack(treeRun& run, const v1::RestackRequest& req);
// GetStack of a tree, validated.
Result<v1::ChangesetStack> readTree(treeRun& run, const std::string& id);
// A lone changeset's sync moves the changeset and the workspace onto the
// main line before the tree's own base follows; a sync killed or refused in
// between leaves the tree's base behind. When a changeset of the tree is on
// the workspace's base already, the tree's base is moved there (nothing is
// replayed) and run.tree re-read, so no command takes the tree back.
Err catchUpLaggingTree(treeRun& run);

// A lazy workspace's edits from its layer, against its base moved through
// the current patchsets of the tree path down to `parentID` (the state's
// base, else the mount's, else the binding's), uploaded.
Result<workspace::workspaceEdits> lazyEditsBeyondAncestors(const workspace::snapshotEnv& env, cli::Session& s,
                                                           const workspace::State& st,
                                                           const workspace::lazyWorkspace& lazy,
                                                           v1::ChangesetStack* tree, const std::string& parentID);
// Makes the request's base the parent's current patchset (nothing for an
// empty `parentID`); parent_has_no_patchset, with the hint, when it has none.
Err setParentPatchsetBase(cli::Session& s, const std::string& parentID, v1::UpdateChangesetRequest& req,
                          const std::string& hint);

// A new patchset from the workspace, and what the workspace then holds:
// the tree's base through the parent with the edits applied.
struct sentWorkspaceEdits {
  v1::Patchset patchset;
  workspace::FileMap onDisk;
};
// The workspace's edits beyond the tree's base through `parentID` (a lazy
// workspace's from its layer, else from a scan), uploaded, added to the
// request and sent with UpdateChangeset.
Result<sentWorkspaceEdits> sendWorkspaceEdits(treeRun& run, const workspace::lazyWorkspace* lazy,
                                              v1::ChangesetStack* tree, const std::string& parentID,
                                              v1::UpdateChangesetRequest& req);

// The mount of a lazy workspace made to show the snapshot's files.
Err materializeLazySnapshot(treeRun& run, workspace::lazyWorkspace& lazy, const std::string& commit,
                            const workspace::FileMap& files);

// Makes the workspace hold the tree's base through `target`, written over
// `onDisk` (what the workspace is known to hold: only differing files are
// written), then the marker files of `conflicts`. When that fails the
// workspace is put back to `onDisk` as far as it can be, and the error says
// so.
Err moveWorkspaceTo(treeRun& run, v1::ChangesetStack& tree, const std::string& target,
                    const workspace::FileMap& onDisk, const workspace::ConflictState* conflicts);

// state.json, then conflicts.json written (conflicts given) or removed.
Err writeTreeState(const cli::Runner& r, const workspace::State& st, const workspace::ConflictState* conflicts);

// The ids joined by ", ", safe for a terminal.
std::string joinedIDs(const std::vector<std::string>& ids);

// "conflicts: HANDLE", the non-blank conflict paths indented, that the
// workspace moved there when it was on another changeset (`fromID`), and
// how to continue. Nothing for a missing changeset.
void printRestackConflictGuidance(std::ostream& w, const v1::Changeset* cs, const v1::Patchset* ps,
                                  const std::string& fromID);

// ---- Shape edits.

// The children of a changeset by sibling order, without the landed or
// abandoned ones (entries without their changeset count as open).
std::vector<const v1::ChangesetStackEntry*> openStackChildren(const v1::ChangesetStack& tree, const std::string& id);
// The current patchset of a would-be parent: from the tree when it carries
// it, else GetChangeset; empty for a root.
Result<std::string> resolveParentPatchsetID(treeRun& run, const v1::ChangesetStack& tree, const std::string& id);

// The ReparentStackEntry calls of one edit. The tree each call returns is
// kept; a refusal after some calls were made says how the tree now stands.
class reparentCalls {
 public:
  explicit reparentCalls(treeRun& run) : run_(run), latest_(run.tree) {}
  Err move(const std::string& id, const std::string& parent, const std::string& parentPatchset, int64_t order);
  const v1::ChangesetStack& latest() const { return latest_; }
  int made() const { return made_; }

 private:
  treeRun& run_;
  v1::ChangesetStack latest_;
  int made_ = 0;
};

// The end of a shape edit: the state follows the moved changeset (or the
// first conflicting one), the workspace is moved onto it from `onDisk`, and
// the state files are written.
struct topologyResult {
  v1::ChangesetStack tree;
  std::vector<std::string> ids;
  std::optional<v1::Changeset> conflict;
};
Result<topologyResult> finishStackTopologyEdit(treeRun& run, workspace::State& st, const std::string& moved,
                                               const v1::RestackResponse& resp, const workspace::FileMap& onDisk);

// The JSON record of a tree after an edit, with the restacked ids and the
// changeset the restack stopped at.
Err writeEditedTreeJSON(treeRun& run, const v1::ChangesetStack& tree, const std::vector<std::string>& ids,
                        const std::optional<v1::Changeset>& conflict, const std::string& active = "");

}  // namespace tw::stacks

#endif  // TW_STACKS_TREE_EDIT_H_
