// tw insert: the workspace's edits as a new changeset directly on a base
// changeset of the active tree; when the workspace sits on a child of that
// base, the child moves onto the new changeset and is replayed there.
// tw detach: a non-root changeset and its dependents become a tree of their
// own, restacked onto that tree's base, which becomes the active tree.
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "stacks/ops.h"
#include "stacks/tree_edit.h"
#include "workspace/changeset_fetch.h"
#include "workspace/stack_view.h"

namespace tw::stacks {
namespace {

// Used by detach alone. Insert has no such hints because local edits are its input, while detach
// refuses to run over them.
constexpr dirtyHints kDetachHints{"Run tw modify before detaching entries.",
                                  "Create a changeset or discard local edits before detaching entries."};

}  // namespace

// Works in a fixed order: pick the base, collect the edits, create the changeset, upload its
// patchset, move and replay the dependent if there is one, then save the local state. An error
// returns at once, and server calls that have already succeeded are not taken back.
Err runStackInsert(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& baseSel,
                   const std::string& titleIn) {
  std::string title = TrimSpace(titleIn), baseArg = TrimSpace(baseSel);
  const char* hint = "Run tw insert --base <changeset> --message <title>.";
  if (title.empty()) return UserError("invalid_args", "insert requires --message", hint);
  if (baseArg.empty()) return UserError("invalid_args", "insert requires --base", hint);
  // Handed to withActiveStack as its last argument. It supplies the refusal for a lazy workspace,
  // worded with this command's name.
  auto lazy = [&r](const cli::LocalState&) { return refuseLazyTreeEdit(r, "tw insert"); };
  return withActiveStack(
      r, ctx, opts,
      [&](treeRun& run) -> Err {
        cli::Session& s = *run.session;
        const workspace::State& st = run.local.state;
        // Two kinds of failure come back: an error, passed on as it is, and a null entry, which
        // means that nothing matched and gets its own message below.
        auto picked = workspace::uniqueStackEntryByChangesetSelector(&run.tree, baseArg);
        if (!picked) return picked.error();
        const auto* baseEntry = *picked;
        if (baseEntry == nullptr) {
          return UserError("stack_entry_not_found", "base changeset not found",
                           "Run tw deps to inspect available changesets.");
        }
        auto B = workspace::getChangeset(s.Ctx(), s.Conn(), baseEntry->changeset_id());
        if (!B) return B.error();
        // The id of this patchset goes into both requests below as the thing the new changeset is
        // built on, so a base without one has to be refused before anything is created.
        if (B->current_patchset_id().empty()) {
          return UserError("parent_has_no_patchset", "base changeset has no current patchset",
                           "Run tw modify on the base changeset before inserting a dependent.");
        }
        // The workspace's own dependent of the base, which the new
        // changeset goes under.
        std::string dependent;
        // Set only when the workspace is on a direct child of the base. In a tree A, B, C with
        // base B, being on C makes C the dependent; being on A or B leaves it empty and no
        // changeset is moved. Other children of the base stay where they are.
        if (const auto* e = workspace::stackEntryByChangesetSelector(&run.tree, st.CurrentChangesetID);
            e != nullptr && !st.CurrentChangesetID.empty() && e->parent_changeset_id() == B->id()) {
          dependent = e->changeset_id();
        }
        // On that dependent the files hold its own changes too: only what
        // the workspace adds beyond it goes into the new changeset, which
        // would otherwise repeat them under the dependent.
        workspace::snapshotEnv env = run.env();
        auto snap = workspace::stackBaseSnapshotThroughChangeset(env, s.Ctx(), &s.Conn(), &run.tree,
                                                                 dependent.empty() ? B->id() : dependent);
        if (!snap) return snap.error();
        auto edits = workspace::snapshotEditsAgainstBase(env, s.Ctx(), &s.Conn(), snap->first, snap->second, true);
        if (!edits) return edits.error();
        // The snapshot plus the edits gives what the files hold at this moment. moveWorkspaceTo
        // needs it as the starting point when it later brings the files to another changeset. It
        // is a copy, so the snapshot itself stays as it was.
        workspace::FileMap onDisk = snap->second;
        if (Err e = workspace::applyFileEditsToSnapshot(onDisk, edits->edits, run.local.workspace)) return e;

        auto& stacks = s.Client<v1::ChangesetStackService>();
        v1::AddStackEntryRequest areq;
        areq.set_stack_id(st.ActiveStackID);
        areq.set_title(title);
        areq.set_parent_changeset_id(B->id());
        areq.set_parent_patchset_id(B->current_patchset_id());
        auto N = rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/AddStackEntry",
                           [&](grpc::ClientContext& c, v1::Changeset* o) { return stacks.AddStackEntry(&c, areq, o); });
        if (!N) return N.error();
        v1::UpdateChangesetRequest ureq;
        ureq.set_changeset_id(N->id());
        ureq.set_base_commit_id(st.BaseCommitID);
        ureq.set_base_kind("patchset");
        ureq.set_base_patchset_id(B->current_patchset_id());
        // The patchset fields here and in the AddStackEntry request come from the same read of the
        // base, so they agree on what the new changeset is built on. Reading the base again in
        // between could mix two patchsets.
        ureq.set_expected_parent_patchset_id(B->current_patchset_id());
        for (const auto& e : edits->edits) *ureq.add_file_edits() = e;
        auto& changesetsStub = s.Client<v1::ChangesetService>();
        auto P = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/UpdateChangeset",
                           [&](grpc::ClientContext& c, v1::Patchset* o) {
                             return changesetsStub.UpdateChangeset(&c, ureq, o);
                           });
        if (!P) return P.error();

        // Starts from the current state, so fields not set below carry over. With no dependent the
        // files already match the new changeset, being the base plus the edits, and changing the
        // ids is enough.
        workspace::State next = st;
        next.CurrentChangesetID = N->id();
        next.CurrentPatchsetID = P->id();
        std::optional<v1::Changeset> conflict;
        std::optional<workspace::ConflictState> record;
        if (!dependent.empty()) {
          // The reparenting comes before the restack, which starts at the new changeset and
          // replays what hangs under it. In the other order the dependent would not be there yet.
          reparentCalls calls(run);
          if (Err e = calls.move(dependent, N->id(), P->id(), 1)) return e;
          v1::RestackRequest rreq;
          rreq.set_stack_id(st.ActiveStackID);
          rreq.set_start_changeset_id(N->id());
          auto resp = callRestack(run, rreq);
          if (!resp) return resp.error();
          restackOutcome outcome = readRestackOutcome(*resp);
          // On a conflict the workspace goes to the changeset that failed to replay instead of the
          // new one, so the user can resolve it there. The record keeps what is needed to continue
          // later.
          if (outcome.conflict) {
            const v1::Patchset* q = outcome.conflictPatchset();
            record = conflictRecord(*outcome.conflict, *q, st.BaseCommitID);
            next.CurrentChangesetID = outcome.conflict->id();
            next.CurrentPatchsetID = q->id();
            conflict = outcome.conflict;
          }
          // Read again because run.tree dates from before the insert and has neither the new entry
          // nor the dependent's new parent.
          auto tree = readTree(run, st.ActiveStackID);
          if (!tree) return tree.error();
          // Without a conflict this takes the workspace from the dependent down to the new
          // changeset, so the dependent's own changes leave the files. A null record says that
          // there is no conflict to lay out.
          if (Err e = moveWorkspaceTo(run, *tree, next.CurrentChangesetID, onDisk, record ? &*record : nullptr)) {
            return e;
          }
        }
        // Saved after the files have moved. If the move fails, the stored state does not claim a
        // changeset that the files do not hold.
        if (Err e = writeTreeState(r, next, record ? &*record : nullptr)) return e;

        if (opts.JSONOutput()) {
          changesets::changesetOutput out;
          out.ChangesetID = N->id();
          out.PatchsetID = P->id();
          out.PatchsetNumber = P->number();
          out.DependencyID = st.ActiveStackID;
          out.WebURL = changesets::changesetWebURL(N->id());
          // A conflict is not an error: the insert itself worked, so the command succeeds and
          // reports the conflicting changeset next to the new one. JSON is tested before --quiet,
          // so it is written even when both are given.
          if (conflict) out.ConflictChangesetID = conflict->id();
          return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
        }
        if (opts.Quiet) return {};
        auto& w = r.out();
        w << "inserted " << TerminalSafeLine(changesets::changesetIDLabel(N->id())) << " patchset " << P->number()
          << "\n";
        if (conflict) w << "conflicts: " << TerminalSafeLine(changesets::changesetIDLabel(conflict->id())) << "\n";
        return {};
      },
      lazy);
}

