/*
 * Moves a lazy workspace onto another base or replaces its files by a diff, and builds such diffs
 * from a snapshot, checkpoint edits or file edits. Both kinds of move go through the same steps:
 * the local edits are read, a checkpoint is attempted unless the caller skips it, an operation
 * record is opened, the daemon is called, and `lazy` takes the new base only once that call
 * succeeded. The diff builders share a table of sizes keyed by content hash, in which -1 means
 * unknown; it is filled while entries are made and settled in one pass at the end. Link targets
 * and missing sizes come from local sources first and from the server last.
 */
#include "mount/moves.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <iostream>
#include <set>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/ids.h"
#include "base/repo_path.h"
#include "base/terminal_text.h"
#include "base/test_pause.h"
#include "base/time_format.h"
#include "cli/workspace_access.h"
#include "lazyfs/paths.h"
#include "mount/commands.h"
#include "mount/handle.h"
#include "mount/overlay_source.h"
#include "mountd/manifest_file.h"
#include "proto/core/v1/blob.pb.h"
#include "proto/core/v1/common.pb.h"
#include "store/blob_stream.h"
#include "store/cache_cmd.h"
#include "store/clients.h"
#include "workspace/operation.h"
#include "workspace/paths.h"
#include "wsmeta/metadata_commit.h"
#include "wsmeta/workspace_lock.h"

