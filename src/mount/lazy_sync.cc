/*
 * Moves a lazy workspace, a base manifest with a layer of local edits on top, onto the head of the
 * main line. runLazyWorkspaceSync either reports that nothing is to be done, takes the direct
 * route of runLazyMovingSync, or hands lazyWorkspaceSyncDriver to the general sync when a stack is
 * active or the recorded base differs from the layer's. The direct route plans from two manifests
 * and lets syncLazyWorkspace turn the plan into one decision per edit. The driver carries state
 * between its calls: workingFiles notes the edited paths, remoteFiles uses them and keeps the new
 * manifest, and the apply methods need that manifest.
 */
#include "mount/lazy_sync.h"

#include <algorithm>
#include <map>
#include <set>

#include "base/coded_error.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "cli/session.h"
#include "cli/workspace_access.h"
#include "lazyfs/paths.h"
#include "mount/handle.h"
#include "mount/lazy_delete.h"
#include "mount/lazy_sync_plan.h"
#include "mount/moves.h"
#include "proto/core/v1/common.pb.h"
#include "store/cache_cmd.h"
#include "store/clients.h"
#include "workspace/metadata.h"
#include "workspace/confined.h"
#include "workspace/operation.h"
#include "workspace/overlap.h"
#include "workspace/slice_check.h"
#include "workspace/snapshot.h"
#include "workspace/snapshot_files.h"
#include "workspace/stack_view.h"
#include "workspace/sync_cmd.h"
#include "workspace/write_refusal.h"

