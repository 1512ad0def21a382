// The pieces every command that changes the active tree shares; see
// tree_edit.h.
#include "stacks/tree_edit.h"

#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/records.h"
#include "changesets/stack_submit.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "store/clients.h"
#include "store/cache_cmd.h"
#include "store/object_cache.h"
#include "workspace/changeset_fetch.h"
#include "workspace/held_snapshot.h"
#include "workspace/lazy_changeset_hooks.h"
#include "workspace/lazy_detect.h"
#include "workspace/operation.h"
#include "workspace/stack_view.h"
#include "workspace/sync_apply.h"
#include "workspace/sync_conflicts.h"

namespace tw::stacks {

// Only the presence of ids in the local state is tested, so this needs no connection. A state that
// names a tree but no current changeset passes, and callers have to cope with an empty
// CurrentChangesetID.
Err requireActiveStack(const workspace::State& st) {
  if (!st.ActiveStackID.empty()) return {};
  if (!st.CurrentChangesetID.empty() || !st.CurrentPatchsetID.empty()) return changesets::unsupportedWorkspaceState();
  return UserError("no_active_stack", "no active dependency tree in workspace", "Run tw create first.");
}

// The steps run from cheapest to dearest, and each ends the command at its first error. `fn` sees
// the tree as catchUpLaggingTree left it, which may be newer than the one first read.
Err withActiveStack(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                    const std::function<Err(treeRun&)>& fn,
                    const std::function<Err(const cli::LocalState&)>& beforeDial) {
  auto local = cli::loadLocalState(r);
  if (!local) return local.error();
  if (Err e = requireActiveStack(local->state)) return e;
  if (beforeDial) {
    // Called before the session is opened, so a command can refuse on local grounds without a
    // connection.
    if (Err e = beforeDial(*local)) return e;
  }
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        auto tree = workspace::getStack(s.Ctx(), s.Conn(), local->state.ActiveStackID);
        if (!tree) return tree.error();
        if (Err e = workspace::validateStackRecord(*tree)) return e;
        // The run takes a copy of the local state but only a pointer to the session, which belongs
        // to the enclosing call: a treeRun must not be kept once `fn` has returned.
        treeRun run{r, opts, *local, &s, std::move(*tree)};
        if (Err e = catchUpLaggingTree(run)) return e;
        return fn(run);
      },
      local->config);
}

Err refuseLazyTreeEdit(const cli::Runner& r, const std::string& command) {
  return workspace::refuseInLazyWorkspace(r, command, "Change the tree's shape from a full checkout (tw init).");
}

// Compares the files with two candidates in turn: the current patchsets, then the ones the
// workspace was last given. The answer is whichever matched, so a caller that passes it to
// moveWorkspaceTo as `onDisk` describes the real files even when the tree has newer patchsets.
Result<workspace::FileMap> requireCleanWorkspace(treeRun& run, const dirtyHints& hints) {
  cli::Session& s = *run.session;
  const auto& st = run.local.state;
  workspace::snapshotEnv env = run.env();
  auto snap = workspace::stackBaseSnapshotThroughChangeset(env, s.Ctx(), &s.Conn(), &run.tree, st.CurrentChangesetID);
  if (!snap) return snap.error();
  // The last argument is false because this is only a comparison; sendWorkspaceEdits passes true,
  // where the edits' contents have to be uploaded.
  auto edits = workspace::snapshotEditsAgainstBase(env, s.Ctx(), &s.Conn(), snap->first, snap->second, false);
  if (!edits) return edits.error();
  if (!edits->edits.empty()) {
    // Not the current patchsets: perhaps still those it was given, which
    // the tree has moved on from.
    auto base = workspace::readBaseSnapshot(run.runner);
    if (!base) return base.error();
    auto held = workspace::heldTreeSnapshot(env, s.Ctx(), &s.Conn(), run.tree, st.CurrentChangesetID,
                                            st.CurrentPatchsetID, base->Files);
    if (!held) return held.error();
    // Without a held snapshot there is no second candidate, and the edits found against the
    // current patchsets decide.
    if (*held) {
      auto again = workspace::snapshotEditsAgainstBase(env, s.Ctx(), &s.Conn(), snap->first, **held, false);
      if (!again) return again.error();
      // The older snapshot is returned, not snap->second: the files still have the earlier
      // content, and naming the newer one would make a later move skip files it has to rewrite.
      if (again->edits.empty()) return std::move(**held);
    }
  }
  // Edits that come down to no changed path do not count as dirty, so the list being non-empty is
  // not enough to refuse.
  if (!workspace::changedPathsFromEdits(edits->edits).empty()) return workspaceDirty(run.runner, st, hints);
  return std::move(snap->second);
}

