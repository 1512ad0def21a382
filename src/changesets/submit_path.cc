// Submitting the active path: the changesets from the tree's root down to
// the workspace's one, submitted one after another; after an ancestor
// landed, a draft below it is first restacked by the server onto the landed
// commit; below a changeset that neither landed nor was accepted to land,
// nothing is offered. The answer is built on the client in the form
// SubmitStack gives.
#include <map>
#include <ostream>

#include <re2/re2.h>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/check_watch.h"
#include "changesets/publish_wait.h"
#include "changesets/stack_submit.h"
#include "checkrun/capture.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/changeset_fetch.h"
#include "workspace/metadata.h"
#include "workspace/snapshot.h"
#include "workspace/stack_view.h"
#include "workspace/sync_cmd.h"

namespace tw::changesets {
namespace {

using Index = std::map<std::string, const v1::ChangesetStackEntry*>;

// The map's pointers lead into the tree passed in, so it must outlive the index, and assigning a
// new tree makes the old index stale. That is why submitActivePath rebuilds the index right after
// it replaces the tree.
Index indexEntries(const v1::ChangesetStack& tree) {
  Index out;
  for (const auto& e : tree.entries()) out[e.changeset_id()] = &e;
  return out;
}

// GetStack, checked so that every walk over it ends.
Result<v1::ChangesetStack> readTree(cli::Session& s, const std::string& id) {
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), id);
  if (!tree) return tree.error();
  if (Err e = workspace::validateStackRecord(*tree)) return e;
  return tree;
}

// Conflicts without a path are passed over. Paths a.txt and b.txt add "(a.txt, b.txt)" to the
// reason; with no paths the parentheses are left out too.
std::string conflictReason(const v1::Changeset& cs) {
  std::string paths;
  const v1::Patchset* ps = workspace::currentPatchset(&cs);
  if (ps != nullptr) {
    for (const auto& c : ps->conflicts()) {
      if (c.path().empty()) continue;
      if (!paths.empty()) paths += ", ";
      paths += c.path();
    }
  }
  std::string reason = kRestackConflictReason;
  return paths.empty() ? reason : reason + " (" + paths + ")";
}

bool hasConflicts(const v1::Changeset& cs) {
  const v1::Patchset* ps = workspace::currentPatchset(&cs);
  return ps != nullptr && ps->conflicts_size() > 0;
}

}  // namespace

