// tw fork: a checkpoint opened as a lazy workspace of its own (or moved
// into the one recorded at the folder), on the base it was taken on.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/ids.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "base/time_format.h"
#include "cli/authenticated_conn.h"
#include "cli/workspace_access.h"
#include "mount/checkpoint_commands.h"
#include "mount/env.h"
#include "mount/handle.h"
#include "mount/moves.h"
#include "mount/state.h"
#include "mountd/control.h"
#include "mountd/fetch.h"
#include "mountd/manifest_file.h"
#include "mountd/mount_table.h"
#include "mountd/unfinished_fork.h"
#include "proto/core/v1/common.pb.h"
#include "store/cache_cmd.h"
#include "store/checkout.h"
#include "store/clients.h"
#include "workspace/metadata.h"

namespace tw::mount {

forkMountFunc forkMountStep = runMount;

namespace {

void removeAll(const std::string& dir) {
  std::error_code ec;
  std::filesystem::remove_all(dir, ec);
}

// The mount step gets the command's options with quiet set and without
// machine output: the fork prints the one JSON document of the command.
cli::Options mountStepOptions(const cli::Options& opts) {
  cli::Options o = opts;
  o.Quiet = true;
  o.Format = "text";
  o.JSONFields.clear();
  o.JQ.clear();
  o.Template.clear();
  return o;
}

mountOptions plainMount() { return mountOptions{}; }

Err writeForkOutput(const cli::Runner& r, const cli::Options& opts, const std::string& dir,
                    const checkpointRecord& c) {
  if (opts.JSONOutput()) {
    Json out = checkpointJSON(c);
    out["mount_path"] = dir;
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (opts.Quiet) return {};
  r.out() << fmt::format("forked checkpoint {} into a new lazy workspace at {} ({} on base {}); tw unmount {} to stop\n",
                         c.Number, dir, editCount(localEditCount(c.Edits)), ShortCommitID(c.BaseCommit), dir);
  return {};
}

// The fork into a recorded workspace replaced its files: what it held is
// named, with the checkpoint that holds it there.
Err writeForkIntoOutput(const cli::Runner& r, const cli::Options& opts, const std::string& dir,
                        const checkpointRecord& c, const std::optional<checkpointRecord>& saved) {
  if (opts.JSONOutput()) {
    Json out = checkpointJSON(c);
    out["mount_path"] = dir;
    out["replaced_checkpoint"] = saved ? Json(saved->Number) : Json(nullptr);
    return cli::WriteJSONOutput(r.out(), opts, out);
  }
  if (opts.Quiet) return {};
  std::string held = "it held no edits";
  if (saved) {
    // On the base it moved from, the checkpoint is opened in a fork.
    std::string back = saved->BaseCommit == c.BaseCommit
                           ? fmt::format("tw rewind {} there puts them back", saved->Number)
                           : fmt::format("tw fork {} <dir> from there opens them", saved->Number);
    held = fmt::format("its {} {} kept in its checkpoint {} ({})", editCount(localEditCount(saved->Edits)),
                       localEditCount(saved->Edits) == 1 ? "is" : "are", saved->Number, back);
  }
  r.out() << fmt::format(
      "forked checkpoint {} into the lazy workspace at {} ({} on base {}), replacing its files: {}; tw unmount {} to "
      "stop\n",
      c.Number, dir, editCount(localEditCount(c.Edits)), ShortCommitID(c.BaseCommit), held, dir);
  return {};
}

cli::Runner runnerAt(const cli::Runner& r, const std::string& dir) {
  cli::Runner at = r;
  at.Dir = dir;
  return at;
}

Result<workspace::lazyWorkspace> openForked(const cli::Runner& r, const std::string& dir) {
  auto found = workspace::currentLazyWorkspace(runnerAt(r, dir), true);
  if (!found || !*found) {
    std::string why = found ? "no lazy workspace there" : found.error().Text();
    return MakeError(fmt::format("the fork mounted at {} but tw cannot open it: {}", dir, why));
  }
  return std::move(**found);
}

// The slice definition the source's manifest file of the checkpoint's base
// was listed under: the record's for the source's own base (a move records
// its listing's), else the one the newest checkpoint on that commit was
// taken under (the commit may have been listed again, under another
// definition, after the checkpoint forked). Checkpoints written before they
// kept it fall back to the record's.
workspace::lazyWorkspace::listedDefinition forkedDefinition(const workspace::lazyWorkspace& source,
                                                            const std::vector<checkpointRecord>& list,
                                                            const checkpointRecord& cp) {
  if (cp.BaseCommit != source.rec.BaseCommit) {
    for (auto it = list.rbegin(); it != list.rend(); ++it) {
      if (it->BaseCommit == cp.BaseCommit && !it->DefinitionHash.empty()) {
        return {it->DefinitionHash, it->IncludedPaths};
      }
    }
  }
  return {source.rec.DefinitionHash, source.rec.IncludedPaths};
}

struct preparedFork {
  std::shared_ptr<const lazyfs::Manifest> manifest;
  mountd::Record rec;
};

Result<preparedFork> prepareForkMountRecord(const cli::Runner& r, const Context& ctx,
                                            const workspace::lazyWorkspace& source, const std::string& dir,
                                            const std::vector<checkpointRecord>& list, const checkpointRecord& cp) {
  auto id = mountd::NewID();
  if (!id) return id.error();
  auto root = mountsRoot(r);
  if (!root) return root.error();
  const std::string state = mountd::StateDir(*root, *id);
  if (Err e = MakeDirAll(state, 0700)) return e;
  preparedFork out;
  Err err = [&]() -> Err {
    // Marked unfinished before it has a record: a fork killed from here on
    // leaves a workspace every command refuses, naming the fork that
    // finishes it.
    if (Err e = mountd::WriteUnfinishedFork(*root, *id, {source.id, source.root, cp.Number, dir})) return e;
    mountd::Record& rec = out.rec;
    rec.ID = *id;
    rec.MountPath = dir;
    rec.CreatedAt = FormatRFC3339(Now());
    rec.ConversationID = source.rec.ConversationID;
    if (cp.BaseCommit == source.rec.BaseCommit && linkLocalManifest(source, *id, cp.BaseCommit)) {
      // On the source's own base: its manifest file is linked and its base
      // snapshot copied, and nothing of 100,000 entries is parsed or built
      // here; the mount server parses the manifest (or shares the source's).
      rec.Account = source.rec.Account;
      rec.Slice = source.rec.Slice;
      rec.ServerAddr = source.rec.ServerAddr;
      if (rec.ServerAddr.empty()) {
        if (auto cfg = cli::readUserConfig(r)) rec.ServerAddr = cfg->ServerAddr;
      }
      rec.BaseCommit = cp.BaseCommit;
      rec.Files = source.rec.Files;
      rec.ManifestCheck = source.rec.ManifestCheck;
      rec.SliceID = source.rec.SliceID;
      rec.DefinitionHash = source.rec.DefinitionHash;
      rec.IncludedPaths = source.rec.IncludedPaths;
      if (Err e = writeMountRecord(r, rec)) return e;
      auto copied = writeLazyWorkspaceStateLike(r, rec, source.id);
      if (!copied) return copied.error();
      if (*copied) return {};
      auto manifest = mountd::ReadManifest(mountd::ManifestPath(*root, *id, cp.BaseCommit), cp.BaseCommit);
      if (!manifest) return manifest.error();
      out.manifest = *manifest;
      return writeLazyWorkspaceState(r, rec, *out.manifest);
    }
    if (auto local = copyLocalManifestToWorkspace(source, *id, cp.BaseCommit)) {
      out.manifest = local;
      rec.Account = source.rec.Account;
      rec.Slice = source.rec.Slice;
      rec.ServerAddr = source.rec.ServerAddr;
      if (rec.ServerAddr.empty()) {
        if (auto cfg = cli::readUserConfig(r)) rec.ServerAddr = cfg->ServerAddr;
      }
      rec.BaseCommit = local->CommitID();
      rec.Files = mountd::ManifestFileCount(*local);
      rec.ManifestCheck = mountd::ManifestCheck(*local);
      rec.SliceID = source.rec.SliceID;
      auto listedUnder = forkedDefinition(source, list, cp);
      rec.DefinitionHash = std::move(listedUnder.hash);
      rec.IncludedPaths = std::move(listedUnder.includedPaths);
    } else {
      auto session = cli::authenticatedConn(r, ctx);
      if (!session) return session.error();
      auto cache = store::objectCache(r);
      if (!cache) return cache.error();
      store::RepositoryServiceClient repo(session->conn);
      Result<store::receivedCheckout> listing = Err();
      Err got = mountd::RetryUnavailable(session->ctx, mountd::ListingRetryPauses(), [&]() -> Err {
        listing = store::receiveCheckoutListingAt(session->ctx, repo, source.rec.Ref(), cp.BaseCommit, &*cache);
        return listing ? Err() : listing.error();
      });
      if (got) return got;
      auto listed = listedManifestEntries(session->ctx, session->conn, *cache, listing->slice.ref(), listing->entries);
      if (!listed) return listed.error();
      std::vector<lazyfs::BaseEntry> entries = std::move(*listed);
      auto manifest = lazyfs::NewManifest(listing->commitID, entries);
      if (!manifest) return unmountableListing(source.rec.Account + ":" + source.rec.Slice, manifest.error());
      if (Err e = mountd::WriteManifest(mountd::ManifestPath(*root, *id, listing->commitID), entries)) return e;
      out.manifest = *manifest;
      const auto& slice = listing->slice;
      rec.Account = slice.ref().account();
      rec.Slice = slice.ref().slice();
      rec.ServerAddr = session->cfg.ServerAddr;
      rec.BaseCommit = listing->commitID;
      rec.Files = mountd::ManifestFileCount(**manifest);
      rec.ManifestCheck = mountd::ManifestCheck(**manifest);
      rec.SliceID = slice.id();
      rec.DefinitionHash = slice.definition_hash();
      rec.IncludedPaths.assign(slice.definition().included_paths().begin(), slice.definition().included_paths().end());
    }
    if (Err e = writeMountRecord(r, rec)) return e;
    return writeLazyWorkspaceState(r, rec, *out.manifest);
  }();
  if (err) {
    removeAll(state);
    return err;
  }
  return out;
}

}  // namespace

std::optional<std::string> localManifestPathForCommit(const workspace::lazyWorkspace& source,
                                                      const std::string& commit) {
  if (commit.empty()) return std::nullopt;
  auto root = mountsRoot(source.runner);
  if (!root) return std::nullopt;
  struct stat st{};
  std::string path = mountd::ManifestPath(*root, source.id, commit);
  if (::stat(path.c_str(), &st) == 0) return path;
  if (commit == source.rec.BaseCommit) {
    std::string old = JoinPath(mountd::StateDir(*root, source.id), "manifest");
    if (::stat(old.c_str(), &st) == 0) return old;
  }
  return std::nullopt;
}

namespace {

// The same bytes at `to` as at `from`: a hard link, as manifest files are
// only ever replaced and never rewritten in place; a copy where linking
// fails (another file system, a system without links).
Err linkOrCopyManifest(const std::string& from, const std::string& to) {
  if (::link(from.c_str(), to.c_str()) == 0) return {};
  auto bytes = ReadFileBytes(from);
  if (!bytes) return bytes.error();
  return WriteAtomicFile(to, bytes->view(), 0600);
}

}  // namespace

bool linkLocalManifest(const workspace::lazyWorkspace& source, const std::string& id, const std::string& commit) {
  auto path = localManifestPathForCommit(source, commit);
  auto root = mountsRoot(source.runner);
  if (!path || !root) return false;
  return !linkOrCopyManifest(*path, mountd::ManifestPath(*root, id, commit));
}

std::shared_ptr<const lazyfs::Manifest> copyLocalManifestToWorkspace(const workspace::lazyWorkspace& source,
                                                                     const std::string& id,
                                                                     const std::string& commit) {
  auto path = localManifestPathForCommit(source, commit);
  if (!path) return nullptr;
  auto manifest = mountd::ReadManifest(*path, commit);
  if (!manifest) return nullptr;
  auto root = mountsRoot(source.runner);
  if (!root) return nullptr;
  if (linkOrCopyManifest(*path, mountd::ManifestPath(*root, id, commit))) return nullptr;
  return *manifest;
}

Err runFork(const cli::Runner& r, const cli::Options& opts, const Context& ctx, const std::string& name,
            const std::string& dirArg) {
  auto got = requireLazyWorkspace(r, "tw fork");
  if (!got) return got.error();
  const workspace::lazyWorkspace& source = got->lazy;
  auto list = checkpoints(r, source.id);
  if (!list) return list.error();
  auto cp = findCheckpointAt(r, source.id, *list, name);
  if (!cp) return cp.error();
  std::string dir = CleanPath(IsAbsPath(dirArg) ? dirArg : JoinPath(r.cwd(), dirArg));
  const cli::Options mountOpts = mountStepOptions(opts);
  std::optional<lazyRemoteConn> remote;
  auto openRemote = [&]() -> Err {
    if (remote) return {};
    auto made = lazyRemote(r);
    if (!made) return made.error();
    remote = std::move(*made);
    return {};
  };

  // Gives the workspace mounted at the folder the checkpoint's edits, then
  // marks its fork finished. `saveFirst`: what the workspace holds (a fork
  // finished again, written to meanwhile) is kept in a checkpoint first.
  auto finishFork = [&](const std::string& id, std::shared_ptr<const lazyfs::Manifest> manifest,
                        bool saveFirst) -> Err {
    auto opened = openForked(r, dir);
    if (!opened) return opened.error();
    opened->manifest = manifest;
    if (!cp->Edits.empty()) {
      auto ws = cli::readWorkspaceConfig(runnerAt(r, dir));
      if (!ws) return ws.error();
      if (Err e = openRemote()) return e;
      if (Err e = restoreCheckpointContents(r, source.id, cp->Edits)) return e;
      auto diff = lazyCheckpointEditsDiff(r, ctx, &remote->conn, &*opened, manifest, cp->Edits, remote->cfg, *ws);
      if (!diff) return namingCheckpoint(r, source.id, *cp, diff.error());
      switchOptions sw;
      sw.skipCheckpoint = !saveFirst;
      if (Err e = switchLazyWorkspaceWithDiff(ctx, *opened, nullptr, *diff, *ws, sw)) return e;
    }
    auto root = mountsRoot(r);
    if (!root) return root.error();
    return mountd::ClearUnfinishedFork(*root, id);
  };

  auto existing = lazyWorkspaceAt(r, dir);
  if (existing) {
    // A fork killed before it made the folder holds nothing: started over.
    auto dropped = dropAbandonedFork(r, *existing);
    if (!dropped) return dropped.error();
    if (*dropped) existing.reset();
  }
  if (existing) {
    auto root = mountsRoot(r);
    if (!root) return root.error();
    auto unfinished = mountd::ReadUnfinishedFork(*root, existing->ID);
    if (!unfinished) return unfinished.error();
    if (*unfinished) {
      // A fork killed half-way: finished now when this is that fork.
      const mountd::UnfinishedFork& u = **unfinished;
      const bool same = u.SourceID.empty() || (u.SourceID == source.id && u.Checkpoint == cp->Number);
      if (!same || existing->BaseCommit != cp->BaseCommit) return mountd::UnfinishedForkError(u, dir);
      mountd::ControlRequest status;
      status.Op = "status";
      const bool served = mountd::IsMounted(dir) && !callMountDaemon(r, existing->ID, status).err;
      if (!served) {
        mountOptions mo = plainMount();
        mo.workspaceID = existing->ID;
        mo.forking = true;
        if (Err e = forkMountStep(r, mountOpts, ctx, "", dir, mo)) return e;
      }
      if (Err e = finishFork(existing->ID, nullptr, true)) {
        // Left as it was found: still marked, named by the next command.
        if (!served && mountd::IsMounted(dir)) (void)unmountLazyWorkspace(r, *existing);
        return e;
      }
      return writeForkOutput(r, opts, dir, *cp);
    }
  }
  if (!existing) {
    if (mountd::IsMounted(dir)) {
      return Err(Error("already_mounted", dir + " is already a mount point",
                       "Run tw mount list, or tw unmount " + dir + " first."));
    }
    if (Err e = checkMountDir(r, dir)) return e;
    auto prepared = prepareForkMountRecord(r, ctx, source, dir, *list, *cp);
    if (!prepared) return prepared.error();
    TestPausePoint("fork-prepared");
    Err err = [&]() -> Err {
      if (Err e = forkMountStep(r, mountOpts, ctx, "", dir, [&] {
            mountOptions mo = plainMount();
            mo.workspaceID = prepared->rec.ID;
            mo.freshState = true;
            mo.forking = true;
            return mo;
          }())) {
        return e;
      }
      TestPausePoint("fork-mounted");
      return finishFork(prepared->rec.ID, prepared->manifest, false);
    }();
    if (err) {
      if (mountd::IsMounted(dir)) (void)unmountLazyWorkspace(r, prepared->rec);
      if (auto root = mountsRoot(r)) removeAll(mountd::StateDir(*root, prepared->rec.ID));
      // The workspace is gone again: mounting it is no way on.
      auto coded = AsError(err);
      if (coded && (coded->Code == "mount_server_stopped" || coded->Code == "lazy_workspace_not_mounted")) {
        Error e(coded->Code, coded->Message,
                "Nothing of the new workspace was kept; run tw fork " + TrimSpace(name) + " " + dirArg + " again.");
        e.Cause = err;
        return Err(std::move(e));
      }
      return err;
    }
    return writeForkOutput(r, opts, dir, *cp);
  }

  // The workspace recorded at the folder: mounted (unless its daemon
  // serves it already), then moved to the checkpoint; its own state is a
  // checkpoint first. Only a workspace of the same slice takes a fork.
  if (Err e = refuseOtherSliceAt(dir, *existing, source.rec.Account + ":" + source.rec.Slice)) return e;
  mountd::ControlRequest status;
  status.Op = "status";
  const bool served = mountd::IsMounted(dir) && !callMountDaemon(r, existing->ID, status).err;
  if (!served) {
    if (Err e = forkMountStep(r, mountOpts, ctx, source.rec.Account + ":" + source.rec.Slice, dir, plainMount())) {
      return e;
    }
  }
  std::optional<checkpointRecord> saved;
  Err err = [&]() -> Err {
    auto opened = openForked(r, dir);
    if (!opened) return opened.error();
    if (Err e = openRemote()) return e;
    std::shared_ptr<const lazyfs::Manifest> chosen, newBase;
    if (opened->baseCommit() == cp->BaseCommit) {
      auto own = baseManifest(*opened);
      if (!own) return own.error();
      chosen = *own;
    } else {
      chosen = copyLocalManifestToWorkspace(source, opened->id, cp->BaseCommit);
      if (chosen) {
        // The switch records the definition the copied manifest was listed under.
        opened->listedDefinitions[cp->BaseCommit] = forkedDefinition(source, *list, *cp);
      } else {
        auto listed = lazyListingAt(r, ctx, remote->conn, *opened, cp->BaseCommit, remote->cfg);
        if (!listed) return listed.error();
        chosen = *listed;
      }
      newBase = chosen;
    }
    cli::Runner at = runnerAt(r, dir);
    auto ws = cli::readWorkspaceConfig(at);
    if (!ws) return ws.error();
    if (Err e = restoreCheckpointContents(r, source.id, cp->Edits)) return e;
    auto diff = lazyCheckpointEditsDiff(r, ctx, &remote->conn, &*opened, chosen, cp->Edits, remote->cfg, *ws);
    if (!diff) return namingCheckpoint(r, source.id, *cp, diff.error());
    switchOptions sw;
    sw.saved = &saved;
    if (Err e = switchLazyWorkspaceWithDiff(ctx, *opened, newBase, *diff, *ws, sw)) return e;
    if (chosen->CommitID() != source.baseCommit() || chosen->CommitID() != ws->BaseCommitID) {
      auto store = workspace::openWorkspaceMetadataStore(at);
      if (!store) return store.error();
      workspace::State st;
      st.BaseCommitID = chosen->CommitID();
      if (Err e = store->CommitBase(st, *ws, manifestSnapshot(*chosen), nullptr)) return e;
    }
    return {};
  }();
  if (err && !served) {
    if (auto rec = lazyWorkspaceAt(r, dir)) {
      (void)unmountLazyWorkspace(r, *rec);
    } else if (mountd::IsMounted(dir)) {
      (void)mountd::ForceUnmount(dir);
    }
    return err;
  }
  if (err) return err;
  return writeForkIntoOutput(r, opts, dir, *cp, saved);
}

}  // namespace tw::mount
