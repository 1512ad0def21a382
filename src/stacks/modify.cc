// tw modify: the workspace's edits as a new patchset of the active
// changeset, built on the parent's patchset the workspace holds (its
// current one unless it moved on without a replay), an optional new title,
// then the replay of its dependents. A dependent left in conflict takes the
// workspace, with marker files and conflicts.json, for tw restack
// --continue; when that move fails the workspace, state.json and
// conflicts.json all stay on the modified changeset and the failure is
// reported on standard error.
#include <ostream>
#include <set>
#include <unordered_map>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "changesets/stack_submit.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "stacks/ops.h"
#include "stacks/tree_edit.h"
#include "workspace/changeset_fetch.h"
#include "workspace/paths.h"
#include "workspace/slice_check.h"
#include "workspace/snapshot.h"
#include "workspace/stack_view.h"
#include "workspace/sync_conflicts.h"
#include "workspace/workspace_move.h"

namespace tw::stacks {

namespace {

// When an ancestor got a newer patchset without this changeset being
// replayed onto it, the workspace's files still hold the one its own
// patchset is built on, and edits measured against the newer would undo
// the ancestor's change. So the tree path is pinned, from the parent up,
// to the patchsets the workspace's patchset is built on (those the
// changesets still list); the parent's is returned, empty when the
// workspace's patchset is not known or names no patchset base.
Result<std::string> pinAncestorsToHeldPatchsets(const workspace::snapshotEnv& env, const Context& ctx,
                                                const rpc::Conn* conn, v1::ChangesetStack& tree,
                                                const v1::Changeset& cs, const std::string& patchsetID,
                                                const std::string& parentID) {
  // Only fills the path's changesets: the base check comes with the snapshot.
  auto filled = workspace::resolveStackPathChangesets(env, ctx, conn, "", &tree, parentID);
  if (!filled) return filled.error();
  auto heldBase = [](const v1::Patchset& p) {
    return p.base_kind() == "patchset" ? p.base_patchset_id() : std::string();
  };
  std::string want;
  for (const auto& p : cs.patchsets()) {
    if (p.id() == patchsetID) want = heldBase(p);
  }
  std::string parentHeld = want;
  std::unordered_map<std::string, v1::ChangesetStackEntry*> byID;
  for (auto& e : *tree.mutable_entries()) byID[e.changeset_id()] = &e;
  std::set<std::string> seen;
  for (std::string id = parentID; !want.empty() && seen.insert(id).second;) {
    auto it = byID.find(id);
    if (it == byID.end() || !it->second->has_changeset()) break;
    v1::Changeset* anc = it->second->mutable_changeset();
    const v1::Patchset* held = nullptr;
    for (const auto& p : anc->patchsets()) {
      if (p.id() == want) held = &p;
    }
    if (held == nullptr) break;
    anc->set_current_patchset_id(want);
    want = heldBase(*held);
    id = it->second->parent_changeset_id();
  }
  return parentHeld;
}

}  // namespace

Err runStackModify(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& title,
                   bool noUpdateDependents) {
  auto local = cli::loadLocalState(r);
  if (!local) return local.error();
  const workspace::State& st = local->state;
  if (!st.CurrentPatchsetID.empty() && st.CurrentChangesetID.empty() && st.ActiveStackID.empty()) {
    return changesets::unsupportedWorkspaceState();
  }
  if (st.CurrentChangesetID.empty()) {
    return UserError("no_current_changeset", "no current changeset in workspace", "Run tw create first.");
  }
  auto lazy = workspace::currentLazyWorkspace(r);
  if (!lazy) return lazy.error();
  auto conflicts = workspace::readWorkspaceConflictState(r);
  if (!conflicts) return conflicts.error();
  bool ownConflicts = conflicts->second && conflicts->first.ChangesetID == st.CurrentChangesetID;
  if (ownConflicts) {
    auto root = cli::workspaceRoot(r);
    if (!root) return root.error();
    auto unresolved = workspace::unresolvedWorkspaceConflictPaths(*root, local->workspace, conflicts->first);
    if (!unresolved) return unresolved.error();
    if (!unresolved->empty()) {
      return workspace::unresolvedConflictsError(*unresolved, "Resolve conflict markers, then run tw modify again.");
    }
  }

  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        if (Err e = workspace::checkWorkspaceSlice(s.Ctx(), s.Conn(), local->workspace, false, "tw modify")) return e;
        auto cs = workspace::getChangeset(s.Ctx(), s.Conn(), st.CurrentChangesetID);
        if (!cs) return cs.error();
        if (Err e = requireWritableChangeset(
                *cs, st,
                "Run tw create --message <title> to keep your edits in a new changeset on what this workspace "
                "holds; without edits, tw sync brings the workspace onto it.")) {
          return e;
        }
        v1::UpdateChangesetRequest req;
        req.set_changeset_id(cs->id());
        req.set_expected_current_patchset_id(st.CurrentPatchsetID);
        req.set_base_commit_id(st.BaseCommitID);
        treeRun run{r, opts, *local, &s, {}};
        bool inTree = !cs->stack_id().empty();
        if (inTree) {
          auto tree = readTree(run, cs->stack_id());
          if (!tree) return tree.error();
          run.tree = std::move(*tree);
        }
        if (Err e = setParentPatchsetBase(s, cs->parent_changeset_id(), req,
                                          "Run tw update-dependents after the parent has a patchset.")) {
          return e;
        }
        workspace::snapshotEnv env = run.env();
        std::string parentID = inTree ? cs->parent_changeset_id() : std::string();
        if (!parentID.empty()) {
          auto held =
              pinAncestorsToHeldPatchsets(env, s.Ctx(), &s.Conn(), run.tree, *cs, st.CurrentPatchsetID, parentID);
          if (!held) return held.error();
          if (!held->empty()) req.set_base_patchset_id(*held);
        }
        auto root = cli::workspaceRoot(r);
        if (!root) return root.error();
        // The patchset is recorded, then the state names it: one move, so
        // that a modify killed in between is finished by the next command.
        std::optional<sentWorkspaceEdits> sent;
        workspace::State next = st;
        workspace::workspaceMoveSteps move;
        move.root = *root;
        if (!st.CurrentPatchsetID.empty()) {
          // Said before the server is asked, so that a modify killed before
          // its answer is finished or undone as the server holds it.
          wsmeta::OperationForward asked{cs->id(), "", std::nullopt, inTree ? cs->stack_id() : "", "",
                                         st.CurrentPatchsetID, req.patchset_kind(), false};
          if (!ownConflicts) {
            auto kept = workspace::ReadConflictStateAt(*root);
            if (kept && kept->HasConflicts()) asked.Conflicts = kept->ToJSON();
          }
          move.sent = std::move(asked);
        }
        move.record = [&]() -> Result<wsmeta::OperationForward> {
          auto got = sendWorkspaceEdits(run, *lazy ? &**lazy : nullptr, inTree ? &run.tree : nullptr, parentID, req);
          if (!got) return got.error();
          sent = std::move(*got);
          next.CurrentPatchsetID = sent->patchset.id();
          if (inTree) next.ActiveStackID = cs->stack_id();
          wsmeta::OperationForward f{cs->id(), next.CurrentPatchsetID, std::nullopt, next.ActiveStackID, "", "", "", false};
          if (!ownConflicts) {
            auto kept = workspace::ReadConflictStateAt(*root);
            if (kept && kept->HasConflicts()) f.Conflicts = kept->ToJSON();
          }
          return f;
        };
        move.commit = [&]() -> Err {
          if (ownConflicts) return workspace::writeWorkspaceStateAndConflicts(r, next, nullptr);
          return cli::writeWorkspaceState(r, next);
        };
        if (Err e = workspace::runWorkspaceMove(move)) return e;
        const v1::Patchset* ps = &sent->patchset;
        const workspace::FileMap& onDisk = sent->onDisk;
        std::string newTitle = TrimSpace(title);
        if (!newTitle.empty()) {
          v1::UpdateChangesetInfoRequest ireq;
          ireq.set_changeset_id(cs->id());
          ireq.set_title(newTitle);
          auto& stub = s.Client<v1::ChangesetService>();
          auto info = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/UpdateChangesetInfo",
                                [&](grpc::ClientContext& c, v1::Changeset* o) {
                                  return stub.UpdateChangesetInfo(&c, ireq, o);
                                });
          if (!info) return info.error();
        }