// Trouble is reported in two ways. A changeset that cannot land becomes a blocked result, and the
// loop goes on to mark the rest. A failed Restack call, or a changeset that cannot be read at all,
// ends the run with an error and drops the results gathered so far.
Result<v1::SubmitStackResponse> submitActivePath(const cli::Runner& r, cli::Session& s, workspace::State& state,
                                                 bool wait, Duration timeout) {
  auto first = readTree(s, state.ActiveStackID);
  if (!first) return first.error();
  v1::ChangesetStack tree = std::move(*first);
  const auto* active = workspace::stackEntryByChangesetSelector(&tree, state.CurrentChangesetID);
  if (active == nullptr) {
    return UserError("stack_entry_not_found", "active changeset not found",
                     "Run tw deps to inspect available changesets.");
  }
  Index index = indexEntries(tree);
  // Copies: the tree is read again while the path is handled.
  std::vector<v1::ChangesetStackEntry> path;
  // Walks up from the active changeset and puts each parent in front: C on B on A gives A, B, C.
  // It ends at an entry with no parent or at a parent the tree does not hold.
  for (auto it = index.find(active->changeset_id()); it != index.end();
       it = index.find(it->second->parent_changeset_id())) {
    path.insert(path.begin(), *it->second);
    if (it->second->parent_changeset_id().empty()) break;
  }

  // Outside a workspace there is nothing to guard; any other failure to
  // read the conflicts stops the run.
  auto conflicts = workspace::readWorkspaceConflictState(r);
  if (!conflicts) {
    auto coded = AsError(conflicts.error());
    if (!coded || coded->Code != "not_in_workspace") return conflicts.error();
  }
  if (conflicts && conflicts->second) {
    const auto& c = conflicts->first;
    for (const auto& e : path) {
      // A record without a changeset id is held against the whole path, and an unknown patchset id
      // on either side counts as a match, so doubt blocks the run. For the workspace's own
      // changeset the locally recorded patchset is compared.
      if (!c.ChangesetID.empty() && c.ChangesetID != e.changeset_id()) continue;
      std::string ps = e.has_changeset() ? e.changeset().current_patchset_id() : std::string();
      if (e.changeset_id() == state.CurrentChangesetID && !state.CurrentPatchsetID.empty()) {
        ps = state.CurrentPatchsetID;
      }
      if (c.PatchsetID.empty() || ps.empty() || c.PatchsetID == ps) {
        return unresolvedTreeConflicts();
      }
    }
  }

  // A changeset on the path whose patchset records conflicts stops the run
  // before anything is submitted.
  for (const auto& e : path) {
    if (!e.has_changeset() || e.changeset().status() != "draft") continue;
    if (Err err = refuseConflictedPatchset(e.changeset(), workspace::currentPatchset(&e.changeset()))) return err;
  }

  auto& stacks = s.Client<v1::ChangesetStackService>();
  auto& changesets = s.Client<v1::ChangesetService>();
  changesetWaitConfig cfg = runnerWaitConfig(r);
  v1::SubmitStackResponse resp;
  resp.set_stack_id(state.ActiveStackID);
  // Carried down the path: landed says a changeset above is in, landedCommit is what the next
  // draft is restacked onto, and blocked, once set, stays set and makes the final status partial.
  bool landed = false, blocked = false;
  std::string landedCommit;
  for (size_t i = 0; i < path.size(); ++i) {
    const std::string id = path[i].changeset_id();
    if (i > 0 && landed) {
      // If this read fails, the older tree and its index stay in use as a pair.
      if (auto again = readTree(s, state.ActiveStackID)) {
        tree = std::move(*again);
        index = indexEntries(tree);
      }
    }
    auto found = index.find(id);
    // An entry that is gone from the newly read tree is taken from the copy in path.
    v1::ChangesetStackEntry entry = found != index.end() ? *found->second : path[i];
    v1::Changeset cs = entry.changeset();
    // After a landing above, the changeset is read by id as well. A failed read is fatal only when
    // the entry carries no changeset to fall back on.
    if (!entry.has_changeset() || (i > 0 && landed)) {
      auto got = workspace::getChangeset(s.Ctx(), s.Conn(), id);
      if (got) {
        cs = std::move(*got);
      } else if (!entry.has_changeset()) {
        return got.error();
      }
    }
    // Added before a branch can leave the iteration, so results and path keep the same indexes;
    // the look at the result above, at i - 1, depends on it.
    v1::SubmitStackEntryResult* res = resp.add_results();
    // A changeset that landed earlier is reported, not submitted again, and still counts as a
    // landing. So a repeated run picks up midway: with A submitted as commit c1 and B a draft, B
    // is restacked onto c1.
    if (cs.status() == "submitted") {
      res->set_changeset_id(cs.id());
      res->set_status("submitted");
      res->set_commit_id(cs.commit_id());
      landed = true;
      if (!cs.commit_id().empty()) landedCommit = cs.commit_id();
      continue;
    }
    // Nothing lands before the changeset it stacks on: below one that
    // neither landed nor was accepted to land, the rest of the path waits.
    if (i > 0) {
      // Blocking spreads one step at a time: if A is blocked, B gets BlockedOnStackParent, and C
      // then sees B's status and gets the same. A pending_publish above does not block.
      const std::string& above = resp.results(static_cast<int>(i) - 1).status();
      if (above != "submitted" && above != "pending_publish") {
        res->set_changeset_id(cs.id().empty() ? id : cs.id());
        res->set_status("blocked");
        res->set_blocked_reason("BlockedOnStackParent");
        blocked = true;
        continue;
      }
    }
    auto parent = index.find(entry.parent_changeset_id());
    bool parentSubmitted = !entry.parent_changeset_id().empty() && parent != index.end() &&
                           parent->second->changeset().status() == "submitted";
    const v1::Patchset* cur = workspace::currentPatchset(&cs);
    // A root whose patchset is still based on another patchset needs a restack though nothing
    // above it landed; the target is then the tree's own base commit.
    bool rootOnPatchset = entry.state() == "needs_restack" && entry.parent_changeset_id().empty() && cur != nullptr &&
                          cur->base_kind() == "patchset";
    if (!blocked && cs.status() == "draft" && (landed || parentSubmitted || rootOnPatchset)) {
      if (Err e = workspace::promoteOpenChildrenOfSubmittedParents(s.Ctx(), s.Conn(), tree)) return e;
      v1::RestackRequest rreq;
      rreq.set_stack_id(state.ActiveStackID);
      rreq.set_start_changeset_id(id);
      rreq.set_target_base_commit_id(landed ? landedCommit : tree.base_commit_id());
      auto restacked = rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/Restack",
                                 [&](grpc::ClientContext& c, v1::RestackResponse* o) {
                                   return stacks.Restack(&c, rreq, o);
                                 });
      // Unimplemented is let through: on a server without Restack the changeset is tried as it
      // stands, and the needs_restack test below still stops one marked as out of date.
      if (!restacked && StatusCodeOf(restacked.error()) != StatusCode::Unimplemented) return restacked.error();
      if (restacked) {
        const v1::Changeset* conflicting = nullptr;
        // One conflicting entry in the answer blocks this changeset, even if the conflict lies in
        // another one restacked with it; the reason lists the paths of the conflicting one.
        for (const auto& c : restacked->entries()) {
          if (hasConflicts(c)) {
            conflicting = &c;
            break;
          }
        }
        if (conflicting != nullptr) {
          res->set_changeset_id(cs.id());
          res->set_status("blocked");
          res->set_blocked_reason(conflictReason(*conflicting));
          blocked = true;
          continue;
        }
        if (auto again = readTree(s, state.ActiveStackID)) {
          tree = std::move(*again);
          index = indexEntries(tree);
        }
        // Both need refreshing: the old entry could still say needs_restack, and the old changeset
        // would supply an outdated expected patchset id to the submission.
        if (auto it = index.find(id); it != index.end()) entry = *it->second;
        if (auto got = workspace::getChangeset(s.Ctx(), s.Conn(), id)) cs = std::move(*got);
        // A new patchset of the workspace's own changeset is not written
        // to state.json: the files still hold the old one, and naming the
        // new one would let the next tw modify undo what the restack
        // brought. tw sync brings it in.
      }
    }
    // Catches conflicts that the restack answer did not show, and those of a changeset that was
    // not restacked.
    if (hasConflicts(cs)) {
      res->set_changeset_id(cs.id());
      res->set_status("blocked");
      res->set_blocked_reason(conflictReason(cs));
      blocked = true;
      continue;
    }
    // Reached when no restack was made or when it did not settle the entry; the changeset is then
    // not sent.
    if (entry.state() == "needs_restack") {
      res->set_changeset_id(entry.changeset_id());
      res->set_status("blocked");
      res->set_blocked_reason("NeedsBaseUpdate");
      blocked = true;
      continue;
    }
    v1::SubmitChangesetRequest sreq;
    sreq.set_changeset_id(cs.id());
    sreq.set_expected_current_patchset_id(cs.current_patchset_id());
    auto submitted = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/SubmitChangeset",
                               [&](grpc::ClientContext& c, v1::SubmitChangesetResponse* o) {
                                 return changesets.SubmitChangeset(&c, sreq, o);
                               });
    res->set_changeset_id(cs.id());
    // The reason is more than display text: submitWhenChecksReport searches it for the pending
    // check, so the server's wording has to survive in it.
    if (!submitted) {
      res->set_status("blocked");
      res->set_blocked_reason(cliSubmitBlockReason(submitted.error()));
      blocked = true;
      continue;
    }
    res->set_status(submitted->status());
    res->set_commit_id(submitted->commit_id());
    res->set_pending_publish_id(submitted->pending_publish_id());
    // An answer of submitted is waited on too, because publication supplies the commit ids used
    // below.
    if (wait && (submitted->status() == "pending_publish" || submitted->status() == "submitted")) {
      publishWaitRequest preq;
      preq.changesetID = cs.id();
      preq.displayName = cs.id();
      preq.timeout = timeout;
      preq.config = &cfg;
      auto published = waitForChangesetPublished(s.Ctx(), s.Conn(), preq);
      if (!published) {
        // Not landing (failed, or not in time) is no success of the run.
        res->set_status("blocked");
        res->set_blocked_reason(cliSubmitBlockReason(published.error()));
        blocked = true;
        continue;
      }
      if (!published->commitID.empty()) {
        res->set_status("submitted");
        res->set_commit_id(published->commitID);
        res->set_pending_publish_id("");
        // The result names the changeset's own commit, but the next draft goes onto the main
        // line's. With commitID c7 and mainCommitID m9, the result says c7 and the restack target
        // is m9.
        landedCommit = !published->mainCommitID.empty() ? published->mainCommitID : published->commitID;
        landed = true;
      }
    } else if (!wait && submitted->status() == "submitted") {
      // The first non-empty id wins, the ref's new commit before the changeset's own, the same
      // preference as in the waiting branch.
      for (const std::string& c : {submitted->new_ref_commit_id(), submitted->commit_id()}) {
        if (!c.empty()) {
          landedCommit = c;
          break;
        }
      }
      landed = true;
    }
    // A submit_merge patchset that replaced the one just sent is taken as a sign of landing, even
    // if the answer said only pending_publish.
    if (!landed) {
      auto again = workspace::getChangeset(s.Ctx(), s.Conn(), cs.id());
      const v1::Patchset* now = again ? workspace::currentPatchset(&*again) : nullptr;
      if (now != nullptr && !cs.current_patchset_id().empty() && now->id() != cs.current_patchset_id() &&
          now->kind() == "submit_merge") {
        landed = true;
      }
    }
  }
  resp.set_status(blocked ? "partial" : "submitted");
  return resp;
}

