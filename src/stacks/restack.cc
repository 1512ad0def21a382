// tw update-dependents (restack): the server replays the dependents onto
// their bases' current patchsets; the workspace follows the answer. A
// restack that stops at a conflict moves the workspace onto the first
// conflicting changeset with marker files and conflicts.json; --continue
// records the resolved files as a new patchset and replays again.
//
// The workspace must hold exactly its current entry before the replay: a
// move onto a conflicting changeset, or onto the replayed content of its
// own, would otherwise overwrite edits nobody captured. When its own
// changeset is replayed the files follow, so that state.json never names a
// patchset the files do not hold.
#include <algorithm>
#include <ostream>
#include <set>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "cli/workspace_access.h"
#include "stacks/ops.h"
#include "stacks/tree_edit.h"
#include "workspace/changeset_fetch.h"
#include "workspace/confined.h"
#include "workspace/paths.h"
#include "workspace/stack_view.h"
#include "workspace/sync_conflicts.h"
#include "workspace/workspace_move.h"

namespace tw::stacks {
namespace {

constexpr dirtyHints kRestackHints{"Run tw modify before restacking.",
                                   "Create a changeset or discard local edits before restacking."};

// After a replay: onto the conflicting changeset with its conflicts, or,
// when the workspace's own changeset got another patchset, onto that.
// `next` holds the state to write; the state files are written last.
Err followRestack(treeRun& run, workspace::State& next, const std::string& before, const restackOutcome& outcome,
                  const workspace::FileMap& onDisk) {
  std::optional<workspace::ConflictState> record;
  if (outcome.conflict) {
    const v1::Patchset* ps = outcome.conflictPatchset();
    record = conflictRecord(*outcome.conflict, *ps, next.BaseCommitID);
    next.CurrentChangesetID = outcome.conflict->id();
    next.CurrentPatchsetID = ps->id();
  }
  if (record || next.CurrentPatchsetID != before) {
    auto tree = readTree(run, next.ActiveStackID);
    if (!tree) return tree.error();
    if (Err e = moveWorkspaceTo(run, *tree, next.CurrentChangesetID, onDisk, record ? &*record : nullptr)) return e;
  }
  return writeTreeState(run.runner, next, record ? &*record : nullptr);
}

// The record of the replayed tree: its entries as they now stand (a tree
// that cannot be read back leaves them out), the answer's status, the
// replayed ids and the changeset the workspace is on.
Err writeRestackJSON(treeRun& run, const v1::RestackResponse& resp, std::vector<std::string> ids,
                     const restackOutcome& outcome, const std::string& active) {
  workspace::stackOutput out;
  if (auto tree = readTree(run, resp.stack_id().empty() ? run.local.state.ActiveStackID : resp.stack_id())) {
    out = workspace::stackOutputFromProto(*tree);
    out.ActiveChangesetID = active;
  }
  out.StackID = resp.stack_id();
  out.Status = resp.status();
  out.RestackedChangesets = std::move(ids);
  if (outcome.conflict) out.ConflictChangesetID = outcome.conflict->id();
  return cli::WriteJSONOutput(run.runner.out(), run.opts, out.ToJSON());
}

// The conflict paths to check, each once, in byte order.
std::vector<std::string> pathsToCheck(const workspace::ConflictState& local, const v1::Patchset* sp) {
  std::set<std::string> paths;
  if (local.Conflicts) {
    for (const auto& c : *local.Conflicts) {
      if (!TrimSpace(c.Path).empty()) paths.insert(c.Path);
    }
  }
  if (sp != nullptr) {
    for (const auto& c : sp->conflicts()) {
      if (!TrimSpace(c.path()).empty()) paths.insert(c.path());
    }
  }
  return {paths.begin(), paths.end()};
}

// The workspace-relative paths whose files still hold markers. Paths
// outside the slice are not the workspace's to resolve; a deleted file is
// resolved, and so is a type conflict's path where the user leaves a folder
// (or a file above it), as tw modify takes it.
Result<std::vector<std::string>> filesWithMarkers(const cli::Runner& r, const workspace::Config& ws,
                                                  const std::vector<std::string>& paths) {
  std::vector<std::string> out;
  if (paths.empty()) return out;
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  for (const auto& path : paths) {
    auto rel = workspace::RelPath(ws, path);
    if (!rel) continue;
    auto data = workspace::ReadConfinedFile(*root, *rel);
    if (!data) {
      if (IsNotExist(data.error()) || workspace::blockedByLocalTree(*root, *rel)) continue;
      return workspace::translateWorkspaceError(data.error());
    }
    if (workspace::hasWorkspaceConflictMarkers(*data)) out.push_back(*rel);
  }
  return out;
}

// An entry an earlier replay stopped at whose conflicts the workspace never
// followed (a restack or its --continue killed once the server answered): a
// child of the workspace's own changeset, open, its current patchset holding
// conflicts and built on the workspace's patchset, so that a replay would
// only make that patchset once more.
std::optional<v1::Changeset> unfollowedConflict(const v1::ChangesetStack& tree, const workspace::State& st) {
  if (st.CurrentChangesetID.empty()) return std::nullopt;
  for (const auto& e : tree.entries()) {
    if (!e.has_changeset() || e.parent_changeset_id() != st.CurrentChangesetID) continue;
    const v1::Changeset& cs = e.changeset();
    std::string status = TrimSpace(cs.status());
    if (!status.empty() && status != "draft") continue;
    const v1::Patchset* ps = workspace::currentPatchset(&cs);
    if (ps == nullptr || ps->conflicts_size() == 0 || TrimSpace(ps->base_kind()) != "patchset") continue;
    const auto* parent = workspace::stackEntryByChangesetSelector(&tree, e.parent_changeset_id());
    if (parent == nullptr || !parent->has_changeset() ||
        parent->changeset().current_patchset_id() != ps->base_patchset_id()) {
      continue;
    }
    return cs;
  }
  return std::nullopt;
}

}  // namespace

Err runStackRestack(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector,
                    bool children, bool all) {
  return withActiveStack(
      r, ctx, opts,
      [&](treeRun& run) -> Err {
        const workspace::State& st = run.local.state;
        auto onDisk = requireCleanWorkspace(run, kRestackHints);
        if (!onDisk) return onDisk.error();
        v1::RestackRequest req;
        req.set_stack_id(st.ActiveStackID);
        std::string start = TrimSpace(selector);
        // Sent as typed; a prefix of several entries is refused here first.
        if (auto picked = workspace::uniqueStackEntryByChangesetSelector(&run.tree, start); !picked) {
          return picked.error();
        }
        if (start.empty() && children) start = st.CurrentChangesetID;
        req.set_start_changeset_id(start);
        req.set_include_siblings(all);
        // The workspace's own changeset as the tree held it before the
        // replay: a replay whose files a killed restack never wrote is
        // followed now, as the server holds it.
        workspace::State next = st;
        if (const auto* own = workspace::stackEntryByChangesetSelector(&run.tree, st.CurrentChangesetID);
            own != nullptr && own->has_changeset() && own->changeset().status() == "draft" &&
            !own->changeset().current_patchset_id().empty()) {
          next.CurrentPatchsetID = own->changeset().current_patchset_id();
        }
        if (auto left = unfollowedConflict(run.tree, st)) {
          // Followed as the server holds it, not replayed once more.
          restackOutcome outcome;
          outcome.conflict = std::move(*left);
          if (Err e = followRestack(run, next, st.CurrentPatchsetID, outcome, *onDisk)) return e;
          if (opts.JSONOutput()) {
            v1::RestackResponse none;
            none.set_stack_id(st.ActiveStackID);
            return writeRestackJSON(run, none, {}, outcome, next.CurrentChangesetID);
          }
          if (!opts.Quiet) {
            printRestackConflictGuidance(r.out(), &*outcome.conflict, outcome.conflictPatchset(),
                                         st.CurrentChangesetID);
          }
          return {};
        }
        auto resp = callRestack(run, req);
        if (!resp) return resp.error();
        TestPausePoint("restack-answered");

        restackOutcome outcome = readRestackOutcome(*resp);
        for (const auto& cs : resp->entries()) {
          if (cs.id() == st.CurrentChangesetID) next.CurrentPatchsetID = cs.current_patchset_id();
        }
        if (Err e = followRestack(run, next, st.CurrentPatchsetID, outcome, *onDisk)) return e;

        if (opts.JSONOutput()) return writeRestackJSON(run, *resp, outcome.ids, outcome, next.CurrentChangesetID);
        if (opts.Quiet) return {};
        auto& w = r.out();
        if (outcome.ids.empty()) {
          w << "nothing to update\n";
          return {};
        }
        w << "updated: " << joinedIDs(outcome.ids) << "\n";
        if (outcome.conflict) {
          printRestackConflictGuidance(w, &*outcome.conflict, outcome.conflictPatchset(), st.CurrentChangesetID);
        }
        return {};
      });
}

Err runStackRestackContinue(const cli::Runner& r, const Context& ctx, const cli::Options& opts) {
  auto local = cli::loadLocalState(r);
  if (!local) return local.error();
  const workspace::State& st = local->state;
  if (Err e = requireActiveStack(st)) return e;
  if (st.CurrentChangesetID.empty()) {
    return UserError("no_active_stack", "no active dependency tree in workspace", "Run tw create first.");
  }
  auto lazy = workspace::currentLazyWorkspace(r);
  if (!lazy) return lazy.error();
  auto conflicts = workspace::readWorkspaceConflictState(r);
  if (!conflicts) return conflicts.error();
  const workspace::ConflictState& recorded = conflicts->first;

  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        auto S = workspace::getChangeset(s.Ctx(), s.Conn(), st.CurrentChangesetID);
        if (!S) return S.error();
        if (Err e = requireWritableChangeset(*S, st,
                                             "Run tw sync to bring the workspace onto it (it marks the conflicts), "
                                             "then resolve them and run tw restack --continue.")) {
          return e;
        }
        const v1::Patchset* sp = workspace::currentPatchset(&*S);
        if (!conflicts->second && (sp == nullptr || sp->conflicts_size() == 0)) {
          return UserError("no_restack_in_progress", "no unresolved conflicts to continue from",
                           "Run tw restack to update dependent changesets.");
        }
        auto marked = filesWithMarkers(r, local->workspace, pathsToCheck(recorded, sp));
        if (!marked) return marked.error();
        if (!marked->empty()) {
          return UserError("unresolved_conflicts", "conflict markers remain in " + joinedIDs(*marked),
                           "Remove <<<<<<< / ======= / >>>>>>> conflict markers in the file(s) above, then run tw "
                           "restack --continue.");
        }

        auto tree = workspace::getStack(s.Ctx(), s.Conn(), st.ActiveStackID);
        if (!tree) return tree.error();
        if (Err e = workspace::validateStackRecord(*tree)) return e;
        treeRun run{r, opts, *local, &s, std::move(*tree)};
        if (Err e = catchUpLaggingTree(run)) return e;

        v1::UpdateChangesetRequest req;
        req.set_changeset_id(S->id());
        req.set_expected_current_patchset_id(!st.CurrentPatchsetID.empty() ? st.CurrentPatchsetID
                                                                            : S->current_patchset_id());
        std::string base = st.BaseCommitID;
        if (base.empty()) base = run.tree.base_commit_id();
        if (base.empty()) base = S->base_commit_id();
        req.set_base_commit_id(base);
        if (Err e = setParentPatchsetBase(s, S->parent_changeset_id(), req,
                                          "Run tw restack after the base changeset has a patchset.")) {
          return e;
        }
        auto root = cli::workspaceRoot(r);
        if (!root) return root.error();
        // The resolution is recorded, then the state names it without the
        // conflicts: one move, said before the server is asked, so that a
        // continue killed before its answer is kept is finished or put back
        // as the server holds it.
        std::optional<sentWorkspaceEdits> sent;
        workspace::State next = st;
        workspace::workspaceMoveSteps move;
        move.root = *root;
        move.sent = wsmeta::OperationForward{S->id(), "", std::nullopt, st.ActiveStackID, "",
                                             req.expected_current_patchset_id(), req.patchset_kind(), false};
        move.record = [&]() -> Result<wsmeta::OperationForward> {
          auto got = sendWorkspaceEdits(run, *lazy ? &**lazy : nullptr, &run.tree, S->parent_changeset_id(), req);
          if (!got) return got.error();
          sent = std::move(*got);
          next.CurrentPatchsetID = sent->patchset.id();
          return wsmeta::OperationForward{S->id(), next.CurrentPatchsetID, std::nullopt, st.ActiveStackID, "", "", "",
                                          false};
        };
        move.commit = [&] { return writeTreeState(r, next, nullptr); };
        if (Err e = workspace::runWorkspaceMove(move)) return e;
        // What the workspace holds: the parent's snapshot with these edits.
        const v1::Patchset* np = &sent->patchset;
        const workspace::FileMap& onDisk = sent->onDisk;

        v1::RestackRequest rreq;
        rreq.set_stack_id(st.ActiveStackID);
        rreq.set_include_siblings(true);
        auto resp = callRestack(run, rreq);
        if (!resp) return resp.error();
        TestPausePoint("restack-answered");
        restackOutcome outcome = readRestackOutcome(*resp);
        std::vector<std::string> updated{S->id()};
        for (const auto& cs : resp->entries()) {
          if (cs.id() != S->id()) updated.push_back(cs.id());
          if (cs.id() == st.CurrentChangesetID) next.CurrentPatchsetID = cs.current_patchset_id();
        }
        if (Err e = followRestack(run, next, np->id(), outcome, onDisk)) return e;

        if (opts.JSONOutput()) return writeRestackJSON(run, *resp, updated, outcome, next.CurrentChangesetID);
        if (opts.Quiet) return {};
        auto& w = r.out();
        w << "resolved " << TerminalSafeLine(changesets::changesetIDLabel(S->id())) << " (patchset " << np->number()
          << ")\n";
        if (updated.size() > 1) w << "updated: " << joinedIDs({updated.begin() + 1, updated.end()}) << "\n";
        if (outcome.conflict) {
          printRestackConflictGuidance(w, &*outcome.conflict, outcome.conflictPatchset(), st.CurrentChangesetID);
        } else {
          w << "restack complete\n";
        }
        return {};
      },
      local->config);
}

}  // namespace tw::stacks
