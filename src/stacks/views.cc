// tw deps (the tree's entries with patchset numbers and statuses) and tw
// stack (with each changeset's title, checks, approval needs and link).
// Both list the entries in tree order (a walk from the roots), whatever the
// record's order; the per-entry reads of tw stack overlap in a small pool.
#include <ostream>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/tasks.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "changesets/ops.h"
#include "changesets/stack_submit.h"
#include "cli/session.h"
#include "cli/workspace_access.h"
#include "stacks/ops.h"
#include "workspace/changeset_fetch.h"
#include "workspace/stack_view.h"

namespace tw::stacks {
namespace {

namespace v1 = ::tarnwick::core::v1;

// Per-entry reads at once: enough to hide a slow server's latency, few
// enough to stay polite to it.
constexpr int kEntryReadWorkers = 8;

// Error text for a run with neither a tree argument nor an active tree. Each command words its
// own; the pointers own nothing, so they must point at storage that outlasts the call, such as
// string literals.
struct viewNames {
  const char* message;
  const char* hint;
};

// The opening both views share: the workspace state, the tree id, one
// connection and GetStack.
Err withViewedTree(const cli::Runner& r, const Context& ctx, const std::string& treeArg, const viewNames& names,
                   const std::function<Err(cli::Session&, const cli::LocalState&, v1::ChangesetStack&)>& fn) {
  auto local = cli::loadLocalState(r);
  if (!local) return local.error();
  const auto& st = local->state;
  // A current changeset or patchset without an active tree is refused first, so an explicit tree
  // argument does not get past this check.
  if (st.ActiveStackID.empty() && (!st.CurrentChangesetID.empty() || !st.CurrentPatchsetID.empty())) {
    return changesets::unsupportedWorkspaceState();
  }
  // The argument wins over the workspace's active tree. One made of blanks trims to empty and
  // counts as not given.
  std::string treeID = TrimSpace(treeArg);
  if (treeID.empty()) treeID = st.ActiveStackID;
  if (treeID.empty()) return UserError("no_active_stack", names.message, names.hint);
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        auto tree = workspace::getStack(s.Ctx(), s.Conn(), treeID);
        if (!tree) return tree.error();
        // Runs while the session is open, so the callback can make more calls on its connection.
        // The state and the tree are passed by reference and must not be kept after it returns.
        return fn(s, *local, *tree);
      },
      local->config);
}

// The workspace's current changeset when the tree is its active one and
// holds it; empty otherwise.
std::string workspaceActive(const cli::LocalState& local, const v1::ChangesetStack& tree) {
  const auto& st = local.state;
  if (tree.id() != st.ActiveStackID || st.CurrentChangesetID.empty()) return {};
  // The workspace may name a changeset that this copy of the tree does not contain; nothing is
  // then marked as current.
  if (workspace::stackEntryByChangesetSelector(&tree, st.CurrentChangesetID) == nullptr) return {};
  return st.CurrentChangesetID;
}

// Exact match, with no trimming or case folding. The overview uses it to skip reads for entries
// that are finished.
bool closedStatus(const std::string& status) { return status == "submitted" || status == "abandoned"; }

}  // namespace

Json stackOverviewEntry::ToJSON() const {
  Json checks = Json::array();
  for (const auto& c : Checks) checks.push_back(c.ToJSON());
  JSONObject o;
  o.Add("changeset_id", ChangesetID)
      .AddOmitEmpty("changeset_handle", ChangesetHandle)
      .Add("active", Active)
      .Add("depth", Depth)
      .AddOmitEmpty("patchset_number", PatchsetNumber)
      .Add("status", Status)
      .Add("state", State)
      .AddOmitEmpty("title", Title)
      .AddOmitEmpty("web_url", WebURL)
      .AddOmitEmpty("checks_summary", ChecksSummary)
      .AddOmitEmpty("approval_summary", ApprovalSummary);
  // Without checks the key is left out altogether, so readers of the JSON must not expect an empty
  // array.
  if (!Checks.empty()) o.Add("checks", checks);
  return o.Build();
}

// The changesets array is written even when it is empty, and keeps the order of Entries.
Json stackOverviewOutput::ToJSON() const {
  Json entries = Json::array();
  for (const auto& e : Entries) entries.push_back(e.ToJSON());
  return JSONObject()
      .Add("dependency_id", DependencyID)
      .Add("status", Status)
      .AddOmitEmpty("active_changeset_id", ActiveChangesetID)
      .Add("changesets", entries)
      .Build();
}

