// tw switch, up, down, top and bottom: the target each picks in the active
// tree (switch also onto a changeset of another tree, or another tree by
// its id), then the move: the workspace must hold nothing beyond the
// current entry's patchsets, its files become the tree's base with the
// patchsets of the target's path applied, state.json names the target and
// its tree, and conflicts.json goes.
#include <functional>
#include <optional>
#include <ostream>
#include <set>
#include <string_view>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "changesets/records.h"
#include "changesets/stack_submit.h"
#include "cli/session.h"
#include "cli/workspace_access.h"
#include "store/clients.h"
#include "stacks/ops.h"
#include "stacks/tree_edit.h"
#include "workspace/base_index.h"
#include "workspace/changeset_fetch.h"
#include "workspace/lazy_changeset_hooks.h"
#include "workspace/lazy_detect.h"
#include "workspace/metadata.h"
#include "workspace/operation.h"
#include "workspace/scan.h"
#include "workspace/snapshot.h"
#include "workspace/snapshot_files.h"
#include "workspace/stack_view.h"
#include "workspace/sync_apply.h"

namespace tw::stacks {
namespace {

namespace v1 = ::tarnwick::core::v1;
using changesets::changesetIDLabel;

constexpr const char* kDepsHint = "Run tw deps to inspect available changesets.";
constexpr const char* kUpHint = "Run tw up <changeset> with the dependent changeset to activate.";

Err notFound(const std::string& message) { return UserError("stack_entry_not_found", message, kDepsHint); }

// The target's changeset id for a run, or an error.
using targetRule = std::function<Result<std::string>(const treeRun&)>;

constexpr dirtyHints kSwitchHints{"Run tw modify before switching entries.",
                                  "Create a changeset or discard local edits before switching entries."};

// The base the target's tree was made on, when the move takes the
// workspace off its own: another tree may stand on an older or a newer
// main line, and a move there checks out that base (empty: same base).
std::string otherBase(const treeRun& run, const v1::ChangesetStack& targetTree, std::string_view held) {
  if (&targetTree == &run.tree || targetTree.base_commit_id().empty()) return {};
  if (held.empty()) held = run.local.state.BaseCommitID;
  return targetTree.base_commit_id() == held ? std::string() : targetTree.base_commit_id();
}

// A checkout: its files against the current entry's snapshot, then the
// target's snapshot written over them. Both snapshots are kept as what the
// patchsets change over the base's index. A move onto a tree on another
// base answers that base, for the state files to record.
Result<std::optional<workspace::BaseSnapshot>> moveCheckoutTo(treeRun& run, v1::ChangesetStack& targetTree,
                                                              const std::string& targetID) {
  using moved = std::optional<workspace::BaseSnapshot>;
  const cli::Runner& r = run.runner;
  cli::Session& s = *run.session;
  const auto& st = run.local.state;
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  auto base = workspace::BaseSnapshotIndex::Read(*root);
  if (!base) return base.error();
  workspace::snapshotEnv env = run.env();
  auto current = workspace::stackTreeSnapshot(env, s.Ctx(), &s.Conn(), &run.tree, st.CurrentChangesetID, *base);
  if (!current) return current.error();
  auto scanned = workspace::scanWorkspaceAgainstBase(r, env.ws, s.Ctx(), 0, *current);
  if (!scanned) return scanned.error();
  workspace::workspaceEdits edits = workspace::editsFromScan(std::move(*scanned));
  if (Err e = workspace::checkEditNames(edits.edits)) return e;
  if (!edits.edits.empty()) return workspaceDirty(run.runner, st, kSwitchHints);
  if (std::string to = otherBase(run, targetTree, base->CommitID()); !to.empty()) {
    store::RepositoryServiceClient repo(s.Conn());
    auto listed = workspace::remoteWorkspaceFiles(s.Ctx(), repo, to, env.ws, &s.Conn());
    if (!listed) return listed.error();
    workspace::BaseSnapshot next{to, std::move(*listed)};
    auto target = workspace::stackSnapshotThroughChangesetFromBase(env, s.Ctx(), &s.Conn(), &targetTree, targetID,
                                                                   next.CommitID, next.Files);
    if (!target) return target.error();
    if (Err e = workspace::materializeWorkspaceSnapshotFrom(r, s.Ctx(), s.Conn(), env.ws, current->ToFileMap(),
                                                            target->second)) {
      return e;
    }
    return moved(std::move(next));
  }
  std::optional<workspace::treeSnapshot> target;
  if (targetID != st.CurrentChangesetID || &targetTree != &run.tree) {
    auto got = workspace::stackTreeSnapshot(env, s.Ctx(), &s.Conn(), &targetTree, targetID, *base);
    if (!got) return got.error();
    target = std::move(*got);
  }
  // The workspace was just found to hold exactly the current snapshot, so
  // that is what is on disk: no second scan.
  if (Err e = workspace::materializeTreeSnapshotFrom(r, s.Ctx(), s.Conn(), env.ws, *current,
                                                     target ? *target : *current)) {
    return e;
  }
  return moved();
}

// A lazy workspace: its layer's edits against the current entry's
// ancestors (from the daemon, else the layer on disk), then the mount
// switched to the target's, and the state files written. A move onto a
// tree on another base moves the mount's base there, and the new base is
// recorded with the state; killed between the two, the next command
// finishes the record.
Err moveLazyTo(treeRun& run, workspace::lazyWorkspace& lazy, v1::ChangesetStack& targetTree,
               const std::string& targetID, const workspace::State& next) {
  const cli::Runner& r = run.runner;
  cli::Session& s = *run.session;
  const auto& st = run.local.state;
  const auto& hooks = workspace::installedLazyChangesetHooks();
  if (!hooks.moveToEntry) return workspace::lazyChangesetSupportMissing();
  std::string base = st.BaseCommitID;
  if (base.empty()) base = run.local.workspace.BaseCommitID;
  if (base.empty()) base = lazy.baseCommit();
  workspace::snapshotEnv env = run.env();
  auto current = workspace::resolveStackAncestorEdits(env, s.Ctx(), &s.Conn(), base, &run.tree, st.CurrentChangesetID);
  if (!current) return current.error();
  workspace::lazyTreeMove move;
  move.current = std::move(*current);
  move.targetBase = otherBase(run, targetTree, base);
  std::string targetOn = move.targetBase.empty() ? base : move.targetBase;
  move.target = [&]() -> Result<workspace::FileEdits> {
    if (targetID == st.CurrentChangesetID && &targetTree == &run.tree) return move.current;
    return workspace::resolveStackAncestorEdits(env, s.Ctx(), &s.Conn(), targetOn, &targetTree, targetID);
  };
  if (!move.targetBase.empty()) {
    workspace::expectWorkspaceMove(lazy.root, next.CurrentChangesetID, next.CurrentPatchsetID, nullptr,
                                   next.ActiveStackID);
  }
  auto moved = hooks.moveToEntry(s.Ctx(), &s.Conn(), lazy, move, s.Config(), run.local.workspace);
  if (!moved || !*moved) (void)workspace::dropWorkspaceMove(lazy.root);
  if (!moved) return moved.error();
  if (!*moved) return workspaceDirty(run.runner, st, kSwitchHints);
  if (!move.movedTo) return writeTreeState(r, next, nullptr);
  // The commit that names the new base closes the record of the move.
  workspace::WorkspaceMetadataStore store{r, move.boundAt, st, {}};
  workspace::ConflictState none;
  none.Conflicts.emplace();
  return workspace::CommitBaseFiles(store, next, move.boundAt, move.movedTo->CommitID(),
                                    workspace::manifestSnapshotFiles(*move.movedTo), &none);
}

// Another tree the selector names (its id), or holds (a changeset of it):
// a detach or a create elsewhere leaves trees the workspace is not on, and
// each stays reachable. The tree and the changeset to move onto (the one
// named, else the tree's active entry, else its root); none when the
// selector names neither.
Result<std::optional<std::pair<v1::ChangesetStack, std::string>>> otherTreeTarget(treeRun& run,
                                                                                   const std::string& selector) {
  using found = std::optional<std::pair<v1::ChangesetStack, std::string>>;
  cli::Session& s = *run.session;
  std::string text = TrimSpace(selector);
  if (text.empty()) return found();
  auto cs = workspace::getChangeset(s.Ctx(), s.Conn(), text);
  if (cs) {
    if (cs->stack_id().empty() || cs->stack_id() == run.tree.id()) return found();
    auto tree = readTree(run, cs->stack_id());
    if (!tree) return tree.error();
    return found(std::make_pair(std::move(*tree), cs->id()));
  }
  if (StatusCodeOf(cs.error()) != StatusCode::NotFound) return cs.error();
  auto tree = workspace::getStack(s.Ctx(), s.Conn(), text);
  if (!tree) {
    if (StatusCodeOf(tree.error()) == StatusCode::NotFound) return found();
    return tree.error();
  }
  if (Err e = workspace::validateStackRecord(*tree)) return e;
  std::string id = !tree->active_entry_id().empty() ? tree->active_entry_id() : tree->root_entry_id();
  return found(std::make_pair(std::move(*tree), id));
}

Err moveTo(treeRun& run, const std::string& selector) {
  const cli::Runner& r = run.runner;
  const auto& st = run.local.state;
  auto picked = workspace::uniqueStackEntryByChangesetSelector(&run.tree, selector);
  if (!picked) return picked.error();
  const v1::ChangesetStackEntry* target = *picked;
  v1::ChangesetStack* targetTree = &run.tree;
  std::optional<std::pair<v1::ChangesetStack, std::string>> other;
  if (target == nullptr) {
    auto got = otherTreeTarget(run, selector);
    if (!got) return got.error();
    other = std::move(*got);
    if (other) {
      targetTree = &other->first;
      target = workspace::stackEntryByChangesetSelector(targetTree, other->second);
    }
  }
  if (target == nullptr || !target->has_changeset()) return notFound("changeset not found");
  const std::string targetID = target->changeset_id();
  const v1::Changeset targetCS = target->changeset();
  workspace::State next = st;
  next.CurrentChangesetID = targetID;
  next.CurrentPatchsetID = targetCS.current_patchset_id();
  next.ActiveStackID = targetTree->id();
  auto lazy = workspace::currentLazyWorkspace(r);
  if (!lazy) return lazy.error();
  if (*lazy) {
    if (Err e = moveLazyTo(run, **lazy, *targetTree, targetID, next)) return e;
  } else {
    auto moved = moveCheckoutTo(run, *targetTree, targetID);
    if (!moved) return moved.error();
    if (*moved) {
      // The new base, the binding and the state change together, and
      // conflicts.json goes with them.
      workspace::WorkspaceMetadataStore store{r, run.local.workspace, st, {}};
      workspace::ConflictState none;
      none.Conflicts.emplace();
      if (Err e = store.CommitBase(next, run.local.workspace, std::move(**moved), &none)) return e;
    } else if (Err e = writeTreeState(r, next, nullptr)) {
      return e;
    }
  }

  if (run.opts.JSONOutput()) {
    changesets::changesetOutput out;
    out.ChangesetID = targetID;
    out.PatchsetID = targetCS.current_patchset_id();
    out.PatchsetNumber = targetCS.current_patchset_number();
    out.DependencyID = next.ActiveStackID;
    return cli::WriteJSONOutput(r.out(), run.opts, out.ToJSON());
  }
  if (!run.opts.Quiet) {
    std::string name = changesets::displayChangesetID(&targetCS);
    if (name.empty()) name = targetID;
    r.out() << "active: " << TerminalSafeLine(name) << "\n";
  }
  return {};
}

Err navigate(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const targetRule& rule) {
  return withActiveStack(r, ctx, opts, [&](treeRun& run) -> Err {
    auto target = rule(run);
    if (!target) return target.error();
    return moveTo(run, *target);
  });
}

}  // namespace

Err runStackSwitch(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector) {
  auto local = cli::loadLocalState(r);
  if (!local) return local.error();
  const workspace::State& st = local->state;
  if (!st.ActiveStackID.empty() || !st.CurrentChangesetID.empty() || !st.CurrentPatchsetID.empty()) {
    return navigate(r, ctx, opts, [&](const treeRun&) -> Result<std::string> { return selector; });
  }
  // On no tree (none made yet, or the one it was on landed): the trees
  // still open stay reachable by a changeset of theirs or their id, from
  // the workspace's base.
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        treeRun run{r, opts, *local, &s, v1::ChangesetStack()};
        Err e = moveTo(run, selector);
        if (auto coded = AsError(e); coded && coded->Code == "stack_entry_not_found") return requireActiveStack(st);
        return e;
      },
      local->config);
}

