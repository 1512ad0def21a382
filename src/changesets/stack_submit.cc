// tw submit: which form a run takes (the active path, one changeset, the
// whole tree or a subtree), the tree and subtree forms with SubmitStack and
// the waits for what they published, and the printers of a tree
// submission's results.
#include "changesets/stack_submit.h"

#include <map>
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/check_watch.h"
#include "changesets/publish_wait.h"
#include "changesets/records.h"
#include "cli/model.h"
#include "cli/session.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/changeset_fetch.h"
#include "workspace/metadata.h"
#include "workspace/slice_check.h"
#include "workspace/stack_view.h"

namespace tw::changesets {

// The active path, the whole-tree form and the subtree form all refuse with this one error, and
// each returns it before it sends a submission, so nothing lands while the markers stand.
Err unresolvedTreeConflicts() {
  // In a dependency tree the resolution is recorded, and the dependents
  // replayed onto it, by the restack.
  return UserError("unresolved_conflicts", "workspace has unresolved sync conflicts",
                   "Fix the conflict markers, then run tw restack --continue and tw submit again.");
}

namespace {

// A changeset accepted but still publishing counts as submitted here; submitBlocked and
// writeSubmitResultsText use the answer to choose between a partly done submission and one where
// nothing went through.
bool anySubmitted(const v1::SubmitStackResponse& resp) {
  for (const auto& res : resp.results()) {
    if (res.status() == "submitted" || res.status() == "pending_publish") return true;
  }
  return false;
}

// The way past an abandoned changeset that holds a dependent back: the
// dependent moves onto the nearest ancestor still open (or becomes a root). Empty when no blocked entry stacks on an abandoned one.
std::string abandonedParentHint(const v1::ChangesetStack& tree, const v1::SubmitStackResponse& resp) {
  // The map points into the entries of `tree`, so it is only good while `tree` lives unchanged.
  std::map<std::string, const v1::ChangesetStackEntry*> byID;
  for (const auto& e : tree.entries()) byID[e.changeset_id()] = &e;
  // An id the tree does not hold, the empty parent of a root included, and an entry without its
  // changeset both give false. That is what stops the walk over `onto` below.
  auto abandoned = [&](const std::string& id) {
    auto it = byID.find(id);
    return it != byID.end() && it->second->has_changeset() && it->second->changeset().status() == "abandoned";
  };
  auto landed = [&](const std::string& id) {
    auto it = byID.find(id);
    return it != byID.end() && it->second->has_changeset() && it->second->changeset().status() == "submitted";
  };
  // The first blocked result that stacks directly on an abandoned changeset decides the hint;
  // later ones are not looked at. With C blocked on B (abandoned), and B on A (submitted, a root),
  // `onto` goes from B to A to empty, and the hint reads tw move C --onto root.
  for (const auto& res : resp.results()) {
    if (res.status() != "blocked") continue;
    auto self = byID.find(res.changeset_id());
    // A blocked changeset whose own parent is not abandoned is passed over, even if an abandoned
    // one lies further down: moving the changeset directly on top of the abandoned one is what
    // frees the rest.
    if (self == byID.end() || !abandoned(self->second->parent_changeset_id())) continue;
    // The nearest open ancestor; past landed ones too, whose dependents
    // stand at the root. The tree holds no loop (checked when read).
    std::string onto = self->second->parent_changeset_id();
    while (abandoned(onto) || landed(onto)) onto = byID[onto]->parent_changeset_id();
    std::string child = TerminalSafeLine(changesetIDLabel(res.changeset_id()));
    std::string gone = TerminalSafeLine(changesetIDLabel(self->second->parent_changeset_id()));
    return "It stacks on " + gone + ", which was abandoned: run tw move " + child + " --onto " +
           (onto.empty() ? std::string("root") : TerminalSafeLine(changesetIDLabel(onto))) +
           ", then run tw submit again.";
  }
  return {};
}

// The same for the tree as the server holds it now; empty when it cannot
// be read (the plain hint then stands).
std::string abandonedParentHintOf(cli::Session& s, const std::string& treeID, const v1::SubmitStackResponse& resp) {
  // Reads the tree anew after the submission, so the statuses the hint rests on include what just
  // landed.
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), treeID);
  // The walk in abandonedParentHint has no loop check of its own, so a record that fails
  // validation must not reach it.
  if (!tree || workspace::validateStackRecord(*tree)) return {};
  return abandonedParentHint(*tree, resp);
}

