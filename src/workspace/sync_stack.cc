// The dependency-tree steps of a sync.
#include "workspace/sync_stack.h"

#include <algorithm>
#include <map>
#include <set>

#include <grpcpp/channel.h>

#include "base/test_pause.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "workspace/scan.h"
#include "workspace/changeset_fetch.h"
#include "workspace/held_snapshot.h"
#include "workspace/metadata.h"
#include "workspace/sync_conflicts.h"
#include "workspace/snapshot.h"
#include "workspace/stack_view.h"
#include "workspace/status.h"

namespace tw::workspace {
namespace {

// An entry without an embedded changeset counts as open, since nothing says it was closed.
// Otherwise "submitted" and "abandoned" are the two statuses that close it, so a draft or an empty
// status is open too. The status is trimmed before the comparison.
bool isOpenEntry(const v1::ChangesetStackEntry& e) {
  if (!e.has_changeset()) return true;
  std::string s = TrimSpace(e.changeset().status());
  return s != "submitted" && s != "abandoned";
}

// Needs the embedded changeset: an entry without one is open to isOpenEntry and not submitted
// here, so the two tests are never both true for one entry. An abandoned entry fails both.
bool isSubmitted(const v1::ChangesetStackEntry& e) {
  return e.has_changeset() && TrimSpace(e.changeset().status()) == "submitted";
}

// Filled by position, so the order of these values must follow the order of Conflict's fields.
// Swapping two of the strings would still compile.
Conflict fromPatchsetConflict(const v1::PatchsetConflict& p) {
  return Conflict{p.path(),
                  p.conflict_class(),
                  p.old_base_commit_id(),
                  p.new_base_commit_id(),
                  p.base_fingerprint(),
                  p.local_fingerprint(),
                  p.remote_fingerprint(),
                  p.base_content_hash(),
                  p.local_content_hash(),
                  p.remote_content_hash()};
}

// The entry's changeset with its patchsets: embedded, or fetched (and
// stored back) when missing or without patchsets.
Result<const v1::Changeset*> entryChangeset(const syncServer& srv, v1::ChangesetStackEntry& e) {
  // The returned pointer looks into the entry itself, so it holds only while the tree that owns
  // the entry is alive and that entry is not replaced.
  if (e.has_changeset() && e.changeset().patchsets_size() > 0) return &e.changeset();
  auto got = getChangeset(srv.ctx, *srv.conn, e.changeset_id());
  if (!got) {
    StatusCode c = StatusCodeOf(got.error());
    // When the server has no such call or no such changeset, an embedded changeset without
    // patchsets is still better than nothing.
    if (e.has_changeset() && (c == StatusCode::Unimplemented || c == StatusCode::NotFound)) return &e.changeset();
    // A null pointer inside a successful result means the changeset could not be had. Callers must
    // test it apart from the error, as walkedTreeSnapshot does.
    if (c == StatusCode::Unimplemented || c == StatusCode::NotFound) return static_cast<const v1::Changeset*>(nullptr);
    return got.error();
  }
  *e.mutable_changeset() = std::move(*got);
  return &e.changeset();
}

// Returns a mutable pointer into the tree so that entryChangeset can store what it fetches there.
// Ids are compared exactly, and null means that the tree has no such entry.
v1::ChangesetStackEntry* entryOf(v1::ChangesetStack& tree, const std::string& changesetID) {
  for (auto& e : *tree.mutable_entries()) {
    if (e.changeset_id() == changesetID) return &e;
  }
  return nullptr;
}

// The chain from the changeset up to its root, walked here because the
// tree's base has moved on without the workspace.
Result<FileMap> walkedTreeSnapshot(const syncServer& srv, const Config& ws, const FileMap& baseFiles,
                                   v1::ChangesetStack& tree, const std::string& changesetID) {
  const v1::ChangesetStackEntry* found = stackEntryByChangesetSelector(&tree, changesetID);
  FileMap files = baseFiles;
  // A changeset that is not in the tree adds no edits, so the result is the base files as they
  // are.
  if (found == nullptr) return files;
  std::vector<v1::Changeset> chain;
  std::set<std::string> visited;
  std::map<std::string, std::string> owner;  // patchset id -> changeset id
  bool indexed = false;
  v1::ChangesetStackEntry* e = entryOf(tree, found->changeset_id());
  // The visited set ends the walk if the parent links form a loop. Without it, two entries naming
  // each other would keep it running forever.
  while (e != nullptr && visited.insert(e->changeset_id()).second) {
    auto cs = entryChangeset(srv, *e);
    if (!cs) return cs.error();
    // A copy is kept, with an empty changeset standing in for one that could not be had, so the
    // chain does not depend on later writes to the tree's entries.
    chain.push_back(*cs ? **cs : v1::Changeset());
    const v1::Patchset* ps = *cs ? currentPatchset(*cs) : nullptr;
    // A recorded parent takes precedence over the patchset's base. If that parent is not in the
    // tree, entryOf gives null and the walk ends there.
    if (!e->parent_changeset_id().empty()) {
      e = entryOf(tree, e->parent_changeset_id());
      continue;
    }
    // Without a parent the entry is normally the root. The exception is a patchset whose base is
    // another patchset: its owner is looked up and the walk goes on from there.
    if (ps == nullptr || TrimSpace(ps->base_kind()) != "patchset" || ps->base_patchset_id().empty()) break;
    // Built at most once, and only when a link by patchset turns up, because filling it may fetch
    // the changeset of each entry in the tree.
    if (!indexed) {
      indexed = true;
      for (auto& other : *tree.mutable_entries()) {
        auto ocs = entryChangeset(srv, other);
        if (!ocs) return ocs.error();
        if (!*ocs) continue;
        for (const auto& p : (*ocs)->patchsets()) owner[p.id()] = other.changeset_id();
      }
    }
    // A base patchset that belongs to no entry of this tree ends the chain, and what was gathered
    // so far is applied.
    auto it = owner.find(ps->base_patchset_id());
    e = it == owner.end() ? nullptr : entryOf(tree, it->second);
  }
  // The walk gathers from the changeset down to the root, but the edits build on each other from
  // the root up. A chain gathered as C, B, A is applied as A, B, C, so C's edits come last.
  std::reverse(chain.begin(), chain.end());
  for (const auto& cs : chain) {
    if (const v1::Patchset* ps = currentPatchset(&cs)) {
      FileEdits edits(ps->file_edits().begin(), ps->file_edits().end());
      if (Err err = applyFileEditsToSnapshot(files, edits, ws)) return err;
    } else if (Err err = applyCurrentPatchsetToSnapshot(files, &cs, ws)) {
      return err;
    }
  }
  return files;
}

}  // namespace

// Answers whether the workspace's changeset has landed along with its tree. A tree with no
// entries, or one not closed, is never landed. In a closed tree the changeset itself must be
// submitted, so an abandoned one gives false.
Result<bool> stackLanded(const Context& ctx, const rpc::Conn& conn, const v1::ChangesetStack& tree,
                         const std::string& changesetIDIn) {
  if (tree.entries_size() == 0 || tree.status() != "closed") return false;
  std::string id = TrimSpace(changesetIDIn);
  // With no changeset named, the closed tree alone decides.
  if (id.empty()) return true;
  std::string status;
  for (const auto& e : tree.entries()) {
    if (e.changeset_id() == id && e.has_changeset()) status = e.changeset().status();
  }
  // The tree may list the entry without its changeset or with an empty status, or not list it at
  // all. In those cases the server is asked for the changeset.
  if (status.empty()) {
    auto cs = getChangeset(ctx, conn, id);
    if (!cs) {
      StatusCode c = StatusCodeOf(cs.error());
      // A changeset that is gone or may not be read is reported as not landed and does not fail
      // the sync. Other errors are passed on.
      if (c == StatusCode::NotFound || c == StatusCode::PermissionDenied) return false;
      return cs.error();
    }
    status = cs->status();
  }
  return TrimSpace(status) == "submitted";
}

// Builds the files the tree gives at this changeset on top of the workspace's own base. Without a
// tree or a changeset that is just the base. The tree's base commit then decides how the chain is
// put together: directly when it agrees with the workspace's base or either is unknown, otherwise
// from a copy of the tree.
Result<FileMap> syncStackPreSnapshot(const syncServer& srv, const cli::Runner& r, const Config& ws,
                                     const BaseSnapshot& base, v1::ChangesetStack* tree,
                                     const std::string& changesetID, bool landed) {
  if (tree == nullptr || TrimSpace(changesetID).empty()) return base.Files;
  snapshotEnv env{r, srv.user, ws};
  if (!landed && (tree->base_commit_id() == base.CommitID || tree->base_commit_id().empty() ||
                  base.CommitID.empty())) {
    auto snap = stackSnapshotThroughChangesetFromBase(env, srv.ctx, srv.conn, tree, changesetID, base.CommitID,
                                                      base.Files);
    if (!snap) return snap.error();
    return std::move(snap->second);
  }
  // The base commit is cleared on a copy, so the caller's tree keeps its own. The changesets that
  // walkedTreeSnapshot fetches and stores also go into this copy.
  v1::ChangesetStack copy = *tree;
  copy.clear_base_commit_id();
  if (landed || stackEntryByChangesetSelector(&copy, changesetID) == nullptr) {
    auto snap = stackSnapshotThroughChangesetFromBase(env, srv.ctx, srv.conn, &copy, changesetID, base.CommitID,
                                                      base.Files);
    if (!snap) return snap.error();
    return std::move(snap->second);
  }
  return walkedTreeSnapshot(srv, ws, base.Files, copy, changesetID);
}

// Picks the changeset the workspace should be on after the sync and says whether the tree needs a
// restack. An open current changeset is kept. If it has closed, say A was submitted and B is its
// open child, the answer is B and true. A closed tree, or one without open entries, gives back the
// id passed in and false.
std::pair<std::string, bool> nextOpenStackChangesetForSync(const v1::ChangesetStack* tree,
                                                           const std::string& changesetID) {
  if (tree == nullptr || tree->status() == "closed") return {changesetID, false};
  std::set<std::string> submitted, submittedPatchsets;
  std::string firstOpen;
  bool needs = false;
  bool anyOpen = false;
  for (const auto& e : tree->entries()) {
    if (isSubmitted(e)) {
      submitted.insert(e.changeset_id());
      for (const auto& p : e.changeset().patchsets()) submittedPatchsets.insert(p.id());
      // Added on its own because the patchset list may lack it. The id can be empty, which is why
      // the lookup further down first checks that base_patchset_id is not.
      submittedPatchsets.insert(e.changeset().current_patchset_id());
    }
    if (!isOpenEntry(e)) continue;
    if (!anyOpen) firstOpen = e.changeset_id();
    anyOpen = true;
    if (e.state() == "needs_restack") needs = true;
    const v1::Patchset* ps = e.has_changeset() ? currentPatchset(&e.changeset()) : nullptr;
    // An entry without a parent that still sits on another patchset has yet to be moved onto a
    // commit.
    if (e.parent_changeset_id().empty() && ps != nullptr && ps->base_kind() == "patchset") needs = true;
  }
  // This takes a second pass because a child may be listed before its parent, when the submitted
  // set is still incomplete.
  for (const auto& e : tree->entries()) {
    if (isOpenEntry(e) && !e.parent_changeset_id().empty() && submitted.count(e.parent_changeset_id())) needs = true;
  }
  if (!anyOpen) return {changesetID, false};
  const v1::ChangesetStackEntry* own = stackEntryByChangesetSelector(tree, changesetID);
  if (own != nullptr && isOpenEntry(*own)) return {own->changeset_id(), needs};
  // The current changeset is closed or not in the tree. The first open entry in tree order that is
  // its child, or is built on a submitted patchset, takes over.
  for (const auto& e : tree->entries()) {
    if (!isOpenEntry(e)) continue;
    bool child = own != nullptr && e.parent_changeset_id() == own->changeset_id();
    const v1::Patchset* ps = e.has_changeset() ? currentPatchset(&e.changeset()) : nullptr;
    bool onSubmitted = ps != nullptr && !ps->base_patchset_id().empty() && submittedPatchsets.count(ps->base_patchset_id());
    if (child || onSubmitted) return {e.changeset_id(), true};
  }
  // With no direct successor, the tree's active entry is tried before its root, and either must
  // still be open.
  for (const std::string& id : {tree->active_entry_id(), tree->root_entry_id()}) {
    if (id.empty()) continue;
    for (const auto& e : tree->entries()) {
      if (e.changeset_id() == id && isOpenEntry(e)) return {e.changeset_id(), true};
    }
  }
  // firstOpen is set here, because a tree without open entries has already returned above.
  return {firstOpen, true};
}

// Moves the open children of submitted entries to their nearest open ancestor on the server, or
// makes them roots if there is none. The tree passed in is not updated, so a caller that needs the
// new links must read it again.
Err promoteOpenChildrenOfSubmittedParents(const Context& ctx, const rpc::Conn& conn, const v1::ChangesetStack& tree) {
  std::set<std::string> submitted;
  for (const auto& e : tree.entries()) {
    if (isSubmitted(e)) submitted.insert(e.changeset_id());
  }
  // No submitted entry means no child to move, so no call is made.
  if (submitted.empty()) return {};
  std::map<std::string, const v1::ChangesetStackEntry*> byID;
  for (const auto& e : tree.entries()) byID[e.changeset_id()] = &e;
  auto stub = v1::ChangesetStackService::NewStub(conn.Channel());
  for (const auto& e : tree.entries()) {
    if (!submitted.count(e.parent_changeset_id()) || !isOpenEntry(e)) continue;
    v1::ReparentStackEntryRequest req;
    req.set_stack_id(tree.id());
    req.set_changeset_id(e.changeset_id());
    // A parent that landed before its own open parent (the middle of a
    // chain first) hands the child to that one: as a root the child would
    // lose the edits it was built on.
    std::set<std::string> seen{e.changeset_id()};
    for (auto it = byID.find(e.parent_changeset_id()); it != byID.end() && seen.insert(it->first).second;
         it = byID.find(it->second->parent_changeset_id())) {
      // Closed ancestors are stepped over, starting with the submitted parent itself. If the walk
      // runs out, the request names no new parent.
      if (!isOpenEntry(*it->second)) continue;
      req.set_new_parent_changeset_id(it->first);
      if (it->second->has_changeset()) req.set_new_parent_patchset_id(it->second->changeset().current_patchset_id());
      break;
    }
    auto got = rpc::Call(conn, ctx, "ChangesetStackService/ReparentStackEntry",
                         [&](grpc::ClientContext& c, v1::ChangesetStack* o) {
                           return stub->ReparentStackEntry(&c, req, o);
                         });
    // A server without this call is tolerated and the remaining children are still tried. Any
    // other error stops the loop, with the earlier children already moved.
    if (!got && StatusCodeOf(got.error()) != StatusCode::Unimplemented) return got.error();
  }
  return {};
}

namespace {

// The refusal of edits the tree does not hold. tw modify records them only
// while the changeset is open and the workspace holds its current
// patchset; otherwise a new changeset takes them.
Err uncapturedEdits(const v1::ChangesetStack& tree, const State& st, const std::vector<std::string>& paths) {
  const v1::ChangesetStackEntry* own = stackEntryByChangesetSelector(&tree, st.CurrentChangesetID);
  // A changeset that is missing from the tree, or listed without its details, counts as
  // modifiable, since nothing shows otherwise. An empty patchset id in the state does not count as
  // a mismatch.
  bool modifiable = own == nullptr || !own->has_changeset() ||
                    (isOpenEntry(*own) && (st.CurrentPatchsetID.empty() ||
                                           st.CurrentPatchsetID == own->changeset().current_patchset_id()));
  std::string named;
  // At most five paths are named: with seven, the message gives the count 7, five names and then
  // ", ...".
  for (size_t i = 0; i < paths.size() && i < 5; i++) named += (i ? ", " : "") + TerminalSafeLine(paths[i]);
  if (paths.size() > 5) named += ", ...";
  return UserError("sync_needs_modify",
                   "workspace has local changes not captured in the active changeset" +
                       (named.empty() ? std::string() : " (" + std::to_string(paths.size()) + " path(s): " + named + ")"),
                   modifiable ? "Run tw modify before syncing dependencies."
                              : "Run tw create --message <title> to keep them in a new changeset, then run tw sync "
                                "again.");
}

// The refusal of a sync while files of the changeset's own conflicts still
// hold markers (the rule tw modify applies).
Err unresolvedOwnConflicts(const cli::Runner& r, const Config& ws, const State& st) {
  auto conflicts = readWorkspaceConflictState(r);
  if (!conflicts) return conflicts.error();
  // Conflicts recorded for another changeset do not hold up this one.
  if (!conflicts->second || conflicts->first.ChangesetID != st.CurrentChangesetID) return {};
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  auto open = unresolvedWorkspaceConflictPaths(*root, ws, conflicts->first);
  if (!open) return open.error();
  if (open->empty()) return {};
  return unresolvedConflictsError(*open,
                                  "Resolve the conflict markers in these files (tw status lists them), then run tw "
                                  "modify, then run tw sync again.");
}

// Whether the workspace's changeset is the tree's only open one, a root on
// the main line at the patchset the workspace holds, with nothing to
// restack.
bool loneDraft(const v1::ChangesetStack& tree, const State& st) {
  const v1::ChangesetStackEntry* own = stackEntryByChangesetSelector(&tree, st.CurrentChangesetID);
  if (own == nullptr || !own->has_changeset() || !isOpenEntry(*own)) return false;
  const v1::Changeset& cs = own->changeset();
  std::string status = TrimSpace(cs.status());
  // An empty status is taken as a draft. Any other status, even an open one, rules the shortcut
  // out.
  if (!status.empty() && status != "draft") return false;
  if (!own->parent_changeset_id().empty() || own->state() == "needs_restack") return false;
  if (!st.CurrentPatchsetID.empty() && st.CurrentPatchsetID != cs.current_patchset_id()) return false;
  const v1::Patchset* ps = currentPatchset(&cs);
  if (ps != nullptr && TrimSpace(ps->base_kind()) == "patchset") return false;
  // One more open entry is enough to say no, because a restack would have to move it as well.
  for (const auto& e : tree.entries()) {
    if (e.changeset_id() != own->changeset_id() && isOpenEntry(e)) return false;
  }
  return true;
}

// Whether the workspace's edits and the main line's touch different paths,
// none of them a folder of another.
bool apart(const BaseSnapshot& base, const WorkingFiles& files, const FileMap& remote) {
  std::set<std::string> mine;
  for (const auto& p : changedPathsFromSnapshot(base.Files, files)) mine.insert(p);
  // Without local changes nothing can collide, so the main line's changes need not be gathered.
  if (mine.empty()) return true;
  std::set<std::string> theirs;
  // Files the main line added or changed. Those it removed are missing from remote and are
  // gathered by the next loop.
  for (const auto& [p, f] : remote) {
    auto old = base.Files.find(p);
    if (old == base.Files.end() || !(old->second == f)) theirs.insert(p);
  }
  for (const auto& [p, f] : base.Files) {
    if (remote.count(p) == 0) theirs.insert(p);
  }
  auto clashes = [](const std::set<std::string>& a, const std::set<std::string>& b) {
    for (const auto& p : a) {
      if (b.count(p)) return true;
      // Tries the folders above the path from the deepest up: "a/b/c" looks for "a/b", then "a".
      // The at > 0 test also keeps at - 1 from wrapping around, which would restart the search
      // from the end.
      for (size_t at = p.rfind('/'); at != std::string::npos && at > 0; at = p.rfind('/', at - 1)) {
        if (b.count(p.substr(0, at))) return true;
      }
    }
    return false;
  };
  // Both directions are needed, since clashes only climbs from the paths in its first set. With
  // mine "lib" and theirs "lib/x.cc", the first call finds nothing and the second finds "lib".
  return !clashes(mine, theirs) && !clashes(theirs, mine);
}

// Presents a snapshot as working files, so that changedPathsFromSnapshot can compare two snapshots
// and a plan can start from files that were not scanned from disk.
WorkingFiles viewOf(const FileMap& files) {
  WorkingFiles view;
  for (const auto& [path, f] : files) view[path] = workingFile{f.Path, f.RelPath, f.ContentHash, f.Mode, f.Size, ""};
  return view;
}

}  // namespace

// Reads the tree, works out which of its snapshots the workspace holds, and chooses one of four
// ways on: leave a landed tree, refuse edits the tree does not hold, sync a lone draft by itself,
// or go through the tree's restack. It fills working, planBase and the flags in tree to match.
// Only the landed case clears ids in st.
Err prepareStackSync(const syncServer& srv, const cli::Runner& r, const Config& ws, const BaseSnapshot& base,
                     State& st, WorkingFiles& working, FileMap& planBase, workspaceSyncOutput& out,
                     stackSyncState& tree, const FileMap& remote) {
  auto got = getStack(srv.ctx, *srv.conn, st.ActiveStackID);
  if (!got) return got.error();
  tree.tree = std::move(*got);
  auto landed = stackLanded(srv.ctx, *srv.conn, tree.tree, st.CurrentChangesetID);
  if (!landed) return landed.error();
  tree.landed = *landed;
  auto pre = syncStackPreSnapshot(srv, r, ws, base, &tree.tree, st.CurrentChangesetID, tree.landed);
  if (!pre) return pre.error();
  snapshotEnv env{r, srv.user, ws};
  auto held = heldTreeSnapshot(env, srv.ctx, srv.conn, tree.tree, st.CurrentChangesetID, st.CurrentPatchsetID,
                               base.Files);
  if (!held) return held.error();
  // Files the patchsets add are tracked too, so ignore rules cannot hide them.
  std::vector<const FileMap*> tracked{&base.Files, &*pre};
  if (*held) tracked.push_back(&**held);
  auto rescanned = scanWorkspaceFilesWithStats(r, ws, srv.ctx, 0, tracked);
  if (!rescanned) return rescanned.error();
  // A reference into the scan result, so it must not be read once that result is moved into
  // working. The landed case computes its local edits before the move, and the lone draft reads
  // working afterwards.
  const WorkingFiles& files = rescanned->first;
  const FileMap* holds = nullptr;
  // The tree's present snapshot is tried first, so when both match, holds points at pre and the
  // workspace is not treated as behind.
  if (changedPathsFromSnapshot(*pre, files).empty()) {
    holds = &*pre;
  } else if (*held && changedPathsFromSnapshot(**held, files).empty()) {
    holds = &**held;
  }
  if (tree.landed) {
    // What the workspace was given; anything beyond it is the user's own.
    planBase = holds != nullptr ? *holds : *held ? **held : *pre;
    tree.localEdits = changedPathsFromSnapshot(planBase, files);
    working = std::move(rescanned->first);
    // The ids go into the output before the state drops them, as they are cleared in the lines
    // that follow.
    out.LandedChangesetID = st.CurrentChangesetID;
    out.LandedStackID = st.ActiveStackID;
    st.CurrentChangesetID.clear();
    st.CurrentPatchsetID.clear();
    st.ActiveStackID.clear();
    tree.active = false;
    return {};
  }
  if (holds == nullptr) {
    // Markers a previous sync left are edits too, but tw modify takes none
    // while they remain: those files come first.
    if (Err e = unresolvedOwnConflicts(r, ws, st)) return e;
    return uncapturedEdits(tree.tree, st, changedPathsFromSnapshot(*pre, files));
  }
  if (holds == &*pre && loneDraft(tree.tree, st) && apart(base, files, remote)) {
    // Nothing else of the tree moves: the changeset takes a sync patchset as
    // a draft of its own does, recorded once the files are in place. (Paths
    // both sides changed are merged by the tree's restack, as before.)
    working = std::move(rescanned->first);
    // Planned against the plain base, so the changeset's own edits count as local edits here, not
    // as part of the tree.
    planBase = base.Files;
    tree.localEdits = changedPathsFromSnapshot(planBase, working);
    tree.active = false;
    tree.lone = true;
    return {};
  }
  // Behind means the workspace matches the patchset it was given while the tree's current files
  // differ from it. The first test also guards the second: holds can only differ from pre here by
  // pointing at held, so held has a value.
  tree.behind = holds != &*pre && !changedPathsFromSnapshot(*pre, viewOf(**held)).empty();
  // The workspace was just shown to hold nothing beyond a tree snapshot, so the plan starts from
  // the base with no local edits.
  working = viewOf(base.Files);
  planBase = base.Files;
  tree.active = true;
  return {};
}

// Restacks from one changeset onto the given commit. The answer's entries are dropped and no local
// tree or state is touched, so a caller that needs the result must read the tree again.
Err catchUpTreeBase(const syncServer& srv, const std::string& stackID, const std::string& changesetID,
                    const std::string& commitID) {
  auto stub = v1::ChangesetStackService::NewStub(srv.conn->Channel());
  v1::RestackRequest req;
  req.set_stack_id(stackID);
  req.set_start_changeset_id(changesetID);
  req.set_target_base_commit_id(commitID);
  auto got = rpc::Call(*srv.conn, srv.ctx, "ChangesetStackService/Restack",
                       [&](grpc::ClientContext& c, v1::RestackResponse* o) { return stub->Restack(&c, req, o); });
  if (!got) return got.error();
  return {};
}

// Moves the tree on the server first, then the workspace. Open children are reparented, the tree
// is restacked onto next and read back, and only then are the files applied and any conflicts
// written. st, out and toCommit are filled along the way, so they may already be changed when an
// error is returned.
Err runStackSyncPath(const syncServer& srv, const cli::Runner& r, const Config& ws, workspaceSyncDriver& driver,
                     const store::ObjectCache& cache, v1::ChangesetStack& tree, const std::string& moveTo,
                     bool needsRestack, const std::string& prev, const std::string& next,
                     const BaseSnapshot& newSnap, State& st, workspaceSyncOutput& out, ConflictState& toCommit,
                     const std::function<Err()>& follow) {
  // Must come before the restack, so that the server restacks with the new parents in place.
  if (Err e = promoteOpenChildrenOfSubmittedParents(srv.ctx, *srv.conn, tree)) return e;
  if (!moveTo.empty() && moveTo != st.CurrentChangesetID) st.CurrentChangesetID = moveTo;
  auto stub = v1::ChangesetStackService::NewStub(srv.conn->Channel());
  v1::RestackRequest req;
  req.set_stack_id(st.ActiveStackID);
  req.set_target_base_commit_id(next);
  auto restacked = rpc::Call(*srv.conn, srv.ctx, "ChangesetStackService/Restack",
                             [&](grpc::ClientContext& c, v1::RestackResponse* o) { return stub->Restack(&c, req, o); });
  if (!restacked) return restacked.error();
  TestPausePoint("restack-answered");
  const v1::Changeset* firstConflicted = nullptr;
  const v1::Patchset* firstPatchset = nullptr;
  for (const auto& cs : restacked->entries()) {
    out.UpdatedChangesets.push_back(cs.id());
    const v1::Patchset* ps = currentPatchset(&cs);
    if (ps != nullptr) {
      for (const auto& c : ps->conflicts()) {
        out.ConflictPaths.push_back(c.path());
        out.ConflictCount++;
        out.Status = "conflicts";
      }
      // All conflicts are counted in the output, but only the first conflicted changeset in the
      // answer's order is kept for the workspace to show.
      if (firstConflicted == nullptr && ps->conflicts_size() > 0) {
        firstConflicted = &cs;
        firstPatchset = ps;
      }
    }
    if (cs.id() == st.CurrentChangesetID) st.CurrentPatchsetID = cs.current_patchset_id();
  }
  // Only the initial "up_to_date" is replaced, so a "conflicts" status set in the loop above
  // stays.
  if (out.Status == "up_to_date" && (restacked->entries_size() > 0 || needsRestack)) out.Status = "synced";
  // The workspace moves to the conflicted changeset even if it was on another one, so that its
  // state and the recorded conflicts name the same patchset.
  if (firstConflicted != nullptr) {
    st.CurrentChangesetID = firstConflicted->id();
    st.CurrentPatchsetID = firstPatchset->id();
    // Said as a draft's sync says its patchset: the one that holds the
    // conflicts the workspace now shows.
    out.ChangesetID = firstConflicted->id();
    out.PatchsetID = firstPatchset->id();
    out.PatchsetNumber = firstPatchset->number();
    std::vector<Conflict> list;
    for (const auto& c : firstPatchset->conflicts()) list.push_back(fromPatchsetConflict(c));
    toCommit = ConflictState{prev, next, firstConflicted->id(), firstPatchset->id(), std::move(list)};
  }
  auto after = getStack(srv.ctx, *srv.conn, st.ActiveStackID);
  if (!after) {
    // The server has moved the tree; the workspace has not moved yet.
    std::string what = out.UpdatedChangesets.empty() ? std::string()
                                                     : " (updated: " + TerminalSafeLine(Join(out.UpdatedChangesets, ", ")) + ")";
    return UserError("sync_incomplete",
                     "the server restacked dependency tree " + TerminalSafeLine(st.ActiveStackID) + " onto " +
                         TerminalSafeLine(next) + what + ", but reading it back failed (" +
                         TerminalSafeLine(StatusMessageOrText(after.error())) + "); this workspace's files and state were not changed",
                     "Run tw sync again to finish moving the workspace onto the restacked tree.");
  }
  tree = std::move(*after);
  // The patchset id is taken from the tree just read before the callback runs, as the tree may
  // hold a newer one than the restack's answer.
  if (follow) {
    if (const auto* e = stackEntryByChangesetSelector(&tree, st.CurrentChangesetID); e && e->has_changeset()) {
      st.CurrentPatchsetID = e->changeset().current_patchset_id();
    }
    if (Err e = follow()) return e;
  }
  if (Err e = driver.applyStackSnapshot(srv, ws, tree, st, next, newSnap)) return treeMoveStopped(e);
  noteDependencyTree(tree);
  // Done after the tree's files are in place, so the conflicts are written over the new snapshot
  // and not replaced by it. The check also guards the dereference of toCommit.Conflicts.
  if (toCommit.HasConflicts()) {
    v1::SliceRef ref;
    ref.set_account(ws.Account);
    ref.set_slice(ws.Slice);
    if (Err e = materializeStackRestackConflicts(srv.ctx, srv.blob, &ref, &cache, driver.root(), ws,
                                                 *toCommit.Conflicts)) {
      return e;
    }
  }
  return {};
}

}  // namespace tw::workspace