Err runStackUp(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& selector) {
  if (!TrimSpace(selector).empty()) return runStackSwitch(r, ctx, opts, selector);
  return navigate(r, ctx, opts, [](const treeRun& run) -> Result<std::string> {
    auto kids = workspace::stackChildren(&run.tree, run.local.state.CurrentChangesetID);
    if (kids.empty()) return notFound("active changeset has no dependents");
    if (kids.size() > 1) {
      return UserError("ambiguous_stack_navigation", "active changeset has multiple dependents", kUpHint);
    }
    return kids[0]->changeset_id();
  });
}

Err runStackDown(const cli::Runner& r, const Context& ctx, const cli::Options& opts, int64_t steps) {
  return navigate(r, ctx, opts, [steps](const treeRun& run) -> Result<std::string> {
    const auto* e = workspace::stackEntryByChangesetSelector(&run.tree, run.local.state.CurrentChangesetID);
    if (e == nullptr) return notFound("active changeset not found");
    // The record holds no loop, so the walk ends at a root.
    for (int64_t left = steps; left > 0 && !e->parent_changeset_id().empty(); --left) {
      const auto* parent = workspace::stackEntryByChangesetSelector(&run.tree, e->parent_changeset_id());
      if (parent == nullptr) break;
      e = parent;
    }
    return e->changeset_id();
  });
}

