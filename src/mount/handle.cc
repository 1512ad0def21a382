// The lazy workspace handle's operations.
#include "mount/handle.h"

#include <future>

#include "base/coded_error.h"
#include "base/heap.h"
#include "base/terminal_text.h"
#include "mount/commands.h"
#include "mount/env.h"
#include "mount/overlay_source.h"
#include "mount/moves.h"
#include "mountd/manifest_file.h"
#include "proto/core/v1/common.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "store/cache_cmd.h"
#include "store/checkout.h"
#include "store/clients.h"
#include "wsmeta/workspace_lock.h"

namespace tw::mount {

namespace {

constexpr int64_t kLargeManifestFiles = 20000;

// The command to run again: the one at work on the workspace.
std::string runAgain(const std::string& root) {
  std::string cmd = wsmeta::lockingCommand(root);
  return cmd.empty() ? "the command" : TerminalSafeLine(cmd);
}

Err baseMoved(const std::string& root) {
  return Error("workspace_changed", "the lazy workspace moved to another base meanwhile",
               "Run " + runAgain(root) + " again.");
}

// A move the daemon refused because the layer changed under it. One hint,
// for the case at hand: a file a program holds open for writing is named,
// since running again changes nothing until it is closed.
Err workspaceChanged(const Err& refused, const std::string& root) {
  auto coded = AsError(refused);
  std::string detail = coded ? coded->Message : refused.Text();
  constexpr std::string_view kMark = "the workspace changed meanwhile: ", kOpen = " is open for writing";
  std::string hint = "Nothing was changed; run " + runAgain(root) + " again.";
  if (auto at = detail.find(kMark); at != std::string::npos && detail.ends_with(kOpen)) {
    std::string path = detail.substr(at + kMark.size(), detail.size() - at - kMark.size() - kOpen.size());
    hint = "Nothing was changed; close " + TerminalSafeLine(path) + " in the program writing it (or let it finish), " +
           "then run " + runAgain(root) + " again.";
  }
  return Error("workspace_changed", "files in the workspace changed while tw was moving it: " + detail, hint);
}

// Its edits are always read against the layer's own base.
std::shared_ptr<daemonLayerView> viewOf(const workspace::lazyWorkspace& lazy) {
  auto view = std::make_shared<daemonLayerView>(lazy.runner, lazy.rec, lazy.rec.ID, lazy.manifest, lazy.root);
  view->editedBaseOnly = true;
  return view;
}

Result<workspace::workspaceEdits> overlayEdits(lazyEditsSnapshot& snap, const Context& ctx,
                                               const workspace::lazyWorkspace& lazy,
                                               const workspace::FileEdits& ancestors, const workspace::Config& ws) {
  // The snapshot answers every question about edits and base; manifest
  // loads and file reads go to the daemon's view.
  std::shared_ptr<const lazyEditsSnapshot> frozen(&snap, [](const lazyEditsSnapshot*) {});
  auto view = std::make_shared<cachedLayerView>(viewOf(lazy), frozen);
  overlayEditSource source(view, ws, lazy.root, true, ancestors);
  return source.edits(ctx, lazy.baseCommit(), workspace::FileMap{}, 0);
}

}  // namespace

Result<std::shared_ptr<const lazyfs::Manifest>> baseManifest(workspace::lazyWorkspace& lazy) {
  if (lazy.manifest) return lazy.manifest;
  // A command that reads a large base builds maps of it as large: the heap
  // grows in big steps (huge pages where offered) instead of a fault per
  // page.
  if (lazy.rec.Files >= kLargeManifestFiles) PrepareLargeHeap(static_cast<size_t>(lazy.rec.Files) * 2048);
  auto loaded = loadMountManifest(lazy.runner, lazy.rec);
  if (!loaded) return loaded.error();
  lazy.manifest = *loaded;
  return lazy.manifest;
}

mountd::CallResult<mountd::ControlReply> call(const workspace::lazyWorkspace& lazy,
                                              const mountd::ControlRequest& req) {
  auto out = callMountDaemon(lazy.runner, lazy.id, req);
  if (!out.err) return out;
  if (out.err.Is(mountd::ErrNoDaemon())) {
    out.err = Error("lazy_workspace_not_mounted",
                    "cannot reach the mount of the lazy workspace at " + lazy.root + ": " + out.err.Text(),
                    "Mount it again: tw mount " + lazy.rec.Account + ":" + lazy.rec.Slice + " " + lazy.root + ".");
  } else if (out.err.Is(mountd::ErrDaemonStopped())) {
    out.err = mountServerStopped(out.err, lazy.root);
  } else if (out.err.Text().find("the workspace changed meanwhile") != std::string::npos) {
    out.err = workspaceChanged(out.err, lazy.root);
  }
  return out;
}

Result<std::shared_ptr<lazyEditsSnapshot>> fetchEditsSnapshot(const workspace::lazyWorkspace& lazy) {
  mountd::ControlRequest req;
  req.Op = "edits";
  req.BaseFiles = mountd::kEditedBaseFiles;
  auto got = call(lazy, req);
  if (got.err) return got.err;
  auto& reply = got.reply;
  if (!reply.BaseCommit.empty() && reply.BaseCommit != lazy.baseCommit()) return baseMoved(lazy.root);
  auto snap = std::make_shared<lazyEditsSnapshot>();
  snap->raw = std::move(reply.Edits);
  snap->baseCommit = reply.BaseCommit;
  if (!reply.BaseFiles.empty()) snap->baseFiles = takeBaseFiles(reply.BaseFiles);
  snap->baseDigest = reply.BaseFilesDigest;
  snap->liveMount = true;
  return snap;
}

Result<std::shared_ptr<lazyEditsSnapshot>> fetchEditsSnapshotAllowOffline(workspace::lazyWorkspace& lazy) {
  auto view = viewOf(lazy);
  auto got = view->EditsWithBase();
  if (!got) return got.error();
  if (got->liveMount && !got->baseCommit.empty() && got->baseCommit != lazy.baseCommit()) return baseMoved(lazy.root);
  if (!got->liveMount && view->manifest && !lazy.manifest) lazy.manifest = view->manifest;
  auto snap = std::make_shared<lazyEditsSnapshot>();
  snap->raw = std::move(got->edits);
  snap->baseCommit = std::move(got->baseCommit);
  snap->baseFiles = std::move(got->baseFiles);
  snap->baseDigest = std::move(got->baseDigest);
  snap->liveMount = got->liveMount;
  return snap;
}

Result<std::shared_ptr<workspace::workspaceEdits>> reportedEdits(lazyEditsSnapshot& snap, const Context& ctx,
                                                                 const workspace::lazyWorkspace& lazy,
                                                                 const workspace::Config& ws) {
  if (snap.reported) return snap.reported;
  auto got = overlayEdits(snap, ctx, lazy, {}, ws);
  if (!got) return got.error();
  snap.reported = std::make_shared<workspace::workspaceEdits>(std::move(*got));
  return snap.reported;
}

Result<workspace::workspaceEdits> reportedEditsAgainstAncestors(lazyEditsSnapshot& snap, const Context& ctx,
                                                                const workspace::lazyWorkspace& lazy,
                                                                const workspace::FileEdits& ancestors,
                                                                const workspace::Config& ws) {
  if (ancestors.empty()) {
    auto got = reportedEdits(snap, ctx, lazy, ws);
    if (!got) return got.error();
    return **got;
  }
  return overlayEdits(snap, ctx, lazy, ancestors, ws);
}

Result<std::shared_ptr<const lazyfs::Manifest>> lazyListingAt(const cli::Runner& r, const Context& ctx,
                                                              const rpc::Conn& conn, workspace::lazyWorkspace& lazy,
                                                              const std::string& commit, const cli::UserConfig& cfg) {
  if (commit == lazy.baseCommit()) return baseManifest(lazy);
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  Context callCtx = ctx.WithToken(cfg.Token);
  store::RepositoryServiceClient repo(conn);
  std::string listedAt;
  std::vector<lazyfs::BaseEntry> entries;
  workspace::lazyWorkspace::listedDefinition listedUnder;
  auto noteDefinition = [&listedUnder](const tarnwick::core::v1::Slice& slice) {
    listedUnder.hash = slice.definition_hash();
    const auto& paths = slice.definition().included_paths();
    listedUnder.includedPaths.assign(paths.begin(), paths.end());
  };
  // The base manifest is the listing the changes are asked against: a
  // delta then moves it to the commit without the whole listing being
  // decoded, cached or copied. Reading the base takes about as long as the
  // server takes to answer, so it is read meanwhile.
  bool listed = false;
  if (!lazy.rec.DefinitionHash.empty()) {
    const std::string since = lazy.baseCommit();
    auto asking = std::async(std::launch::async, [&] {
      return store::receiveCheckoutChangesSince(callCtx, repo, lazy.rec.Ref(), commit, since, lazy.rec.DefinitionHash);
    });
    // A base that does not load gets the whole listing below.
    (void)baseManifest(lazy);
    auto changes = asking.get();
    if (!changes) return changes.error();
    // A delta needs the base it was asked against; without one the whole
    // listing is asked for below.
    if (!changes->delta || (lazy.manifest && lazy.manifest->CommitID() == since)) {
      listedAt = changes->commitID;
      noteDefinition(changes->slice);
      auto changed = listedManifestEntries(callCtx, conn, *cache, lazy.rec.Ref(), changes->entries);
      if (!changed) return changed.error();
      if (changes->delta) {
        entries = mountd::ApplyManifestDelta(*lazy.manifest, changes->removed, std::move(*changed));
      } else {
        entries = std::move(*changed);
        store::WriteCachedListing(&*cache, &changes->slice, changes->commitID, changes->entries);
      }
      listed = true;
    }
  }
  if (!listed) {
    auto listing = store::receiveCheckoutListingAt(callCtx, repo, lazy.rec.Ref(), commit, &*cache);
    if (!listing) return listing.error();
    listedAt = listing->commitID;
    noteDefinition(listing->slice);
    auto whole = listedManifestEntries(callCtx, conn, *cache, lazy.rec.Ref(), listing->entries);
    if (!whole) return whole.error();
    entries = std::move(*whole);
  }
  auto manifest = lazyfs::NewManifest(listedAt, std::move(entries));
  if (!manifest) return unmountableListing(lazy.rec.Account + ":" + lazy.rec.Slice, manifest.error());
  auto root = mountsRoot(r);
  if (!root) return root.error();
  if (Err e = mountd::WriteManifest(mountd::ManifestPath(*root, lazy.id, listedAt), (*manifest)->Listed())) return e;
  if (!listedUnder.hash.empty()) lazy.listedDefinitions[listedAt] = std::move(listedUnder);
  return *manifest;
}

}  // namespace tw::mount