// Picks one way on for the whole response, in this order: an archived slice, then the abandoned
// parent's hint, then a conflict, then the general advice. Both callers print the per-changeset
// reasons first, which is what "(above)" refers to.
Err submitBlocked(const v1::SubmitStackResponse& resp, const std::string& abandonedHint) {
  bool conflict = false;
  for (const auto& res : resp.results()) {
    // Matched by prefix because the colliding paths follow the fixed words.
    // writeSubmitDependencies has by then replaced each reason with its display form, so that form
    // has to keep these openings for the tw sync hint to appear.
    conflict = conflict || HasPrefix(res.blocked_reason(), kRestackConflictReason) ||
               HasPrefix(res.blocked_reason(), kLandingConflictReason);
  }
  // An archived slice is read-only: nothing of it lands until it is
  // unarchived, which no fix in the workspace changes.
  for (const auto& res : resp.results()) {
    const std::string& why = res.blocked_reason();
    if (!HasPrefix(why, "slice ") || !HasSuffix(why, " is archived")) continue;
    // Cuts the slice's name out from between the fixed words: "slice tools is archived" has 23
    // characters, less 6 for "slice " and 12 for " is archived" leaves the 5 of "tools".
    std::string slice = why.substr(6, why.size() - 6 - std::string(" is archived").size());
    return UserError("submit_blocked",
                     std::string(anySubmitted(resp) ? "could not submit every changeset" : "nothing was submitted") +
                         ": " + TerminalSafeLine(why),
                     "An archived slice is read-only: ask an admin of its account to run tw slice unarchive " +
                         TerminalSafeLine(slice) + ", then run tw submit again.");
  }
  // A conflict of a replay onto what landed, or of a landing with the main
  // line, is resolved on the main line: sync brings it in and marks the
  // conflicts.
  return UserError("submit_blocked", anySubmitted(resp) ? "could not submit every changeset" : "nothing was submitted",
                   !abandonedHint.empty() ? abandonedHint
                   : conflict ? "Run tw sync to bring in what landed and mark the conflicts, fix the markers, then run "
                              "tw restack --continue and tw submit again."
                            : "Fix what blocks it (above), then run tw submit again.");
}

// The active path: conflicts of the current patchset stop it first.
Err runStackSubmitActivePath(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                             const cli::LocalState& local, bool wait, Duration timeout) {
  // Read from the workspace before a session is opened, so a conflicted workspace is refused
  // without asking the server.
  auto conflicts = workspace::readWorkspaceConflictState(r);
  if (!conflicts) return conflicts.error();
  const auto& c = conflicts->first;
  const auto& st = local.state;
  // Conflicts recorded for another changeset or patchset do not stop this one. An empty id on the
  // record, or no current patchset in the state, counts as a match, so a record that cannot be
  // told apart stops the submission.
  if (conflicts->second && (c.ChangesetID.empty() || c.ChangesetID == st.CurrentChangesetID) &&
      (c.PatchsetID.empty() || st.CurrentPatchsetID.empty() || c.PatchsetID == st.CurrentPatchsetID)) {
    return unresolvedTreeConflicts();
  }
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        // A copy, because the submission may put a new current patchset into it after a restack,
        // while `local` is const. The landing step at the end needs the updated one.
        workspace::State state = st;
        // What landed before this submission was said when it landed.
        std::set<std::string> landedBefore;
        // Only shapes the printed text, so a tree that cannot be read is no error: the set stays
        // empty and each submitted result is printed. It must be read before the submission, or
        // what lands now would be taken for old and left out.
        if (auto tree = workspace::getStack(s.Ctx(), s.Conn(), state.ActiveStackID)) {
          for (const auto& e : tree->entries()) {
            if (e.has_changeset() && e.changeset().status() == "submitted") landedBefore.insert(e.changeset_id());
          }
        }
        auto resp = wait ? submitWhenChecksReport(r, opts, s, state, timeout)
                         : submitActivePath(r, s, state, false, timeout);
        if (!resp) return resp.error();
        // The results are shown before a partial submission is turned into an error, so the user
        // sees what did land as well as what was blocked.
        if (Err e = writeSubmitDependencies(r, opts, *resp, &landedBefore)) return e;
        reportFailingChecks(r, s.Ctx(), s.Conn(), &*resp, s.Config(), opts);
        // A partial submission returns here and never reaches landPathInWorkspace, which moves the
        // workspace only once the whole path has landed.
        if (resp->status() == "partial") return submitBlocked(*resp, abandonedParentHintOf(s, state.ActiveStackID, *resp));
        return landPathInWorkspace(r, s, opts, state, *resp);
      },
      local.config);
}

}  // namespace

