// The sync sequence, its entry, the result output and the two commands.
#include "workspace/sync_cmd.h"

#include <algorithm>
#include <filesystem>
#include <ostream>
#include <set>

#include <grpcpp/channel.h>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/test_pause.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "store/cache_cmd.h"
#include "store/content_hash.h"
#include "workspace/base_index.h"
#include "workspace/base_listing.h"
#include "workspace/changeset_fetch.h"
#include "workspace/confined.h"
#include "workspace/edit_source.h"
#include "workspace/lazy_detect.h"
#include "workspace/lazy_hooks.h"
#include "workspace/operation.h"
#include "workspace/slice_check.h"
#include "workspace/snapshot.h"
#include "workspace/stack_view.h"
#include "workspace/status.h"
#include "workspace/sync_stack.h"
#include "workspace/workspace_move.h"
#include "workspace/write_refusal.h"

namespace tw::workspace {
namespace {

constexpr const char* kMainRef = "refs/global/main";


Json pathList(const std::vector<std::string>& paths) { return paths.empty() ? Json::array() : Json(paths); }

}  // namespace

Result<std::string> mainLineHead(const Context& ctx, const rpc::Conn& conn) {
  auto stub = v1::RepositoryService::NewStub(conn.Channel());
  v1::GetRefRequest req;
  req.set_ref_name(kMainRef);
  auto ref = rpc::Call(conn, ctx, "RepositoryService/GetRef",
                       [&](grpc::ClientContext& c, v1::Ref* o) { return stub->GetRef(&c, req, o); });
  if (!ref) return ref.error();
  return ref->commit_id();
}

namespace {

Result<v1::Patchset> updateChangeset(const Context& ctx, const rpc::Conn& conn, const v1::UpdateChangesetRequest& req) {
  auto stub = v1::ChangesetService::NewStub(conn.Channel());
  return rpc::Call(conn, ctx, "ChangesetService/UpdateChangeset",
                   [&](grpc::ClientContext& c, v1::Patchset* o) { return stub->UpdateChangeset(&c, req, o); });
}

v1::PatchsetConflict toPatchsetConflict(const Conflict& c) {
  v1::PatchsetConflict p;
  p.set_path(c.Path);
  p.set_conflict_class(c.ConflictClass);
  p.set_old_base_commit_id(c.OldBaseCommitID);
  p.set_new_base_commit_id(c.NewBaseCommitID);
  p.set_base_fingerprint(c.BaseFingerprint);
  p.set_local_fingerprint(c.LocalFingerprint);
  p.set_remote_fingerprint(c.RemoteFingerprint);
  p.set_base_content_hash(c.BaseContentHash);
  p.set_local_content_hash(c.LocalContentHash);
  p.set_remote_content_hash(c.RemoteContentHash);
  return p;
}

// The conflicts of the previous sync that the workspace still shows with
// markers: a sync that records none of its own keeps them, so status keeps
// listing them and their sides stay pinned in the cache.
ConflictState keptConflicts(const std::string& root, const Config& ws) {
  ConflictState keep;
  auto prev = ReadConflictStateAt(root);
  if (!prev || !prev->HasConflicts()) return keep;
  auto open = unresolvedWorkspaceConflictPaths(root, ws, *prev);
  if (!open || open->empty()) return keep;
  std::set<std::string> still(open->begin(), open->end());
  keep = *prev;
  std::vector<Conflict> list;
  for (const auto& c : *prev->Conflicts) {
    if (still.count(c.Path)) list.push_back(c);
  }
  keep.Conflicts = std::move(list);
  return keep;
}

}  // namespace

// ---- Output.

Json workspaceSyncOutput::ToJSON() const {
  JSONObject o;
  o.Add("workspace", Workspace)
      .Add("previous_base_commit_id", PreviousBaseCommitID)
      .Add("new_base_commit_id", NewBaseCommitID)
      .Add("status", Status)
      .Add("updated_path_count", static_cast<int64_t>(UpdatedPaths.size()))
      .Add("updated_paths", pathList(UpdatedPaths))
      .Add("local_path_count", static_cast<int64_t>(LocalPaths.size()))
      .Add("local_paths", pathList(LocalPaths))
      .Add("merged_path_count", static_cast<int64_t>(MergedPaths.size()))
      .Add("merged_paths", pathList(MergedPaths))
      .Add("conflict_count", ConflictCount)
      .Add("conflict_paths", pathList(ConflictPaths))
      .Add("merge_strategy", MergeStrategy)
      .AddOmitEmpty("changeset_id", ChangesetID)
      .AddOmitEmpty("patchset_id", PatchsetID)
      .AddOmitEmpty("patchset_number", PatchsetNumber)
      .AddOmitEmpty("updated_changesets", UpdatedChangesets)
      .AddOmitEmpty("landed_changeset_id", LandedChangesetID)
      .AddOmitEmpty("landed_stack_id", LandedStackID)
      .AddOmitEmpty("backup_dir", BackupDir);
  if (!OverlapWarnings.empty()) {
    Json warnings = Json::array();
    for (const auto& w : OverlapWarnings) warnings.push_back(w.ToJSON());
    o.Add("overlap_warnings", warnings);
  }
  return std::move(o).Build();
}

Err syncConflictsError(int64_t count) {
  if (count == 0) return {};
  return UserError("sync_conflicts", "sync left " + std::to_string(count) + " path(s) with conflict markers",
                   "Resolve the conflicts, then run tw modify (or tw restack --continue).");
}

Err writeWorkspaceSyncOutput(const cli::Runner& r, const cli::Options& opts, const workspaceSyncOutput& out) {
  std::vector<heldLink> written;
  for (const auto& l : out.HeldLinks) {
    if (std::find(out.UpdatedPaths.begin(), out.UpdatedPaths.end(), l.path) != out.UpdatedPaths.end()) {
      written.push_back(l);
    }
  }
  writeHeldLinkNotes(r.errOut(), written);
  if (opts.JSONOutput()) {
    if (Err e = cli::WriteJSONOutput(r.out(), opts, out.ToJSON())) return e;
    return syncConflictsError(out.ConflictCount);
  }
  if (opts.Quiet) {
    if (out.Status == "up_to_date") return {};
    return UserError("workspace_synced", "workspace sync changed local state", "Run tw status to inspect the workspace.");
  }
  std::ostream& w = r.out();
  w << "synced " << TerminalSafeLine(out.Workspace) << " from " << TerminalSafeLine(ShortCommitID(out.PreviousBaseCommitID))
    << " to " << TerminalSafeLine(ShortCommitID(out.NewBaseCommitID)) << "\n";
  if (!out.LandedStackID.empty()) {
    std::string what = !out.LandedChangesetID.empty() ? ChangesetLabel(out.LandedChangesetID)
                                                      : "dependency tree " + out.LandedStackID;
    w << TerminalSafeLine(what) << " landed; workspace is now on the latest commit\n";
  }
  if (!out.UpdatedPaths.empty()) w << "updated " << out.UpdatedPaths.size() << " remote path(s)\n";
  if (!out.LocalPaths.empty()) w << "preserved " << out.LocalPaths.size() << " local path(s)\n";
  if (!out.MergedPaths.empty()) {
    w << "merged " << out.MergedPaths.size() << " path(s) with " << out.MergeStrategy << " strategy\n";
  }
  if (!out.BackupDir.empty()) w << "your uncommitted edits were copied to " << TerminalSafeLine(out.BackupDir) << " first\n";
  if (!out.PatchsetID.empty()) {
    w << "created sync patchset " << out.PatchsetNumber << " for " << TerminalSafeLine(ChangesetLabel(out.ChangesetID)) << "\n";
  }
  if (!out.UpdatedChangesets.empty()) w << "updated: " << TerminalSafeLine(Join(out.UpdatedChangesets, ", ")) << "\n";
  if (out.ConflictCount > 0) {
    w << "conflicts: " << out.ConflictCount << " path(s)\n";
    for (const auto& p : out.ConflictPaths) w << "  " << TerminalSafeLine(p) << "\n";
  }
  printOverlapWarnings(w, out.OverlapWarnings);
  return syncConflictsError(out.ConflictCount);
}

// ---- The draft changeset.

Result<std::optional<v1::Changeset>> activeWorkspaceChangeset(const Context& ctx, const rpc::Conn& conn,
                                                              const State& st) {
  using none = std::optional<v1::Changeset>;
  if (TrimSpace(st.CurrentChangesetID).empty()) return none();
  auto cs = getChangeset(ctx, conn, st.CurrentChangesetID);
  if (!cs) {
    if (StatusCodeOf(cs.error()) == StatusCode::NotFound) return none();
    return cs.error();
  }
  if (!cs->status().empty() && cs->status() != "draft") return none();
  return none(std::move(*cs));
}

Result<v1::UpdateChangesetRequest> syncPatchsetRequest(const syncSides& s, const syncServer& srv,
                                                       const workspaceSyncPlan& plan, const FileMap& newBase,
                                                       const State& st) {
  auto edits = buildSyncChangesetEdits(s, srv, plan, newBase);
  if (!edits) return edits.error();
  v1::UpdateChangesetRequest req;
  req.set_changeset_id(st.CurrentChangesetID);
  req.set_expected_current_patchset_id(st.CurrentPatchsetID);
  req.set_base_commit_id(s.newBase);
  for (auto& e : *edits) *req.add_file_edits() = std::move(e);
  for (const auto& c : plan.Conflicts) *req.add_conflicts() = toPatchsetConflict(c);
  req.set_patchset_kind("sync");
  return req;
}

Result<v1::Patchset> sendSyncPatchset(const syncServer& srv, const v1::UpdateChangesetRequest& req, State& st) {
  auto ps = updateChangeset(srv.ctx, *srv.conn, req);
  if (!ps) return ps.error();
  st.CurrentPatchsetID = ps->id();
  return ps;
}

Result<v1::Patchset> createSyncPatchset(const cli::Runner& r, const syncSides& s, const syncServer& srv,
                                        const workspaceSyncPlan& plan, const FileMap& newBase, State& st) {
  auto req = syncPatchsetRequest(s, srv, plan, newBase, st);
  if (!req) return req.error();
  auto ps = sendSyncPatchset(srv, *req, st);
  if (!ps) return ps.error();
  // The server now expects this patchset: state.json names it at once, so
  // that a move that fails after this point leaves no stale expectation
  // behind (the base stays the old one until the move is committed).
  if (Err e = cli::writeWorkspaceState(r, st)) return e;
  return ps;
}

// ---- A sync with nothing to do.

namespace {

// A workspace on the head whose base is known to be the head's listing,
// with no dependency tree and no conflicts recorded: the sync's answer is
// "up_to_date", and nothing is written. Uncommitted edits stay as they are
// (the main line moved none of their paths) and are named as kept. The
// scan is the one status makes. False: the full sequence decides.
Result<bool> syncOfNothing(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                           const std::string& strategy, const Config& ws, const State& st,
                           const BaseSnapshotIndex& index, const std::string& base) {
  if (!st.ActiveStackID.empty() || index.CommitID() != base || (!ws.BaseCommitID.empty() && ws.BaseCommitID != base)) {
    return false;
  }
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  std::error_code ec;
  if (std::filesystem::symlink_status(wsmeta::twFileOf(*root, "conflicts.json"), ec).type() !=
      std::filesystem::file_type::not_found) {
    return false;
  }
  auto scanned = scanWorkspaceAgainstBase(r, ws, ctx, 0, index);
  if (!scanned) return scanned.error();
  workspaceSyncOutput out;
  for (const auto& [path, file] : scanned->changed) out.LocalPaths.push_back(path);
  out.LocalPaths.insert(out.LocalPaths.end(), scanned->missing.begin(), scanned->missing.end());
  std::sort(out.LocalPaths.begin(), out.LocalPaths.end());
  out.LocalPaths.erase(std::unique(out.LocalPaths.begin(), out.LocalPaths.end()), out.LocalPaths.end());
  out.Workspace = ws.Account + ":" + ws.Slice;
  out.PreviousBaseCommitID = base;
  out.NewBaseCommitID = base;
  out.MergeStrategy = strategy;
  out.Status = "up_to_date";
  if (Err e = writeWorkspaceSyncOutput(r, opts, out)) return e;
  return true;
}

}  // namespace

// ---- The sequence.

Err runWorkspaceSyncWithDriver(const syncInputs& in, const syncServer& srv, WorkspaceMetadataStore& store,
                               workspaceSyncDriver& driver, const store::ObjectCache& cache) {
  const cli::Runner& r = in.runner;
  State st = store.state;
  Config ws = store.config;
  const BaseSnapshot& base = store.base;
  const std::string& prev = in.previousBase;
  const std::string& next = in.newBase;

  // A base known to be the listing of the commit the main line still names
  // is that listing: the server is not asked for it again.
  auto remote = in.baseListed && prev == next ? Result<FileMap>(base.Files) : driver.remoteFiles(srv, ws, next);
  if (!remote) return remote.error();
  if (!driver.isLazy()) {
    // A folder the files cannot be written into (a link, or read-only) is
    // named now, before the server records anything of this sync.
    std::vector<std::string> moving;
    for (const auto& [p, f] : *remote) {
      auto old = base.Files.find(p);
      if (old == base.Files.end() || !(old->second == f)) moving.push_back(p);
    }
    for (const auto& [p, f] : base.Files) {
      if (remote->count(p) == 0) moving.push_back(p);
    }
    // A link of the base the main line turned into a folder is removed
    // before the folder is written, unless the user changed where it points.
    auto removedLink = [&](const std::string& rel) {
      const std::string global = "/" + rel;
      auto b = base.Files.find(global);
      if (b == base.Files.end() || !IsSymlinkMode(b->second.Mode) || remote->count(global) > 0) return false;
      std::error_code ec;
      std::string target = std::filesystem::read_symlink(std::filesystem::path(driver.root()) / rel, ec).string();
      return !ec && store::RawContentHash(target) == b->second.ContentHash;
    };
    if (Err e = findWorkspaceFolderInTheWay(driver.root(), moving, "tw sync", removedLink)) return e;
  }

  auto scanned = driver.workingFiles(srv.ctx, ws, base);
  if (!scanned) return scanned.error();
  WorkingFiles working = std::move(*scanned);
  std::vector<std::string> localEdits = changedPathsFromSnapshot(base.Files, working);
  const std::vector<std::string> overlapPaths = localEdits;

  workspaceSyncOutput out;
  // The plan compares against the base itself, unless a tree's preparation
  // puts another in its place (a copy, not made otherwise).
  std::optional<FileMap> treeBase;
  stackSyncState tree;
  if (!st.ActiveStackID.empty()) {
    treeBase = base.Files;
    if (Err e = prepareStackSync(srv, r, ws, base, st, working, *treeBase, out, tree, *remote)) return e;
    localEdits = tree.localEdits;
  }
  const FileMap& planBase = treeBase ? *treeBase : base.Files;

  std::optional<v1::Changeset> draft;
  if (!tree.active) {
    auto got = activeWorkspaceChangeset(srv.ctx, *srv.conn, st);
    if (!got) return got.error();
    draft = std::move(*got);
  }

  workspaceSyncPlan plan = buildWorkspaceSyncPlan(prev, next, planBase, working, *remote);

  syncSides sides{srv.ctx, srv.repo, &cache, driver.isLazy() ? "" : driver.root(), ws, prev, next, &planBase, &working, &*remote};
  v1::SliceRef ref;
  ref.set_account(ws.Account);
  ref.set_slice(ws.Slice);
  if (Err e = prefetchSyncPlanBlobs(sides, srv.blob, &ref, plan, driver.isLazy())) return e;
  if (Err e = applyWorkspaceSyncMergeStrategy(sides, in.strategy, plan)) return e;
  settleFileFolderConflicts(sides, plan);

  if (!draft && !localEdits.empty() && !plan.Conflicts.empty()) {
    // A folder the main line turned into a file or link conflicts as that
    // one path: the user's edits below it are what keep it, and are named.
    std::vector<std::string> paths;
    for (const auto& c : workspaceConflictPaths(plan.Conflicts)) {
      std::vector<std::string> below;
      for (const auto& e : localEdits) {
        if (e != c && Contains(c, e)) below.push_back(TerminalSafeLine(e));
      }
      paths.push_back(TerminalSafeLine(c) + (below.empty() ? "" : " (your edits below it: " + Join(below, ", ") + ")"));
    }
    return UserError("sync_needs_changeset",
                     "the latest commit conflicts with " + std::to_string(plan.Conflicts.size()) +
                         " of your uncommitted edits (" + Join(paths, ", ") + "); nothing was changed",
                     // A new changeset cannot start from a landed tree the
                     // workspace has not caught up with.
                     tree.landed ? "Run tw sync --merge theirs to take the latest commit's version of those paths "
                                   "(your edits are copied to .tw/sync-backup first), or tw sync --merge ours to keep "
                                   "yours."
                                 : "Run tw create --message <title> first, then run tw sync again: the conflicts are "
                                   "then recorded on the changeset.");
  }

  BaseSnapshot newSnap;
  newSnap.CommitID = next;
  newSnap.Files = *remote;

  out.Workspace = ws.Account + ":" + ws.Slice;
  out.PreviousBaseCommitID = prev;
  out.NewBaseCommitID = next;
  out.UpdatedPaths = plan.UpdatedPaths;
  out.LocalPaths = plan.LocalPaths;
  out.MergedPaths = plan.MergedPaths;
  out.ConflictPaths = workspaceConflictPaths(plan.Conflicts);
  out.ConflictCount = static_cast<int64_t>(plan.Conflicts.size());
  out.MergeStrategy = in.strategy;
  out.Status = "synced";
  if (prev == next && plan.UpdatedPaths.empty() && plan.Conflicts.empty()) out.Status = "up_to_date";
  if (!plan.Conflicts.empty()) out.Status = "conflicts";

  ConflictState toCommit;
  toCommit.Conflicts = std::vector<Conflict>();
  const bool syncPatchset = draft && (prev != next || !plan.Conflicts.empty());
  auto recordPatchset = [&](const v1::UpdateChangesetRequest& req) -> Err {
    auto ps = sendSyncPatchset(srv, req, st);
    if (!ps) return ps.error();
    out.ChangesetID = st.CurrentChangesetID;
    out.PatchsetID = ps->id();
    out.PatchsetNumber = ps->number();
    if (!plan.Conflicts.empty()) {
      toCommit = ConflictState{prev, next, st.CurrentChangesetID, ps->id(), plan.Conflicts};
    }
    return {};
  };
  // The conflicts the commit records: the sync's own, else those the
  // workspace still shows from before.
  auto settleConflicts = [&] {
    if (!toCommit.HasConflicts() && !driver.isLazy()) toCommit = keptConflicts(driver.root(), ws);
    if (!toCommit.Conflicts) toCommit.Conflicts = std::vector<Conflict>();
  };
  auto commit = [&]() -> Err {
    settleConflicts();
    st.BaseCommitID = next;
    ws.BaseCommitID = next;
    return store.CommitBase(st, ws, std::move(newSnap), &toCommit);
  };

  auto [moveTo, needsRestack] = nextOpenStackChangesetForSync(tree.active ? &tree.tree : nullptr,
                                                              st.CurrentChangesetID);
  needsRestack = needsRestack || tree.behind;
  if (tree.active && (prev != next || needsRestack) && plan.Conflicts.empty()) {
    // The tree is restacked on the server first, and the workspace follows
    // it: from then on a sync killed or failing half-way is finished (its
    // new base staged, the move's record naming what the server holds),
    // never put back onto a tree the server has left.
    auto follow = [&]() -> Err {
      if (driver.isLazy()) return {};
      if (Err e = store.StageForwardBase(ws, newSnap)) return e;
      settleConflicts();
      wsmeta::OperationForward f{st.CurrentChangesetID, st.CurrentPatchsetID, std::nullopt, "", next, "", "", false};
      if (toCommit.HasConflicts()) f.Conflicts = toCommit.ToJSON();
      return noteWorkspaceMoveRecorded(driver.root(), std::move(f));
    };
    if (Err e = runStackSyncPath(srv, r, ws, driver, cache, tree.tree, moveTo, needsRestack, prev, next, newSnap,
                                 st, out, toCommit, follow)) {
      // An edit made while the files were written stops the move, as it
      // does a tree's other moves: finished, the edit would stand against
      // a base it was not made on, so the files go back and the refusal
      // says how to catch up.
      if (auto coded = AsError(e); coded && coded->Code == "workspace_changed" && !driver.isLazy()) {
        (void)dropWorkspaceMove(driver.root());
      }
      return e;
    }
    if (Err e = commit()) return e;
    if (!driver.isLazy()) forgetBaseListing(driver.root());
  } else {
    workspaceMoveSteps move;
    move.root = driver.root();
    std::set<std::string> missing;
    std::optional<v1::UpdateChangesetRequest> request;
    if (syncPatchset) {
      // Its contents are read and uploaded now, before any file moves.
      auto req = syncPatchsetRequest(sides, srv, plan, newSnap.Files, st);
      if (!req) return req.error();
      request = std::move(*req);
      if (driver.isLazy()) {
        // A lazy layer moves to the state its record names: the server's
        // record comes first there.
        if (Err e = recordPatchset(*request)) return e;
        if (Err e = cli::writeWorkspaceState(r, st)) return e;
      } else {
        move.stage = [&] { return store.StageForwardBase(ws, newSnap); };
        if (!request->expected_current_patchset_id().empty()) {
          // Said before the server is asked, so that a sync killed before
          // its answer is finished or undone as the server holds it. The
          // sync's own conflicts name the patchset of the answer, which
          // the command that finds it recorded fills in.
          wsmeta::OperationForward sent{request->changeset_id(), "", std::nullopt, "", request->base_commit_id(),
                                        request->expected_current_patchset_id(), request->patchset_kind(), false};
          if (!plan.Conflicts.empty()) {
            sent.Conflicts = ConflictState{prev, next, request->changeset_id(), "", plan.Conflicts}.ToJSON();
          } else {
            settleConflicts();
            if (toCommit.HasConflicts()) sent.Conflicts = toCommit.ToJSON();
          }
          move.sent = std::move(sent);
        }
        move.record = [&]() -> Result<wsmeta::OperationForward> {
          if (Err e = recordPatchset(*request)) return e;
          settleConflicts();
          wsmeta::OperationForward f{st.CurrentChangesetID, st.CurrentPatchsetID, std::nullopt, "", next, "", "", false};
          if (toCommit.HasConflicts()) f.Conflicts = toCommit.ToJSON();
          return f;
        };
      }
    }
    move.files = [&]() -> Err {
      if (!draft && !localEdits.empty()) {
        auto dir = driver.backupUncommitted(localEdits);
        if (!dir) return dir.error();
        out.BackupDir = *dir;
      }
      if (Err e = driver.applySyncPlan(sides, plan, tree.active, tree.landed, &missing)) return e;
      // A file the server no longer had was not written: the new base keeps
      // what the workspace holds for it, so it shows no edit there.
      for (const auto& p : missing) {
        auto old = planBase.find(p);
        if (old != planBase.end()) {
          newSnap.Files[p] = old->second;
        } else {
          newSnap.Files.erase(p);
        }
      }
      return {};
    };
    move.commit = commit;
    if (Err e = runWorkspaceMove(move)) return e;
    TestPausePoint("sync-committed");
    if (!driver.isLazy()) {
      // The new base is the listing unless a file of it was not written.
      if (missing.empty() && !tree.active) {
        noteBaseListing(driver.root(), ws, next, in.definitionHash);
      } else {
        forgetBaseListing(driver.root());
      }
    }
    if (tree.lone && syncPatchset) {
      out.UpdatedChangesets.push_back(st.CurrentChangesetID);
      if (Err e = catchUpTreeBase(srv, st.ActiveStackID, st.CurrentChangesetID, next)) {
        // The workspace and the changeset agree; only the tree's own base
        // lags, which the next sync or restack moves.
        r.errOut() << "warning: could not move dependency tree " << TerminalSafeLine(st.ActiveStackID) << " onto "
                   << TerminalSafeLine(ShortCommitID(next)) << ": " << TerminalSafeLine(StatusMessageOrText(e)) << "\n";
      }
    }
  }

  if (!overlapPaths.empty()) {
    auto exclude = excludeChangesetIDsFromStack(st.CurrentChangesetID, tree.active ? &tree.tree : nullptr);
    out.OverlapWarnings = collectPathOverlapWarnings(r, srv.ctx, srv.conn, srv.user, &ref, overlapPaths, exclude);
  }
  if (auto cache = store::objectCache(r)) {
    if (auto base = readBaseSnapshot(r)) {
      std::set<std::string> updated(out.UpdatedPaths.begin(), out.UpdatedPaths.end());
      out.HeldLinks = heldLinksOf(base->Files, *cache, updated);
    }
  }
  return writeWorkspaceSyncOutput(r, in.opts, out);
}

Err runWorkspaceSync(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& merge) {
  auto strategy = normalizeWorkspaceSyncMergeStrategy(merge);
  if (!strategy) return strategy.error();
  auto user = cli::readUserConfig(r);
  if (!user) return user.error();
  if (auto found = wsmeta::FindRoot(r.cwd()); found && !LazyWorkspaceID(*found).empty()) {
    const auto& hooks = installedLazyHooks();
    if (!hooks.syncLazy) {
      return UserError("lazy_workspace_unavailable", "tw sync cannot move a lazy workspace in this build",
                       "Use a full checkout (tw init <slice|account:slice> [dir]).");
    }
    return hooks.syncLazy(r, ctx, opts, *strategy, *user);
  }
  auto ws = cli::readWorkspaceConfig(r);
  if (!ws) return ws.error();
  auto st = cli::readWorkspaceState(r);
  if (!st) return st.error();
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  // Read in place: a sync that finds nothing to do needs no copy of it.
  auto index = BaseSnapshotIndex::Read(*root);
  if (!index) return index.error();
  std::string prev = !st->BaseCommitID.empty()       ? st->BaseCommitID
                     : !index->CommitID().empty() ? std::string(index->CommitID())
                                                  : ws->BaseCommitID;
  if (prev.empty()) {
    return UserError("invalid_workspace_state", "workspace has no base commit",
                     "Run tw init <slice|account:slice> again.");
  }
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  return cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        // A slice gone or changed under the workspace would read as one
        // that holds no files, and the sync would remove them all.
        // On a changeset the sync records a patchset, which an archived
        // slice refuses.
        const bool records = !st->CurrentChangesetID.empty() || !st->ActiveStackID.empty();
        std::string definition;
        if (Err e = checkWorkspaceSlice(s.Ctx(), s.Conn(), *ws, false, records ? "tw sync" : "", &definition)) {
          return e;
        }
        auto head = mainLineHead(s.Ctx(), s.Conn());
        if (!head) return head.error();
        const bool listed = *head == prev && baseListingHolds(*root, *ws, prev, definition);
        if (listed) {
          auto done = syncOfNothing(r, ctx, opts, *strategy, *ws, *st, *index, prev);
          if (!done) return done.error();
          if (*done) return {};
        }
        *index = BaseSnapshotIndex();  // the store reads its own copy
        auto store = openWorkspaceMetadataStore(r);
        if (!store) return store.error();
        eagerWorkspaceSyncDriver driver(r, *root, &*cache);
        store::RepositoryServiceClient repo(s.Conn());
        store::BlobServiceClient blob(s.Conn());
        syncServer srv{s.Ctx(), &s.Conn(), &repo, &blob, s.Config()};
        syncInputs in{r, opts, *strategy, prev, *head, definition, listed};
        return runWorkspaceSyncWithDriver(in, srv, *store, driver, *cache);
      },
      *user);
}

// ---- Commands.

namespace {

std::unique_ptr<cli::Command> newSyncCommand(const cli::Runner& r, cli::Options* opts, const std::string& usage) {
  auto cmd = std::make_unique<cli::Command>("sync", "Sync the workspace to the latest remote base");
  cmd->Args = cli::NoArgs(usage);
  cmd->Flags().String("merge", "", "line", "merge strategy for same-path changes: line, manual, ours, or theirs");
  cmd->Run = [r, opts](const Context& ctx, cli::Command& c, const std::vector<std::string>&) -> Err {
    return runWorkspaceSync(r, ctx, *opts, c.Flags().GetString("merge"));
  };
  cli::WithSchemaOutput<workspaceSyncOutput>(cmd.get());
  cli::MarkWorkspaceWriter(*cmd);
  return cmd;
}

}  // namespace

std::unique_ptr<cli::Command> syncCommand(const cli::Runner& r, cli::Options* opts) {
  return newSyncCommand(r, opts, "tw sync");
}

std::unique_ptr<cli::Command> workspaceSyncCommand(const cli::Runner& r, cli::Options* opts) {
  return newSyncCommand(r, opts, "tw workspace sync");
}

}  // namespace tw::workspace
