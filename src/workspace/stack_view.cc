// Dependency-tree records, listings and selectors.
#include "workspace/stack_view.h"

#include "base/coded_error.h"

#include <algorithm>
#include <map>
#include <ostream>
#include <set>

#include "base/ids.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/model.h"

namespace tw::workspace {

// The order fields, depth and state are written even when zero or empty, while a field left at its
// default elsewhere drops its key. A patchset number of 0 counts as empty, so an entry without an
// embedded changeset has no patchset_number key but still has "depth": 0.
Json stackEntryOutput::ToJSON() const {
  return JSONObject()
      .Add("changeset_id", ChangesetID)
      .AddOmitEmpty("changeset_handle", ChangesetHandle)
      .AddOmitEmpty("patchset_id", PatchsetID)
      .AddOmitEmpty("patchset_number", PatchsetNumber)
      .AddOmitEmpty("base_changeset_id", ParentChangesetID)
      .AddOmitEmpty("base_patchset_id", ParentPatchsetID)
      .Add("display_order", DisplayOrder)
      .Add("sibling_order", SiblingOrder)
      .Add("depth", Depth)
      .Add("state", State)
      .AddOmitEmpty("status", Status)
      .Build();
}

Json stackOutput::ToJSON() const {
  Json entries = nullptr;
  if (Entries) {
    // Needed for a present but empty list: the loop then pushes nothing, and the value would stay
    // null.
    entries = Json::array();
    for (const auto& e : *Entries) entries.push_back(e.ToJSON());
  }
  return JSONObject()
      .Add("dependency_id", StackID)
      .Add("status", Status)
      .AddOmitEmpty("active_changeset_id", ActiveChangesetID)
      .AddOmitEmpty("root_changeset_id", RootChangesetID)
      .Add("changesets", entries)
      .AddOmitEmpty("submit_status", SubmitStatus)
      .AddOmitEmpty("updated_changesets", RestackedChangesets)
      .AddOmitEmpty("conflict_changeset_id", ConflictChangesetID)
      .Build();
}

// Trimming serves the comparison alone. " needs_restack " becomes "needs_base_update", but " ready
// " comes back with its spaces.
std::string displayState(const std::string& state) {
  return TrimSpace(state) == "needs_restack" ? "needs_base_update" : state;
}

// The submit status, the updated changesets and the conflict id are not set here; they keep their
// empty defaults, and ToJSON leaves out their keys.
stackOutput stackOutputFromProto(const v1::ChangesetStack& stack) {
  stackOutput out;
  out.StackID = stack.id();
  out.Status = stack.status();
  out.ActiveChangesetID = stack.active_entry_id();
  out.RootChangesetID = stack.root_entry_id();
  // Makes the list present before the loop, so a tree without entries is recorded as [] and not as
  // null.
  out.Entries.emplace();
  for (const auto& e : stack.entries()) {
    stackEntryOutput row;
    row.ChangesetID = e.changeset_id();
    row.ParentChangesetID = e.parent_changeset_id();
    row.ParentPatchsetID = e.parent_patchset_id();
    row.DisplayOrder = e.display_order();
    row.SiblingOrder = e.sibling_order();
    row.Depth = e.depth();
    row.State = displayState(e.state());
    // The handle, patchset and status come from the embedded changeset only. Without one they stay
    // empty, even though the entry's own id is known.
    if (e.has_changeset()) {
      row.ChangesetHandle = ShortChangesetID(e.changeset().id());
      row.PatchsetID = e.changeset().current_patchset_id();
      row.PatchsetNumber = e.changeset().current_patchset_number();
      row.Status = e.changeset().status();
    }
    out.Entries->push_back(std::move(row));
  }
  return out;
}

namespace {

void printActive(std::ostream& w, const v1::ChangesetStack& stack, const std::string& activeID) {
  std::string active = activeID.empty() ? stack.active_entry_id() : activeID;
  if (!active.empty()) w << "active: " << TerminalSafeLine(ChangesetLabel(active)) << "\n";
}

}  // namespace

void printStackWithActive(std::ostream& w, const v1::ChangesetStack& stack, const std::string& activeID) {
  w << "dependencies: " << TerminalSafeLine(stack.id()) << "\n";
  w << "status: " << TerminalSafeLine(stack.status()) << "\n";
  printActive(w, stack, activeID);
  printStackEntries(w, stack);
}

void printWorkspaceStack(std::ostream& w, const v1::ChangesetStack& stack, const std::string& activeID) {
  w << "dependencies: " << TerminalSafeLine(stack.id());
  if (!stack.status().empty()) w << " (" << TerminalSafeLine(stack.status()) << ")";
  w << "\n";
  printActive(w, stack, activeID);
  printStackEntries(w, stack);
}

void printStackEntries(std::ostream& w, const v1::ChangesetStack& stack) {
  w << "changesets:\n";
  if (stack.entries().empty()) {
    w << "  none\n";
    return;
  }
  // The order follows the parent links, while the indentation below comes from each entry's own
  // depth. The lines read as a tree only when the record keeps the two in step.
  for (const v1::ChangesetStackEntry* entry : stackEntriesInTreeOrder(stack)) {
    const v1::ChangesetStackEntry& e = *entry;
    // The entry's own id and state are the fallbacks; an embedded changeset replaces each of them
    // only where it has a value. Its status is printed as it stands, without displayState.
    std::string label = ChangesetLabel(e.changeset_id());
    std::string status = displayState(e.state());
    int64_t number = 0;
    if (e.has_changeset()) {
      const auto& cs = e.changeset();
      if (!ShortChangesetID(cs.id()).empty()) label = ShortChangesetID(cs.id());
      if (!cs.status().empty()) status = cs.status();
      number = cs.current_patchset_number();
    }
    std::string indent;
    // The <= gives the top level one step of indentation under the heading: depth 0 gets two
    // spaces, depth 2 gets six. A negative depth counts as 0.
    for (int64_t i = 0; i <= std::max<int64_t>(e.depth(), 0); ++i) indent += "  ";
    w << indent << TerminalSafeLine(label);
    // A number of 0 means that no embedded changeset or no current patchset was given, so the word
    // is left out.
    if (number >= 1) w << " patchset " << number;
    w << " " << TerminalSafeLine(status) << "\n";
  }
}

// On false, *body is left untouched. Case, outer spaces and the "cs_" are evened out by the
// lookup, so " cs_abcd " and "ABCD" both give "abcd". Cutting three characters relies on a
// successful lookup starting with "cs_".
bool changesetSelectorBody(const std::string& selector, std::string* body) {
  std::string lookup;
  if (!model::ChangesetIDLookupPrefix(selector, &lookup)) return false;
  *body = lookup.substr(3);
  return true;
}

bool sameChangesetSelector(const std::string& a, const std::string& b) {
  if (a.empty() || b.empty()) return false;
  // Comes before the body check because texts too short to have a body, such as "abc", must still
  // equal themselves.
  if (a == b) return true;
  std::string x, y;
  if (!changesetSelectorBody(a, &x) || !changesetSelectorBody(b, &y)) return false;
  // Either side may be the shorter one. The relation does not carry over: "abcd" is the same as
  // "abcd1111" and as "abcd2222", yet those two differ from each other.
  return HasPrefix(x, y) || HasPrefix(y, x);
}

namespace {

// An entry can be found by its own id or by its embedded changeset's id. Joining both tests here
// makes an entry that matches twice count once in the unique lookup.
bool entryMatches(const v1::ChangesetStackEntry& e, const std::string& selector) {
  return model::ChangesetSelectorMatches(selector, e.changeset_id()) ||
         (e.has_changeset() && model::ChangesetSelectorMatches(selector, e.changeset().id()));
}

// The entry whose id is the selector itself: a full id names its own entry
// even when it is also a prefix of an earlier entry's id.
const v1::ChangesetStackEntry* exactEntry(const v1::ChangesetStack& stack, const std::string& selector) {
  // Compares raw text, so the caller trims first. A selector in another case or without "cs_" does
  // not equal the stored id and is left to entryMatches.
  for (const auto& e : stack.entries()) {
    if (e.changeset_id() == selector || (e.has_changeset() && e.changeset().id() == selector)) return &e;
  }
  return nullptr;
}

}  // namespace

// The result points into the given tree, so it must not outlive the message or a change to its
// entries.
const v1::ChangesetStackEntry* stackEntryByChangesetSelector(const v1::ChangesetStack* stack,
                                                             const std::string& selectorIn) {
  std::string selector = TrimSpace(selectorIn);
  if (selector.empty() || stack == nullptr) return nullptr;
  if (const auto* e = exactEntry(*stack, selector)) return e;
  // Scans in the record's stored order: with cs_abcd1111 stored before cs_abcd2222, "abcd" gives
  // the former.
  for (const auto& e : stack->entries()) {
    if (entryMatches(e, selector)) return &e;
  }
  return nullptr;
}

Result<const v1::ChangesetStackEntry*> uniqueStackEntryByChangesetSelector(const v1::ChangesetStack* stack,
                                                                            const std::string& selectorIn) {
  std::string selector = TrimSpace(selectorIn);
  // No match is a successful result that holds null, so a caller checks for the error first and
  // then for null.
  const v1::ChangesetStackEntry* none = nullptr;
  if (selector.empty() || stack == nullptr) return none;
  if (const auto* e = exactEntry(*stack, selector)) return e;
  // Collects each match instead of stopping at the first, because the count decides between null,
  // the entry and the error, and the error lists them all.
  std::vector<const v1::ChangesetStackEntry*> found;
  for (const auto& e : stack->entries()) {
    if (entryMatches(e, selector)) found.push_back(&e);
  }
  if (found.empty()) return none;
  if (found.size() == 1) return found[0];
  std::string names;
  for (size_t i = 0; i < found.size(); ++i) {
    names += (i ? ", " : "") + TerminalSafeLine(ChangesetLabel(found[i]->changeset_id()));
  }
  return UserError("ambiguous_changeset",
                   "changeset " + TerminalSafeLine(selector) + " names several changesets of the dependency tree: " +
                       names,
                   "Give more digits of the changeset id (tw deps lists them).");
}

// A null tree gives an empty list, and an empty parent id gives the entries without a parent. Each
// call scans the whole record, so the tree walk, which calls this once per entry it lists, grows
// with the square of the entry count.
std::vector<const v1::ChangesetStackEntry*> stackChildren(const v1::ChangesetStack* stack, const std::string& parentID) {
  std::vector<const v1::ChangesetStackEntry*> out;
  if (stack == nullptr) return out;
  for (const auto& e : stack->entries()) {
    if (e.parent_changeset_id() == parentID) out.push_back(&e);
  }
  // The id breaks ties in sibling order, so the result does not depend on how the record was
  // stored.
  std::stable_sort(out.begin(), out.end(), [](const auto* a, const auto* b) {
    if (a->sibling_order() != b->sibling_order()) return a->sibling_order() < b->sibling_order();
    return a->changeset_id() < b->changeset_id();
  });
  return out;
}

std::vector<const v1::ChangesetStackEntry*> stackEntriesInTreeOrder(const v1::ChangesetStack& stack) {
  std::set<std::string> ids;
  for (const auto& e : stack.entries()) ids.insert(e.changeset_id());
  std::vector<const v1::ChangesetStackEntry*> roots;
  for (const auto& e : stack.entries()) {
    // An empty parent normally matches no entry, which makes the entry a root. An entry that names
    // itself as parent also counts as one; otherwise the walk would never start from it.
    if (!ids.count(e.parent_changeset_id()) || e.parent_changeset_id() == e.changeset_id()) roots.push_back(&e);
  }
  std::stable_sort(roots.begin(), roots.end(), [](const auto* a, const auto* b) {
    if (a->sibling_order() != b->sibling_order()) return a->sibling_order() < b->sibling_order();
    return a->changeset_id() < b->changeset_id();
  });
  std::vector<const v1::ChangesetStackEntry*> out;
  std::set<const v1::ChangesetStackEntry*> seen;
  // The last element is taken first, so roots and children are pushed in reverse. With c and b
  // under a, and d under c: a is popped, b and c are pushed, c is popped and pushes d, giving a,
  // c, d, b.
  std::vector<const v1::ChangesetStackEntry*> todo(roots.rbegin(), roots.rend());
  while (!todo.empty()) {
    const v1::ChangesetStackEntry* e = todo.back();
    todo.pop_back();
    // Tracks entries by address, not id. If two entries share an id, their children are pushed
    // once for each; this lists them once and keeps the walk finite.
    if (!seen.insert(e).second) continue;
    out.push_back(e);
    auto kids = stackChildren(&stack, e->changeset_id());
    for (auto k = kids.rbegin(); k != kids.rend(); ++k) {
      // A self-parented entry is among its own children and has already been listed.
      if ((*k)->changeset_id() != e->changeset_id()) todo.push_back(*k);
    }
  }
  // In a loop each entry has a parent in the tree, so none becomes a root. They are appended here
  // so that a listing loses no entry of a damaged record.
  for (const auto& e : stack.entries()) {
    if (!seen.count(&e)) out.push_back(&e);
  }
  return out;
}

Err validateStackRecord(const v1::ChangesetStack& stack) {
  // Filled completely before any walk starts, since a parent may be stored after its children.
  std::map<std::string, const v1::ChangesetStackEntry*> byID;
  for (const auto& e : stack.entries()) {
    if (e.changeset_id().empty()) {
      return UserError("dependency_tree_invalid", "the dependency tree " + TerminalSafeLine(stack.id()) +
                                                      " has an entry without a changeset id",
                       "Run tw deps to inspect the tree; the server's copy of it needs repair.");
    }
    if (!byID.emplace(e.changeset_id(), &e).second) {
      return UserError("dependency_tree_invalid", "the dependency tree " + TerminalSafeLine(stack.id()) +
                                                      " lists changeset " + TerminalSafeLine(e.changeset_id()) +
                                                      " twice",
                       "Run tw deps to inspect the tree; the server's copy of it needs repair.");
    }
  }
  // Each entry's walk to its root; entries already known to reach a root
  // end a walk early, so the whole check is linear.
  std::set<std::string> reachesRoot;
  for (const auto& e : stack.entries()) {
    std::vector<std::string> walked;
    std::set<std::string> onWalk;
    // Climbs from the entry towards its root and stops at a missing parent or at an entry already
    // cleared.
    for (const v1::ChangesetStackEntry* at = &e; at != nullptr;) {
      if (reachesRoot.count(at->changeset_id())) break;
      // Meeting an id twice on one walk means a loop: m with parent n and n with parent m goes m,
      // n, m and fails at m. A self-parented entry fails on its second step, although
      // stackEntriesInTreeOrder lists it as a root.
      if (!onWalk.insert(at->changeset_id()).second) {
        return UserError("dependency_tree_loop",
                         "the dependency tree's parent links form a loop at changeset " +
                             TerminalSafeLine(at->changeset_id()),
                         "Run tw deps to inspect the tree; the server's copy of it needs repair.");
      }
      walked.push_back(at->changeset_id());
      auto parent = byID.find(at->parent_changeset_id());
      at = parent == byID.end() ? nullptr : parent->second;
    }
    // Recorded only after the walk has ended well. Adding ids during the climb would make a loop
    // look like a cleared entry and end the walk without an error.
    reachesRoot.insert(walked.begin(), walked.end());
  }
  return {};
}

}  // namespace tw::workspace