Err refuseConflictedPatchset(const v1::Changeset& cs, const v1::Patchset* ps) {
  // No patchset at hand means nothing to refuse; the caller goes on as with a patchset free of
  // conflicts.
  if (ps == nullptr || ps->conflicts_size() == 0) return {};
  std::vector<std::string> paths;
  for (const auto& c : ps->conflicts()) {
    // Blank paths are left out of the message only. If none remains, the refusal still stands,
    // just without a list.
    if (!TrimSpace(c.path()).empty()) paths.push_back(c.path());
  }
  std::string name = TerminalSafeLine(changesetIDLabel(cs.id()));
  return UserError("unresolved_conflicts",
                   "changeset " + name + " records unresolved conflicts in patchset " + std::to_string(ps->number()) +
                       (paths.empty() ? std::string() : ": " + TerminalSafeLine(Join(paths, ", "))),
                   "Run tw restack to mark them in the workspace, fix the markers, then run tw restack --continue "
                   "and submit again.");
}

Err landingConflictError(Err e, const std::string& changesetID, bool own) {
  // `st` points into `e`, so its message has to be read before `e` is moved into the new error's
  // cause below.
  const StatusError* st = StatusOf(e);
  std::string prefix = std::string(kLandingConflictReason) + " in ";
  // Expects the server's fixed words followed by the paths: from "merge conflict with the main
  // line in a.txt" the part after the prefix, "a.txt", goes into the new message. An error without
  // a status, or with other words, is handed back untouched.
  if (st == nullptr || !HasPrefix(st->message, prefix)) return e;
  std::string name = TerminalSafeLine(changesetIDLabel(changesetID));
  std::string fix = "tw sync to bring in the main line and mark the conflicts, fix the markers, then run tw modify "
                    "and submit again.";
  Error out("merge_conflict",
            "changeset " + name + " does not merge onto the main line: its changes and the main line's collide in " +
                TerminalSafeLine(st->message.substr(prefix.size())),
            (own ? "Run " : "In a workspace on changeset " + name + ", run ") + fix);
  // The server's error stays attached as the cause, so the new code and wording do not lose the
  // original status.
  out.Cause = std::move(e);
  return Err(std::move(out));
}