        restackOutcome outcome;
        bool movedAway = false;
        if (inTree && !noUpdateDependents) {
          v1::RestackRequest rreq;
          rreq.set_stack_id(cs->stack_id());
          rreq.set_start_changeset_id(cs->id());
          // Onto the base the modified patchset is on: a tree whose base the
          // server has not moved yet must not take the changeset back.
          rreq.set_target_base_commit_id(st.BaseCommitID);
          auto resp = callRestack(run, rreq);
          if (!resp) return resp.error();
          outcome = readRestackOutcome(*resp);
          // A replay of the modified changeset itself keeps its content (it
          // already sits on its parent's current patchset): the state
          // follows it so the next modify expects the right patchset.
          std::string replayed;
          for (const auto& c : resp->entries()) {
            if (c.id() == cs->id()) replayed = c.current_patchset_id();
          }
          workspace::State after = next;
          if (!replayed.empty()) after.CurrentPatchsetID = replayed;
          std::optional<workspace::ConflictState> record;
          if (outcome.conflict) {
            const v1::Patchset* cp = outcome.conflictPatchset();
            record = conflictRecord(*outcome.conflict, *cp, st.BaseCommitID);
            after.CurrentChangesetID = outcome.conflict->id();
            after.CurrentPatchsetID = cp->id();
          }
          Err moved;
          if (record || after.CurrentPatchsetID != next.CurrentPatchsetID) {
            auto tree = readTree(run, after.ActiveStackID);
            if (!tree) {
              moved = tree.error();
            } else {
              moved = moveWorkspaceTo(run, *tree, after.CurrentChangesetID, onDisk, record ? &*record : nullptr);
            }
          }
          if (!moved) moved = writeTreeState(r, after, record ? &*record : nullptr);
          if (moved) {
            // The patchset, title and replay stand; the workspace stays on
            // the modified changeset, its state files naming it.
            Err kept = writeTreeState(r, next, nullptr);
            r.errOut() << "warning: could not move the workspace onto "
                       << TerminalSafeLine(changesets::changesetIDLabel(after.CurrentChangesetID)) << ": "
                       << TerminalSafeLine(moved.Text()) << "\n";
            if (kept) r.errOut() << "warning: " << TerminalSafeLine(kept.Text()) << "\n";
            if (outcome.conflict) {
              r.errOut() << "Run tw switch " << TerminalSafeLine(changesets::changesetIDLabel(outcome.conflict->id()))
                         << ", then resolve its conflicts and run tw restack --continue.\n";
            }
          } else {
            movedAway = outcome.conflict.has_value();
          }
        }