// Always answers an error; the state and the conflict record only choose its wording. Without a
// current changeset the conflict record is not consulted.
Err workspaceDirty(const cli::Runner& r, const workspace::State& st, const dirtyHints& hints) {
  if (st.CurrentChangesetID.empty()) {
    return UserError("workspace_dirty", "workspace has uncommitted local changes", hints.without);
  }
  // The command's own hint is the default, and it also stands when the conflict state cannot be
  // read, so a failed read never hides the workspace_dirty refusal.
  std::string hint = hints.withCurrent;
  // The changes are the conflicts' files: tw modify would refuse them while
  // markers remain, and a restack's conflicts are recorded by --continue.
  if (auto conflicts = workspace::readWorkspaceConflictState(r); conflicts && conflicts->second) {
    const auto& c = conflicts->first;
    // A record without a changeset id is taken to concern the current one. With the record naming
    // A and the workspace on B, the command's hint is kept.
    if (c.ChangesetID.empty() || c.ChangesetID == st.CurrentChangesetID) {
      std::vector<std::string> paths;
      for (const auto& x : *c.Conflicts) {
        if (!TrimSpace(x.Path).empty()) paths.push_back(x.Path);
      }
      // Paths "a.txt", " " and "b.txt" give "Resolve the conflicts in a.txt, b.txt and run tw
      // restack --continue first."; when no usable path is left, the " in ..." part is dropped.
      hint = "Resolve the conflicts" + (paths.empty() ? std::string() : " in " + Join(paths, ", ")) +
             " and run tw restack --continue first.";
    }
  }
  // The hint may now contain file paths from the conflict record, so it is made safe for a
  // terminal as a whole.
  return UserError("workspace_dirty", "workspace has local changes not captured in the active entry",
                   TerminalSafeLine(hint));
}

Err requireWritableChangeset(const v1::Changeset& cs, const workspace::State& st, const std::string& movedOnHint) {
  std::string name = TerminalSafeLine(changesets::changesetIDLabel(cs.id()));
  // An empty status is treated like "draft"; any other value refuses, and only "submitted" gets
  // the hint to sync first.
  if (!cs.status().empty() && cs.status() != "draft") {
    // A landing is brought in by sync, which keeps edits of the workspace's
    // own (or, while the tree has open changesets, says to put them in a new
    // changeset first).
    return UserError("changeset_not_open",
                     "changeset " + name + " is " + TerminalSafeLine(cs.status()) + " and takes no new patchset",
                     cs.status() == "submitted"
                         ? "It has landed: run tw sync to move the workspace onto it, then tw create --message "
                           "<title> for new edits."
                         : "Run tw create --message <title> to put your edits in a new changeset.");
  }
  // Both ids must be known before they can disagree: a workspace without a patchset, or a
  // changeset that has none yet, passes.
  if (!st.CurrentPatchsetID.empty() && !cs.current_patchset_id().empty() &&
      cs.current_patchset_id() != st.CurrentPatchsetID) {
    return UserError("patchset_moved_on",
                     "changeset " + name + " has moved on to patchset " +
                         std::to_string(cs.current_patchset_number()) + "; this workspace holds an earlier one",
                     movedOnHint);
  }
  return {};
}

// The conflicting changeset is copied out of the response, so the outcome stays usable after
// `resp` is gone.
restackOutcome readRestackOutcome(const v1::RestackResponse& resp) {
  restackOutcome out;
  for (const auto& cs : resp.entries()) {
    out.ids.push_back(cs.id());
    // Skips the conflict test but not the loop, so the ids stay complete. Entries A, B and C with
    // conflicts in B and C give ids A, B, C and conflict B.
    if (out.conflict) continue;
    const v1::Patchset* ps = workspace::currentPatchset(&cs);
    if (ps != nullptr && ps->conflicts_size() > 0) out.conflict = cs;
  }
  return out;
}

