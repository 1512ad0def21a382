// tw workspace delete of a lazy workspace: its edits (from the daemon or
// the layer on disk) without ignored untracked files, the held-edits check,
// the unmount and the removal of its state.
#include "mount/lazy_delete.h"

#include <unistd.h>

#include <filesystem>

#include "base/filepath.h"
#include "base/files.h"
#include "cli/user_config.h"
#include "mount/commands.h"
#include "mount/env.h"
#include "mount/layer_view.h"
#include "mountd/mount_table.h"
#include "store/cache_cmd.h"
#include "store/runner_env.h"
#include "workspace/confined.h"
#include "workspace/delete_cmd.h"
#include "workspace/ignore.h"
#include "workspace/paths.h"
#include "wsmeta/workspace_meta.h"

namespace tw::mount {

namespace {

// The folder is found from rec.ID, not from the mount path, so the document can be looked up while
// nothing is mounted.
Result<Json> readTwFile(const cli::Runner& r, const mountd::Record& rec, const std::string& name) {
  auto dir = store::mountTwDir(store::runnerEnv(r), rec.ID);
  if (!dir) return dir.error();
  return wsmeta::readMetadataDoc(JoinPath(*dir, name));
}

// Builds the message that workspace::heldEditKey takes, for the comparison in unheldLazyEdits. A
// delete gets no content hash, even when the lazy edit carries one.
tarnwick::core::v1::FileEdit fileEdit(const lazyfs::Edit& e) {
  tarnwick::core::v1::FileEdit out;
  out.set_op(e.Op);
  out.set_path(e.Path);
  if (e.Op != "delete") out.set_content_hash(e.ContentHash);
  return out;
}

}  // namespace

// An edit is dropped only when three things hold: its path is not tracked, it lies inside the
// binding, and the ignore rules skip it. An empty `tracked` counts every path as untracked, so the
// rules alone decide. The order of the edits is kept.
std::vector<lazyfs::Edit> dropIgnoredLazyEditsWithTracked(const std::vector<lazyfs::Edit>& edits,
                                                          const std::function<bool(const std::string&)>& tracked,
                                                          const ignoreReader& read, const workspace::Config& ws) {
  std::vector<lazyfs::Edit> kept;
  std::optional<workspace::Ignore> ignore;
  for (const auto& e : edits) {
    if (tracked && tracked(e.Path)) {
      kept.push_back(e);
      continue;
    }
    auto rel = workspace::RelPath(ws, e.Path);
    if (!rel) {
      kept.push_back(e);
      continue;
    }
    // Built at the first edit that needs it, so no .gitignore is read when every edit is tracked
    // or outside the binding. It holds `read` by reference and must not outlive this call.
    if (!ignore) {
      ignore = workspace::NewIgnore("", {}, ws);
      // The workspace root arrives as the empty string: "" reads ".gitignore", while "src" reads
      // "src/.gitignore".
      ignore->Read = [&read](const std::string& dir) { return read(dir.empty() ? ".gitignore" : dir + "/.gitignore"); };
    }
    const std::string& path = *rel;
    if (!ignore->Skip(path, false)) kept.push_back(e);
  }
  return kept;
}

Result<std::vector<lazyfs::Edit>> lazyWorkspaceEdits(const cli::Runner& r, const Context& ctx, bool live,
                                                     const mountd::Record& rec) {
  std::vector<lazyfs::Edit> edits;
  std::function<bool(const std::string&)> tracked;
  ignoreReader read;
  std::shared_ptr<const lazyfs::Manifest> manifest;
  std::map<std::string, mountd::BaseFile> baseFiles;
  auto view = std::make_shared<daemonLayerView>(r, rec, rec.ID, nullptr, rec.MountPath);
  if (live) {
    mountd::ControlRequest req;
    req.Op = "edits";
    auto reply = callMountDaemon(r, rec.ID, req);
    if (reply.err) return reply.err;
    edits = std::move(reply.reply.Edits);
    // The digest, not the map, tells whether the daemon sent its base files: an empty map with a
    // digest means that no path is tracked, and the manifest is then not loaded.
    if (!reply.reply.BaseFilesDigest.empty()) {
      baseFiles = std::move(reply.reply.BaseFiles);
      tracked = [&baseFiles](const std::string& p) { return baseFiles.count(p) > 0; };
    } else if (auto m = loadMountManifest(r, rec)) {
      manifest = *m;
    }
    // A live workspace is read through its mount, by workspace-relative path. The offline reader
    // further down needs the binding first, because the layer view is read by global path.
    read = [&rec](const std::string& rel) -> std::optional<std::string> {
      auto data = workspace::readConfinedWorkspaceFile(rec.MountPath, rel);
      if (!data) return std::nullopt;
      return std::move(*data);
    };
  } else {
    auto offline = view->offlineEdits();
    if (!offline) return offline.error();
    edits = std::move(offline->edits);
    manifest = offline->manifest;
  }
  if (manifest) {
    // A folder in the base does not make its path tracked, so an edit that puts a file there is
    // still subject to the ignore rules. The lambda shares ownership of the manifest.
    tracked = [manifest](const std::string& p) {
      const auto* e = manifest->Lookup(p);
      return e && !e->IsDir();
    };
  }
  auto doc = readTwFile(r, rec, "slice.json");
  // Without a usable binding the ignore rules cannot be applied, so the edits are returned
  // unfiltered: a delete then refuses over too many edits rather than too few.
  if (!doc) return edits;
  auto ws = wsmeta::WorkspaceConfig::FromJSON(*doc);
  if (!ws) return edits;
  if (!live) {
    read = [view, ws = *ws, ctx](const std::string& rel) -> std::optional<std::string> {
      auto global = workspace::workspaceRelativePathToGlobalPath(ws, rel);
      if (!global) return std::nullopt;
      auto data = view->ReadFile(ctx, *global);
      if (!data) return std::nullopt;
      return std::move(*data);
    };
  }
  return dropIgnoredLazyEditsWithTracked(edits, tracked, read, *ws);
}

Result<std::vector<lazyfs::Edit>> unheldLazyEdits(const cli::Runner& r, const Context& ctx,
                                                  const std::vector<lazyfs::Edit>& edits, const mountd::Record& rec) {
  auto doc = readTwFile(r, rec, "state.json");
  if (!doc) {
    // No state file means no recorded changesets that could hold an edit, so all edits count as
    // unheld and the server is not asked. The same goes for an empty ActiveStackID below.
    if (IsNotExist(doc.error())) return edits;
    return doc.error();
  }
  auto st = wsmeta::WorkspaceState::FromJSON(*doc);
  if (!st) return st.error();
  if (st->ActiveStackID.empty()) return edits;
  auto cfg = cli::readUserConfig(r);
  if (!cfg) return cfg.error();
  auto conn = r.dialServerLazy(ctx, cfg->ServerAddr);
  if (!conn) return conn.error();
  auto held = workspace::heldEdits(r, ctx, *conn, *cfg, *st);
  if (!held) return held.error();
  std::vector<lazyfs::Edit> out;
  for (const auto& e : edits) {
    if (!held->count(workspace::heldEditKey(fileEdit(e)))) out.push_back(e);
  }
  return out;
}

// The steps run from what can be refused to what cannot be undone: collect the edits, check them,
// unmount, then remove the state folder. An error on the way returns before the later steps.
Err deleteLazyWorkspace(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const mountd::Record& rec,
                        bool force) {
  bool live = mountd::IsMounted(rec.MountPath);
  auto unheld = lazyWorkspaceEdits(r, ctx, live, rec);
  // The server is needed only when there are edits to compare, so a workspace without edits can be
  // deleted without a connection.
  if (unheld && !unheld->empty()) unheld = unheldLazyEdits(r, ctx, *unheld, rec);
  // Edits that could not be determined block the delete just as unheld ones do. With `force` the
  // error is passed over, and the output below then reports 0 discarded edits.
  if (!unheld && !force) return workspace::editsUnknown(rec.MountPath, unheld.error());
  if (unheld && !unheld->empty() && !force) {
    std::vector<std::string> paths;
    for (const auto& e : *unheld) paths.push_back(e.Path);
    return workspace::localEditsError(rec.MountPath, paths);
  }
  // The daemon must let go of the mount before the state folder it works from is removed.
  if (live) {
    if (Err e = unmountLazyWorkspace(r, rec)) return e;
  }
  auto state = store::mountStateDir(store::runnerEnv(r), rec.ID);
  if (!state) return state.error();
  std::error_code ec;
  std::filesystem::remove_all(*state, ec);
  if (ec) return SysError("remove", *state, ec.value());
  // rmdir takes away only an empty folder, so one that still holds files stays and `removed` is
  // false. A folder that is already gone counts as removed.
  bool removed = ::rmdir(rec.MountPath.c_str()) == 0 || errno == ENOENT;
  workspace::workspaceDeleteOutput out;
  out.Path = rec.MountPath;
  out.Kind = "lazy";
  out.Slice = rec.Account + ":" + rec.Slice;
  out.Deleted = true;
  out.DiscardedEdits = unheld ? int64_t(unheld->size()) : 0;
  return workspace::reportWorkspaceDelete(r, opts, out, removed, r.cwd());
}

Result<bool> deleteLazyWorkspaceAt(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                   const std::string& target, bool force) {
  auto rec = lazyWorkspaceAt(r, target);
  // A failed lookup becomes false, which tells the caller that the target was not handled here.
  if (!rec) return false;
  // A fork killed before it made its folder holds nothing of the user's:
  // removed without --force.
  auto dropped = dropAbandonedFork(r, *rec);
  if (!dropped) return dropped.error();
  if (*dropped) {
    workspace::workspaceDeleteOutput out;
    out.Path = rec->MountPath;
    out.Kind = "lazy";
    out.Slice = rec->Account + ":" + rec->Slice;
    out.Deleted = true;
    if (Err e = workspace::reportWorkspaceDelete(r, opts, out, true, r.cwd())) return e;
    return true;
  }
  // A mount of the workspace under way is waited for, and the workspace
  // then looked at as it serves it; a mount that comes later waits for the
  // removal and finds the workspace gone.
  auto locked = lockWorkspaceRecord(r, rec->ID);
  if (!locked) return locked.error();
  // Uses the record that came with the lock, not the one looked up before waiting for it, and
  // `locked` stays in scope until the delete is done.
  if (Err e = deleteLazyWorkspace(r, ctx, opts, locked->rec, force)) return e;
  return true;
}

}  // namespace tw::mount