Err runStackTop(const cli::Runner& r, const Context& ctx, const cli::Options& opts) {
  return navigate(r, ctx, opts, [](const treeRun& run) -> Result<std::string> {
    const auto* e = workspace::stackEntryByChangesetSelector(&run.tree, run.local.state.CurrentChangesetID);
    if (e == nullptr) e = workspace::stackEntryByChangesetSelector(&run.tree, run.tree.root_entry_id());
    if (e == nullptr) return notFound("dependency tree has no root changeset");
    std::set<std::string> seen;
    for (;;) {
      // A selector's prefix match could lead back up; stop at a repeat.
      if (!seen.insert(e->changeset_id()).second) {
        return UserError("dependency_tree_loop",
                         "the dependency tree's parent links form a loop at changeset " +
                             TerminalSafeLine(e->changeset_id()),
                         "Run tw deps to inspect the tree; the server's copy of it needs repair.");
      }
      auto kids = workspace::stackChildren(&run.tree, e->changeset_id());
      if (kids.empty()) return e->changeset_id();
      if (kids.size() > 1) {
        return UserError("ambiguous_stack_navigation", "dependency path has multiple dependents", kUpHint);
      }
      e = kids[0];
    }
  });
}

Err runStackBottom(const cli::Runner& r, const Context& ctx, const cli::Options& opts) {
  return navigate(r, ctx, opts, [](const treeRun& run) -> Result<std::string> {
    if (run.tree.root_entry_id().empty()) return notFound("dependency tree has no root changeset");
    return run.tree.root_entry_id();
  });
}

}  // namespace tw::stacks
