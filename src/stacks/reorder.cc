// tw reorder: a connected chain of draft changesets put into the order the
// arguments give, base to top. Everything hangs on the chain's one base for
// a moment, then the new chain is built and the chain's other open
// dependents go onto its new top; the tree is restacked from the new lowest
// changeset and the workspace follows.
#include <map>
#include <ostream>
#include <set>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/ops.h"
#include "cli/workspace_access.h"
#include "stacks/ops.h"
#include "stacks/tree_edit.h"
#include "workspace/stack_view.h"

namespace tw::stacks {
namespace {

constexpr dirtyHints kReorderHints{"Run tw modify before reordering.",
                                   "Create a changeset or discard local edits before reordering."};

// "%q": the text in double quotes with escapes.
std::string quoted(const std::string& s) {
  // Only quotes and backslashes are escaped here, so a"b becomes "a\"b"; the finished string,
  // quotes included, then goes through TerminalSafeLine.
  std::string out = "\"";
  for (char c : s) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  return TerminalSafeLine(out + "\"");
}

}  // namespace

// Works in two phases: the checks and lookups that need only the starting tree come first, so a
// bad argument list is refused before the first move; then the moves run one by one, and the first
// error ends the command. With A <- B <- C <- D and the arguments C B, the base is A and D is the
// one dependent: D, C and B go onto A, then B onto C, then D onto B, giving A <- C <- B <- D.
Err runStackReorder(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                    const std::vector<std::string>& args) {
  if (args.size() < 2) {
    return UserError("invalid_args", "reorder requires at least two changesets",
                     "Usage: tw reorder <changeset> <changeset> [changeset...]");
  }
  auto lazy = [&r](const cli::LocalState&) { return refuseLazyTreeEdit(r, "tw reorder"); };
  return withActiveStack(
      r, ctx, opts,
      [&](treeRun& run) -> Err {
        // Kept past the check because finishStackTopologyEdit needs it at the end.
        auto onDisk = requireCleanWorkspace(run, kReorderHints);
        if (!onDisk) return onDisk.error();
        std::vector<v1::ChangesetStackEntry> chain;
        std::set<std::string> selected;
        for (const auto& arg : args) {
          auto picked = workspace::uniqueStackEntryByChangesetSelector(&run.tree, arg);
          if (!picked) return picked.error();
          const auto* e = *picked;
          // A null entry without an error means nothing matched, which is reported apart from a
          // failed lookup.
          if (e == nullptr) {
            return UserError("stack_entry_not_found", "changeset " + quoted(arg) + " not found in active dependency tree",
                             "Run tw stack to inspect available changesets.");
          }
          // An entry with no changeset or an empty status passes as a draft; only another named
          // status is refused.
          if (e->has_changeset() && !e->changeset().status().empty() && e->changeset().status() != "draft") {
            return UserError("invalid_reorder",
                             "changeset " + quoted(arg) + " is " + TerminalSafeLine(e->changeset().status()) +
                                 " and cannot be reordered",
                             "Only open draft changesets can be reordered.");
          }
          // Compares resolved ids rather than the typed text, so two different selectors for one
          // changeset still count as a duplicate.
          if (!selected.insert(e->changeset_id()).second) {
            return UserError("invalid_args", "duplicate changeset " + quoted(arg) + " in reorder list");
          }
          chain.push_back(*e);
        }
        // Collects the distinct parents that lie outside the selection. In A <- B <- C <- D, the
        // arguments D B leave both C and A outside, so they are refused; C B leaves only A. A
        // chain that starts at a root has the empty string as its one base.
        std::set<std::string> outsideParents;
        std::string base;
        int64_t baseOrder = 0;
        for (const auto& e : chain) {
          std::string parent = TrimSpace(e.parent_changeset_id());
          if (selected.count(parent)) continue;
          outsideParents.insert(parent);
          base = parent;
          baseOrder = e.sibling_order();
        }
        if (outsideParents.size() != 1) {
          return UserError("invalid_reorder", "changesets to reorder must form a connected subchain with a single base",
                           "List all changesets along the subchain from bottom to top.");
        }
        auto basePatchset = resolveParentPatchsetID(run, run.tree, base);
        if (!basePatchset) return basePatchset.error();
        std::vector<std::string> dependents;
        for (const auto& e : run.tree.entries()) {
          bool closed = e.has_changeset() &&
                        (e.changeset().status() == "submitted" || e.changeset().status() == "abandoned");
          // Submitted and abandoned children are not moved along with the chain.
          if (selected.count(e.changeset_id()) || closed) continue;
          if (selected.count(TrimSpace(e.parent_changeset_id()))) dependents.push_back(e.changeset_id());
        }

        reparentCalls calls(run);
        for (const auto& d : dependents) {
          if (Err e = calls.move(d, base, *basePatchset, 0)) return e;
        }
        // Flattening onto the base comes before rebuilding: with B <- C wanted as C <- B, putting
        // B under C directly would make a loop while C still hangs on B. The new lowest changeset
        // takes over the sibling order found at the base.
        for (size_t i = 0; i < chain.size(); ++i) {
          if (Err e = calls.move(chain[i].changeset_id(), base, *basePatchset, i == 0 ? baseOrder : 0)) return e;
        }
        // Built from the bottom up, with each parent's patchset looked up in calls.latest(),
        // because run.tree was read before the moves.
        for (size_t i = 1; i < chain.size(); ++i) {
          auto below = resolveParentPatchsetID(run, calls.latest(), chain[i - 1].changeset_id());
          if (!below) return below.error();
          if (Err e = calls.move(chain[i].changeset_id(), chain[i - 1].changeset_id(), *below, 1)) return e;
        }
        const std::string top = chain.back().changeset_id();
        auto topPatchset = resolveParentPatchsetID(run, calls.latest(), top);
        if (!topPatchset) return topPatchset.error();
        // Dependents are numbered 1, 2, 3 in the order the tree listed them, whichever chain
        // member they hung on before.
        int64_t order = 0;
        for (const auto& d : dependents) {
          if (Err e = calls.move(d, top, *topPatchset, ++order)) return e;
        }

        v1::RestackRequest req;
        req.set_stack_id(run.local.state.ActiveStackID);
        req.set_start_changeset_id(chain.front().changeset_id());
        auto resp = callRestack(run, req);
        if (!resp) return resp.error();
        workspace::State st = run.local.state;
        // With no current changeset in the workspace, the new top is passed instead.
        std::string moved = !st.CurrentChangesetID.empty() ? st.CurrentChangesetID : top;
        auto done = finishStackTopologyEdit(run, st, moved, *resp, *onDisk);
        if (!done) return done.error();

        if (opts.JSONOutput()) {
          return writeEditedTreeJSON(run, done->tree, done->ids, done->conflict, st.CurrentChangesetID);
        }
        if (opts.Quiet) return {};
        auto& w = r.out();
        workspace::printStackWithActive(w, done->tree, st.CurrentChangesetID);
        if (!done->ids.empty()) w << "updated: " << joinedIDs(done->ids) << "\n";
        // A conflict is only reported here; the command still returns success.
        if (done->conflict) {
          w << "conflicts: " << TerminalSafeLine(changesets::changesetIDLabel(done->conflict->id())) << "\n";
          w << "Resolve conflicts, then run tw restack --continue.\n";
        }
        return {};
      },
      lazy);
}

}  // namespace tw::stacks