        if (opts.JSONOutput()) {
          changesets::changesetOutput out;
          out.ChangesetID = cs->id();
          out.PatchsetID = ps->id();
          out.PatchsetNumber = ps->number();
          out.DependencyID = cs->stack_id();
          out.WebURL = changesets::changesetWebURL(cs->id());
          if (outcome.conflict) out.ConflictChangesetID = outcome.conflict->id();
          return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
        }
        if (opts.Quiet) return {};
        auto& w = r.out();
        std::string handle = changesets::displayChangesetID(&*cs);
        if (handle.empty()) handle = cs->id();
        // The server answers the current patchset when nothing changed:
        // no new one was recorded.
        if (ps->id() == st.CurrentPatchsetID) {
          w << "no changes since " << TerminalSafeLine(handle) << " patchset " << ps->number()
            << "; nothing recorded\n";
        } else {
          w << "updated " << TerminalSafeLine(handle) << " patchset " << ps->number() << "\n";
        }
        std::string link = changesets::changesetWebURL(cs->id());
        if (!link.empty()) w << "view: " << TerminalSafeLine(link) << "\n";
        if (!outcome.ids.empty()) {
          w << "updated dependents: " << joinedIDs(outcome.ids) << "\n";
        }
        if (movedAway) printRestackConflictGuidance(w, &*outcome.conflict, outcome.conflictPatchset(), cs->id());
        return {};
      },
      local->config);
}

}  // namespace tw::stacks
