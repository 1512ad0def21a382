// The dependency-tree operations behind the top-level commands: moving the
// workspace between entries of its active tree, and the two tree views.
#ifndef TW_STACKS_OPS_H_
#define TW_STACKS_OPS_H_

#include <cstdint>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "changesets/records.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tarnwick::core::v1 {
class Changeset;
}

namespace tw::stacks {

// Navigation: each moves a clean workspace to the chosen entry.
Err runStackSwitch(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector);
Err runStackUp(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector);
Err runStackDown(const cli::Runner& r, const Context& ctx, const cli::Options& opts, int64_t steps);
Err runStackTop(const cli::Runner& r, const Context& ctx, const cli::Options& opts);
Err runStackBottom(const cli::Runner& r, const Context& ctx, const cli::Options& opts);

// tw update-dependents: the server's replay of the dependents (from the
// selector, the current changeset with `children`, siblings with `all`),
// stopping at the first conflict with the workspace on it; --continue
// records the resolved files and replays again.
Err runStackRestack(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector,
                    bool children, bool all);
Err runStackRestackContinue(const cli::Runner& r, const Context& ctx, const cli::Options& opts);
// tw modify: a new patchset of the active changeset on its parent's, an
// optional new title, then the dependents restacked.
Err runStackModify(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& title,
                   bool noUpdateDependents);

// The forms of tw move; `ontoGiven` tells --onto with an empty value from
// no --onto.
struct stackMoveOptions {
  std::string onto;
  bool ontoGiven = false;
  std::string before;
  bool up = false;
  bool down = false;
  int64_t order = 0;
  // Exactly one form, or a changeset alone (which makes it a root).
  Err validate(bool hasChangeset) const;
};
Err runStackMoveWithOptions(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                            const std::string& changeset, const stackMoveOptions& o);
Err runStackReorder(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                    const std::vector<std::string>& args);
Err runStackInsert(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& base,
                   const std::string& title);
Err runStackDetach(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector,
                   const std::string& title);

// tw deps and tw stack: a tree id, or the workspace's active tree.
Err runStackShow(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& treeArg);
Err runStackOverview(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& treeArg);

// One entry of tw stack's record.
struct stackOverviewEntry {
  std::string ChangesetID;
  std::string ChangesetHandle;
  bool Active = false;
  int64_t Depth = 0;
  int64_t PatchsetNumber = 0;
  std::string Status;
  std::string State;
  std::string Title;
  std::string WebURL;
  std::string ChecksSummary;
  std::string ApprovalSummary;
  std::vector<changesets::changesetCheckOutput> Checks;
  Json ToJSON() const;
};
struct stackOverviewOutput {
  std::string DependencyID;
  std::string Status;
  std::string ActiveChangesetID;
  std::vector<stackOverviewEntry> Entries;
  static std::vector<std::string> JSONFields() { return {"dependency_id", "status", "active_changeset_id", "changesets"}; }
  Json ToJSON() const;
};

// "P/T passed", with the failed or pending count; empty for no checks.
std::string summarizeChecksOneLine(const std::vector<changesets::changesetCheckOutput>& checks);
// "blocked: REASON", "requires N human", "requires N", or empty.
std::string summarizeApprovalsOneLine(const tarnwick::core::v1::Changeset* cs);
// The text form of tw stack.
void printStackOverview(std::ostream& w, const stackOverviewOutput& out);

}  // namespace tw::stacks

#endif  // TW_STACKS_OPS_H_
