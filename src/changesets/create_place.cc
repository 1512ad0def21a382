// Where tw create puts its changeset, and what it measures the edits
// against; see create_pending.h.
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/terminal_text.h"
#include "changesets/create_pending.h"
#include "changesets/records.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/changeset_fetch.h"
#include "workspace/held_snapshot.h"

namespace tw::changesets {
namespace {

constexpr const char* kCreateTargetRef = "refs/global/main";

bool isDraft(const v1::Changeset& cs) {
  std::string st = TrimSpace(cs.status());
  return st.empty() || st == "draft";
}

// The one a stopped create left, when it goes where this one would.
Result<bool> samePlace(cli::Session& s, const pendingCreate& p, const v1::Changeset& left, const placeRequest& req) {
  // This comparison needs no server call, so it comes before the tree is read.
  if (left.parent_changeset_id() != req.parentID) return false;
  // A create into the active tree reuses a changeset left in that tree, but not one whose create
  // made its own tree.
  if (!req.newTree) return !p.newTree && left.stack_id() == req.activeStack;
  if (!p.newTree) return false;
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), p.stackID);
  if (!tree) {
    // A tree that is gone or closed to this user cannot be the place. Other failures are passed
    // on, because a false here makes the caller abandon the changeset.
    StatusCode c = StatusCodeOf(tree.error());
    if (c == StatusCode::NotFound || c == StatusCode::PermissionDenied) return false;
    return tree.error();
  }
  // The tree must stand on the same base and hold one entry; a second entry means it has been put
  // to other use since.
  return tree->base_commit_id() == req.baseCommit && tree->entries_size() == 1;
}

// The record's changeset, when it is still an empty draft.
Result<std::optional<v1::Changeset>> leftEmpty(cli::Session& s, const pendingCreate& p) {
  using none = std::optional<v1::Changeset>;
  auto left = workspace::getChangeset(s.Ctx(), s.Conn(), p.changesetID);
  if (!left) {
    // These two codes read as nothing left, so the create clears the record and goes on; another
    // failure stops it with the record still in place.
    StatusCode c = StatusCodeOf(left.error());
    if (c == StatusCode::NotFound || c == StatusCode::PermissionDenied) return none();
    return left.error();
  }
  // A changeset that has a patchset or is past draft is no longer an empty leftover, so it is
  // neither refilled nor abandoned.
  if (!isDraft(*left) || left->patchsets_size() > 0) return none();
  return none(std::move(*left));
}

}  // namespace

// Tries the tree through `selector` first, unless it has moved on, then what the workspace holds,
// and last the tree again if it was passed over at first.
Result<createBase> createBaseSnapshot(cli::Session& s, const workspace::snapshotEnv& env, v1::ChangesetStack& tree,
                                      const workspace::State& state, const std::string& selector) {
  createBase out;
  bool own = !selector.empty() && selector == state.CurrentChangesetID && !state.CurrentPatchsetID.empty();
  bool movedOn = false;
  if (own) {
    const v1::Changeset* cur = nullptr;
    for (const auto& e : tree.entries()) {
      if (e.changeset_id() == selector && e.has_changeset()) cur = &e.changeset();
    }
    // A changeset absent from the tree counts as moved on too. With state.json at patchset p1 and
    // the tree's draft at p2, this is true and the tree is not tried first.
    movedOn = cur == nullptr || !isDraft(*cur) || cur->current_patchset_id() != state.CurrentPatchsetID;
  }
  Err treeErr;
  if (!movedOn) {
    auto through = workspace::stackBaseSnapshotThroughChangeset(env, s.Ctx(), &s.Conn(), &tree, selector);
    if (through) {
      out.snapshot = std::move(*through);
      return out;
    }
    auto coded = AsError(through.error());
    // A base mismatch on the workspace's own changeset is the one failure the held files can stand
    // in for; it is kept in case there are none.
    if (!own || !coded || coded->Code != "workspace_base_mismatch") return through.error();
    treeErr = through.error();
  }
  auto base = workspace::readBaseSnapshot(env.runner);
  if (!base) return base.error();
  auto held = workspace::heldTreeSnapshot(env, s.Ctx(), &s.Conn(), tree, state.CurrentChangesetID,
                                          state.CurrentPatchsetID, base->Files);
  if (!held) return held.error();
  if (!*held) {
    // A kept error means the tree was already tried, so it is returned instead of asking again.
    if (treeErr) return treeErr;
    auto through = workspace::stackBaseSnapshotThroughChangeset(env, s.Ctx(), &s.Conn(), &tree, selector);
    if (!through) return through.error();
    out.snapshot = std::move(*through);
    return out;
  }
  // The commit id stored with the base files wins, since the held files were built from those;
  // state.json's id fills in when it is empty.
  out.snapshot = {!base->CommitID.empty() ? base->CommitID : state.BaseCommitID, std::move(**held)};
  out.held = true;
  return out;
}