// Sorts the checks into passed, failed and pending by status, ignoring case and outer blanks.
// Statuses "pass", "FAILED" and "running" give "1/3 passed (1 failed)".
std::string summarizeChecksOneLine(const std::vector<changesets::changesetCheckOutput>& checks) {
  if (checks.empty()) return {};
  int passed = 0, failed = 0, pending = 0;
  for (const auto& c : checks) {
    std::string s = ToLowerASCII(TrimSpace(c.Status));
    if (s == "fail" || s == "failed" || s == "error" || s == "errored" || s == "timed_out") {
      ++failed;
    } else if (s == "pass" || s == "passed" || s == "success" || s == "succeeded") {
      ++passed;
    } else {
      // A status in neither list, an empty one included, counts as pending, so the three counts
      // add up to the total.
      ++pending;
    }
  }
  int total = static_cast<int>(checks.size());
  std::string out = std::to_string(passed) + "/" + std::to_string(total) + " passed";
  // A failure hides the pending count: the line names one kind of trouble, the failed one first.
  if (failed > 0) return out + " (" + std::to_string(failed) + " failed)";
  if (pending > 0) return out + " (" + std::to_string(pending) + " pending)";
  return out;
}

// Gives the first that applies: the reason submission is blocked, the human approvals required,
// then the approvals required. Empty means there is nothing to report, or no changeset.
std::string summarizeApprovalsOneLine(const v1::Changeset* cs) {
  if (cs == nullptr) return {};
  std::string reason = TrimSpace(cs->submit_blocked_reason());
  if (!reason.empty()) return "blocked: " + TrimSpace(changesets::displaySubmitBlockedReason(reason));
  const v1::Patchset* ps = nullptr;
  for (const auto& p : cs->patchsets()) {
    if (p.id() == cs->current_patchset_id()) {
      ps = &p;
      break;
    }
  }
  // When no patchset has the current id, the last in the list stands in for it. An empty list
  // leaves the pointer null, which the next check handles.
  if (ps == nullptr && cs->patchsets_size() > 0) ps = &cs->patchsets(cs->patchsets_size() - 1);
  if (ps == nullptr || !ps->has_submit_requirements()) return {};
  const auto& req = ps->submit_requirements();
  // Just one number is shown, the human one first: 1 human and 2 overall gives "requires 1 human".
  if (req.required_human_approvals() > 0) return "requires " + std::to_string(req.required_human_approvals()) + " human";
  if (req.required_approvals() > 0) return "requires " + std::to_string(req.required_approvals());
  return {};
}

// Prints one line per entry and a second one for checks, approvals and link when there are any.
// Text from the server goes through TerminalSafeLine, so it cannot break the layout or send
// control sequences.
void printStackOverview(std::ostream& w, const stackOverviewOutput& out) {
  w << "stack: " << TerminalSafeLine(out.DependencyID);
  if (!out.Status.empty()) w << " (" << TerminalSafeLine(out.Status) << ")";
  w << "\n";
  if (out.Entries.empty()) {
    w << "  none\n";
    return;
  }
  for (const auto& e : out.Entries) {
    std::string indent;
    // Two spaces per level: at depth 2 the marker follows four spaces and the detail line starts
    // after eight. A depth of zero or less adds none.
    for (int64_t i = 0; i < e.Depth; ++i) indent += "  ";
    w << indent << (e.Active ? "* " : "  ") << TerminalSafeLine(e.ChangesetHandle);
    // Zero means that no patchset number is known, for instance after a failed read, and prints
    // nothing.
    if (e.PatchsetNumber >= 1) w << "  ps" << e.PatchsetNumber;
    w << "  " << TerminalSafeLine(e.Status);
    // Status falls back to the state when the changeset gave none, so the second test keeps the
    // same words from appearing twice.
    if (e.State == "needs_base_update" && e.Status != "needs_base_update") w << " (needs_base_update)";
    if (!e.Title.empty()) w << "  " << TerminalSafeLine(GoQuote(e.Title));
    w << "\n";
    std::vector<std::string> parts;
    if (!e.ChecksSummary.empty()) parts.push_back("checks: " + e.ChecksSummary);
    if (!e.ApprovalSummary.empty()) parts.push_back("approvals: " + e.ApprovalSummary);
    if (!e.WebURL.empty()) parts.push_back(e.WebURL);
    // Cleaned after joining, so the block reason and the link are covered as well.
    if (!parts.empty()) w << indent << "    " << TerminalSafeLine(Join(parts, "  |  ")) << "\n";
  }
}