// Runs the whole path again on each attempt. Changesets that landed in an earlier attempt are
// found as submitted and passed over, so a repeat continues where the last one stopped.
Result<v1::SubmitStackResponse> submitWhenChecksReport(const cli::Runner& r, const cli::Options& opts,
                                                       cli::Session& s, workspace::State& state, Duration timeout) {
  static const re2::RE2 kPending(R"re(required check "([^"]+)" has no result)re");
  changesetWaitConfig cfg = runnerWaitConfig(r);
  checkWaitEnv env;
  env.runner = r;
  env.opts = opts;
  env.user = s.Config();
  env.config = &cfg;
  env.required = [&r](const Context& c, const v1::Changeset& x) {
    return checkrun::workspaceRequiredChecksForChangeset(r, c, x);
  };
  v1::SubmitStackResponse latest;
  // The duration handed in becomes the publication timeout for that attempt, unlike in
  // runChangesetSubmit, where publication is waited for after the retry.
  auto attempt = [&](Duration left) -> Result<pendingCheck> {
    auto got = submitActivePath(r, s, state, true, left);
    if (!got) return got.error();
    latest = std::move(*got);
    for (const auto& res : latest.results()) {
      std::string name;
      // The first matching reason decides; BlockedOnStackParent on the entries below it does not
      // match. When the path is blocked for other reasons an empty pendingCheck goes back, and the
      // caller gets the partial response instead of a wait.
      if (re2::RE2::PartialMatch(res.blocked_reason(), kPending, &name) && !name.empty()) {
        return pendingCheck{name, res.changeset_id()};
      }
    }
    return pendingCheck{};
  };
  if (Err e = retrySubmitWhileChecksPending(s.Ctx(), s.Conn(), timeout, attempt, env)) return e;
  return latest;
}

}  // namespace tw::changesets