namespace tw::mount {

namespace {

namespace v1 = tarnwick::core::v1;

using workspace::BaseSnapshot;
using workspace::Config;
using workspace::FileMap;
using workspace::State;

v1::SliceRef sliceOf(const Config& ws) {
  v1::SliceRef ref;
  ref.set_account(ws.Account);
  ref.set_slice(ws.Slice);
  return ref;
}

// The overlap warnings of the local paths, the state's changeset left out.
std::vector<workspace::overlapWarningOutput> overlaps(const cli::Runner& r, const cli::Session& s, const Config& ws,
                                                      const State& st, const std::vector<std::string>& paths) {
  // Without local paths there is nothing to overlap with, and the server is not asked.
  if (paths.empty()) return {};
  v1::SliceRef ref = sliceOf(ws);
  auto exclude = workspace::excludeChangesetIDsFromStack(st.CurrentChangesetID, nullptr);
  return workspace::collectPathOverlapWarnings(r, s.Ctx(), &s.Conn(), s.Config(), &ref, paths, exclude);
}

// Reached only after the state, the binding, the layer and the stored base snapshot have all
// failed to name a commit.
Err noBaseCommit() {
  return UserError("invalid_workspace_state", "workspace has no base commit", "Run tw init <slice|account:slice> again.");
}

// Absent included paths equal an empty list, and order counts: {/a, /b} against {/b, /a} is a
// difference. A difference only rules out the quick up_to_date answer, so the sync then goes
// through a full plan.
bool sameIncludedPaths(const Config& ws, const mountd::Record& rec) {
  std::vector<std::string> bound = ws.IncludedPaths ? *ws.IncludedPaths : std::vector<std::string>{};
  return bound == rec.IncludedPaths;
}


// Conflicting edits the slice's new definition no longer covers: a
// changeset of the slice cannot hold them, so a new one is no way out; a
// workspace of what the slice covers now is.
Err editsOutsideRedefinedSlice(const Config& ws, const workspace::lazyWorkspace& lazy, const std::string& head,
                               const std::vector<std::string>& paths) {
  auto it = lazy.listedDefinitions.find(head);
  // With no definition listed for the head, or one without included paths, nothing can be said
  // about coverage. The empty error lets the caller go on to its own sync_needs_changeset message.
  if (it == lazy.listedDefinitions.end() || it->second.includedPaths.empty()) return {};
  const std::vector<std::string>& now = it->second.includedPaths;
  std::vector<std::string> outside;
  for (const auto& p : paths) {
    // One covering included path is enough. With /a as the new definition and conflicts on /a/x
    // and /b/y, only /b/y is named.
    if (std::none_of(now.begin(), now.end(), [&](const std::string& inc) { return Contains(inc, p); })) {
      outside.push_back(TerminalSafeLine(p));
    }
  }
  if (outside.empty()) return {};
  std::string name = TerminalSafeLine(ws.Account + ":" + ws.Slice);
  return UserError("slice_redefined",
                   "slice " + name + " now covers " + TerminalSafeLine(Join(now, ", ")) + ", and your edits to " +
                       Join(outside, ", ") +
                       " lie outside it: no changeset of it can hold them; this workspace's files were left as they "
                       "are",
                   "Run tw init " + name + " " + workspace::newWorkspaceFolderWord(ws) +
                       " (or another new folder) to work on what it covers now, and copy out the edits you keep.");
}

// Files of the layer the ignore rules keep out of the plan (so no conflict
// names them) that lie below a path the head makes a file or a link:
// moving the layer would leave them there out of sight. Named as a full
// sync names what it would replace, before anything is recorded; the
// files stay.
Err ignoredFilesInTheWay(const workspace::lazyWorkspace& lazy, const std::vector<lazyfs::Edit>& edits,
                         const lazyfs::Manifest& next, const Config& ws) {
  std::vector<lazyfs::Edit> below;
  std::map<std::string, std::string> under;  // edited path -> the head's file or link above it
  for (const auto& e : edits) {
    // A deletion leaves no file in the layer that could end up hidden.
    if (e.Op == "delete") continue;
    // Looks at the parents only, from the nearest upwards, and stops before the root. For an edit
    // of /a/b/c where the head has a file /a, the lookup of /a/b finds nothing, /a matches, and
    // under[/a/b/c] becomes /a. A head file at the edited path itself is not a case for this
    // check.
    for (std::string_view p = lazyfs::parentOf(e.Path); p != "/"; p = lazyfs::parentOf(p)) {
      if (const auto* b = next.Lookup(p); b && !b->IsDir()) {
        below.push_back(e);
        under[e.Path] = std::string(p);
        break;
      }
    }
  }
  if (below.empty()) return {};
  // The rules are read from the workspace folder as it stands before the move, so a .gitignore
  // edited locally counts with its local content.
  ignoreReader read = [&lazy](const std::string& rel) -> std::optional<std::string> {
    auto data = workspace::readConfinedWorkspaceFile(lazy.root, rel);
    if (!data) return std::nullopt;
    return std::move(*data);
  };
  // What the rules keep are edits the plan sees: its conflicts name them.
  std::set<std::string> seen;
  // Passing no `tracked` leaves the decision to the ignore rules alone. The edits that survive are
  // the ones a plan can report, and what is missing from `seen` is what this check must name.
  for (const auto& e : dropIgnoredLazyEditsWithTracked(below, nullptr, read, ws)) seen.insert(e.Path);
  std::vector<std::string> paths;
  for (const auto& e : below) {
    if (seen.count(e.Path)) continue;
    auto rel = workspace::workspaceRelPath(ws, under[e.Path]);
    std::string shown = rel ? *rel : under[e.Path];
    // Several ignored files below the same path name it once, in the order of the edits.
    if (std::find(paths.begin(), paths.end(), shown) == paths.end()) paths.push_back(shown);
  }
  if (paths.empty()) return {};
  return workspace::UntrackedInTheWay(paths, "tw sync", true, lazy.root);
}

// What the direct route needs from runLazyWorkspaceSync. The references must outlive the call,
// while the binding and the state are copies that the sync can change without touching the
// caller's. `prev` has to be the commit the layer stands on, because the plan's old side is read
// from the layer's base manifest.
struct movingSync {
  const cli::Runner& r;
  const cli::Options& opts;
  const cli::Session& s;
  workspace::lazyWorkspace& lazy;
  Config ws;
  State st;
  std::string prev;
  std::string head;
  std::string strategy;
};

// The layer moved onto the head with the plan from the two manifests; the
// server first (the sync patchset), then the layer, then the metadata.
Err runLazyMovingSync(movingSync m) {
  const cli::Runner& r = m.r;
  // One snapshot of the edits serves the plan, the check for ignored files and, handed on at the
  // end, the move of the layer, so all three work from the same edits.
  auto snap = fetchEditsSnapshot(m.lazy);
  if (!snap) return snap.error();
  auto reported = reportedEdits(**snap, m.s.Ctx(), m.lazy, m.ws);
  if (!reported) return reported.error();
  std::vector<std::string> localPaths = workspace::changedPathsFromEdits((*reported)->edits);

  // Decides two things below: whether conflicts have a changeset to be recorded on, and whether a
  // sync patchset is created.
  auto draft = workspace::activeWorkspaceChangeset(m.s.Ctx(), m.s.Conn(), m.st);
  if (!draft) return draft.error();
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  // The head's listing first: the base manifest is read while the server
  // answers. Only the head's manifest file is written before both are at
  // hand, and it changes nothing the workspace shows.
  auto newManifest = lazyListingAt(r, m.s.Ctx(), m.s.Conn(), m.lazy, m.head, m.s.Config());
  auto oldManifest = baseManifest(m.lazy);
  if (!oldManifest) return oldManifest.error();
  if (!newManifest) return newManifest.error();
  // Has to follow the listing of the head: boundAsListed looks the head up in
  // lazy.listedDefinitions and returns the old binding when it is not there. The plan, the ignore
  // check and the metadata all use this binding.
  const Config bound = boundAsListed(m.ws, m.lazy, m.head, localPaths);

  auto planned = buildLazyWorkspaceSyncPlan(m.prev, m.head, **oldManifest, **newManifest, bound, **reported);
  if (!planned) return planned.error();
  workspace::workspaceSyncPlan& plan = planned->plan;

  store::RepositoryServiceClient repo(m.s.Conn());
  store::BlobServiceClient blob(m.s.Conn());
  workspace::syncServer srv{m.s.Ctx(), &m.s.Conn(), &repo, &blob, m.s.Config()};
  // Holds pointers into `planned`, `cache` and `repo`, which must stay alive and in place until
  // the layer has moved.
  workspace::syncSides sides{m.s.Ctx(), &repo,      &*cache,           "",
                             bound,     m.prev,     m.head,            &planned->base.Files,
                             &planned->working,     &planned->remote};
  v1::SliceRef ref = sliceOf(m.ws);
  // The blobs are fetched before the merge strategy is applied, and the conflict checks come after
  // it, so that they judge the plan as the strategy leaves it.
  if (Err e = workspace::prefetchSyncPlanBlobs(sides, &blob, &ref, plan, true)) return e;
  if (Err e = workspace::applyWorkspaceSyncMergeStrategy(sides, m.strategy, plan)) return e;

  // Conflicts are recorded on a changeset. Without one the sync stops here, while the server, the
  // layer and the metadata are still as they were. Edits outside a redefined slice are reported
  // first, since creating a changeset would not help them.
  if (!localPaths.empty() && !*draft && !plan.Conflicts.empty()) {
    std::vector<std::string> paths = workspace::workspaceConflictPaths(plan.Conflicts);
    if (Err e = editsOutsideRedefinedSlice(m.ws, m.lazy, m.head, paths)) return e;
    return UserError("sync_needs_changeset",
                     "the latest commit conflicts with " + std::to_string(plan.Conflicts.size()) +
                         " of your uncommitted edits (" + Join(paths, ", ") + "); nothing was changed",
                     "Run tw create --message <title> first, then run tw sync again: the conflicts are then recorded "
                     "on the changeset.");
  }

  // Takes the raw edits, not the reported ones, because it looks for exactly those that the plan
  // leaves out.
  if (Err e = ignoredFilesInTheWay(m.lazy, (*snap)->raw, **newManifest, bound)) return e;

  workspace::workspaceSyncOutput out;
  out.Workspace = m.ws.Account + ":" + m.ws.Slice;
  out.PreviousBaseCommitID = m.prev;
  out.NewBaseCommitID = m.head;
  // Later assignments win, so conflicts override the other two. An unchanged head still gives
  // "synced" when paths were updated, as can happen when the slice's definition changed and the
  // commit did not.
  out.Status = "synced";
  if (m.prev == m.head && plan.UpdatedPaths.empty() && plan.Conflicts.empty()) out.Status = "up_to_date";
  if (!plan.Conflicts.empty()) out.Status = "conflicts";
  out.UpdatedPaths = plan.UpdatedPaths;
  out.LocalPaths = plan.LocalPaths;
  out.MergedPaths = plan.MergedPaths;
  out.ConflictCount = static_cast<int64_t>(plan.Conflicts.size());
  out.ConflictPaths = workspace::workspaceConflictPaths(plan.Conflicts);
  out.MergeStrategy = m.strategy;

  // Stays a record with an empty conflict list unless a patchset is created for conflicts below.
  workspace::ConflictState record;
  record.Conflicts = std::vector<workspace::Conflict>();
  // An unchanged base without conflicts gives the changeset nothing new, so no patchset is made.
  // The ids in m.st are read again after this block, for the expected move and for the committed
  // state, so the patchset has to come first.
  if (*draft && (m.prev != m.head || !plan.Conflicts.empty())) {
    BaseSnapshot newSnap = manifestSnapshot(**newManifest);
    auto ps = workspace::createSyncPatchset(r, sides, srv, plan, newSnap.Files, m.st);
    if (!ps) return ps.error();
    out.ChangesetID = m.st.CurrentChangesetID;
    out.PatchsetID = ps->id();
    out.PatchsetNumber = ps->number();
    if (!plan.Conflicts.empty()) {
      record = workspace::ConflictState{m.prev, m.head, m.st.CurrentChangesetID, ps->id(), plan.Conflicts};
    }
  }

  // A sync cut short after the layer moved is finished with the same
  // changeset, patchset and conflicts.
  workspace::expectWorkspaceMove(m.lazy.root, m.st.CurrentChangesetID, m.st.CurrentPatchsetID, &record);
  // The server already has the patchset at this point. A failure here returns before the metadata
  // is written, so the recorded base stays at the old commit and the next sync does not take the
  // workspace for up to date.
  if (Err e = syncLazyWorkspace(sides, m.lazy, *newManifest, plan, false, *snap)) return e;

  workspace::WorkspaceMetadataStore store{r, bound, m.st, planned->base};
  State st = m.st;
  // The copies carry the new base while the store was built with the state and base from before
  // the move. Both the state and the binding must name the head, since the up_to_date test
  // compares each of them with it.
  st.BaseCommitID = m.head;
  Config ws = bound;
  ws.BaseCommitID = m.head;
  // Written straight from the manifest: a large slice's snapshot costs more
  // to gather in a map than to write.
  auto files = workspace::manifestSnapshotFiles(**newManifest);
  if (Err e = workspace::CommitBaseFiles(store, st, ws, (*newManifest)->CommitID(), files, &record)) return e;

  out.OverlapWarnings = overlaps(r, m.s, m.ws, m.st, localPaths);
  out.HeldLinks = workspace::heldLinksOf(**newManifest);
  return workspace::writeWorkspaceSyncOutput(r, m.opts, out);
}

}  // namespace

// The binding as the slice was defined when `commit` was listed: a slice
// widened on the server lists paths the old binding would refuse as outside
// it. The move records the same definition (`nameListedDefinition`), so
// binding and record agree afterwards. An included path the definition
// dropped stays while a local edit lies under it, so that the edit stays
// the workspace's own (readable, listed, restorable). A base listed before,
// or under no included paths, keeps the binding as it is.
Config boundAsListed(const Config& ws, const workspace::lazyWorkspace& lazy, const std::string& commit,
                     const std::vector<std::string>& editedPaths) {
  auto it = lazy.listedDefinitions.find(commit);
  if (it == lazy.listedDefinitions.end() || it->second.includedPaths.empty()) return ws;
  std::vector<std::string> paths = it->second.includedPaths;
  // Reads `paths` by reference, so an old included path added in the loop below counts as covering
  // from then on, and later edits under it add nothing more.
  auto covered = [&paths](const std::string& p) {
    for (const auto& inc : paths) {
      if (Contains(inc, p)) return true;
    }
    return false;
  };
  if (ws.IncludedPaths) {
    // With a new definition of {/a}, an old binding of {/a, /b} and an edit of /b/x, the result is
    // {/a, /b}; without that edit it is {/a}. The inner loop stops at the first uncovered edit, so
    // an old path is added once however many edits lie under it.
    for (const auto& old : *ws.IncludedPaths) {
      for (const auto& p : editedPaths) {
        if (Contains(old, p) && !covered(p)) {
          paths.push_back(old);
          break;
        }
      }
    }
  }
  Config out = ws;
  out.DefinitionHash = it->second.hash;
  out.IncludedPaths = std::move(paths);
  return out;
}

// Turns the plan into a function that rebaseLazyWorkspace gets along with the new manifest, giving
// a decision for each edit by its path. With `landed` every edit yields to the new base and the
// plan is not looked at.
Err syncLazyWorkspace(const workspace::syncSides& s, workspace::lazyWorkspace& lazy,
                      std::shared_ptr<const lazyfs::Manifest> next, const workspace::workspaceSyncPlan& plan,
                      bool landed, std::shared_ptr<lazyEditsSnapshot> lent) {
  mergeFunc resolve;
  if (landed) {
    resolve = [](const lazyfs::Edit&) {
      mountd::Resolution res;
      res.Theirs = true;
      return res;
    };
  } else {
    // The conflict contents are gathered before the rebase starts, so a failure to produce one
    // returns while the layer is still untouched.
    std::map<std::string, mountd::Resolution> decided;
    for (const auto& c : plan.Conflicts) {
      auto content = workspace::workspaceConflictContentInRoot(s, c);
      if (!content) return content.error();
      mountd::Resolution res;
      res.Conflict = true;
      if (*content) {
        res.Content = std::move((*content)->data);
        res.Mode = (*content)->mode;
      } else {
        // No content to write for this conflict: the edit stays as it is, still flagged as a
        // conflict.
        res.Keep = true;
      }
      decided[c.Path] = std::move(res);
    }
    // A merged file wins over a conflict of its path; a later entry over
    // an earlier one.
    for (const auto& f : plan.MergedFiles) {
      mountd::Resolution res;
      res.Content = f.Data;
      res.Mode = workspace::normalizedMode(f.Mode);
      decided[f.Path] = std::move(res);
    }
    std::set<std::string> updated(plan.UpdatedPaths.begin(), plan.UpdatedPaths.end());
    // Decisions are looked up in order: a conflict or merge of the path, then the new base's file
    // if the plan updated the path, and otherwise the local edit. For edits of /a in conflict, /b
    // updated and /c in neither, that gives the decided resolution, Theirs and Keep. The function
    // owns its map and set, so it does not depend on this block's locals.
    resolve = [decided = std::move(decided), updated = std::move(updated)](const lazyfs::Edit& e) {
      if (auto it = decided.find(e.Path); it != decided.end()) return it->second;
      mountd::Resolution res;
      if (updated.count(e.Path)) {
        res.Theirs = true;
      } else {
        res.Keep = true;
      }
      return res;
    };
  }
  return rebaseLazyWorkspace(lazy, std::move(next), resolve, std::move(lent)).err;
}

// ---- The driver.

Result<std::shared_ptr<const lazyfs::Manifest>> lazyWorkspaceSyncDriver::kept() const {
  // Guards the order of calls: remoteFiles must have listed the new base before an apply method
  // runs.
  if (!newManifest_) return MakeError("the new base's manifest was not listed before the lazy workspace moved");
  return newManifest_;
}

// Puts the workspace on the files of the new base, or, with a current changeset, on those files
// with the stack applied up to that changeset. A changeset ID made of blanks counts as none.
Err lazyWorkspaceSyncDriver::applyStackSnapshot(const workspace::syncServer& srv, const Config& ws,
                                                workspace::v1::ChangesetStack& tree, State& st,
                                                const std::string& newBase, const BaseSnapshot& target) {
  auto next = kept();
  if (!next) return next.error();
  BaseSnapshot files = target;
  if (!TrimSpace(st.CurrentChangesetID).empty()) {
    if (const auto* e = workspace::stackEntryByChangesetSelector(&tree, st.CurrentChangesetID);
        e && e->has_changeset()) {
      // The state follows the patchset the tree now names for the current changeset; when the tree
      // has no such entry, the old patchset ID stays.
      st.CurrentPatchsetID = e->changeset().current_patchset_id();
    }
    // The tree must name the new base before the snapshot is computed from it, as the files it
    // starts from are those of the target.
    tree.set_base_commit_id(newBase);
    workspace::snapshotEnv env{r_, srv.user, ws};
    auto snap = workspace::stackSnapshotThroughChangesetFromBase(env, srv.ctx, srv.conn, &tree, st.CurrentChangesetID,
                                                                 target.CommitID, target.Files);
    if (!snap) return snap.error();
    files.Files = std::move(snap->second);
  }
  return switchLazyWorkspace(r_, srv.ctx, srv.conn, *lazy_, *next, files, srv.user, ws);
}

Err lazyWorkspaceSyncDriver::applySyncPlan(const workspace::syncSides& s, const workspace::workspaceSyncPlan& plan,
                                           bool treeActive, bool landed, std::set<std::string>*) {
  // With an active tree there is nothing to do here: applyStackSnapshot is the method that moves
  // the layer for a tree.
  if (treeActive) return {};
  auto next = kept();
  if (!next) return next.error();
  return syncLazyWorkspace(s, *lazy_, *next, plan, landed);
}

// Does more than list files. It keeps the manifest for the apply methods, replaces the caller's
// binding with the one listed for the new base, and refuses when ignored files are in the way. It
// relies on editedPaths_ from workingFiles: without it, included paths that the slice dropped
// would go even where local edits lie under them.
Result<FileMap> lazyWorkspaceSyncDriver::remoteFiles(const workspace::syncServer& srv, Config& ws,
                                                     const std::string& newBase) {
  auto m = lazyListingAt(r_, srv.ctx, *srv.conn, *lazy_, newBase, srv.user);
  if (!m) return m.error();
  newManifest_ = *m;
  ws = boundAsListed(ws, *lazy_, newBase, editedPaths_);
  FileMap out;
  // The callback cannot return an error, so a failure is noted here and checked once the walk is
  // over. The partly filled map is then discarded.
  Err failed;
  newManifest_->Files([&](const lazyfs::BaseEntry& e) {
    auto rel = workspace::workspaceRelPath(ws, e.Path);
    if (!rel) {
      failed = rel.error();
      return;
    }
    out[e.Path] = workspace::BaseSnapshotFile{e.Path, *rel, e.ContentHash, workspace::normalizedMode(e.Mode), e.Size};
  });
  if (failed) return failed;
  // Checked while the files are still being gathered, so a refusal comes before this driver has
  // moved the layer.
  auto snap = fetchEditsSnapshot(*lazy_);
  if (!snap) return snap.error();
  if (Err e = ignoredFilesInTheWay(*lazy_, (*snap)->raw, *newManifest_, ws)) return e;
  return out;
}

// Starts from the base files and lays the edits over them, without walking the mounted folder. A
// base of /a and /b with a delete of /a and a new /c gives /b and /c.
Result<workspace::WorkingFiles> lazyWorkspaceSyncDriver::workingFiles(const Context& ctx, const Config& ws,
                                                                      const BaseSnapshot& base) {
  workspace::snapshotEnv env{r_, user_, ws};
  auto edits = workspace::snapshotEditsAgainstBase(env, ctx, nullptr, base.CommitID, base.Files, false);
  if (!edits) return edits.error();
  // Kept for remoteFiles, which passes the paths to boundAsListed.
  editedPaths_ = workspace::changedPathsFromEdits(edits->edits);
  workspace::WorkingFiles out;
  for (const auto& [p, f] : base.Files) out[p] = workspace::workingFile{f.Path, f.RelPath, f.ContentHash, f.Mode, f.Size, ""};
  for (const auto& e : edits->edits) {
    if (e.op() == "delete") {
      out.erase(e.path());
    } else if (auto it = edits->files.find(e.path()); it != edits->files.end()) {
      out[e.path()] = it->second;
    }
  }
  return out;
}

// ---- The command.

Err runLazyWorkspaceSync(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                         const std::string& strategy, const cli::UserConfig& user) {
  auto found = workspace::currentLazyWorkspace(r);
  if (!found) return found.error();
  if (!*found) return MakeError("the folder is not in a lazy workspace");
  workspace::lazyWorkspace lazy = std::move(**found);
  auto ws = cli::readWorkspaceConfig(r);
  if (!ws) return ws.error();
  auto st = cli::readWorkspaceState(r);
  if (!st) return st.error();

  // The commit the layer stands on can differ from the recorded one, for instance when a sync
  // stopped between moving the layer and writing the metadata. The state's commit comes first,
  // then the binding's, then the layer's.
  const std::string layerBase = lazy.baseCommit();
  std::string recorded = !st->BaseCommitID.empty() ? st->BaseCommitID
                         : !ws->BaseCommitID.empty() ? ws->BaseCommitID
                                                     : layerBase;
  // Filled only when the base commit had to be taken from the stored snapshot; it is then used
  // again below instead of being read twice.
  std::optional<BaseSnapshot> readSnapshot;
  if (recorded.empty()) {
    auto snap = workspace::readBaseSnapshot(r);
    if (!snap) return snap.error();
    recorded = snap->CommitID;
    readSnapshot = std::move(*snap);
    if (recorded.empty()) return noBaseCommit();
  }

  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        // A slice gone or replaced under the workspace would read as one
        // that holds no files, and the sync would empty the layer; a
        // redefinition is followed below.
        const bool records = !st->CurrentChangesetID.empty() || !st->ActiveStackID.empty();
        if (Err e = workspace::checkWorkspaceSlice(s.Ctx(), s.Conn(), *ws, true, records ? "tw sync" : "")) return e;
        auto head = workspace::mainLineHead(s.Ctx(), s.Conn());
        if (!head) return head.error();
        // The state, the binding and the layer must each name the head. `recorded` alone is not
        // enough, since it may come from the binding while the state is empty. The binding and the
        // mount record must also agree on the slice's definition and paths.
        bool upToDate = recorded == *head && st->ActiveStackID.empty() && st->BaseCommitID == *head &&
                        ws->BaseCommitID == *head && lazy.baseCommit() == *head &&
                        ws->DefinitionHash == lazy.rec.DefinitionHash && sameIncludedPaths(*ws, lazy.rec);
        if (upToDate) {
          auto conflicts = workspace::readWorkspaceConflictState(r);
          if (!conflicts) return conflicts.error();
          // When conflicts->second is set, the quick answer is not given and the sync goes on
          // below even though the head is unchanged.
          if (!conflicts->second) {
            auto snap = fetchEditsSnapshot(lazy);
            if (!snap) return snap.error();
            auto reported = reportedEdits(**snap, s.Ctx(), lazy, *ws);
            if (!reported) return reported.error();
            workspace::workspaceSyncOutput out;
            out.Workspace = ws->Account + ":" + ws->Slice;
            out.PreviousBaseCommitID = recorded;
            out.NewBaseCommitID = *head;
            out.Status = "up_to_date";
            out.LocalPaths = workspace::changedPathsFromEdits((*reported)->edits);
            out.MergeStrategy = strategy;
            out.OverlapWarnings = overlaps(r, s, *ws, *st, out.LocalPaths);
            return workspace::writeWorkspaceSyncOutput(r, opts, out);
          }
        }
        // The direct route takes its old side from the layer's manifest, so the recorded base must
        // be that very commit. If the metadata says c1 and the layer already stands on c2, the
        // driver route is taken, with c1 as the base.
        if (st->ActiveStackID.empty() && recorded == layerBase) {
          return runLazyMovingSync(movingSync{r, opts, s, lazy, *ws, *st, recorded, *head, strategy});
        }

        BaseSnapshot base;
        // The base files must belong to `recorded`: from the snapshot that supplied the commit,
        // from the layer's manifest when it is at the same commit, or else from the stored
        // metadata.
        if (readSnapshot) {
          base = *readSnapshot;
        } else if (recorded == layerBase) {
          auto m = baseManifest(lazy);
          if (!m) return m.error();
          base = manifestSnapshot(**m);
        } else {
          auto snap = workspace::readBaseSnapshot(r);
          if (!snap) return snap.error();
          base = std::move(*snap);
        }
        auto cache = store::objectCache(r);
        if (!cache) return cache.error();
        workspace::WorkspaceMetadataStore store{r, *ws, *st, std::move(base)};
        // The driver works on this function's `lazy` through a pointer and keeps the listed
        // manifest and edited paths between calls, so one driver serves exactly one sync.
        lazyWorkspaceSyncDriver driver(r, &lazy, s.Config());
        store::RepositoryServiceClient repo(s.Conn());
        store::BlobServiceClient blob(s.Conn());
        workspace::syncServer srv{s.Ctx(), &s.Conn(), &repo, &blob, s.Config()};
        workspace::syncInputs in{r, opts, strategy, recorded, *head, "", false};
        return workspace::runWorkspaceSyncWithDriver(in, srv, store, driver, *cache);
      },
      user);
}

}  // namespace tw::mount