namespace tw::mount {

namespace {

namespace v1 = tarnwick::core::v1;

constexpr uint32_t kTypeMask = 0170000;
constexpr uint32_t kLink = 0120000;

// A mode holds type and permission bits together: 0120777 masks to 0120000 and is a link, 0100644
// masks to 0100000 and is not.
bool isLinkMode(uint32_t mode) { return (mode & kTypeMask) == kLink; }

v1::SliceRef sliceRefOf(const workspace::Config& ws) {
  v1::SliceRef ref;
  ref.set_account(ws.Account);
  ref.set_slice(ws.Slice);
  return ref;
}

// The size starts as -1, unknown, and resolveLazyDiffSizes must fill it in before the diff is
// used. A mode of 0 stands for a plain file.
lazyfs::BaseEntry fileEntry(const std::string& path, const std::string& hash, uint32_t mode) {
  return lazyfs::BaseEntry{path, lazyfs::Kind::File, mode == 0 ? lazyfs::kModeFile : mode, -1, hash, ""};
}

// A link's entry: its target text is the content behind its hash.
Result<lazyfs::BaseEntry> linkEntry(const Context& ctx, const store::BlobServiceClient* blob,
                                    const store::ObjectCache& cache, const workspace::Config& ws,
                                    const std::string& path, const std::string& hash) {
  // The entry carries the target text itself, so the content is read at once, from the cache or
  // the server. A link's size is therefore known here and takes no part in the later size lookup.
  auto target = readSnapshotContent(ctx, blob, cache, sliceRefOf(ws), hash);
  if (!target) return Wrap(target.error(), "symlink " + path);
  return lazyfs::BaseEntry{path, lazyfs::Kind::Symlink, kLink, int64_t(target->size()), hash, *target};
}

// Paths a diff may name: inside the slice, never under .tw.
Err checkDiffPath(const workspace::Config& ws, const std::string& path) {
  // The relative path is worked out only for its error, which tells that the path lies outside the
  // slice; the value is dropped.
  if (Err e = workspace::ensureNotReservedTwPath(path)) return e;
  auto rel = workspace::workspaceRelPath(ws, path);
  return rel ? Err() : rel.error();
}

// Holds a client only when there is a connection. get() gives null without one, which
// readSnapshotContent takes as cache only; the pointer leads into this object and must not outlive
// it.
struct blobClient {
  std::optional<store::BlobServiceClient> client;
  const store::BlobServiceClient* get() const { return client ? &*client : nullptr; }
};

blobClient blobFor(const rpc::Conn* conn) {
  blobClient b;
  if (conn) b.client.emplace(*conn);
  return b;
}

// A move onto a base listed under another slice definition than the
// record's tells the daemon, which records it with the new base.
void nameListedDefinition(const workspace::lazyWorkspace& lazy, const std::string& commit,
                          mountd::ControlRequest& req) {
  // When the definition is unknown or the same as the record's, the request's fields stay empty,
  // and adoptMovedBase reads an empty hash as unchanged. The included paths are compared as well,
  // so a change in them alone is sent too.
  auto it = lazy.listedDefinitions.find(commit);
  if (it == lazy.listedDefinitions.end()) return;
  if (it->second.hash == lazy.rec.DefinitionHash && it->second.includedPaths == lazy.rec.IncludedPaths) return;
  req.DefinitionHash = it->second.hash;
  req.IncludedPaths = it->second.includedPaths;
}

// The handle after a move onto `next`.
void adoptMovedBase(workspace::lazyWorkspace& lazy, std::shared_ptr<const lazyfs::Manifest> next,
             const mountd::ControlRequest& req) {
  // The commit ID is read before `next` is moved away on the line below.
  lazy.rec.BaseCommit = next->CommitID();
  lazy.manifest = std::move(next);
  if (!req.DefinitionHash.empty()) {
    lazy.rec.DefinitionHash = req.DefinitionHash;
    lazy.rec.IncludedPaths = req.IncludedPaths;
  }
}

// Records, before the layer moves to another base, that it does: a
// command killed (or a server stopped) between the layer's move and the
// metadata naming the new base leaves the record, and the next command or
// mount makes the metadata follow the layer (workspace/operation.h). The
// commit that records the new base closes it.
void beginBaseMove(const workspace::lazyWorkspace& lazy, const std::string& commit) {
  // An empty commit is a switch that stays on its base, and an equal one changes no base either:
  // neither needs a record.
  if (commit.empty() || commit == lazy.baseCommit()) return;
  wsmeta::OperationRecord rec;
  rec.Operation = "move";
  rec.Command = wsmeta::lockingCommand(lazy.root);
  if (rec.Command.empty()) rec.Command = "a tw command";
  rec.Pid = ::getpid();
  rec.Started = FormatRFC3339(std::chrono::system_clock::now());
  rec.Target = "base " + commit;
  rec.FromBase = lazy.baseCommit();
  rec.Forward = workspace::takeWorkspaceMove(lazy.root);
  // Without the record the move still happens; a failed write shows in
  // the commit that follows, which writes the same folder.
  if (wsmeta::writeOperationRecord(lazy.root, rec)) return;
  wsmeta::setOpenOperation(lazy.root, std::move(rec));
}

// After the move request: a daemon that answered did the move or refused
// it whole, as did one never reached; only a lost answer keeps the record
// open, for the settling after the command.
void endBaseMove(const workspace::lazyWorkspace& lazy, const mountd::CallResult<mountd::ControlReply>& got) {
  // beginBaseMove may have opened nothing, and the open record may belong to another kind of
  // operation; only a move's record is closed here.
  auto open = wsmeta::openOperation(lazy.root);
  if (!open || open->Operation != "move") return;
  auto coded = AsError(got.err);
  // An error text in the reply means the daemon answered and refused; the code means there was no
  // mount to ask. With any other error the layer may have moved, so the record stays, as it does
  // after success, until the new base is committed.
  bool refused = got.err && (!got.reply.Error.empty() || (coded && coded->Code == "lazy_workspace_not_mounted"));
  if (!refused) return;
  (void)wsmeta::removeOperationRecord(lazy.root);
  wsmeta::setOpenOperation(lazy.root, std::nullopt);
}

}  // namespace

// Moves the workspace onto `next` and keeps its edits: `merge` settles each edit that the change
// of base touches, and the results go to the daemon in one request. `lent` spares a second fetch
// of the edits. Failures before the call come back in `err` with the base unchanged.
mountd::CallResult<mountd::ControlReply> rebaseLazyWorkspace(workspace::lazyWorkspace& lazy,
                                                             std::shared_ptr<const lazyfs::Manifest> next,
                                                             const mergeFunc& merge,
                                                             std::shared_ptr<lazyEditsSnapshot> lent) {
  mountd::CallResult<mountd::ControlReply> out;
  auto current = baseManifest(lazy);
  if (!current) {
    out.err = current.error();
    return out;
  }
  std::shared_ptr<lazyEditsSnapshot> snap = lent;
  if (!snap) {
    auto got = fetchEditsSnapshot(lazy);
    if (!got) {
      out.err = got.error();
      return out;
    }
    snap = *got;
  }
  const Context bg = Context::Background();
  // Stays null when the config cannot be read or the report fails. Neither ends the move here: the
  // checkpoint is then tried without the report or counted as failed, and the raw edits stand in
  // for the count.
  std::shared_ptr<workspace::workspaceEdits> reported;
  auto ws = cli::readWorkspaceConfig(lazy.runner);
  if (ws) {
    if (auto got = reportedEdits(*snap, bg, lazy, *ws)) reported = *got;
  }

  mountd::ControlRequest req;
  req.Op = "rebase";
  req.Commit = next->CommitID();
  nameListedDefinition(lazy, req.Commit, req);
  for (const auto& e : snap->raw) {
    // Edits that need no merge between the two bases are sent without a resolution.
    if (!lazyfs::NeedsMerge(e, **current, *next)) continue;
    mountd::Resolution res = merge(e);
    // The fingerprint ties the resolution to the edit it was made from, and replaces whatever
    // `merge` put in that field.
    res.Ours = mountd::EditFingerprint(e);
    req.Resolutions[e.Path] = std::move(res);
  }

  // The checkpoint is what undoes the move: a workspace with edits does
  // not move without one.
  std::string reason = "before tw moved the workspace to " + ShortCommitID(next->CommitID());
  // An unreadable config counts as a failed checkpoint, so that one decision below covers both.
  Err cpErr;
  if (!ws) {
    cpErr = ws.error();
  } else if (auto taken = checkpointBeforeMove(bg, *ws, lazy, reason, {}, false, reported.get()); !taken) {
    cpErr = taken.error();
  }
  if (cpErr) {
    size_t edits = reported ? reported->edits.size() : snap->raw.size();
    // The raw edits are asked as well as the reported ones, since the report can leave some out:
    // with none reported but two raw edits the move is still refused. Only a workspace without
    // either goes on with a warning.
    if (edits > 0 || !snap->raw.empty()) {
      out.err = checkpointRefusal(cpErr, edits);
      return out;
    }
    lazy.runner.errOut() << "warning: no checkpoint " << reason << ": " << TerminalSafe(cpErr.TerminalText()) << "\n";
  }

  // The order matters: the record must exist before the layer can move, endBaseMove must see the
  // error before it is returned, and the base in memory changes only after success.
  beginBaseMove(lazy, req.Commit);
  out = call(lazy, req);
  endBaseMove(lazy, out);
  if (out.err) return out;
  TestPausePoint("lazy-moved");
  adoptMovedBase(lazy, next, req);
  return out;
}

// Replaces the workspace's files by `diff`, laid over `next` or, when that is null, over the base
// it has. Reported edits give way to the diff; raw edits that the report leaves out are kept where
// they do not collide with it. Snapshot, report and checkpoint settings may come from the caller
// through `opts`.
Err switchLazyWorkspaceWithDiff(const Context& ctx, workspace::lazyWorkspace& lazy,
                                std::shared_ptr<const lazyfs::Manifest> next, const lazyDiff& diff,
                                const workspace::Config& ws, switchOptions opts) {
  // Reserved paths are refused before edits are fetched or a checkpoint is taken.
  for (const auto& [p, e] : diff) {
    if (Err err = workspace::ensureNotReservedTwPath(p)) return err;
  }
  std::shared_ptr<lazyEditsSnapshot> snap = opts.snapshot;
  if (!snap) {
    auto got = fetchEditsSnapshot(lazy);
    if (!got) return got.error();
    snap = *got;
  }
  std::shared_ptr<workspace::workspaceEdits> reported = opts.reported;
  if (!reported) {
    auto got = reportedEdits(*snap, ctx, lazy, ws);
    if (!got) return got.error();
    reported = *got;
  }

  // A raw edit is kept when it is no deletion, the report does not name it and the diff writes
  // nothing at its path. An unreported /out/x stays if the diff lacks it or only deletes it, and
  // is dropped if the diff has an entry for it.
  std::set<std::string> reportedPaths;
  for (const auto& e : reported->edits) reportedPaths.insert(e.path());
  std::vector<std::string> keep;
  for (const auto& e : snap->raw) {
    if (Err err = workspace::ensureNotReservedTwPath(e.Path)) return err;
    if (e.Op == "delete" || reportedPaths.count(e.Path)) continue;
    auto d = diff.find(e.Path);
    if (d != diff.end() && d->second) continue;
    keep.push_back(e.Path);
  }

  if (!opts.skipCheckpoint) {
    auto taken = checkpointBeforeMove(ctx, ws, lazy, "before tw replaced the workspace's files", opts.checkpoints,
                                      opts.loaded, reported.get());
    // The caller's record is written only for a checkpoint with a number above 0; otherwise it
    // keeps the value it had.
    if (taken && opts.saved != nullptr && taken->record.Number > 0) *opts.saved = taken->record;
    if (!taken) {
      // Every reported edit is replaced; without a checkpoint they would
      // be gone for good.
      if (!reported->edits.empty()) return checkpointRefusal(taken.error(), localEditCount(reported->edits));
      lazy.runner.errOut() << "warning: no checkpoint before replacing the workspace's files: "
                           << TerminalSafe(taken.error().TerminalText()) << "\n";
    }
  }

  mountd::ControlRequest req;
  req.Op = "switch";
  // Without `next` the commit is empty, which also makes beginBaseMove skip its record.
  req.Commit = next ? next->CommitID() : "";
  if (next) nameListedDefinition(lazy, req.Commit, req);
  req.Diff = diff;
  req.Keep = std::move(keep);
  // The same raw edits from which `keep` was worked out go along with the request.
  req.Expect = snap->raw;
  beginBaseMove(lazy, req.Commit);
  auto got = call(lazy, req);
  endBaseMove(lazy, got);
  if (got.err) return got.err;
  TestPausePoint("lazy-moved");
  if (next) adoptMovedBase(lazy, next, req);
  return {};
}

Err switchLazyWorkspace(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn, workspace::lazyWorkspace& lazy,
                        std::shared_ptr<const lazyfs::Manifest> next, const workspace::BaseSnapshot& target,
                        const cli::UserConfig& cfg, const workspace::Config& ws) {
  for (const auto& [p, f] : target.Files) {
    if (Err e = workspace::ensureNotReservedTwPath(p)) return e;
  }
  // The diff is taken against the base the workspace will have after the switch. A file that
  // `next` already holds as the target wants it thus needs no entry, even if it differs from the
  // present base.
  std::shared_ptr<const lazyfs::Manifest> base = next;
  if (!base) {
    auto got = baseManifest(lazy);
    if (!got) return got.error();
    base = *got;
  }
  auto diff = lazySnapshotDiff(r, ctx, conn, *base, target, cfg, ws);
  if (!diff) return diff.error();
  return switchLazyWorkspaceWithDiff(ctx, lazy, next, *diff, ws);
}

// In the result a path that is missing is the same in base and target, a path with an entry is to
// be written, and a path with nullopt is to be deleted.
Result<lazyDiff> lazySnapshotDiff(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn,
                                  const lazyfs::Manifest& base, const workspace::BaseSnapshot& target,
                                  const cli::UserConfig& cfg, const workspace::Config& ws) {
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  Context callCtx = ctx.WithToken(cfg.Token);
  blobClient blob = blobFor(conn);
  sizeMap sizes;
  std::vector<std::string> missing;
  // Sizes the base knows are entered first, by content, so a file that only changed its path needs
  // neither a cache lookup nor the server.
  base.Files([&](const lazyfs::BaseEntry& e) {
    if (!e.IsDir()) sizes[e.ContentHash] = e.Size;
  });
  lazyDiff diff;
  for (const auto& [p, f] : target.Files) {
    if (Err e = checkDiffPath(ws, p)) return e;
    // The server's tree, judged as a full checkout judges what it writes.
    if (Err e = workspace::checkServerPath(ws, p)) return e;
    const lazyfs::BaseEntry* b = base.Lookup(p);
    if (isLinkMode(f.Mode)) {
      // Links are compared by the hash of their target text alone; an unchanged one is skipped
      // before its content would be read.
      if (b && b->Kind == lazyfs::Kind::Symlink && b->ContentHash == f.ContentHash) continue;
      auto link = linkEntry(callCtx, blob.get(), *cache, ws, p, f.ContentHash);
      if (!link) return link.error();
      diff[p] = std::move(*link);
      continue;
    }
    // Both modes are normalized before they are compared, so two spellings of one mode make no
    // entry. A mode of 0 is taken as a plain file first.
    uint32_t mode = lazyfs::NormalizeMode(lazyfs::Kind::File, f.Mode == 0 ? lazyfs::kModeFile : f.Mode);
    if (b && b->Kind == lazyfs::Kind::File && b->ContentHash == f.ContentHash &&
        lazyfs::NormalizeMode(lazyfs::Kind::File, b->Mode) == mode) {
      continue;
    }
    diff[p] = fileEntry(p, f.ContentHash, mode);
    recordLazyEntrySizeCandidate(*cache, sizes, missing, f.ContentHash);
  }
  // What the base holds and the target does not name is deleted. Folders are passed over, so the
  // diff never names one for deletion.
  base.Files([&](const lazyfs::BaseEntry& e) {
    if (!e.IsDir() && !target.Files.count(e.Path)) diff[e.Path] = std::nullopt;
  });
  // No base is passed, because its sizes were already entered above.
  if (Err e = resolveLazyDiffSizes(ctx, conn, nullptr, diff, sizes, missing, cfg, ws)) return e;
  return diff;
}

namespace {

// Puts off loading the base until it is asked for. A given manifest wins over the workspace's own;
// with neither, the call fails if `required`, else yields a null pointer that the caller must
// test. `lazy` is held as a plain pointer and must outlive the function.
baseFunc baseFuncOf(workspace::lazyWorkspace* lazy, std::shared_ptr<const lazyfs::Manifest> base, bool required) {
  return [lazy, base, required]() -> Result<std::shared_ptr<const lazyfs::Manifest>> {
    if (base) return base;
    if (lazy) return baseManifest(*lazy);
    if (required) return MakeError("lazy workspace base manifest is unavailable");
    return std::shared_ptr<const lazyfs::Manifest>();
  };
}

}  // namespace

// Turns saved edits into a diff by their kind: deletion, folder, link or file. A later edit of the
// same path replaces an earlier one.
Result<lazyDiff> lazyCheckpointEditsDiff(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn,
                                         workspace::lazyWorkspace* lazy, std::shared_ptr<const lazyfs::Manifest> base,
                                         const std::vector<checkpointEdit>& edits, const cli::UserConfig& cfg,
                                         const workspace::Config& ws) {
  lazyDiff diff;
  if (edits.empty()) return diff;
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  Context callCtx = ctx.WithToken(cfg.Token);
  blobClient blob = blobFor(conn);
  sizeMap sizes;
  std::vector<std::string> missing;
  // The workspace will read these from the cache: each is checked now,
  // before anything changes, and a damaged one is taken from the server
  // or refused.
  std::map<std::string, std::string> damaged;  // content hash -> path
  for (const auto& e : edits) {
    if (Err err = checkDiffPath(ws, e.Path)) return err;
    if (e.Op == "delete") {
      diff[e.Path] = std::nullopt;
    } else if ((e.Mode & kTypeMask) == lazyfs::kModeDir) {
      // A folder has no content; its size is 0 from the start and the size lookup passes it over.
      diff[e.Path] = lazyfs::BaseEntry{e.Path, lazyfs::Kind::Directory, lazyfs::kModeDir, 0, "", ""};
    } else if (isLinkMode(e.Mode)) {
      auto link = linkEntry(callCtx, blob.get(), *cache, ws, e.Path, e.ContentHash);
      if (!link) return link.error();
      diff[e.Path] = std::move(*link);
    } else {
      diff[e.Path] = fileEntry(e.Path, e.ContentHash, lazyfs::NormalizeMode(lazyfs::Kind::File, e.Mode));
      // A hash enters `sizes` just below, so content shared by several edits is checked once. The
      // check must come before that step, or a damaged copy could be measured as if it were good.
      // Content that is merely absent is no error: it joins the missing ones.
      if (!sizes.count(e.ContentHash)) {
        Err bad = cache->Check(e.ContentHash);
        if (bad && store::IsDamagedObject(bad)) damaged.emplace(e.ContentHash, e.Path);
        else if (bad && !IsNotExist(bad)) return bad;
      }
      recordLazyEntrySizeCandidate(*cache, sizes, missing, e.ContentHash);
    }
  }
  Err e = resolveLazyDiffSizes(ctx, conn, baseFuncOf(lazy, base, false), diff, sizes, missing, cfg, ws);
  auto unavailable = AsError(e);
  if (e && unavailable && unavailable->Code == "content_unavailable") {
    // A saved content the server lacks, whose cached copy was damaged:
    // said as such, naming the file.
    for (const auto& ed : edits) {
      auto it = sizes.find(ed.ContentHash);
      // A size still below 0 after the lookup means that no source had the content. Only if its
      // cached copy was also found damaged does the clearer error replace the general one.
      if (ed.Op == "delete" || it == sizes.end() || it->second >= 0 || !damaged.count(ed.ContentHash)) continue;
      return Err(Error("cached_content_damaged",
                       fmt::format("the saved content of {} was damaged in the client cache (now removed), and the "
                                   "server does not have it; nothing was changed",
                                   ed.Path),
                       "tw checkpoint list shows the other checkpoints; tw rewind <n> or tw fork <n> <dir> opens one."));
    }
  }
  if (e) return e;
  return diff;
}

Result<lazyDiff> lazyFileEditsDiff(const cli::Runner& r, const Context& ctx, const rpc::Conn* conn,
                                   workspace::lazyWorkspace* lazy, std::shared_ptr<const lazyfs::Manifest> base,
                                   const workspace::FileEdits& edits, const cli::UserConfig& cfg,
                                   const workspace::Config& ws) {
  lazyDiff diff;
  if (edits.empty()) return diff;
  // Folding the edits needs a base to compare with, so having none is an error here, unlike for
  // checkpoint edits.
  baseFunc baseOf = baseFuncOf(lazy, base, true);
  overlayEditSource folded(nullptr, ws, "", false, edits);
  auto delta = folded.applyAncestorEditsDelta(baseOf, std::nullopt, false);
  if (!delta) return delta.error();
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  Context callCtx = ctx.WithToken(cfg.Token);
  blobClient blob = blobFor(conn);
  sizeMap sizes;
  std::vector<std::string> missing;
  // The delta holds the outcome of the edits by path; an empty value is a deletion.
  for (const auto& [p, f] : *delta) {
    if (Err err = checkDiffPath(ws, p)) return err;
    if (!f) {
      diff[p] = std::nullopt;
    } else if (isLinkMode(f->Mode)) {
      auto link = linkEntry(callCtx, blob.get(), *cache, ws, p, f->ContentHash);
      if (!link) return link.error();
      diff[p] = std::move(*link);
    } else {
      diff[p] = fileEntry(p, f->ContentHash, lazyfs::NormalizeMode(lazyfs::Kind::File, f->Mode));
      recordLazyEntrySizeCandidate(*cache, sizes, missing, f->ContentHash);
    }
  }
  if (Err e = resolveLazyDiffSizes(ctx, conn, baseOf, diff, sizes, missing, cfg, ws)) return e;
  return diff;
}

// Settles a hash at its first sight: the size of the cached object's file if there is one, else -1
// and a place in `missing`. Two files with the same content therefore ask the server once.
void recordLazyEntrySizeCandidate(const store::ObjectCache& cache, sizeMap& sizes, std::vector<std::string>& missing,
                                  const std::string& hash) {
  if (sizes.count(hash)) return;
  auto path = cache.Path(hash);
  struct stat st{};
  if (path && cache.Exists(hash) && ::stat(path->c_str(), &st) == 0) {
    sizes[hash] = int64_t(st.st_size);
    return;
  }
  sizes[hash] = -1;
  missing.push_back(hash);
}

// Finds the unknown sizes from the nearest source first: the base at the same path, the base at
// any path, then the server. Each file hash of the diff must already be in `sizes`, since looking
// up an absent one here would enter 0, which counts as known.
Err resolveLazyDiffSizes(const Context& ctx, const rpc::Conn* conn, const baseFunc& base, lazyDiff& diff,
                         sizeMap& sizes, std::vector<std::string>& missing, const cli::UserConfig& cfg,
                         const workspace::Config& ws) {
  auto stillMissing = [&] {
    // 0 is the known size of an empty file, so only negative values stay missing.
    std::erase_if(missing, [&](const std::string& h) { return sizes[h] >= 0; });
  };
  if (!missing.empty() && base) {
    auto m = base();
    // A base that fails to load is no error here; the server is asked for the sizes instead.
    if (m && *m) {
      const lazyfs::Manifest& man = **m;
      for (const auto& [p, e] : diff) {
        if (!e || e->Kind != lazyfs::Kind::File || sizes[e->ContentHash] >= 0) continue;
        const lazyfs::BaseEntry* b = man.Lookup(p);
        if (b && b->Kind == lazyfs::Kind::File && b->ContentHash == e->ContentHash) sizes[e->ContentHash] = b->Size;
      }
      stillMissing();
      if (!missing.empty()) {
        // Walks the whole manifest, which finds content that moved to another path, and so runs
        // only when the lookup by path left something open.
        man.Files([&](const lazyfs::BaseEntry& b) {
          if (b.Kind != lazyfs::Kind::File) return;
          auto it = sizes.find(b.ContentHash);
          if (it != sizes.end() && it->second < 0) it->second = b.Size;
        });
        stillMissing();
      }
    }
  }
  if (!missing.empty()) {
    if (!conn) return MakeError("connection is required to resolve file sizes");
    std::sort(missing.begin(), missing.end());
    store::BlobServiceClient blob(*conn);
    Context callCtx = ctx.WithToken(cfg.Token);
    // With five hashes and a batch of two, the requests would cover 0-1, 2-3 and 4; the inner
    // bound keeps the last one inside the list.
    for (size_t i = 0; i < missing.size(); i += kBlobStatusBatch) {
      v1::GetBlobStatusRequest req;
      for (size_t j = i; j < std::min(missing.size(), i + kBlobStatusBatch); ++j) req.add_content_hashes(missing[j]);
      *req.mutable_slice() = sliceRefOf(ws);
      auto resp = blob.GetBlobStatus(callCtx, req);
      if (!resp) return resp.error();
      for (const auto& rec : resp->blobs()) {
        // A hash that was not asked for is ignored; one the server leaves out keeps its -1 and is
        // refused below.
        auto it = sizes.find(rec.content_hash());
        if (it != sizes.end()) it->second = rec.size();
      }
    }
  }
  for (auto& [p, e] : diff) {
    if (!e || e->Kind != lazyfs::Kind::File) continue;
    auto it = sizes.find(e->ContentHash);
    if (it == sizes.end()) continue;
    if (it->second < 0) {
      return Err(Error("content_unavailable", "the server has no content " + e->ContentHash + " for " + p,
                       "Run tw deps and tw cs show to check the changeset."));
    }
    e->Size = it->second;
  }
  return {};
}

// Reads content from the cache, or from the server when the cache lacks it or its copy is damaged,
// and stores what it fetched. Any other cache error is returned without asking the server.
Result<std::string> readSnapshotContent(const Context& ctx, const store::BlobServiceClient* blob,
                                        const store::ObjectCache& cache, const v1::SliceRef& ref,
                                        const std::string& hash) {
  if (cache.Exists(hash)) {
    auto cached = cache.Read(hash);
    // A damaged copy is gone now: the server's is read instead.
    if (cached || !store::IsDamagedObject(cached.error())) return cached;
  }
  if (!blob) {
    return MakeError("content " + hash + " is not in the local cache, and no server connection is open to read it");
  }
  auto data = store::readBlobStreamBytes(ctx, *blob, &ref, hash, 0, 0);
  if (!data) return data.error();
  // Storing gives the hash of the bytes that came, which is compared with the one asked for, so
  // content that does not match is not returned.
  auto stored = cache.PutBytes(*data);
  if (!stored) return stored.error();
  if (stored->ContentHash != hash) {
    return Err(Error("content_hash_mismatch", "content hash mismatch: got " + stored->ContentHash + ", want " + hash,
                     "The server sent other bytes than asked for; nothing was changed."));
  }
  return data;
}

// Turns a server listing into manifest entries and completes the links: one listed without its
// target text gets it from the content behind its hash. A single bad path or link fails the whole
// listing.
Result<std::vector<lazyfs::BaseEntry>> listedManifestEntries(const Context& ctx, const rpc::Conn& conn,
                                                             const store::ObjectCache& cache, const v1::SliceRef& ref,
                                                             const std::vector<v1::TreeEntry>& listed) {
  // A file or link path the manifest would clean (an empty or "." name)
  // is judged by the rule a full checkout judges it by first: a path one
  // view refuses the other never shows under another name. Clean paths
  // meet the same rule in the manifest.
  for (const auto& t : listed) {
    if (t.kind() == v1::ENTRY_KIND_DIRECTORY || lazyfs::isCleanAbs(t.path())) continue;
    if (Err bad = CheckRepoPath(t.path())) return unmountableListing(ref.account() + ":" + ref.slice(), bad);
  }
  std::vector<lazyfs::BaseEntry> entries = mountd::ManifestEntries(listed);
  std::optional<store::BlobServiceClient> blob;
  for (auto& e : entries) {
    if (e.Kind != lazyfs::Kind::Symlink || !e.Target.empty()) continue;
    if (e.ContentHash.empty()) {
      return Err(Error("link_target_missing", "the server lists the link " + e.Path +
                                                  " with neither a target nor a content hash",
                       "Nothing was changed; the server's listing of this link is damaged."));
    }
    // The client is made at the first link that needs it and serves the rest; a listing without
    // such links makes none.
    if (!blob) blob.emplace(conn);
    auto target = readSnapshotContent(ctx, &*blob, cache, ref, e.ContentHash);
    if (!target) return Wrap(target.error(), "read the target of the link " + e.Path);
    // The size is taken before the text is moved out of `target`.
    e.Size = int64_t(target->size());
    e.Target = std::move(*target);
  }
  return entries;
}

}  // namespace tw::mount