// Settles the old record before making anything new: there is one record file, and writing the
// next would lose the earlier changeset's id.
Result<placedChangeset> placeNewChangeset(cli::Session& s, const cli::Runner& r, const placeRequest& req) {
  auto& stacks = s.Client<v1::ChangesetStackService>();
  auto& changesets = s.Client<v1::ChangesetService>();
  auto pending = readPendingCreate(r);
  if (!pending) return pending.error();
  if (*pending) {
    auto left = leftEmpty(s, **pending);
    if (!left) return left.error();
    if (*left) {
      auto same = samePlace(s, **pending, **left, req);
      if (!same) return same.error();
      if (*same) {
        if ((*left)->title() != req.title || (*left)->description() != req.description) {
          v1::UpdateChangesetInfoRequest ireq;
          ireq.set_changeset_id((*left)->id());
          ireq.set_title(req.title);
          ireq.set_description(req.description);
          auto info = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/UpdateChangesetInfo",
                                [&](grpc::ClientContext& c, v1::Changeset* o) {
                                  return changesets.UpdateChangesetInfo(&c, ireq, o);
                                });
          if (!info) return info.error();
        }
        // The record stays, so a second interruption before the first patchset still finds this
        // changeset.
        return placedChangeset{(*left)->id(), (*pending)->stackID};
      }
      v1::AbandonChangesetRequest areq;
      areq.set_changeset_id((*left)->id());
      areq.set_reason("left empty by an interrupted tw create");
      auto gone = rpc::Call(s.Conn(), s.Ctx(), "ChangesetService/AbandonChangeset",
                            [&](grpc::ClientContext& c, v1::Empty* o) { return changesets.AbandonChangeset(&c, areq, o); });
      // A failed abandon does not stop the create. The record is cleared below all the same, so
      // the message names the command that removes the changeset by hand.
      if (!gone) {
        r.errOut() << "warning: could not abandon the empty changeset "
                   << TerminalSafeLine(changesetIDLabel((*left)->id())) << " an earlier tw create left ("
                   << TerminalSafeLine(StatusMessageOrText(gone.error())) << "); tw cs abandon "
                   << TerminalSafeLine(changesetIDLabel((*left)->id())) << " removes it\n";
      }
    }
    // Also reached when the recorded changeset was gone or in use. A record that cannot be cleared
    // stops the create before it makes a tree or a changeset.
    if (Err e = clearPendingCreate(r)) return e;
  }

  std::string treeID = req.activeStack;
  if (req.newTree) {
    v1::CreateStackRequest creq;
    *creq.mutable_authoring_slice() = req.slice;
    creq.set_target_ref(kCreateTargetRef);
    creq.set_base_commit_id(req.baseCommit);
    creq.set_title(req.title);
    auto created = rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/CreateStack",
                             [&](grpc::ClientContext& c, v1::ChangesetStack* o) {
                               return stacks.CreateStack(&c, creq, o);
                             });
    if (!created) return created.error();
    treeID = created->id();
  }
  v1::AddStackEntryRequest areq;
  areq.set_stack_id(treeID);
  areq.set_title(req.title);
  areq.set_description(req.description);
  areq.set_parent_changeset_id(req.parentID);
  areq.set_parent_patchset_id(req.parentPatchset);
  auto cs = rpc::Call(s.Conn(), s.Ctx(), "ChangesetStackService/AddStackEntry",
                      [&](grpc::ClientContext& c, v1::Changeset* o) { return stacks.AddStackEntry(&c, areq, o); });
  if (!cs) return cs.error();
  // Until state.json names it, the record lets the next create find it.
  if (Err e = writePendingCreate(r, pendingCreate{cs->id(), treeID, req.newTree})) {
    // The changeset already exists on the server, so a failed write is a warning and its id still
    // reaches the caller.
    r.errOut() << "warning: " << TerminalSafeLine(e.Text()) << "\n";
  }
  TestPausePoint("create-added");
  return placedChangeset{cs->id(), treeID};
}

}  // namespace tw::changesets
