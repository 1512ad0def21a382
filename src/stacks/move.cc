// tw move: one changeset swapped with its parent (--down) or its one open
// child (--up), placed directly below another (--before), or hung under
// another changeset or made a root (--onto). The server makes each change;
// the tree is then restacked from the lowest changed entry and the
// workspace moves onto the moved changeset or the first conflicting one.
#include <limits>
#include <ostream>
#include <set>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "cli/workspace_access.h"
#include "stacks/ops.h"
#include "stacks/tree_edit.h"
#include "workspace/changeset_fetch.h"
#include "workspace/stack_view.h"

namespace tw::stacks {
namespace {

constexpr dirtyHints kMoveHints{"Run tw modify before moving entries.",
                                "Create a changeset or discard local edits before moving entries."};
constexpr const char* kStackHint = "Run tw stack to inspect available changesets.";

// An entry that came without its changeset, or whose status is empty, counts as a draft, so a move
// is refused only on a status known to be something else.
bool isDraftEntry(const v1::ChangesetStackEntry& e) {
  return !e.has_changeset() || e.changeset().status().empty() || e.changeset().status() == "draft";
}

// L (the parent of U) and U change places; U's open children go to L.
Result<std::string> swapAdjacentStackEntries(treeRun& run, reparentCalls& calls, const v1::ChangesetStackEntry& lower,
                                             const v1::ChangesetStackEntry& upper) {
  // With G <- L <- U <- {A, B}, the moves below run U onto G, L onto U, then A and B onto L, and
  // leave G <- U <- L <- {A, B}. G is empty when L is a root, and U then becomes the root.
  std::string g = TrimSpace(lower.parent_changeset_id());
  auto gPatchset = resolveParentPatchsetID(run, run.tree, g);
  if (!gPatchset) return gPatchset.error();
  std::vector<std::string> kids;
  // The ids are collected before the first move: once L hangs on U, L would itself show up among
  // U's children and be moved onto itself.
  for (const auto* k : openStackChildren(run.tree, upper.changeset_id())) kids.push_back(k->changeset_id());
  const std::string l = lower.changeset_id(), u = upper.changeset_id();
  // U has to leave L first, since putting L onto U while U still hangs on L would close a loop. U
  // takes over L's sibling order and so keeps L's place among G's other children.
  if (Err e = calls.move(u, g, *gPatchset, lower.sibling_order())) return e;
  auto uPatchset = resolveParentPatchsetID(run, calls.latest(), u);
  if (!uPatchset) return uPatchset.error();
  // From here on parent patchsets are resolved in calls.latest(), the tree with the earlier moves
  // in it, and no longer in run.tree.
  if (Err e = calls.move(l, u, *uPatchset, 1)) return e;
  auto lPatchset = resolveParentPatchsetID(run, calls.latest(), l);
  if (!lPatchset) return lPatchset.error();
  int64_t order = 0;
  for (const auto& k : kids) {
    // The pre-increment numbers the children 1, 2, 3 and so on, in the order openStackChildren
    // listed them.
    if (Err e = calls.move(k, l, *lPatchset, ++order)) return e;
  }
  // U is now the lowest entry that changed, and L and the children sit above it, so a restack from
  // U reaches them all.
  return u;
}

// M takes T's place, T goes onto M, and M's open children take M's old place.
Result<std::string> moveStackEntryBefore(treeRun& run, reparentCalls& calls, const v1::ChangesetStackEntry& moving,
                                         const v1::ChangesetStackEntry& target) {
  // T may sit above or below M. P <- M <- A <- T becomes P <- A <- M <- T: A drops to P, M goes
  // onto A, T onto M. T <- A <- M <- C becomes M <- T <- A <- C: C drops to A, M takes T's root
  // place, T goes onto M.
  const std::string m = moving.changeset_id(), t = target.changeset_id();
  if (m == t) return UserError("invalid_args", "cannot move a changeset before itself");
  // M is already directly below T, so no entry is reparented; the caller still restacks from M.
  if (target.parent_changeset_id() == m) return m;
  std::set<std::string> touched{m, t};
  std::string p = TrimSpace(moving.parent_changeset_id());
  auto pPatchset = resolveParentPatchsetID(run, run.tree, p);
  if (!pPatchset) return pPatchset.error();
  bool first = true;
  // M's children leave before M moves. If T is further up the same branch, M is about to go onto
  // one of its own descendants, which would form a loop while they still hang on M.
  for (const auto* k : openStackChildren(run.tree, m)) {
    touched.insert(k->changeset_id());
    // Only the first child inherits M's sibling order; the others pass 0.
    if (Err e = calls.move(k->changeset_id(), p, *pPatchset, first ? moving.sibling_order() : 0)) return e;
    first = false;
  }
  // T's parent and sibling order are read again from the latest tree, because the target passed in
  // describes the tree before M's children were moved.
  const auto* again = workspace::stackEntryByChangesetSelector(&calls.latest(), t);
  if (again == nullptr) return UserError("stack_entry_not_found", "target changeset not found", kStackHint);
  std::string q = TrimSpace(again->parent_changeset_id());
  int64_t targetOrder = again->sibling_order();
  auto qPatchset = resolveParentPatchsetID(run, calls.latest(), q);
  if (!qPatchset) return qPatchset.error();
  // M takes T's old slot before T goes onto M. When T is an ancestor of M, the reverse order would
  // hang T on its own descendant.
  if (Err e = calls.move(m, q, *qPatchset, targetOrder)) return e;
  auto mPatchset = resolveParentPatchsetID(run, calls.latest(), m);
  if (!mPatchset) return mPatchset.error();
  if (Err e = calls.move(t, m, *mPatchset, 1)) return e;
  // The restack starts at the shallowest touched entry, the first in tree
  // order among equals.
  std::string start = m;
  // Larger than any real depth, so the first touched entry found replaces it.
  int64_t best = int64_t{1} << 60;
  for (const auto& e : calls.latest().entries()) {
    if (touched.count(e.changeset_id()) && e.depth() < best) {
      best = e.depth();
      start = e.changeset_id();
    }
  }
  // This need not be M: in P <- M <- A <- T the result is P <- A <- M <- T, and A is the
  // shallowest touched entry.
  return start;
}

}  // namespace

// A changeset alone passes with no form given, while two forms such as --up with --down count 2
// and are refused. --onto is counted by its own flag rather than by its text, so an empty value
// still counts as given; a blank --before does not.
Err stackMoveOptions::validate(bool hasChangeset) const {
  int forms = (ontoGiven ? 1 : 0) + (!TrimSpace(before).empty() ? 1 : 0) + (up ? 1 : 0) + (down ? 1 : 0);
  if (forms > 1) return UserError("invalid_args", "pass only one of --onto, --before, --up, or --down");
  if (forms == 0 && !hasChangeset) {
    return UserError("invalid_args", "specify a changeset or one of --up, --down, --before, or --onto",
                     "Usage: tw move [changeset] [--onto <base|root> | --before <changeset> | --up | --down]");
  }
  return {};
}

Err runStackMoveWithOptions(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                            const std::string& changeset, const stackMoveOptions& o) {
  std::string arg = TrimSpace(changeset);
  if (Err e = o.validate(!arg.empty())) return e;
  std::string movingID;
  // Settles movingID, which the edit passed to withActiveStack reads, so it has to run ahead of
  // that edit. A changeset named on the command line wins over the workspace's current one.
  auto before = [&](const cli::LocalState& local) -> Err {
    movingID = !arg.empty() ? arg : TrimSpace(local.state.CurrentChangesetID);
    if (movingID.empty()) {
      return UserError("stack_entry_not_found", "no active changeset in workspace",
                       "Pass a changeset id or run tw switch <changeset> first.");
    }
    return refuseLazyTreeEdit(r, "tw move");
  };
  return withActiveStack(
      r, ctx, opts,
      [&](treeRun& run) -> Err {
        auto picked = workspace::uniqueStackEntryByChangesetSelector(&run.tree, movingID);
        if (!picked) return picked.error();
        const auto* found = *picked;
        if (found == nullptr) {
          return UserError("stack_entry_not_found", "changeset not found", "Run tw deps to inspect available changesets.");
        }
        // A copy, because the entry is still needed after the reparent calls and the restack, when
        // a pointer into the tree might no longer hold.
        const v1::ChangesetStackEntry moving = *found;
        // Checked before the first server change, so that a workspace with local edits stops the
        // command while the tree is still as it was. The files found are handed to
        // finishStackTopologyEdit at the end.
        auto onDisk = requireCleanWorkspace(run, kMoveHints);
        if (!onDisk) return onDisk.error();

        reparentCalls calls(run);
        std::string start;
        if (o.down) {
          std::string parentID = TrimSpace(moving.parent_changeset_id());
          if (parentID.empty()) {
            return UserError("already_at_root", "changeset is already at the base of the dependency tree");
          }
          const auto* parent = workspace::stackEntryByChangesetSelector(&run.tree, parentID);
          if (parent == nullptr) return UserError("stack_entry_not_found", "base changeset not found", kStackHint);
          if (!isDraftEntry(*parent)) {
            return UserError("invalid_move", "base changeset is " + TerminalSafeLine(parent->changeset().status()) +
                                                 " and cannot be swapped",
                             "Run tw sync to advance past closed changesets.");
          }
          const v1::ChangesetStackEntry lower = *parent;
          auto got = swapAdjacentStackEntries(run, calls, lower, moving);
          if (!got) return got.error();
          start = *got;
        } else if (o.up) {
          auto kids = openStackChildren(run.tree, moving.changeset_id());
          if (kids.empty()) return UserError("already_at_top", "changeset has no dependent changesets above it");
          if (kids.size() > 1) {
            return UserError("ambiguous_move", "changeset has multiple dependent changesets",
                             "Run tw move <dependent> --down or tw move --onto to choose a branch.");
          }
          // The same swap as --down with the roles exchanged: the moving changeset is the lower
          // one and its only open child the upper.
          const v1::ChangesetStackEntry upper = *kids[0];
          auto got = swapAdjacentStackEntries(run, calls, moving, upper);
          if (!got) return got.error();
          start = *got;
        } else if (!TrimSpace(o.before).empty()) {
          auto picked = workspace::uniqueStackEntryByChangesetSelector(&run.tree, o.before);
          if (!picked) return picked.error();
          const auto* target = *picked;
          if (target == nullptr) {
            return UserError("stack_entry_not_found", "target changeset for --before not found", kStackHint);
          }
          if (!isDraftEntry(*target)) {
            return UserError("invalid_move", "target changeset is " + TerminalSafeLine(target->changeset().status()),
                             "Choose an open draft changeset.");
          }
          const v1::ChangesetStackEntry t = *target;
          auto got = moveStackEntryBefore(run, calls, moving, t);
          if (!got) return got.error();
          start = *got;
        } else {
          // An empty value or "root" leaves the parent empty, which makes the changeset a root. A
          // changeset given without any form also ends up here.
          std::string onto = TrimSpace(o.onto);
          std::string parentID, parentPatchset;
          if (!onto.empty() && onto != "root") {
            // The parent is fetched from the server rather than looked up in run.tree, so the
            // lookup itself does not require it to be in the active tree.
            auto parent = workspace::getChangeset(run.session->Ctx(), run.session->Conn(), o.onto);
            if (!parent) return parent.error();
            parentID = parent->id();
            parentPatchset = parent->current_patchset_id();
          }
          // Only this one link changes; the changeset's own dependents keep it as their parent and
          // move along with it.
          if (Err e = calls.move(moving.changeset_id(), parentID, parentPatchset, o.order)) return e;
          start = moving.changeset_id();
        }

        v1::RestackRequest req;
        req.set_stack_id(run.local.state.ActiveStackID);
        req.set_start_changeset_id(start);
        // One restack after all the links are in place, from the lowest changed entry.
        auto resp = callRestack(run, req);
        if (!resp) return resp.error();
        workspace::State st = run.local.state;
        auto done = finishStackTopologyEdit(run, st, moving.changeset_id(), *resp, *onDisk);
        if (!done) return done.error();

        // The active changeset shown is the one the workspace is now on, not
        // the one the server's record last named.
        if (opts.JSONOutput()) {
          return writeEditedTreeJSON(run, done->tree, done->ids, done->conflict, st.CurrentChangesetID);
        }
        if (opts.Quiet) return {};
        auto& w = r.out();
        workspace::printStackWithActive(w, done->tree, st.CurrentChangesetID);
        if (!done->ids.empty()) {
          w << "updated: " << joinedIDs(done->ids) << "\n";
        }
        // A conflict is an outcome and not an error: the command still returns success and tells
        // the user how to go on.
        if (done->conflict) {
          w << "conflicts: " << TerminalSafeLine(changesets::changesetIDLabel(done->conflict->id())) << "\n";
          w << "Resolve conflicts, then run tw restack --continue.\n";
        }
        return {};
      },
      before);
}

}  // namespace tw::stacks
