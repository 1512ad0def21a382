// cs create: the guard against a second live changeset, the edits (reviewed
// before anything is uploaded), CreateChangeset and its first patchset, then
// state.json and the report.
#include <ostream>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "changesets/review.h"
#include "cli/web_links.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/edit_source.h"
#include "workspace/lazy_changeset_hooks.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"
#include "workspace/overlap.h"
#include "workspace/paths.h"
#include "workspace/snapshot.h"
#include "workspace/stack_view.h"

namespace tw::changesets {

// Creates a changeset from the workspace's edits and records it locally.
// runChangesetCreateWithOptions loads the local state, refuses if a live changeset is already
// recorded, gathers reviewed edits from either a lazy layer or a base snapshot, and then makes two
// server calls: one for the changeset, one for its first patchset. Only after both succeed is the
// workspace state written, and then comes either the report or, with submit requested, a separate
// submission after the session callback has returned. The helpers cover the guard, the
// nothing-changed result and the lazy path.
constexpr const char* kMainRef = "refs/global/main";

std::string changesetIDLabel(const std::string& changesetID) { return ChangesetLabel(changesetID); }

// A link that cannot be built becomes an empty string instead of an error, so a missing web
// address does not fail a create that has already succeeded; the report then leaves out the
// "view:" line.
std::string changesetWebURL(const std::string& changesetID) {
  auto link = cli::webResourceURL("/cs/" + changesetIDLabel(changesetID));
  return link ? *link : std::string();
}

Err guardChangesetCreate(cli::Session& s, const wsmeta::WorkspaceState& st) {
  if (st.CurrentChangesetID.empty()) return {};
  v1::Changeset cs;
  if (Err e = s.GetChangeset(st.CurrentChangesetID, &cs)) {
    // A recorded id the server does not know cannot block a new changeset. Any other failure
    // leaves the old one's status unknown, so it stops the create.
    if (StatusCodeOf(e) == StatusCode::NotFound) return {};
    return e;
  }
  if (cs.status() == "abandoned" || cs.status() == "submitted") return {};
  std::string handle = displayChangesetID(&cs);
  if (handle.empty()) handle = ShortChangesetID(st.CurrentChangesetID);
  if (handle.empty()) handle = st.CurrentChangesetID;
  // Cleaned after the fallbacks, so whichever form of the id was chosen is made fit for the
  // terminal before it enters a message.
  handle = TerminalSafeLine(handle);
  // A missing status is treated as draft, which also avoids a message ending in an empty status.
  if (cs.status().empty() || cs.status() == "draft") {
    return UserError("workspace_changeset_exists", "workspace already has draft changeset " + handle,
                     "Run tw cs update to add a new patchset, or submit/abandon the current changeset before creating "
                     "another one.");
  }
  return UserError("workspace_changeset_exists",
                   "workspace already has changeset " + handle + " with status " + TerminalSafeLine(cs.status()),
                   "Run tw cs status " + handle + " to inspect it before creating another changeset.");
}

Err nothingToChange(const cli::Runner& r, bool ifChanged, const cli::Options& opts, const std::string& since) {
  if (!ifChanged) {
    return UserError("nothing_to_change", "nothing changed since " + since + ", so no changeset was created",
                     "Edit files first. In a scheduled job, pass --if-changed to make this a no-op that exits 0; "
                     "--allow-empty creates an empty changeset anyway.");
  }
  // Tested before Quiet, so a script asking for JSON still gets a document with created set to
  // false when both are set.
  if (opts.JSONOutput()) {
    Json doc = Json::object();
    doc["created"] = false;
    doc["reason"] = "nothing_to_change";
    return cli::WriteJSONOutput(r.out(), opts, doc);
  }
  if (!opts.Quiet) r.out() << "nothing changed; no changeset created\n";
  return {};
}

Result<workspace::workspaceEdits> lazyReviewedEdits(const workspace::snapshotEnv& env, cli::Session& s,
                                                    workspace::lazyWorkspace& lazy,
                                                    const workspace::FileEdits& ancestors, bool yes,
                                                    const cli::Options& opts) {
  auto source = workspace::lazyLayerEditSourceFor(env.runner, env.ws, ancestors);
  if (!source) return source.error();
  const auto& hooks = workspace::installedLazyChangesetHooks();
  // The hook has to be tested before it is called below. A missing edit source or a missing hook
  // both end as the same unsupported error.
  if (!*source || !hooks.baseManifest) return workspace::lazyChangesetSupportMissing();
  auto review = reviewLazyEdits(hooks.baseManifest(lazy), ancestors, env.ws, yes, env.runner, opts);
  workspace::snapshotStats stats;
  // The commit id and file map are passed empty because the source supplies the comparison with
  // the base. The stats are required by the call but are dropped here.
  return workspace::snapshotEditsFromSourceWithStats(env, s.Ctx(), &s.Conn(), **source, "", workspace::FileMap{}, true,
                                                     0, 0, review, stats);
}

Err runChangesetCreateWithOptions(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                  const createRequest& req) {
  // Conflicting flags are refused before local state is read or a session is opened.
  if (Err e = req.empty.validate()) return e;
  auto st = cli::loadLocalState(r);
  if (!st) return st.error();
  // With --submit the submission runs on its own once the changeset and its
  // first patchset exist and state.json names them.
  std::string submitID;
  Err made = cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        // Runs before the edits are gathered, so a refused create does no scanning or uploading.
        if (Err e = guardChangesetCreate(s, st->state)) return e;
        auto lazy = workspace::currentLazyWorkspace(r);
        if (!lazy) return lazy.error();
        workspace::snapshotEnv env{r, st->config, st->workspace};
        // Result needs a starting value; both branches below replace it.
        Result<workspace::workspaceEdits> edits = workspace::workspaceEdits{};
        if (*lazy) {
          // The layer knows its own base: no base snapshot is read.
          edits = lazyReviewedEdits(env, s, **lazy, {}, req.yes, opts);
        } else {
          auto base = workspace::readBaseSnapshot(r);
          if (!base) return base.error();
          auto review = reviewEdits(base->Files, workspace::IncludedPaths(st->workspace), req.yes, r, opts);
          edits = workspace::snapshotEditsReviewed(env, s.Ctx(), &s.Conn(), base->CommitID, base->Files, review);
        }
        if (!edits) return edits.error();
        if (edits->edits.empty() && !req.empty.allowEmpty) return nothingToChange(r, req.empty.ifChanged, opts);

        auto& stub = s.Client<v1::ChangesetService>();
        v1::CreateChangesetRequest creq;
        creq.mutable_authoring_slice()->set_account(st->workspace.Account);
        creq.mutable_authoring_slice()->set_slice(st->workspace.Slice);
        creq.set_target_ref(kMainRef);
        creq.set_base_commit_id(st->state.BaseCommitID);
        creq.set_title(req.title);
        creq.set_description(req.description);
        auto created = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/CreateChangeset",
                                 [&](grpc::ClientContext& c, v1::Changeset* o) { return stub.CreateChangeset(&c, creq, o); });
        if (!created) return created.error();

