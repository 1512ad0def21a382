// Lazy workspace detection and the entry of init --lazy.
#include "workspace/lazy_detect.h"

#include <algorithm>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/text.h"
#include "cli/workspace_access.h"
#include "mountd/unfinished_fork.h"
#include "workspace/lazy_hooks.h"
#include "workspace/snapshot_files.h"
#include "store/cache_cmd.h"
#include "store/runner_env.h"

namespace tw::workspace {

Result<mountd::Record> readMountRecord(const cli::Runner& r, const std::string& id) {
  auto root = store::mountsRoot(store::runnerEnv(r));
  if (!root) return root.error();
  auto rec = mountd::ReadRecord(*root, id);
  if (!rec) return Wrap(rec.error(), "reading the record of lazy workspace " + GoQuote(id));
  return rec;
}

// Three outcomes: an error, an empty optional for a full checkout, or the workspace with its mount
// record. Callers must check for the error before the optional.
Result<std::optional<lazyWorkspace>> currentLazyWorkspace(const cli::Runner& r, bool unfinishedFork) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  std::string id = LazyWorkspaceID(*root);
  if (id.empty()) return std::optional<lazyWorkspace>();
  auto rec = readMountRecord(r, id);
  if (!rec) return rec.error();
  // The fork that finishes a workspace passes true to get past this check; other callers get the
  // fork_unfinished error instead of a half-made workspace.
  if (!unfinishedFork) {
    auto mounts = store::mountsRoot(store::runnerEnv(r));
    if (!mounts) return mounts.error();
    auto fork = mountd::ReadUnfinishedFork(*mounts, id);
    if (!fork) return fork.error();
    if (*fork) return mountd::UnfinishedForkError(**fork, rec->MountPath);
  }
  // The manifest starts out null, so baseCommit() answers the record's commit until someone loads
  // it.
  return std::optional<lazyWorkspace>(lazyWorkspace{r, id, *root, std::move(*rec), nullptr});
}

BaseSnapshot manifestSnapshot(const lazyfs::Manifest& m) {
  BaseSnapshot out;
  out.CommitID = m.CommitID();
  // Listings come sorted by path: most entries then join the map at its
  // end without a search.
  m.Files([&](const lazyfs::BaseEntry& e) {
    // RelPath is Path without its leading slash: "/acme/app/a.txt" gives "acme/app/a.txt". Should
    // a path come twice, the later entry replaces the earlier one.
    out.Files.insert_or_assign(out.Files.end(), e.Path,
                               BaseSnapshotFile{e.Path, e.Path.substr(1), e.ContentHash, e.Mode, e.Size});
  });
  return out;
}

BaseSnapshotFiles manifestSnapshotFiles(const lazyfs::Manifest& m) {
  // The returned function holds a reference to the manifest, which must outlive it.
  return [&m](const std::function<Err(const BaseSnapshotFile&)>& put) -> Err {
    std::vector<const lazyfs::BaseEntry*> files;
    files.reserve(m.Size());
    m.Files([&](const lazyfs::BaseEntry& e) { files.push_back(&e); });
    auto byPath = [](const lazyfs::BaseEntry* a, const lazyfs::BaseEntry* b) { return a->Path < b->Path; };
    // Files go out in path order, the order the map of a BaseSnapshot has. The check costs one
    // pass and spares sorted manifests the sort.
    if (!std::is_sorted(files.begin(), files.end(), byPath)) std::sort(files.begin(), files.end(), byPath);
    // One record reused: its strings keep their room from file to file.
    BaseSnapshotFile f;
    // Since the record is overwritten on each round, `put` must copy whatever it wants to keep
    // after it returns.
    for (const lazyfs::BaseEntry* e : files) {
      f.Path = e->Path;
      // Here 1 is the start position, not a length: everything after the leading slash is copied.
      f.RelPath.assign(e->Path, 1);
      f.ContentHash = e->ContentHash;
      f.Mode = e->Mode;
      f.Size = e->Size;
      if (Err err = put(f)) return err;
    }
    return Err();
  };
}

Err refuseInLazyWorkspace(const cli::Runner& r, const std::string& command, const std::string& hint) {
  auto root = wsmeta::FindRoot(r.cwd());
  // Failing to find a root means the folder is in no workspace, so there is nothing to refuse and
  // the command goes on.
  if (!root || LazyWorkspaceID(*root).empty()) return {};
  return UserError("lazy_workspace_unsupported", command + " does not apply to a lazy workspace (tw mount)", hint);
}

Err runInitLazy(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& slice,
                const std::string& dir, std::optional<bool> readOnly, const std::vector<std::string>& prefetch) {
  const auto& hooks = installedLazyHooks();
  // An empty hook means no lazy-workspace support was installed; calling it anyway would throw
  // std::bad_function_call.
  if (!hooks.initLazy) {
    return UserError("lazy_workspace_unavailable", "tw init --lazy is not available in this build",
                     "Use tw init <slice|account:slice> [dir] for a full checkout.");
  }
  return hooks.initLazy(r, opts, ctx, slice, dir, readOnly, prefetch);
}

}  // namespace tw::workspace