Result<std::vector<v1::Changeset>> unlandedBaseChangesets(cli::Session& s, const v1::Changeset& cs) {
  std::vector<v1::Changeset> out;
  // A changeset outside a tree has nothing below it, and there is no tree id to ask for.
  if (cs.stack_id().empty()) return out;
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), cs.stack_id());
  if (!tree) {
    // No tree to read: the server, which refuses a landing out of order
    // itself, decides.
    StatusCode c = StatusCodeOf(tree.error());
    // Only a server without trees or a tree that does not exist gives an empty answer. Other
    // failures are returned, since an empty list would read as "nothing below is waiting to land".
    if (c == StatusCode::Unimplemented || c == StatusCode::NotFound) return out;
    return tree.error();
  }
  if (Err e = workspace::validateStackRecord(*tree)) return e;
  std::map<std::string, const v1::ChangesetStackEntry*> byID;
  for (const auto& e : tree->entries()) byID[e.changeset_id()] = &e;
  auto self = byID.find(cs.id());
  // The tree no longer holds this changeset, so it gives no base changesets to wait for.
  if (self == byID.end()) return out;
  // The record holds no loop (checked above), so the walk ends.
  for (auto it = byID.find(self->second->parent_changeset_id()); it != byID.end();
       it = byID.find(it->second->parent_changeset_id())) {
    // A copy, since its id and parent are overwritten below and the tree record has to keep its
    // own values for the walk.
    v1::Changeset parent = it->second->changeset();
    // The tree may list an entry by id alone; its status is then fetched, because without one it
    // could not be told whether it has landed.
    if (!it->second->has_changeset()) {
      auto got = workspace::getChangeset(s.Ctx(), s.Conn(), it->first);
      if (!got) return got.error();
      parent = std::move(*got);
    }
    // Callers name the changeset by this id, so it is filled from the entry when the record leaves
    // it empty.
    if (parent.id().empty()) parent.set_id(it->first);
    // The tree says where it sits now.
    parent.set_parent_changeset_id(it->second->parent_changeset_id());
    // Skips the entry but not the walk: with D on C (submitted) on B (draft), the result for D
    // still holds B.
    if (parent.status() == "submitted" || parent.status() == "pending_publish") continue;
    out.push_back(std::move(parent));
  }
  return out;
}

Err baseChangesetsNotLanded(const v1::Changeset& cs, const std::vector<v1::Changeset>& unlanded,
                            const workspace::State& st, bool hasWorkspace) {
  // Each name carries its status, and an empty status is shown as draft, for example "B (draft), A
  // (abandoned)".
  std::vector<std::string> names;
  for (const auto& p : unlanded) {
    names.push_back(TerminalSafeLine(changesetIDLabel(p.id())) + " (" +
                    TerminalSafeLine(p.status().empty() ? std::string("draft") : p.status()) + ")");
  }
  std::string name = TerminalSafeLine(changesetIDLabel(cs.id()));
  std::string whole = "tw submit " + name + " --with-dependencies";
  std::string hint;
  // An abandoned base never lands: the way is to stack what lies on it
  // onto what lies below it.
  size_t gone = 0;
  while (gone < unlanded.size() && TrimSpace(unlanded[gone].status()) != "abandoned") ++gone;
  if (gone < unlanded.size()) {
    // The changeset to move is the one listed just before the abandoned one, or `cs` itself when
    // that comes first. For D with `unlanded` C, B (abandoned), A, `gone` is 1, so C is moved onto
    // A, the parent of B.
    std::string onIt = gone == 0 ? name : TerminalSafeLine(changesetIDLabel(unlanded[gone - 1].id()));
    const std::string& below = unlanded[gone].parent_changeset_id();
    std::string move = "tw move " + onIt + " --onto " +
                       (below.empty() ? std::string("root") : TerminalSafeLine(changesetIDLabel(below)));
    std::string then = "to take it off the abandoned " + TerminalSafeLine(changesetIDLabel(unlanded[gone].id())) +
                       ", then tw submit " + name + " again.";
    // The move is offered directly only when the workspace is on this tree; elsewhere the user
    // first has to switch to the changeset in a workspace of its slice.
    if (hasWorkspace && st.ActiveStackID == cs.stack_id()) {
      hint = "Run " + move + " " + then;
    } else {
      hint = "In a workspace of the slice, run tw switch " + name + ", then " + move + " " + then;
    }
  } else if (hasWorkspace && st.ActiveStackID == cs.stack_id() && st.CurrentChangesetID == cs.id()) {
    hint = "Run tw submit to land the path from the root down to it, base changesets first.";
  } else if (hasWorkspace && st.ActiveStackID == cs.stack_id()) {
    hint = "Run tw switch " + name + ", then tw submit, to land the path from the root down to it; or " + whole +
           " to land its whole dependency tree.";
  } else {
    hint = "Run " + whole + " to land its whole dependency tree, base changesets first.";
  }
  return UserError("base_changeset_not_landed",
                   "changeset " + name + " stacks on " + Join(names, ", ") + ", which " +
                       (names.size() == 1 ? "has" : "have") + " not landed; it cannot land before " +
                       (names.size() == 1 ? "it" : "them"),
                   hint);
}