// The record as a whole has one base commit in both fields, while each conflict below keeps its
// own old and new base as the patchset lists them.
workspace::ConflictState conflictRecord(const v1::Changeset& cs, const v1::Patchset& ps,
                                        const std::string& stateBase) {
  workspace::ConflictState out;
  // A patchset without a base commit falls back to the caller's: with `stateBase` "c9", both the
  // old and the new base become "c9".
  out.OldBaseCommitID = ps.base_commit_id().empty() ? stateBase : ps.base_commit_id();
  out.NewBaseCommitID = out.OldBaseCommitID;
  out.ChangesetID = cs.id();
  out.PatchsetID = ps.id();
  std::vector<workspace::Conflict> list;
  for (const auto& c : ps.conflicts()) {
    workspace::Conflict w;
    w.Path = c.path();
    w.ConflictClass = c.conflict_class();
    w.OldBaseCommitID = c.old_base_commit_id();
    w.NewBaseCommitID = c.new_base_commit_id();
    w.BaseFingerprint = c.base_fingerprint();
    w.LocalFingerprint = c.local_fingerprint();
    w.RemoteFingerprint = c.remote_fingerprint();
    w.BaseContentHash = c.base_content_hash();
    w.LocalContentHash = c.local_content_hash();
    w.RemoteContentHash = c.remote_content_hash();
    list.push_back(std::move(w));
  }
  out.Conflicts = std::move(list);
  return out;
}

// Only sends the request. run.tree still shows the tree from before the restack, so a caller that
// goes on using it has to read it again, as catchUpLaggingTree does.
Result<v1::RestackResponse> callRestack(treeRun& run, const v1::RestackRequest& req) {
  cli::Session& s = *run.session;
  auto& stub = s.Client<v1::ChangesetStackService>();
  return rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/Restack",
                   [&](grpc::ClientContext& c, v1::RestackResponse* o) { return stub.Restack(&c, req, o); });
}

// Returns the tree without storing it in run.tree; replacing that copy is left to the caller.
Result<v1::ChangesetStack> readTree(treeRun& run, const std::string& id) {
  auto tree = workspace::getStack(run.session->Ctx(), run.session->Conn(), id);
  if (!tree) return tree.error();
  if (Err e = workspace::validateStackRecord(*tree)) return e;
  return tree;
}

Err catchUpLaggingTree(treeRun& run) {
  const workspace::State& st = run.local.state;
  const std::string& base = st.BaseCommitID;
  // Two known and different bases are needed for a lag; if either is empty there is nothing to
  // compare and the tree is left alone.
  if (base.empty() || run.tree.base_commit_id().empty() || base == run.tree.base_commit_id()) return {};
  std::string on;
  for (const auto& e : run.tree.entries()) {
    // The current changeset wins when it is on the workspace's base; otherwise the last match in
    // entry order is kept. With A, B and C all on that base, current B gives B, and no current
    // changeset gives C.
    if (e.has_changeset() && e.changeset().base_commit_id() == base) {
      on = e.changeset_id();
      if (on == st.CurrentChangesetID) break;
    }
  }
  // No changeset has reached the workspace's base, so the difference is not a half-finished sync
  // and no restack is sent.
  if (on.empty()) return {};
  v1::RestackRequest req;
  req.set_stack_id(st.ActiveStackID);
  req.set_start_changeset_id(on);
  req.set_target_base_commit_id(base);
  auto moved = callRestack(run, req);
  if (!moved) return moved.error();
  // run.tree is replaced only once the new tree has been read and validated; an error on the way
  // ends the command before `fn` runs.
  auto tree = readTree(run, st.ActiveStackID);
  if (!tree) return tree.error();
  run.tree = std::move(*tree);
  return {};
}

// The ancestors' edits are resolved first and built into the layer's edit source, so what the
// source then yields is measured beyond the parent and not beyond the bare base commit.
Result<workspace::workspaceEdits> lazyEditsBeyondAncestors(const workspace::snapshotEnv& env, cli::Session& s,
                                                           const workspace::State& st,
                                                           const workspace::lazyWorkspace& lazy,
                                                           v1::ChangesetStack* tree, const std::string& parentID) {
  std::string base = st.BaseCommitID;
  if (base.empty()) base = lazy.rec.BaseCommit;
  if (base.empty()) base = env.ws.BaseCommitID;
  auto ancestors = workspace::resolveStackAncestorEdits(env, s.Ctx(), &s.Conn(), base, tree, parentID);
  if (!ancestors) return ancestors.error();
  auto source = workspace::lazyLayerEditSourceFor(env.runner, env.ws, *ancestors);
  if (!source) return source.error();
  if (!*source) return workspace::lazyChangesetSupportMissing();
  workspace::snapshotStats stats;
  // The file map is empty because the base comes in through the source. The stats are required by
  // the call and dropped here.
  return workspace::snapshotEditsFromSourceWithStats(env, s.Ctx(), &s.Conn(), **source, "", workspace::FileMap{},
                                                     true, 0, 0, nullptr, stats);
}

