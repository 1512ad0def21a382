// cs update: the workspace's edits as a new patchset of its current
// changeset, with the conflicts of an earlier sync checked first and cleared
// once the server took the update.
#include <ostream>

#include "base/coded_error.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/changeset_fetch.h"
#include "workspace/sync_conflicts.h"
#include "workspace/metadata.h"
#include "workspace/snapshot.h"
#include "workspace/stack_view.h"

namespace tw::changesets {
namespace {

// A changeset stacked on another holds only its own changes; the workspace
// holds its ancestors' too, so diffing it against the plain base would fold
// them into the new patchset. Such a changeset is updated by tw modify.
Err refuseStackedChangeset(cli::Session& s, const wsmeta::WorkspaceState& st) {
  // Without a stack id the workspace has no tree to consult, so the check ends here and costs no
  // server call.
  if (st.ActiveStackID.empty()) return {};
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), st.ActiveStackID);
  if (!tree) {
    // A tree the server no longer knows holds no ancestors.
    if (StatusCodeOf(tree.error()) == StatusCode::NotFound) return {};
    // Failures other than NotFound stop the update, because without the tree it is unknown whether
    // ancestors would be folded in.
    return tree.error();
  }
  for (const auto& e : tree->entries()) {
    // Both conditions matter: the entry must be the current changeset and must have a parent. With
    // B stacked on A, updating A passes because its parent id is empty, while updating B is
    // refused.
    if (e.changeset_id() != st.CurrentChangesetID || e.parent_changeset_id().empty()) continue;
    return UserError("stacked_changeset",
                     "changeset " + TerminalSafeLine(changesetIDLabel(st.CurrentChangesetID)) +
                         " is stacked on changeset " + TerminalSafeLine(changesetIDLabel(e.parent_changeset_id())) +
                         "; tw cs update would fold its base changeset's edits into the new patchset",
                     "Run tw modify to record a new patchset of a stacked changeset.");
  }
  return {};
}

}  // namespace

// Local checks come first and need no session: the workspace must have a current changeset, and
// its own conflicts must be resolved. Inside the session the stack check runs, then the edits are
// snapshotted and sent. The workspace files are touched only after the server answered, the
// patchset id first and the conflict record second, so a refused update leaves both as they were.
Err runChangesetUpdate(const cli::Runner& r, const Context& ctx, const cli::Options& opts) {
  auto st = cli::loadLocalState(r);
  if (!st) return st.error();
  const wsmeta::WorkspaceState& state = st->state;
  if (state.CurrentChangesetID.empty()) {
    return UserError("no_current_changeset", "no current changeset in workspace", "Run tw cs create first.");
  }
  auto conflicts = workspace::readWorkspaceConflictState(r);
  if (!conflicts) return conflicts.error();
  // A conflict record that names another changeset neither blocks this update nor is cleared by
  // it.
  bool ownConflicts = conflicts->second && conflicts->first.ChangesetID == state.CurrentChangesetID;
  if (ownConflicts) {
    auto root = cli::workspaceRoot(r);
    if (!root) return root.error();
    auto unresolved = workspace::unresolvedWorkspaceConflictPaths(*root, st->workspace, conflicts->first);
    if (!unresolved) return unresolved.error();
    // An empty list lets the update go on, but the record itself stays on disk until the server
    // has taken the edits.
    if (!unresolved->empty()) {
      return workspace::unresolvedConflictsError(*unresolved, "Resolve conflict markers, then run tw cs update again.");
    }
  }
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        if (Err e = refuseStackedChangeset(s, state)) return e;
        workspace::snapshotEnv env{r, st->config, st->workspace};
        auto edits = workspace::snapshotEdits(env, s.Ctx(), &s.Conn(), true);
        if (!edits) return edits.error();

        v1::UpdateChangesetRequest req;
        req.set_changeset_id(state.CurrentChangesetID);
        // The patchset id the workspace last recorded goes along as the expected one, so the
        // server can compare it with the one it holds.
        req.set_expected_current_patchset_id(state.CurrentPatchsetID);
        req.set_base_commit_id(state.BaseCommitID);
        // The edits are moved into the request, so edits->edits must not be read after this loop.
        for (auto& e : edits->edits) *req.add_file_edits() = std::move(e);
        req.set_conversation_id(st->workspace.ConversationID);
        auto& stub = s.Client<v1::ChangesetService>();
        auto ps = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/UpdateChangeset",
                            [&](grpc::ClientContext& c, v1::Patchset* o) { return stub.UpdateChangeset(&c, req, o); });
        if (!ps) return ps.error();

        std::string link = changesetWebURL(state.CurrentChangesetID);
        // The server answering with the id already recorded means no new patchset: p1 against p1
        // is unchanged, p1 against p2 is not. An empty recorded id counts as changed, so a first
        // patchset id gets written.
        bool unchanged = !state.CurrentPatchsetID.empty() && state.CurrentPatchsetID == ps->id();
        if (!unchanged) {
          // state is a const view of the loaded state, so a copy is changed and written; apart
          // from the patchset id it keeps the loaded values.
          wsmeta::WorkspaceState next = state;
          next.CurrentPatchsetID = ps->id();
          if (Err e = cli::writeWorkspaceState(r, next)) return e;
        }
        // This also runs when the patchset is unchanged, since the server accepted the resolved
        // files either way. It follows the state write, so if that write fails the conflict record
        // survives.
        if (ownConflicts) {
          if (Err e = workspace::clearWorkspaceConflictState(r)) return e;
        }
        // JSON is tested before Quiet, so with both set the document is still written.
        if (opts.JSONOutput()) {
          changesetOutput out;
          out.ChangesetID = state.CurrentChangesetID;
          out.PatchsetID = ps->id();
          out.PatchsetNumber = ps->number();
          out.WebURL = link;
          return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
        }
        if (opts.Quiet) return {};
        auto& w = r.out();
        if (unchanged) {
          w << "no changes since last patchset\n";
          return {};
        }
        w << "updated changeset " << TerminalSafeLine(changesetIDLabel(state.CurrentChangesetID)) << " patchset "
          << ps->number() << "\n";
        if (!link.empty()) w << "view: " << TerminalSafeLine(link) << "\n";
        return {};
      },
      st->config);
}

}  // namespace tw::changesets
