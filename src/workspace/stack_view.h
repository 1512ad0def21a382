// Dependency trees as people and scripts see them: the JSON record of a tree
// and of its entries, the text listings, and the lookup of an entry by a
// changeset selector. Pure functions over the API messages; the tree
// commands, status and sync share them.
#ifndef TW_WORKSPACE_STACK_VIEW_H_
#define TW_WORKSPACE_STACK_VIEW_H_

#include <cstdint>
#include <iosfwd>
#include <optional>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "proto/core/v1/changeset.pb.h"

namespace tw::workspace {

namespace v1 = ::tarnwick::core::v1;

// One row of a tree's JSON record.
struct stackEntryOutput {
  std::string ChangesetID;
  std::string ChangesetHandle;
  std::string PatchsetID;
  int64_t PatchsetNumber = 0;
  std::string ParentChangesetID;
  std::string ParentPatchsetID;
  int64_t DisplayOrder = 0;
  int64_t SiblingOrder = 0;
  int64_t Depth = 0;
  std::string State;
  std::string Status;

  Json ToJSON() const;
};

// The JSON record of a tree. `Entries` absent writes null, empty writes [].
struct stackOutput {
  std::string StackID;
  std::string Status;
  std::string ActiveChangesetID;
  std::string RootChangesetID;
  std::optional<std::vector<stackEntryOutput>> Entries;
  std::string SubmitStatus;
  std::vector<std::string> RestackedChangesets;
  // The changeset a restack stopped at with conflicts, when it did.
  std::string ConflictChangesetID;

  static std::vector<std::string> JSONFields() {
    return {"dependency_id", "status",        "active_changeset_id",   "root_changeset_id",
            "changesets",    "submit_status", "updated_changesets", "conflict_changeset_id"};
  }
  Json ToJSON() const;
};

// "needs_restack" (trimmed) shows as "needs_base_update"; anything else as it is.
std::string displayState(const std::string& state);

stackOutput stackOutputFromProto(const v1::ChangesetStack& stack);

// "dependencies: ID", "status: S", "active: LABEL" when there is an active
// changeset (the one given, else the tree's), then the entries.
void printStackWithActive(std::ostream& w, const v1::ChangesetStack& stack, const std::string& activeID);
// The same with one first line: "dependencies: ID" and " (status)" when the
// tree has a status.
void printWorkspaceStack(std::ostream& w, const v1::ChangesetStack& stack, const std::string& activeID);
// "changesets:" and one line per entry in tree order, indented by depth,
// or "  none".
void printStackEntries(std::ostream& w, const v1::ChangesetStack& stack);

// True when both name the same changeset: equal texts, or one lookup body a
// prefix of the other.
bool sameChangesetSelector(const std::string& a, const std::string& b);
// The lowercase hexadecimal body of a selector (without "cs_"), if any.
bool changesetSelectorBody(const std::string& selector, std::string* body);
// The entry whose id the trimmed selector is, else the first entry, in tree
// order, whose id the selector begins (model::ChangesetSelectorMatches); null
// for a blank selector or no tree. For ids the program holds; a selector a
// user typed takes the unique form below.
const v1::ChangesetStackEntry* stackEntryByChangesetSelector(const v1::ChangesetStack* stack,
                                                             const std::string& selector);
// The same, but a selector that names several entries (a short prefix) is
// ambiguous_changeset instead of the first of them; null when none matches.
Result<const v1::ChangesetStackEntry*> uniqueStackEntryByChangesetSelector(const v1::ChangesetStack* stack,
                                                                            const std::string& selector);
// A tree record every walk can trust: no entry without id, no two entries
// with one id (dependency_tree_invalid), and no parent links that come back
// to an entry (dependency_tree_loop). A parent the tree lacks ends a walk.
Err validateStackRecord(const v1::ChangesetStack& stack);

// The entries whose parent is the given id, by sibling order then id.
std::vector<const v1::ChangesetStackEntry*> stackChildren(const v1::ChangesetStack* stack, const std::string& parentID);
// Every entry in tree order: each root (an entry whose parent the tree
// lacks) followed by its dependents, depth first, siblings by
// stackChildren's order. Entries the walk never reaches (parent links in a
// loop) follow in the record's order.
std::vector<const v1::ChangesetStackEntry*> stackEntriesInTreeOrder(const v1::ChangesetStack& stack);

}  // namespace tw::workspace

#endif  // TW_WORKSPACE_STACK_VIEW_H_