Err unsupportedWorkspaceState() {
  return UserError("unsupported_workspace_state", "workspace metadata is from an unsupported pre-dependency format",
                   "Run tw init in a new directory or use a one-time migration tool.");
}

// ---- Records and printers.

Json submitDependencyResultOutput::ToJSON() const {
  // The id and status are written even when empty; the other three appear only when they hold
  // something, so readers must take a missing key as empty.
  return JSONObject()
      .Add("changeset_id", ChangesetID)
      .Add("status", Status)
      .AddOmitEmpty("commit_id", CommitID)
      .AddOmitEmpty("pending_publish_id", PendingPublishID)
      .AddOmitEmpty("blocked_reason", BlockedReason)
      .Build();
}

Json submitDependenciesOutput::ToJSON() const {
  // Started as an array so that a submission without results still gives an empty list under
  // "results".
  Json results = Json::array();
  for (const auto& r : Results) results.push_back(r.ToJSON());
  return JSONObject().Add("dependency_id", DependencyID).Add("status", Status).Add("results", results).Build();
}

void displaySubmitStackResponse(v1::SubmitStackResponse* resp) {
  if (resp == nullptr) return;
  // Changes the caller's response in place, so whatever reads it afterwards sees the display form
  // and no longer the server's own words.
  for (auto& r : *resp->mutable_results()) r.set_blocked_reason(displaySubmitBlockedReason(r.blocked_reason()));
}

submitDependenciesOutput submitDependenciesOutputFromProto(const v1::SubmitStackResponse* resp) {
  submitDependenciesOutput out;
  // A null response gives a record with empty id, status and results, not an error.
  if (resp == nullptr) return out;
  out.DependencyID = resp->stack_id();
  out.Status = resp->status();
  for (const auto& r : resp->results()) {
    out.Results.push_back({r.changeset_id(), r.status(), r.commit_id(), r.pending_publish_id(),
                           displaySubmitBlockedReason(r.blocked_reason())});
  }
  return out;
}

void writeSubmitResultsText(const cli::Runner& r, const v1::SubmitStackResponse& resp,
                            const std::set<std::string>* landedBefore) {
  auto& w = r.out();
  for (const auto& res : resp.results()) {
    // Leaves out only rows that are submitted and were so before this run; a blocked or pending
    // row is printed even if its id is in the set.
    if (landedBefore != nullptr && res.status() == "submitted" && landedBefore->count(res.changeset_id())) continue;
    std::string name = TerminalSafeLine(changesetIDLabel(res.changeset_id()));
    // The reason decides the form, not the status: a row with a reason prints as blocked whatever
    // its status says.
    if (!res.blocked_reason().empty()) {
      w << "blocked " << name << ": " << TerminalSafeLine(res.blocked_reason()) << "\n";
    } else {
      w << TerminalSafeLine(res.status()) << " " << name << "\n";
    }
  }
  // Looks at all the results, including those skipped above, so a partial run whose only submitted
  // rows landed earlier still says "dependencies partially submitted".
  if (resp.status() == "partial") w << (anySubmitted(resp) ? "dependencies partially submitted\n" : "nothing was submitted\n");
}

Err writeSubmitDependencies(const cli::Runner& r, const cli::Options& opts, v1::SubmitStackResponse& resp,
                            const std::set<std::string>* landedBefore) {
  displaySubmitStackResponse(&resp);
  // Machine output comes before the quiet check, so quiet does not silence it. It also ignores
  // `landedBefore`: the record lists every result.
  if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, submitDependenciesOutputFromProto(&resp).ToJSON());
  if (!opts.Quiet) writeSubmitResultsText(r, resp, landedBefore);
  return {};
}

