// fetch, restore, mount discard and init --lazy, and what the workspace
// commands are given to reach lazy workspaces.
#include "mount/lazy_commands.h"

#include <filesystem>
#include <mutex>
#include <set>
#include <unordered_set>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/test_pause.h"
#include "cli/authenticated_conn.h"
#include "cli/workspace_access.h"
#include "lazyfs/layer.h"
#include "mount/checkpoints.h"
#include "mount/commands.h"
#include "mount/env.h"
#include "mount/handle.h"
#include "mount/lazy_changesets.h"
#include "mount/lazy_delete.h"
#include "mount/lazy_sync.h"
#include "mount/overlay_source.h"
#include "mount/settle_move.h"
#include "mountd/fetch.h"
#include "mountd/mount_table.h"
#include "proto/core/v1/common.pb.h"
#include "rpc/target_policy.h"
#include "store/cache_cmd.h"
#include "store/runner_env.h"
#include "store/text.h"
#include "workspace/lazy_hooks.h"
#include "workspace/metadata.h"
#include "workspace/paths.h"
#include "workspace/slice_check.h"
#include "workspace/write_refusal.h"
#include "wsmeta/workspace_meta.h"

namespace tw::mount {

namespace {

// A path typed on the command line, absolute and clean.
std::string absArg(const cli::Runner& r, const std::string& p) {
  std::string abs = IsAbsPath(p) ? p : JoinPath(r.cwd(), p);
  return CleanPath(abs);
}

// The path of `target` below `root` ("." for the root itself); none when it
// lies elsewhere.
std::optional<std::string> relBelow(const std::string& root, const std::string& target) {
  if (target == root) return std::string(".");
  std::string prefix = root == "/" ? "/" : root + "/";
  if (!HasPrefix(target, prefix)) return std::nullopt;
  return target.substr(prefix.size());
}

std::string manifestPathOf(const std::string& rel) { return rel == "." ? "/" : "/" + rel; }

}  // namespace

Err runMountFetch(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& workspace,
                  const std::vector<std::string>& paths) {
  auto rec = findMountRecord(r, workspace.empty() ? r.cwd() : workspace);
  if (!rec) return rec.error();
  auto manifest = loadMountManifest(r, *rec);
  if (!manifest) return manifest.error();

  std::vector<std::string> wanted;
  std::vector<std::string> args = paths.empty() ? std::vector<std::string>{rec->MountPath} : paths;
  for (const auto& p : args) {
    auto rel = relBelow(rec->MountPath, absArg(r, p));
    if (!rel || HasPrefix(*rel, "..")) {
      return Error("outside_workspace", p + " is outside the lazy workspace at " + rec->MountPath,
                   "Name paths inside it.");
    }
    std::string mp = manifestPathOf(*rel);
    while (mp.size() > 1 && mp.back() == '/') mp.pop_back();
    // A path that names nothing of the base has nothing to fetch: said,
    // rather than reported as zero files fetched.
    if (mp != "/" && (*manifest)->Lookup(mp) == nullptr) {
      return Error("not_in_base", p + " is no file or folder of the base of the lazy workspace at " + rec->MountPath,
                   "tw fetch takes files and folders of the base commit; tw status lists the local ones.");
    }
    wanted.push_back(mp);
  }
  std::vector<lazyfs::BaseEntry> selected;
  (*manifest)->Files([&](const lazyfs::BaseEntry& e) {
    if (e.Kind != lazyfs::Kind::File) return;
    for (const auto& w : wanted) {
      if (w == "/" || e.Path == w || (HasPrefix(e.Path, w) && e.Path[w.size()] == '/')) {
        selected.push_back(e);
        return;
      }
    }
  });

  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  std::vector<lazyfs::BaseEntry> queue;
  std::unordered_set<std::string> queued;
  int64_t already = 0;
  for (const auto& e : selected) {
    if (queued.count(e.ContentHash) || cache->Exists(e.ContentHash)) {
      ++already;
      continue;
    }
    queued.insert(e.ContentHash);
    queue.push_back(e);
  }

  auto session = cli::authenticatedConn(r, ctx);
  if (!session) return session.error();
  // The token goes only to the server the workspace was listed from.
  const std::string& signedIn = session->cfg.ServerAddr;
  if (!rpc::SameServer(signedIn, rec->ServerAddr)) {
    return Error("server_mismatch", "signed in to " + signedIn + ", but this lazy workspace comes from " + rec->ServerAddr,
                 "Sign in to " + rec->ServerAddr + " to fetch its files.");
  }
  // Files of a slice that is gone, replaced or out of reach are not fetched,
  // even from the cache: the workspace no longer reads that slice.
  auto wsCfg = wsmeta::readWorkspaceConfigAt(rec->MountPath);
  if (!wsCfg) return wsCfg.error();
  if (Err e = workspace::checkWorkspaceSlice(session->ctx, session->conn, *wsCfg, true)) return e;
  auto ref = rec->Ref();
  auto totals =
      mountd::FetchConcurrently(session->ctx, queue, [&](const Context& c, const std::vector<lazyfs::BaseEntry>& part) {
        auto got = fetchBaseFilesWithOptions(c, session->conn, ref, rec->BaseCommit, part, *cache, true);
        return mountd::FetchTotals{got.Files, got.Bytes, got.err};
      });
  if (totals.err) return totals.err;
  // A content the server no longer has is passed over by the transfer;
  // the fetch did not do what was asked, so it says so.
  if (totals.Files < int64_t(queue.size())) {
    return Error("fetch_incomplete",
                 fmt::format("{} of {} files could not be fetched: the server sent no content for them",
                             int64_t(queue.size()) - totals.Files, queue.size()),
                 "Run tw fetch again later; the files that were fetched stay in the cache.");
  }

  if (opts.JSONOutput()) {
    Json out = Json::object();
    out["files"] = int64_t(selected.size());
    out["fetched"] = totals.Files;
    out["fetched_bytes"] = totals.Bytes;
    out["already_cached"] = already;
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (!opts.Quiet) {
    r.out() << fmt::format("fetched {} files ({}); {} were already here\n", totals.Files,
                           store::HumanBytes(totals.Bytes), already);
  }
  return {};
}

namespace {

// Whether one of the restored paths is path or a folder above it.
bool coversPath(const std::vector<std::string>& restored, const std::string& path) {
  for (const auto& p : restored) {
    if (p == "/" || p == path || HasPrefix(path, p + "/")) return true;
  }
  return false;
}

// Bounds the lost edits put back one at a time before a restore.
constexpr size_t kMaxLostEditsRestored = 1000;

// The files under the restored paths that the layer holds but status does
// not list (ignored files, a .git folder, files beside the slice): no
// checkpoint holds them, so the restore leaves them where they are.
std::vector<std::string> notEditsUnder(const std::vector<lazyfs::Edit>& raw, const workspace::FileEdits& reported,
                                       const std::vector<std::string>& restored) {
  std::set<std::string> listed;
  for (const auto& e : reported) listed.insert(e.path());
  std::vector<std::string> out;
  for (const auto& e : raw) {
    if (e.Op != "delete" && !listed.count(e.Path) && restoreDrops(restored, e.Path)) out.push_back(e.Path);
  }
  return out;
}

// The kept files that lie below a path where the restore would bring back
// a file of the base: they could not stay, and are not edits to save.
std::vector<std::string> keptInTheWay(const std::vector<std::string>& keep, const std::vector<std::string>& restored,
                                      const lazyfs::Manifest& base) {
  std::vector<std::string> out;
  for (const auto& k : keep) {
    for (size_t slash = k.find('/', 1); slash != std::string::npos; slash = k.find('/', slash + 1)) {
      std::string a = k.substr(0, slash);
      const auto* b = base.Lookup(a);
      if (b != nullptr && !b->IsDir() && coversPath(restored, a)) {
        out.push_back(k.substr(1));
        break;
      }
    }
  }
  return out;
}

}  // namespace

Err runRestore(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::vector<std::string>& paths,
               bool all) {
  if (all == !paths.empty()) {
    return Error("invalid_args", "name paths to restore, or pass --all",
                 "Usage: tw restore <path>... | tw restore --all");
  }
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  std::string id = mountd::LazyWorkspaceID(*root);
  if (id.empty()) {
    return Error("restore_unsupported", "tw restore works in lazy workspaces (tw mount) for now",
                 "In a tw init workspace, copy the file back from tw show or check out again.");
  }
  std::vector<std::string> restore;
  if (all) {
    restore.push_back("/");
  } else {
    for (const auto& p : paths) {
      auto rel = relBelow(*root, absArg(r, p));
      bool refused = !rel || HasPrefix(*rel, "..") || *rel == ".tw" || HasPrefix(*rel, ".tw/") ||
                     (*rel != "." && workspace::ensureNotReservedTwPath(manifestPathOf(*rel)));
      if (refused) {
        return Error("outside_workspace", p + " is not a path of this workspace", "Name paths inside " + *root + ".");
      }
      restore.push_back(manifestPathOf(*rel));
    }
  }
  // Saved first, so that the edits survive even a failed restore; a
  // restore whose edits no checkpoint holds does not happen. An edit whose
  // local content is already lost holds nothing a checkpoint could save:
  // when the restore covers it, dropping it first loses nothing, and the
  // checkpoint is tried again for the readable edits. A lost edit the
  // restore does not cover still refuses it, since the readable edits the
  // restore drops would have no checkpoint; its error names the restore
  // that clears it.
  // The restore then drops only what the checkpoint saw: the edits listed
  // before it was taken must be those the layer holds when they go (a
  // process appending to a file meanwhile refuses it).
  // The checkpoint saves the edits of that listing, as status reports them,
  // and the count said is of those the restore drops.
  std::optional<std::vector<lazyfs::Edit>> seen;
  std::optional<size_t> undone;
  std::vector<std::string> keep;
  const std::string again = all ? "tw restore --all" : "tw restore " + Join(paths, " ");
  if (auto lazy = workspace::currentLazyWorkspace(r); lazy && *lazy) {
    auto ws = cli::readWorkspaceConfig(r);
    if (!ws) return checkpointRefusal(ws.error(), 0, "tw restore");
    for (size_t lost = 0;; ++lost) {
      auto snap = fetchEditsSnapshot(**lazy);
      // Listing the edits is the checkpoint's first step: its failure is the
      // checkpoint's.
      using reportedList = Result<std::shared_ptr<workspace::workspaceEdits>>;
      reportedList reported = snap ? reportedEdits(**snap, ctx, **lazy, *ws) : reportedList(snap.error());
      Err e = reported ? autoCheckpointWithEdits(ctx, **lazy, "before tw restore", "tw restore", reported->get())
                       : checkpointRefusal(reported.error(), 0, "tw restore");
      if (!e) {
        undone = localEditsRestored((*reported)->edits, restore);
        keep = notEditsUnder((*snap)->raw, (*reported)->edits, restore);
        seen = std::move((*snap)->raw);
        break;
      }
      auto path = lazyfs::LostLocalEditPath(e);
      if (!path || lost >= kMaxLostEditsRestored || !coversPath(restore, *path)) return e;
      mountd::ControlRequest one;
      one.Op = "restore";
      one.Paths = {*path};
      if (auto dropped = callMountDaemon(r, id, one); dropped.err) return e;
    }
    TestPausePoint("restore-checkpointed");
    if (!keep.empty()) {
      auto base = baseManifest(**lazy);
      if (!base) return base.error();
      if (auto inTheWay = keptInTheWay(keep, restore, **base); !inTheWay.empty()) {
        return workspace::UntrackedInTheWay(inTheWay, again, true, *root);
      }
    }
  }
  mountd::ControlRequest req;
  req.Op = "restore";
  req.Paths = restore;
  req.Keep = std::move(keep);
  req.Expect = std::move(seen);
  auto reply = callMountDaemon(r, id, req);
  if (reply.err) {
    // A coded refusal (a full disk) carries its own hint.
    if (AsError(reply.err)) return reply.err;
    constexpr std::string_view kOpen = " is open for writing", kChanged = "the workspace changed meanwhile: ";
    std::string text = reply.err.Text();
    if (text.starts_with(kChanged)) text = text.substr(kChanged.size());
    if (text.ends_with(kOpen)) {
      std::string path = TerminalSafeLine(text.substr(0, text.size() - kOpen.size()));
      return Error("restore_failed",
                   text + ": a process is writing it, and a restore would drop what it writes; nothing was restored",
                   "Close " + path + " in the program writing it (or let it finish), then run " + again + " again.");
    }
    if (reply.err.Text().starts_with(kChanged)) {
      // What changed after the checkpoint would be dropped unsaved.
      return Error("workspace_changed",
                   "files in the workspace changed while tw restore saved them (" + text + "); nothing was restored",
                   "A program is still writing in the workspace: let it finish, then run " + again + " again.");
    }
    return Error("restore_failed", reply.err.Text(), "Is the workspace mounted? tw mount status " + *root);
  }
  if (all || std::find(restore.begin(), restore.end(), "/") != restore.end()) {
    // At the root found before the restore: the working folder may be one
    // the restore emptied.
    cli::Runner atRoot = r;
    atRoot.Dir = *root;
    if (Err e = workspace::clearWorkspaceConflictState(atRoot)) return e;
  }
  int64_t dropped = undone ? int64_t(*undone) : reply.reply.Changed;
  if (opts.JSONOutput()) {
    Json out = Json::object();
    out["restored"] = restore;
    out["dropped"] = dropped;
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (opts.Quiet) return {};
  std::string suffix = all ? "" : " under " + TerminalSafeLine(Join(paths, ", "));
  if (dropped == 0) {
    r.out() << "nothing to restore: no local edits" << suffix << "\n";
  } else if (dropped == 1) {
    r.out() << "undid 1 local edit" << suffix << "; it matches the base again\n";
  } else {
    r.out() << "undid " << dropped << " local edits" << suffix << "; they match the base again\n";
  }
  return {};
}

Err runMountDiscard(const cli::Runner& r, const cli::Options& opts, const std::string& target, bool confirmed) {
  auto rec = findMountRecord(r, target);
  if (!rec) return rec.error();
  // A mount of the workspace under way is waited for: it then serves it.
  UniqueFd stateLock;
  if (confirmed) {
    auto locked = lockWorkspaceRecord(r, rec->ID);
    if (!locked) return locked.error();
    stateLock = std::move(locked->lock);
  }
  if (mountd::IsMounted(rec->MountPath)) {
    return Error("still_mounted", rec->MountPath + " is mounted", "Run tw unmount " + rec->MountPath + " first.");
  }
  if (!confirmed) {
    return Error("confirmation_required",
                 "discarding deletes the workspace and every local edit in it, which no changeset holds",
                 "Run tw mount discard " + target + " --yes to confirm.");
  }
  auto state = store::mountStateDir(store::runnerEnv(r), rec->ID);
  if (!state) return state.error();
  std::error_code ec;
  std::filesystem::remove_all(*state, ec);
  if (ec) return SysError("remove", *state, ec.value());
  if (opts.JSONOutput()) {
    Json out = Json::object();
    out["id"] = rec->ID;
    out["discarded"] = true;
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (!opts.Quiet) {
    r.out() << "discarded lazy workspace " << rec->ID << " (" << TerminalSafeLine(rec->Account) << ":"
            << TerminalSafeLine(rec->Slice) << " at " << TerminalSafeLine(rec->MountPath) << ")\n";
  }
  return {};
}

Err runInitLazy(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& slice,
                const std::string& dirArg, std::optional<bool> readOnly, const std::vector<std::string>& prefetch) {
  std::string dir = TrimSpace(dirArg);
  bool here = dir.empty();
  if (here) dir = r.cwd();
  mountOptions mo;
  mo.readOnly = readOnly;
  if (!prefetch.empty()) mo.prefetch = prefetch;
  if (Err e = runMount(r, opts, ctx, slice, dir, mo)) return e;
  if (here && !opts.JSONOutput() && !opts.Quiet) {
    r.out() << "your shell is still in the directory under the mount: run  cd \"$PWD\"  to see it\n";
  }
  return {};
}

void installLazyWorkspaceHooks() {
  static std::once_flag once;
  std::call_once(once, [] {
    workspace::lazyHooks hooks;
    hooks.makeEditSource = [](const cli::Runner& r, const workspace::Config& ws, const workspace::lazyWorkspace& lazy,
                          bool useLayerBase,
                          const workspace::FileEdits& ancestors) -> Result<std::unique_ptr<workspace::editSource>> {
      auto view = std::make_shared<daemonLayerView>(r, lazy.rec, lazy.rec.ID, nullptr, lazy.root);
      view->editedBaseOnly = useLayerBase;
      return std::unique_ptr<workspace::editSource>(
          std::make_unique<overlayEditSource>(view, ws, lazy.root, useLayerBase, ancestors));
    };
    hooks.initLazy = runInitLazy;
    hooks.deleteLazy = deleteLazyWorkspaceAt;
    hooks.syncLazy = runLazyWorkspaceSync;
    hooks.settleMove = settleLazyMove;
    workspace::setLazyHooks(std::move(hooks));
    installLazyChangesetHooks();
  });
}

Err explainUnmountedWorkspace(const cli::Runner& r, Err err) {
  auto coded = AsError(err);
  if (!coded || coded->Code != "not_in_workspace") return err;
  auto rec = findMountRecord(r, "");
  if (!rec || mountd::IsMounted(rec->MountPath)) return err;
  Error e("not_in_workspace",
          "not in a tarnwick workspace: " + rec->MountPath + " holds the lazy workspace of " + rec->Account + ":" +
              rec->Slice + ", which is not mounted",
          "Run tw mount " + rec->MountPath + ".");
  e.Cause = err;
  return Err(std::move(e));
}

}  // namespace tw::mount