// Splits off the subtree on the server, replays it on its new base, and then brings the workspace
// and the saved state to it. The selector must not be blank, but an empty title is accepted and
// sent.
Err runStackDetach(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector,
                   const std::string& titleIn) {
  std::string sel = TrimSpace(selector), title = TrimSpace(titleIn);
  if (sel.empty()) return UserError("invalid_args", "detach requires a changeset", "Run tw detach <changeset>.");
  auto lazy = [&r](const cli::LocalState&) { return refuseLazyTreeEdit(r, "tw detach"); };
  return withActiveStack(
      r, ctx, opts,
      [&](treeRun& run) -> Err {
        cli::Session& s = *run.session;
        const workspace::State& st = run.local.state;
        auto picked = workspace::uniqueStackEntryByChangesetSelector(&run.tree, sel);
        if (!picked) return picked.error();
        const auto* found = *picked;
        if (found == nullptr) {
          return UserError("stack_entry_not_found", "changeset not found", "Run tw deps to inspect available changesets.");
        }
        // A copy, not the pointer into run.tree, because the id is needed to the end of the
        // function, after several further calls.
        const v1::ChangesetStackEntry entry = *found;
        // An empty parent id marks the root. Everything else in the tree hangs under it, so
        // detaching it would leave nothing to separate from.
        if (entry.parent_changeset_id().empty()) {
          return UserError("cannot_detach_root", "cannot detach the root changeset",
                           "Choose a dependent changeset, or keep using the existing dependency tree.");
        }
        // Runs before the first server call, so a refusal over local edits changes nothing. The
        // file map it returns is what moveWorkspaceTo later takes as the present content of the
        // workspace.
        auto onDisk = requireCleanWorkspace(run, kDetachHints);
        if (!onDisk) return onDisk.error();

        auto& stacks = s.Client<v1::ChangesetStackService>();
        v1::DetachStackEntryRequest dreq;
        dreq.set_stack_id(st.ActiveStackID);
        dreq.set_changeset_id(entry.changeset_id());
        dreq.set_title(title);
        auto detached = rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/DetachStackEntry",
                                  [&](grpc::ClientContext& c, v1::DetachStackEntryResponse* o) {
                                    return stacks.DetachStackEntry(&c, dreq, o);
                                  });
        if (!detached) return detached.error();
        // A message field can be present and still have an empty id. Both are checked because the
        // restack and the tree read below address the new tree by that id.
        if (!detached->has_detached_stack() || detached->detached_stack().id().empty()) {
          return UserError("detach_failed", "detach did not return a detached dependency tree",
                           "Retry the operation or inspect dependencies with tw deps.");
        }
        const v1::ChangesetStack& D = detached->detached_stack();
        v1::RestackRequest rreq;
        rreq.set_stack_id(D.id());
        rreq.set_start_changeset_id(entry.changeset_id());
        // The detached changeset was built on its former parent and now becomes a root. In a tree
        // A, B, C, detaching B makes B and C a tree of their own, and the replay starts with B on
        // that tree's base commit, no longer on A. Insert sets no target because its base does not
        // change.
        rreq.set_target_base_commit_id(D.base_commit_id());
        auto resp = callRestack(run, rreq);
        if (!resp) return resp.error();
        restackOutcome outcome = readRestackOutcome(*resp);
        // Read after the restack, so the entries show the patchsets as they are after the replay.
        // The tree in the detach response is older than that.
        auto T = readTree(run, D.id());
        if (!T) return T.error();

        workspace::State next = st;
        next.CurrentChangesetID = entry.changeset_id();
        // The patchset id is taken from the fresh tree, since the replay may have given the
        // changeset a newer one than the copied entry knows.
        if (const auto* e = workspace::stackEntryByChangesetSelector(&*T, entry.changeset_id());
            e != nullptr && e->has_changeset()) {
          next.CurrentPatchsetID = e->changeset().current_patchset_id();
        }
        std::optional<workspace::ConflictState> record;
        // Overrides the choice just made: if a changeset failed to replay, the workspace goes to
        // that one, which may be a dependent further up and not the detached changeset.
        if (outcome.conflict) {
          const v1::Patchset* q = outcome.conflictPatchset();
          record = conflictRecord(*outcome.conflict, *q, st.BaseCommitID);
          next.CurrentChangesetID = outcome.conflict->id();
          next.CurrentPatchsetID = q->id();
        }
        next.ActiveStackID = T->id();
        // The files move first and the state is saved after, as in insert, so the new active tree
        // is recorded only once the workspace has reached it.
        if (Err e = moveWorkspaceTo(run, *T, next.CurrentChangesetID, *onDisk, record ? &*record : nullptr)) return e;
        if (Err e = writeTreeState(r, next, record ? &*record : nullptr)) return e;

        if (opts.JSONOutput()) {
          return writeEditedTreeJSON(run, *T, outcome.ids, outcome.conflict, next.CurrentChangesetID);
        }
        if (opts.Quiet) return {};
        auto& w = r.out();
        w << "detached dependencies: " << TerminalSafeLine(T->id()) << "\n";
        workspace::printStackWithActive(w, *T, next.CurrentChangesetID);
        // Left out when the restack reported no ids. Conflicts are printed as part of a successful
        // result here too, so a script has to read the output, not just the exit status, to notice
        // them.
        if (!outcome.ids.empty()) w << "updated: " << joinedIDs(outcome.ids) << "\n";
        if (outcome.conflict) {
          w << "conflicts: " << TerminalSafeLine(changesets::changesetIDLabel(outcome.conflict->id())) << "\n";
        }
        return {};
      },
      lazy);
}

}  // namespace tw::stacks