std::string cliSubmitBlockReason(const Err& e) {
  // No error gives an empty reason, which the printers take as not blocked.
  if (!e) return {};
  const StatusError* st = StatusOf(e);
  if (st == nullptr) return e.Text();
  if (!st->message.empty()) return st->message;
  return StatusCodeName(st->code);
}

// ---- Subtrees.

Result<bool> conflictInStackSubtree(cli::Session& s, const std::string& treeID, const std::string& subtree,
                                    const workspace::ConflictState& conflicts, const std::string& currentID) {
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), treeID);
  if (!tree) {
    // Without trees on the server there is no ancestry to walk, so the conflicts count as inside
    // only when they belong to the workspace's current changeset.
    if (StatusCodeOf(tree.error()) == StatusCode::Unimplemented) return conflicts.ChangesetID == currentID;
    return tree.error();
  }
  if (Err e = workspace::validateStackRecord(*tree)) return e;
  auto picked = workspace::uniqueStackEntryByChangesetSelector(&*tree, subtree);
  if (!picked) return picked.error();
  const auto* root = *picked;
  // A selector that picks no entry has no subtree for the conflicts to lie in.
  if (root == nullptr) return false;
  std::map<std::string, const v1::ChangesetStackEntry*> byID;
  for (const auto& e : tree->entries()) byID[e.changeset_id()] = &e;
  // The record holds no loop (checked above), so the walk ends.
  for (auto it = byID.find(conflicts.ChangesetID); it != byID.end(); it = byID.find(it->second->parent_changeset_id())) {
    if (it->first == root->changeset_id()) return true;
  }
  return false;
}

// ---- tw submit.