Err setParentPatchsetBase(cli::Session& s, const std::string& parentID, v1::UpdateChangesetRequest& req,
                          const std::string& hint) {
  // The request is left as it was, so any base the caller has set stays in force.
  if (parentID.empty()) return {};
  auto parent = workspace::getChangeset(s.Ctx(), s.Conn(), parentID);
  if (!parent) return parent.error();
  if (parent->current_patchset_id().empty()) {
    return UserError("parent_has_no_patchset", "base changeset has no current patchset", hint);
  }
  req.set_base_kind("patchset");
  // Both fields are filled from one read of the parent, so the base and the expected parent
  // patchset cannot name different patchsets.
  req.set_base_patchset_id(parent->current_patchset_id());
  req.set_expected_parent_patchset_id(parent->current_patchset_id());
  return {};
}

// The caller fills in the request's other fields first, including the base from
// setParentPatchsetBase where it applies. The edits are appended to `req`, so sending the same
// object through here twice would list them twice.
Result<sentWorkspaceEdits> sendWorkspaceEdits(treeRun& run, const workspace::lazyWorkspace* lazy,
                                              v1::ChangesetStack* tree, const std::string& parentID,
                                              v1::UpdateChangesetRequest& req) {
  cli::Session& s = *run.session;
  workspace::snapshotEnv env = run.env();
  // The base stops at the parent, not at the changeset being updated, so the edits cover
  // everything the workspace holds beyond the parent and not just what changed since the last
  // patchset.
  auto snap = workspace::stackBaseSnapshotThroughChangeset(env, s.Ctx(), &s.Conn(), tree, parentID);
  if (!snap) return snap.error();
  auto edits = lazy ? lazyEditsBeyondAncestors(env, s, run.local.state, *lazy, tree, parentID)
                    : workspace::snapshotEditsAgainstBase(env, s.Ctx(), &s.Conn(), snap->first, snap->second, true);
  if (!edits) return edits.error();
  sentWorkspaceEdits out;
  // Moved only now because the scan above still reads snap->second as its base.
  out.onDisk = std::move(snap->second);
  // Done before the call, so a failure to apply the edits ends the command without a new patchset
  // having been requested.
  if (Err e = workspace::applyFileEditsToSnapshot(out.onDisk, edits->edits, run.local.workspace)) return e;
  for (const auto& e : edits->edits) *req.add_file_edits() = e;
  auto& stub = s.Client<v1::ChangesetService>();
  auto ps = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/UpdateChangeset",
                      [&](grpc::ClientContext& c, v1::Patchset* o) { return stub.UpdateChangeset(&c, req, o); });
  if (!ps) return ps.error();
  out.patchset = std::move(*ps);
  return out;
}

Err materializeLazySnapshot(treeRun& run, workspace::lazyWorkspace& lazy, const std::string& commit,
                            const workspace::FileMap& files) {
  const auto& hooks = workspace::installedLazyChangesetHooks();
  // The mount is reached through an installed hook; without one, the lazy workspace is refused
  // here and not passed on to an empty function.
  if (!hooks.materialize) return workspace::lazyChangesetSupportMissing();
  cli::Session& s = *run.session;
  return hooks.materialize(s.Ctx(), &s.Conn(), lazy, commit, files, s.Config(), run.local.workspace);
}