        v1::UpdateChangesetRequest ureq;
        ureq.set_changeset_id(created->id());
        ureq.set_base_commit_id(st->state.BaseCommitID);
        // Moves each edit out, so edits must not be read after this loop. With --allow-empty the
        // list may be empty, and the patchset is then requested with no file edits.
        for (auto& e : edits->edits) *ureq.add_file_edits() = std::move(e);
        ureq.set_conversation_id(st->workspace.ConversationID);
        auto ps = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/UpdateChangeset",
                            [&](grpc::ClientContext& c, v1::Patchset* o) { return stub.UpdateChangeset(&c, ureq, o); });
        if (!ps) return ps.error();

        // Built fresh, not copied from the old state, so a field not set here takes its default.
        // The base commit is carried over explicitly because creating a changeset does not move
        // it.
        wsmeta::WorkspaceState next;
        next.CurrentChangesetID = created->id();
        next.CurrentPatchsetID = ps->id();
        next.BaseCommitID = st->state.BaseCommitID;
        next.ActiveStackID = created->stack_id();
        if (Err e = cli::writeWorkspaceState(r, next)) return e;
        if (req.submit) {
          // A non-empty submitID is the signal to submit after the session callback ends; the
          // create report below is skipped in that case.
          submitID = created->id();
          return Err();
        }

        changesetOutput out;
        out.ChangesetID = created->id();
        out.PatchsetID = ps->id();
        out.PatchsetNumber = ps->number();
        out.DependencyID = created->stack_id();
        out.WebURL = changesetWebURL(created->id());
        std::vector<std::string> paths(ps->changed_paths().begin(), ps->changed_paths().end());
        out.OverlapWarnings = workspace::collectPathOverlapWarnings(r, s.Ctx(), &s.Conn(), s.Config(),
                                                                    &creq.authoring_slice(), paths, {created->id()});
        if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
        if (opts.Quiet) return {};
        auto& w = r.out();
        w << "created changeset " << TerminalSafeLine(changesetIDLabel(created->id())) << " patchset " << ps->number()
          << "\n";
        if (!out.WebURL.empty()) w << "view: " << TerminalSafeLine(out.WebURL) << "\n";
        workspace::printOverlapWarnings(w, out.OverlapWarnings);
        return {};
      },
      st->config);
  // made is true when it holds an error. An empty submitID covers the successful ends with nothing
  // left to submit: a reported create, or a no-op under --if-changed.
  if (made || submitID.empty()) return made;
  // The id is passed explicitly, and true asks the submission to wait, for up to the parsed
  // timeout.
  return runChangesetSubmit(r, ctx, opts, submitID, true, req.watchTimeout);
}

}  // namespace tw::changesets