Err runStackSubmit(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& arg,
                   bool withDependencies, const std::string& subtreeFlag, bool wait, Duration timeout) {
  std::string subtree = TrimSpace(subtreeFlag);
  if (!withDependencies && subtree.empty()) {
    // A named changeset without a tree flag is submitted alone, whatever the workspace holds.
    if (!TrimSpace(arg).empty()) return runChangesetSubmit(r, ctx, opts, arg, wait, timeout);
    auto local = cli::loadLocalState(r);
    if (!local) return local.error();
    const auto& st = local->state;
    // Only a patchset with neither tree nor changeset is refused here. A changeset without a tree
    // goes on to the single-changeset form below.
    if (st.ActiveStackID.empty() && st.CurrentChangesetID.empty() && !st.CurrentPatchsetID.empty()) {
      return unsupportedWorkspaceState();
    }
    if (!st.ActiveStackID.empty() && !st.CurrentChangesetID.empty()) {
      return runStackSubmitActivePath(r, ctx, opts, *local, wait, timeout);
    }
    if (st.CurrentChangesetID.empty()) {
      // With nothing to submit the way on is a new changeset, which a slice
      // gone or changed under the workspace cannot take: that is said first.
      Err gone = cli::withConfigSession(
          r, ctx,
          [&](cli::Session& s) -> Err {
            return workspace::checkWorkspaceSlice(s.Ctx(), s.Conn(), local->workspace, false,
                                                  "tw create --message <title>");
          },
          local->config);
      // Only errors whose code starts with "slice_" end the run here. Others, such as a failed
      // connection, are dropped, and runChangesetSubmit reports on its own what stands in the way.
      if (auto coded = AsError(gone); coded && coded->Code.starts_with("slice_")) return gone;
    }
    return runChangesetSubmit(r, ctx, opts, "", wait, timeout);
  }

  auto resolved = cli::resolveChangesetTargetWithConfig(r, nullptr, arg);
  if (!resolved) return resolved.error();
  const cli::ChangesetTarget& t = *resolved;
  // Stricter than the plain form above: a whole tree or subtree cannot be submitted from a state
  // that names a changeset but no tree.
  if (t.State.ActiveStackID.empty() && (!t.State.CurrentChangesetID.empty() || !t.State.CurrentPatchsetID.empty())) {
    return unsupportedWorkspaceState();
  }
  std::string treeID = t.State.ActiveStackID;
  // A named changeset's dependencies are those of its own tree, which need
  // not be the workspace's: submitting the workspace's tree instead would
  // land changesets nobody named.
  if (!TrimSpace(arg).empty()) {
    auto cs = workspace::getChangeset(r, ctx, t.ChangesetID, t.Config);
    if (!cs) return cs.error();
    treeID = cs->stack_id();
  }
  // Covers both a workspace without a tree and a named changeset that belongs to none, since
  // `treeID` was replaced by the latter's.
  if (treeID.empty()) {
    return UserError("no_active_stack", "no active dependency tree in workspace",
                     "Run tw create first or pass a dependent changeset id.");
  }

  workspace::ConflictState conflicts;
  bool hasConflicts = false;
  // Conflicts in the workspace's files matter only to the workspace's own tree; another tree can
  // be submitted from here in spite of them.
  if (t.HasWorkspace && t.State.ActiveStackID == treeID) {
    auto read = workspace::readWorkspaceConflictState(r);
    if (!read) return read.error();
    conflicts = read->first;
    hasConflicts = read->second;
    // Settles what needs no server: for the whole tree any conflict stops the run, and for a
    // subtree so does one with no changeset recorded or one on the subtree's root itself. A
    // conflict elsewhere is placed by conflictInStackSubtree once a session is open.
    if (hasConflicts && (subtree.empty() || conflicts.ChangesetID.empty() ||
                         model::ChangesetSelectorMatches(subtree, conflicts.ChangesetID))) {
      return unresolvedTreeConflicts();
    }
  }
  changesetWaitConfig cfg = runnerWaitConfig(r);
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        // Has to come before the request below, which may land changesets at once. A conflict
        // outside the subtree does not hold it back.
        if (hasConflicts && !subtree.empty()) {
          auto inside = conflictInStackSubtree(s, treeID, subtree, conflicts, t.State.CurrentChangesetID);
          if (!inside) return inside.error();
          if (*inside) return unresolvedTreeConflicts();
        }
        v1::SubmitStackRequest req;
        req.set_stack_id(treeID);
        // Empty for the whole-tree form; otherwise the selector as the user gave it, trimmed.
        req.set_subtree_root_changeset_id(subtree);
        auto& stub = s.Client<v1::ChangesetStackService>();
        auto resp = rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/SubmitStack",
                              [&](grpc::ClientContext& c, v1::SubmitStackResponse* o) {
                                return stub.SubmitStack(&c, req, o);
                              });
        if (!resp) return resp.error();
        // What did not publish is a failure of the run, reported after the
        // results are shown.
        Err published;
        if (wait) {
          for (const auto& res : resp->results()) {
            // Blocked and other results have nothing to publish, so waiting for them would only
            // run into the timeout.
            if (res.status() != "pending_publish" && res.status() != "submitted") continue;
            publishWaitRequest preq;
            preq.changesetID = res.changeset_id();
            preq.displayName = res.changeset_id();
            // The full timeout goes to each changeset in turn, so three results can take up to
            // three times as long in all.
            preq.timeout = timeout;
            preq.config = &cfg;
            auto got = waitForChangesetPublished(s.Ctx(), s.Conn(), preq);
            // Keeps the first failure and goes on waiting for the rest, so one changeset that does
            // not publish does not cut short the others.
            if (!got && !published) published = got.error();
          }
        }
        if (Err e = writeSubmitDependencies(r, opts, *resp)) return e;
        reportFailingChecks(r, s.Ctx(), s.Conn(), &*resp, s.Config(), opts);
        // A publish failure goes ahead of the blocked error: when both happened, the blocked
        // changesets show only in the results already written.
        if (published) return published;
        if (resp->status() == "partial") return submitBlocked(*resp, abandonedParentHintOf(s, treeID, *resp));
        return {};
      },
      t.Config);
}

}  // namespace tw::changesets