// The order matters: compute the target snapshot, announce the move, replace the files, then write
// the markers. Errors before the announcement return at once with the files untouched; later ones
// are gathered in `failed` so that the put-back below runs.
Err moveWorkspaceTo(treeRun& run, v1::ChangesetStack& tree, const std::string& target,
                    const workspace::FileMap& onDisk, const workspace::ConflictState* conflicts) {
  const cli::Runner& r = run.runner;
  cli::Session& s = *run.session;
  const auto& ws = run.local.workspace;
  auto snap = workspace::stackBaseSnapshotThroughChangeset(run.env(), s.Ctx(), &s.Conn(), &tree, target);
  if (!snap) return snap.error();
  // A lazy workspace is moved by its mount: nothing is written here but
  // the marker files.
  auto lazy = workspace::currentLazyWorkspace(r);
  if (!lazy) return lazy.error();
  // Announced before the first file changes. A failed move withdraws it with dropTreeMove, so keep
  // the two paired when adding a way out between them.
  workspace::expectTreeMove(r, tree, target, conflicts);
  Err failed = *lazy ? materializeLazySnapshot(run, **lazy, snap->first, snap->second)
                     : workspace::materializeWorkspaceSnapshotFrom(r, s.Ctx(), s.Conn(), ws, onDisk, snap->second);
  // Markers go in after the snapshot's files; written earlier, they would be overwritten by the
  // move itself.
  if (!failed && conflicts != nullptr && conflicts->HasConflicts()) {
    auto root = cli::workspaceRoot(r);
    auto cache = store::objectCache(r);
    // These errors are stored and not returned, since the files have already been moved and have
    // to be put back first.
    if (!root) {
      failed = root.error();
    } else if (!cache) {
      failed = cache.error();
    } else {
      store::BlobServiceClient blob(s.Conn());
      v1::SliceRef ref;
      ref.set_account(ws.Account);
      ref.set_slice(ws.Slice);
      failed = workspace::materializeStackRestackConflicts(s.Ctx(), &blob, &ref, &*cache, *root, ws,
                                                           *conflicts->Conflicts);
    }
  }
  if (!failed) return {};
  // The state files still name the entry the workspace was on: its files go
  // back, so that files and state agree; a file changed since stays.
  workspace::dropTreeMove(r);
  // For a lazy workspace the mount is made to show `onDisk` again over the same base commit; a
  // full checkout undoes its recorded changes.
  Err back = *lazy ? materializeLazySnapshot(run, **lazy, snap->first, onDisk)
                   : workspace::putBackWorkspaceChanges(r, s.Ctx());
  // A failed put-back is only a warning. The error returned is still built from the one that
  // stopped the move.
  if (back) {
    r.errOut() << "warning: the workspace's files may be partly replaced: " << TerminalSafeLine(back.Text())
               << "\n";
  } else {
    r.errOut() << "note: the workspace's files were put back as they were\n";
  }
  return workspace::treeMoveStopped(failed);
}

// Comes after moveWorkspaceTo has succeeded, so a move that stops leaves state files that still
// name the entry the workspace was on.
Err writeTreeState(const cli::Runner& r, const workspace::State& st, const workspace::ConflictState* conflicts) {
  return workspace::writeWorkspaceStateAndConflicts(r, st, conflicts);
}

std::string joinedIDs(const std::vector<std::string>& ids) {
  std::string out;
  for (const auto& id : ids) {
    if (!out.empty()) out += ", ";
    out += id;
  }
  return TerminalSafeLine(out);
}

void printRestackConflictGuidance(std::ostream& w, const v1::Changeset* cs, const v1::Patchset* ps,
                                  const std::string& fromID) {
  // `ps` may be null too: the changeset's name and the closing instruction are then printed
  // without a path list.
  if (cs == nullptr) return;
  std::string name = TerminalSafeLine(changesets::changesetIDLabel(cs->id()));
  w << "conflicts: " << name << "\n";
  if (ps != nullptr) {
    for (const auto& c : ps->conflicts()) {
      if (TrimSpace(c.path()).empty()) continue;
      w << "  " << TerminalSafeLine(c.path()) << "\n";
    }
  }
  // Left out when the workspace was already on the conflicting changeset, or when no starting
  // changeset is given.
  if (!fromID.empty() && fromID != cs->id()) {
    w << "the workspace moved from " << TerminalSafeLine(changesets::changesetIDLabel(fromID)) << " to " << name
      << ", where the replay stopped\n";
  }
  w << "Resolve conflicts in the file(s) above, then run tw restack --continue.\n";
}

// ---- Shape edits.

std::vector<const v1::ChangesetStackEntry*> openStackChildren(const v1::ChangesetStack& tree, const std::string& id) {
  // The pointers refer to entries inside `tree`, so they must not be used after it is changed or
  // destroyed.
  std::vector<const v1::ChangesetStackEntry*> out;
  for (const auto* e : workspace::stackChildren(&tree, id)) {
    if (e->has_changeset() && (e->changeset().status() == "submitted" || e->changeset().status() == "abandoned")) {
      continue;
    }
    out.push_back(e);
  }
  return out;
}

Result<std::string> resolveParentPatchsetID(treeRun& run, const v1::ChangesetStack& tree, const std::string& id) {
  std::string want = TrimSpace(id);
  if (want.empty()) return std::string();
  // The tree's copy saves a call. An entry that lacks its changeset or shows no patchset is not
  // trusted as the answer, and the server is asked instead.
  const auto* e = workspace::stackEntryByChangesetSelector(&tree, want);
  if (e != nullptr && e->has_changeset() && !e->changeset().current_patchset_id().empty()) {
    return e->changeset().current_patchset_id();
  }
  auto cs = workspace::getChangeset(run.session->Ctx(), run.session->Conn(), want);
  if (!cs) return cs.error();
  // May still be empty, when the changeset has no patchset yet; no error is raised for that here.
  return cs->current_patchset_id();
}

