// tw create: a changeset placed in a dependency tree (on the active
// changeset, on --base, as a sibling or as a new root), its first patchset
// holding only what the workspace adds beyond its parent, then state.json,
// the report and, with --submit, the submission of the path to it.
#include <optional>
#include <ostream>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "changesets/records.h"
#include "changesets/review.h"
#include "changesets/stack_submit.h"
#include "changesets/check_watch.h"
#include "changesets/create_pending.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/changeset_fetch.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"
#include "workspace/overlap.h"
#include "workspace/slice_check.h"
#include "workspace/snapshot.h"
#include "workspace/stack_view.h"
#include "workspace/workspace_move.h"

namespace tw::changesets {
namespace {

Err standaloneDraft(const v1::Changeset& cs, const std::string& id) {
  std::string handle = displayChangesetID(&cs);
  if (handle.empty()) handle = ShortChangesetID(id);
  if (handle.empty()) handle = id;
  handle = TerminalSafeLine(handle);
  return UserError("workspace_changeset_exists", "workspace already has standalone draft changeset " + handle,
                   "Submit or abandon it first (tw submit " + handle + "), or update it with tw cs update.");
}

// The tree landed together with changes the workspace does not hold yet.
Err landedWithoutWorkspace(const std::string& tree) {
  return UserError("sync_required",
                   "dependency tree " + TerminalSafeLine(tree) +
                       " landed together with changes this workspace does not have yet; nothing was created",
                   "Run tw sync to bring them in (your edits are kept), then run tw create again.");
}

}  // namespace

std::pair<std::string, std::string> splitChangesetMessage(const std::string& message,
                                                          const std::string& description) {
  std::string text = TrimSpace(message);
  size_t nl = text.find('\n');
  if (nl == std::string::npos) return {text, description};
  std::string title = TrimSpace(text.substr(0, nl));
  std::string rest = TrimSpace(text.substr(nl + 1));
  if (rest.empty()) return {title, description};
  // A description given as well follows the message's own lines.
  return {title, description.empty() ? rest : rest + "\n\n" + description};
}

Result<std::string> requiredCommandMessage(const std::string& value, const std::string& prompt,
                                           const std::string& message, const std::string& hint, const cli::Runner& r,
                                           const cli::Options& opts) {
  std::string v = TrimSpace(value);
  if (!v.empty()) return v;
  bool interactive = !opts.Quiet && !opts.NonInteractive && r.Getenv("TERM") != "dumb" && r.stdinIsConsole();
  if (interactive) {
    r.errOut() << prompt << std::flush;
    std::string line;
    std::getline(r.in(), line);
    if (r.in().bad()) return UserError("read_failed", "cannot read the answer from standard input");
    v = TrimSpace(line);
    if (!v.empty()) return v;
  }
  return UserError("message_required", message, hint);
}

Err runStackCreate(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const stackCreateRequest& req) {
  if (Err e = req.empty.validate()) return e;
  auto asked = requiredCommandMessage(req.title, "Changeset title: ", "create requires --message",
                                      "Run tw create --message <title>.", r, opts);
  if (!asked) return asked.error();
  // Named, not bound: the lambdas below read them, which clang 14 (the
  // fuzz build) allows only for variables.
  const auto message = splitChangesetMessage(*asked, req.description);
  const std::string& title = message.first;
  const std::string& description = message.second;

  auto st = cli::loadLocalState(r);
  if (!st) return st.error();
  const auto& state = st->state;
  if (state.ActiveStackID.empty() && state.CurrentChangesetID.empty() && !state.CurrentPatchsetID.empty()) {
    return unsupportedWorkspaceState();
  }
  auto lazy = workspace::currentLazyWorkspace(r);
  if (!lazy) return lazy.error();

  // Kept for the submission after the session that created the changeset.
  workspace::State next;
  changesetOutput out;
  std::string handle;
  bool submitFailed = false;
  Err result;
  Err made = cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        if (Err e = workspace::checkWorkspaceSlice(s.Ctx(), s.Conn(), st->workspace, false, "tw create --message <title>")) return e;
        auto& changesets = s.Client<v1::ChangesetService>();
        std::string activeStack = state.ActiveStackID;
        std::string current = state.CurrentChangesetID;
        if (activeStack.empty() && !current.empty()) {
          auto cs = workspace::getChangeset(s.Ctx(), s.Conn(), current);
          if (!cs) {
            if (StatusCodeOf(cs.error()) != StatusCode::NotFound) return cs.error();
            current.clear();
          } else if (cs->status() == "submitted" || cs->status() == "abandoned") {
            current.clear();
          } else if (cs->stack_id().empty()) {
            return standaloneDraft(*cs, current);
          } else {
            activeStack = cs->stack_id();
          }
        }
        bool newTree = req.root || activeStack.empty();
        v1::ChangesetStack tree;
        if (newTree) {
          tree.set_base_commit_id(state.BaseCommitID);
        } else {
          auto got = workspace::getStack(s.Ctx(), s.Conn(), activeStack);
          if (!got) return got.error();
          tree = std::move(*got);
          if (Err e = workspace::validateStackRecord(tree)) return e;
        }

        std::string base = TrimSpace(req.base);
        std::string selector = base;
        if (selector.empty() && !req.root && !current.empty()) selector = current;
        if (!base.empty() && !newTree) {
          // A handle or prefix of an entry of the active tree names that
          // entry, as the help promises.
          auto entry = workspace::uniqueStackEntryByChangesetSelector(&tree, base);
          if (!entry) return entry.error();
          if (*entry != nullptr) selector = (*entry)->changeset_id();
        }
        if (req.sibling && !selector.empty()) {
          const auto* e = workspace::stackEntryByChangesetSelector(&tree, selector);
          if (e == nullptr) {
            return UserError("stack_entry_not_found", "active changeset not found",
                             "Run tw deps to inspect available changesets.");
          }
          selector = e->parent_changeset_id();
        }
        std::string snapshotSelector = selector;

        std::string baseCommit = state.BaseCommitID;
        bool landedSwitch = false;
        if (!newTree && tree.status() == "closed" && base.empty() && !req.sibling) {
          if (!selector.empty()) {
            auto landed = workspace::getChangeset(s.Ctx(), s.Conn(), selector);
            if (!landed && StatusCodeOf(landed.error()) != StatusCode::NotFound) return landed.error();
            if (landed && landed->status() == "submitted" && !landed->commit_id().empty()) {
              baseCommit = landed->commit_id();
              if (*lazy) {
                // The layer moves onto the landing first, as a full
                // workspace's base moves below: a new tree on content the
                // layer's base lacks would show the landed edits as its own.
                auto moved = landLazyOnTree(s, state, tree, **lazy, st->workspace);
                if (!moved) return moved.error();
                if (!*moved) return landedWithoutWorkspace(activeStack);
                st->state = workspace::State{};
                st->state.BaseCommitID = baseCommit;
                snapshotSelector.clear();
              }
              landedSwitch = !*lazy;
            } else {
              // Neither landed nor known: its content is the workspace's
              // own again, taken against the plain base.
              snapshotSelector.clear();
            }
          }
          selector.clear();
          newTree = true;
        }

        std::string parentID, parentPatchset, parentCurrent, parentShown;
        if (!selector.empty()) {
          auto parent = workspace::getChangeset(s.Ctx(), s.Conn(), selector);
          if (!parent) return parent.error();
          if (parent->current_patchset_id().empty()) {
            return UserError("parent_has_no_patchset", "base changeset has no current patchset",
                             "Run tw modify on the parent before creating a child.");
          }
          parentID = parent->id();
          parentPatchset = parentCurrent = parent->current_patchset_id();
          parentShown = displayChangesetID(&*parent);
          if (parentShown.empty()) parentShown = ShortChangesetID(parentID);
        }

        workspace::snapshotEnv env{r, st->config, st->workspace};
        std::pair<std::string, workspace::FileMap> snap;
        Result<workspace::workspaceEdits> edits = workspace::workspaceEdits{};
        if (*lazy) {
          std::string ancestorsBase = state.BaseCommitID;
          if (ancestorsBase.empty()) ancestorsBase = (*lazy)->rec.BaseCommit;
          if (ancestorsBase.empty()) ancestorsBase = st->workspace.BaseCommitID;
          auto ancestors =
              workspace::resolveStackAncestorEdits(env, s.Ctx(), &s.Conn(), ancestorsBase, &tree, snapshotSelector);
          if (!ancestors) return ancestors.error();
          edits = lazyReviewedEdits(env, s, **lazy, *ancestors, req.yes, opts);
        } else {
          auto through = createBaseSnapshot(s, env, tree, state, snapshotSelector);
          if (!through) return through.error();
          snap = std::move(through->snapshot);
          // Built on what the workspace holds: its own patchset is the base.
          if (through->held && !parentID.empty()) parentPatchset = state.CurrentPatchsetID;
          auto review = reviewEdits(snap.second, workspace::IncludedPaths(st->workspace), req.yes, r, opts);
          edits = workspace::snapshotEditsReviewed(env, s.Ctx(), &s.Conn(), snap.first, snap.second, review);
        }
        if (!edits) return edits.error();
        if (edits->edits.empty() && !req.empty.allowEmpty) {
          // Built on a changeset, the edits are counted from it, not from the base.
          return nothingToChange(r, req.empty.ifChanged, opts,
                                 parentID.empty() ? "the base" : "changeset " + TerminalSafeLine(parentShown));
        }

        // A landed tree moves the workspace's base through its landings, when
        // the main line from the base is exactly those: otherwise the new
        // tree would start on content the workspace lacks.
        std::optional<workspace::BaseSnapshot> moved;
        if (landedSwitch) {
          auto base = workspace::readBaseSnapshot(r);
          if (!base) return base.error();
          if (base->CommitID.empty()) base->CommitID = state.BaseCommitID;
          auto got = landedHeldBase(s, env, tree, state, *base);
          if (!got) return got.error();
          if (!*got) return landedWithoutWorkspace(activeStack);
          moved = std::move(*got);
          baseCommit = moved->CommitID;
        }

        v1::SliceRef sliceRef;
        sliceRef.set_account(st->workspace.Account);
        sliceRef.set_slice(st->workspace.Slice);
        if (Err e = reserveCreateRecords(r)) return e;
        struct releaseRoom {
          const cli::Runner& r;
          ~releaseRoom() { releaseCreateRecords(r); }
        } released{r};
        auto placed = placeNewChangeset(
            s, r, placeRequest{newTree, activeStack, sliceRef, baseCommit, parentID, parentPatchset, title, description});
        if (!placed) return placed.error();
        const std::string treeID = placed->stackID;
        const std::string csID = placed->changesetID;
        // What is left on the server when this create stops from here on:
        // the changeset, empty unless the server recorded the edits and
        // only its answer was lost.
        auto leftBehind = [&](const Err& cause) -> Err {
          std::string what = "tw create added changeset " + TerminalSafeLine(changesetIDLabel(csID)) +
                             " to dependency tree " + TerminalSafeLine(treeID);
          std::string why = TerminalSafeLine(StatusMessageOrText(cause));
          auto now = workspace::getChangeset(s.Ctx(), s.Conn(), csID);
          Error e("create_incomplete", "", "");
          if (now && now->patchsets_size() > 0) {
            e.Message = what + " and the server recorded its edits, but the create stopped before this workspace "
                               "named it (" + why + ")";
            e.Hint = "Run tw status: it finishes the create first when it is not finished yet, and names the "
                     "changeset as the workspace's own.";
          } else if (now) {
            e.Message = what + " but could not give it its edits (" + why + "); the changeset is left empty";
            e.Hint = "Run tw create again: it gives this changeset the edits instead of adding another.";
          } else {
            e.Message = what + " but could not give it its edits (" + why + "), and could not ask the server "
                               "whether the changeset holds them now (" +
                        TerminalSafeLine(StatusMessageOrText(now.error())) + ")";
            e.Hint = "Run tw status once the server answers: it shows whether the workspace names the changeset "
                     "(tw cs show " + TerminalSafeLine(changesetIDLabel(csID)) + " shows what it holds).";
          }
          e.Cause = cause;
          return Err(std::move(e));
        };

        v1::UpdateChangesetRequest ureq;
        ureq.set_changeset_id(csID);
        ureq.set_base_commit_id(baseCommit);
        for (auto& e : edits->edits) *ureq.add_file_edits() = std::move(e);
        if (!parentPatchset.empty()) {
          ureq.set_base_kind("patchset");
          ureq.set_base_patchset_id(parentPatchset);
          ureq.set_expected_parent_patchset_id(parentCurrent);
        }
        auto root = cli::workspaceRoot(r);
        if (!root) return leftBehind(root.error());
        // The first patchset is recorded, then the state names it: one
        // move, so that a create killed in between is finished by the next
        // command instead of leaving a changeset the workspace never names.
        std::optional<v1::Patchset> ps;
        std::optional<workspace::WorkspaceMetadataStore> store;
        next.CurrentChangesetID = csID;
        next.BaseCommitID = state.BaseCommitID;
        next.ActiveStackID = treeID;
        workspace::Config cfg;
        workspace::workspaceMoveSteps move;
        move.root = *root;
        if (moved) {
          auto opened = workspace::openWorkspaceMetadataStore(r);
          if (!opened) return leftBehind(opened.error());
          store = std::move(*opened);
          next.BaseCommitID = baseCommit;
          cfg = store->config;
          cfg.BaseCommitID = baseCommit;
          move.stage = [&] { return store->StageForwardBase(cfg, *moved); };
        }
        move.record = [&]() -> Result<wsmeta::OperationForward> {
          auto got = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/UpdateChangeset",
                               [&](grpc::ClientContext& c, v1::Patchset* o) {
                                 return changesets.UpdateChangeset(&c, ureq, o);
                               });
          if (!got) return got.error();
          ps = std::move(*got);
          next.CurrentPatchsetID = ps->id();
          wsmeta::OperationForward f{csID, ps->id(), std::nullopt, treeID, moved ? baseCommit : "", "", "", true};
          // The workspace's conflicts stay as they are.
          auto kept = workspace::ReadConflictStateAt(*root);
          if (kept && kept->HasConflicts()) f.Conflicts = kept->ToJSON();
          return f;
        };
        // Said before the server is asked, so that a create killed before
        // its answer is kept is finished or put back as the server holds it
        // (never a second changeset for the same edits).
        wsmeta::OperationForward asked{csID, "", std::nullopt, treeID, moved ? baseCommit : "", "", "", true};
        if (auto kept = workspace::ReadConflictStateAt(*root); kept && kept->HasConflicts()) {
          asked.Conflicts = kept->ToJSON();
        }
        move.sent = std::move(asked);
        // The tree with the new entry, read before the state is written so
        // that the tree cache goes with it.
        std::optional<v1::ChangesetStack> now;
        move.commit = [&]() -> Err {
          if (!treeID.empty()) {
            if (auto got = workspace::getStack(s.Ctx(), s.Conn(), treeID)) now = std::move(*got);
          }
          if (moved) return store->CommitBase(next, cfg, std::move(*moved), nullptr);
          return cli::writeWorkspaceState(r, next);
        };
        if (Err e = workspace::runWorkspaceMove(move)) {
          // Once recorded, the move is finished by the lock's holder (or
          // the next command): only a failure before it leaves the
          // changeset empty.
          if (!ps) return leftBehind(e);
          return e;
        }
        if (Err e = clearPendingCreate(r)) return e;
        v1::Changeset created;
        created.set_id(csID);
        const v1::Changeset* cs = &created;