// Needs no request beyond the one that fetched the tree; all it shows comes from there and from
// the workspace state.
Err runStackShow(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& treeArg) {
  viewNames names{"no active dependency tree in workspace", "Run tw create first or pass a dependency tree id."};
  return withViewedTree(r, ctx, treeArg, names,
                        [&](cli::Session&, const cli::LocalState& local, v1::ChangesetStack& tree) -> Err {
                          std::string active = workspaceActive(local, tree);
                          workspace::stackOutput out = workspace::stackOutputFromProto(tree);
                          // Replaces the output's own active id just when the workspace has one in
                          // this tree; otherwise the converted value stays.
                          if (!active.empty()) out.ActiveChangesetID = active;
                          // JSON is tested before Quiet, so Quiet does not suppress it.
                          if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
                          if (!opts.Quiet) workspace::printStackWithActive(r.out(), tree, active);
                          return {};
                        });
}

Err runStackOverview(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& treeArg) {
  viewNames names{"no active dependency stack in workspace", "Run tw create -m <title> first or pass a dependency id."};
  return withViewedTree(
      r, ctx, treeArg, names, [&](cli::Session& s, const cli::LocalState& local, v1::ChangesetStack& tree) -> Err {
        std::string active = workspaceActive(local, tree);
        // For a tree that is not the workspace's, the tree's own active entry is marked instead,
        // unlike in runStackShow.
        if (active.empty()) active = tree.active_entry_id();
        stackOverviewOutput out;
        out.DependencyID = tree.id();
        out.Status = tree.status();
        out.ActiveChangesetID = active;
        std::vector<const v1::ChangesetStackEntry*> entries = workspace::stackEntriesInTreeOrder(tree);
        // Sized before the workers start: they write to their slots without a lock, which holds
        // only while the vector does not reallocate. It also keeps tree order, whichever read ends
        // first.
        out.Entries.resize(entries.size());
        // Each worker fills its own slot; a failed read leaves the entry
        // with what the tree carried.
        (void)ParallelFor(s.Ctx(), entries.size(), kEntryReadWorkers, [&](const Context& c, size_t i) -> Err {
          const v1::ChangesetStackEntry& e = *entries[i];
          v1::Changeset cs;
          bool have = e.has_changeset();
          if (have) cs = e.changeset();
          // The tree may carry the changeset already. It is read again if absent, or if open but
          // without patchsets; a submitted or abandoned one without patchsets is used as it is.
          if (!have || (!closedStatus(cs.status()) && cs.patchsets_size() == 0)) {
            if (auto got = workspace::getChangeset(c, s.Conn(), e.changeset_id())) {
              cs = std::move(*got);
              have = true;
            }
          }
          stackOverviewEntry& row = out.Entries[i];
          row.ChangesetID = e.changeset_id();
          row.ChangesetHandle = have && !cs.id().empty() ? ShortChangesetID(cs.id())
                                                         : ChangesetLabel(e.changeset_id());
          if (row.ChangesetHandle.empty()) row.ChangesetHandle = ChangesetLabel(e.changeset_id());
          row.Active = workspace::sameChangesetSelector(active, e.changeset_id());
          row.Depth = e.depth();
          row.State = workspace::displayState(e.state());
          // The changeset's own status comes first; without one, the entry's displayed state fills
          // the column.
          row.Status = have && !cs.status().empty() ? cs.status() : row.State;
          if (have) {
            row.PatchsetNumber = cs.current_patchset_number();
            row.Title = TrimSpace(cs.title());
          }
          // Built from the entry's id, so it does not depend on the read having worked.
          row.WebURL = changesets::changesetWebURL(e.changeset_id());
          // Finished entries skip the check lookup, and so do entries with no known current
          // patchset, as the lookup needs its id.
          if (!closedStatus(row.Status) && have && !cs.current_patchset_id().empty()) {
            row.Checks = changesets::currentPatchsetChecks(c, s.Conn(), e.changeset_id(), cs.current_patchset_id());
            row.ChecksSummary = summarizeChecksOneLine(row.Checks);
            row.ApprovalSummary = summarizeApprovalsOneLine(&cs);
          }
          // Failures above only leave fields unset, so one unreadable entry does not fail the
          // command.
          return {};
        });
        if (opts.JSONOutput()) return cli::WriteJSONOutput(r.out(), opts, out.ToJSON());
        if (!opts.Quiet) printStackOverview(r.out(), out);
        return {};
      });
}

}  // namespace tw::stacks