Err reparentCalls::move(const std::string& id, const std::string& parent, const std::string& parentPatchset,
                        int64_t order) {
  cli::Session& s = *run_.session;
  v1::ReparentStackEntryRequest req;
  req.set_stack_id(run_.local.state.ActiveStackID);
  req.set_changeset_id(id);
  req.set_new_parent_changeset_id(parent);
  req.set_new_parent_patchset_id(parentPatchset);
  req.set_sibling_order(order);
  auto& stub = s.Client<v1::ChangesetStackService>();
  auto got = rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/ReparentStackEntry",
                       [&](grpc::ClientContext& c, v1::ChangesetStack* o) {
                         return stub.ReparentStackEntry(&c, req, o);
                       });
  if (!got) {
    // Nothing is undone: say what was done and how the tree now stands.
    if (made_ > 0 && !run_.opts.Quiet) {
      auto& w = run_.runner.errOut();
      w << "error: the tree was changed by " << made_ << " call(s) before this one failed; it now stands as:\n";
      workspace::printStackWithActive(w, latest_, "");
      w << "The workspace and its state were not changed.\n";
    }
    return got.error();
  }
  // Updated only on success, so `latest_` and `made_` always describe the same set of completed
  // calls.
  latest_ = std::move(*got);
  ++made_;
  return {};
}

// `st` is changed in memory before the files move, so after an error the caller's copy may already
// name the new entry while state.json does not.
Result<topologyResult> finishStackTopologyEdit(treeRun& run, workspace::State& st, const std::string& moved,
                                               const v1::RestackResponse& resp, const workspace::FileMap& onDisk) {
  topologyResult out;
  restackOutcome outcome = readRestackOutcome(resp);
  for (const auto& cs : resp.entries()) {
    // Serves as a fallback: the patchset from the freshly read tree replaces it below whenever
    // that tree carries the moved changeset.
    if (cs.id() == moved) st.CurrentPatchsetID = cs.current_patchset_id();
  }
  // Read again because the restack may have given entries new patchsets, and the move has to build
  // its snapshot from those.
  auto tree = readTree(run, st.ActiveStackID);
  if (!tree) return tree.error();
  st.CurrentChangesetID = moved;
  const auto* e = workspace::stackEntryByChangesetSelector(&*tree, moved);
  if (e != nullptr && e->has_changeset()) st.CurrentPatchsetID = e->changeset().current_patchset_id();
  std::optional<workspace::ConflictState> record;
  if (outcome.conflict) {
    // Not null here: readRestackOutcome sets the conflict only for a changeset whose current
    // patchset lists conflicts. It points into `outcome`, so it has to be used before the conflict
    // is moved out at the end.
    const v1::Patchset* ps = outcome.conflictPatchset();
    // Takes precedence over `moved`: if D was moved and the replay stopped at E, the workspace and
    // state go to E, where the conflicts are to be resolved.
    st.CurrentChangesetID = outcome.conflict->id();
    st.CurrentPatchsetID = ps->id();
    record = conflictRecord(*outcome.conflict, *ps, st.BaseCommitID);
  }
  if (Err e2 = moveWorkspaceTo(run, *tree, st.CurrentChangesetID, onDisk, record ? &*record : nullptr)) return e2;
  if (Err e2 = writeTreeState(run.runner, st, record ? &*record : nullptr)) return e2;
  out.tree = std::move(*tree);
  out.ids = std::move(outcome.ids);
  out.conflict = std::move(outcome.conflict);
  return out;
}

Err writeEditedTreeJSON(treeRun& run, const v1::ChangesetStack& tree, const std::vector<std::string>& ids,
                        const std::optional<v1::Changeset>& conflict, const std::string& active) {
  workspace::stackOutput out = workspace::stackOutputFromProto(tree);
  // An empty `active` keeps the value that stackOutputFromProto chose.
  if (!active.empty()) out.ActiveChangesetID = active;
  out.RestackedChangesets = ids;
  if (conflict) out.ConflictChangesetID = conflict->id();
  return cli::WriteJSONOutput(run.runner.out(), run.opts, out.ToJSON());
}

}  // namespace tw::stacks