        handle = changesetIDLabel(cs->id());
        out.ChangesetID = cs->id();
        out.PatchsetID = ps->id();
        out.PatchsetNumber = ps->number();
        out.DependencyID = treeID;
        out.WebURL = changesetWebURL(cs->id());
        std::vector<std::string> excluded{cs->id()};
        if (!treeID.empty()) excluded = workspace::excludeChangesetIDsFromStack(cs->id(), now ? &*now : nullptr);
        std::vector<std::string> paths(ps->changed_paths().begin(), ps->changed_paths().end());
        out.OverlapWarnings =
            workspace::collectPathOverlapWarnings(r, s.Ctx(), &s.Conn(), s.Config(), &sliceRef, paths, excluded);
        if (!opts.JSONOutput() && !opts.Quiet) {
          auto& w = r.out();
          w << "created " << TerminalSafeLine(handle) << " patchset " << ps->number() << "\n";
          if (!out.WebURL.empty()) w << "view: " << TerminalSafeLine(out.WebURL) << "\n";
          w << "dependencies: " << TerminalSafeLine(treeID) << "\n";
          workspace::printOverlapWarnings(w, out.OverlapWarnings);
        }
        if (!req.submit) return {};
        auto resp = submitWhenChecksReport(r, opts, s, next, req.watchTimeout);
        if (!resp) {
          submitFailed = true;
          return resp.error();
        }
        displaySubmitStackResponse(&*resp);
        out.Submit = submitDependenciesOutputFromProto(&*resp).ToJSON();
        if (resp->status() == "partial") {
          result = UserError("submit_blocked", "created " + TerminalSafeLine(handle) + " but could not submit it",
                             "Fix what blocks it, then run tw submit.");
        }
        if (!opts.JSONOutput() && !opts.Quiet) writeSubmitResultsText(r, *resp);
        reportFailingChecks(r, s.Ctx(), s.Conn(), &*resp, s.Config(), opts);
        return landPathInWorkspace(r, s, opts, next, *resp);
      },
      st->config);
  if (made) {
    if (submitFailed && opts.JSONOutput()) (void)cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
    return made;
  }
  if (opts.JSONOutput()) {
    if (Err e = cli::WriteJSONOutput(r.out(), opts, out.ToJSON())) return e;
  }
  return result;
}

}  // namespace tw::changesets
