// Landing a submitted changeset in a lazy workspace, and its moves between
// dependency-tree entries.
#include "mount/lazy_changesets.h"

#include <sys/stat.h>

#include <algorithm>
#include <set>

#include <grpcpp/grpcpp.h>

#include "base/strings.h"
#include "mount/env.h"
#include "mount/handle.h"
#include "mount/lazy_sync.h"
#include "mount/moves.h"
#include "mountd/manifest_file.h"
#include "mountd/protocol.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "rpc/call.h"
#include "store/cache_cmd.h"
#include "workspace/metadata.h"
#include "workspace/paths.h"
#include "workspace/snapshot.h"
#include "workspace/snapshot_files.h"

namespace tw::mount {

namespace {

namespace v1 = ::tarnwick::core::v1;
using entryMap = std::map<std::string, lazyfs::BaseEntry>;

// Edit paths may arrive as "/a/g/" while the entry map is keyed without the slash, so both forms
// must meet. A lone "/" is kept, since an empty string would no longer name the root.
std::string trimTrailingSlashes(std::string p) {
  while (p.size() > 1 && p.back() == '/') p.pop_back();
  return p;
}

// An empty list of included paths sets no limit. Otherwise the match is on whole path components:
// "/a/" is trimmed to "/a", which takes in "/a" itself and "/a/x" but not "/ab".
bool withinIncluded(const workspace::Config& ws, const std::string& path) {
  const auto& included = workspace::IncludedPaths(ws);
  if (included.empty()) return true;
  std::string p = trimTrailingSlashes(path);
  for (const auto& inc : included) {
    std::string i = trimTrailingSlashes(inc);
    if (p == i || HasPrefix(p, i == "/" ? "/" : i + "/")) return true;
  }
  return false;
}

// The reserved-path check returns an error when it refuses, so its negation means the path is
// acceptable. "/a/.tw/x" fails here even when "/a" is included.
bool patchablePath(const workspace::Config& ws, const std::string& path) {
  return !workspace::ensureNotReservedTwPath(path) && withinIncluded(ws, path);
}

// The path and every entry below it.
std::vector<std::string> subtreeKeys(const entryMap& m, const std::string& path) {
  std::vector<std::string> out;
  // The path itself is looked up apart from what lies below it, because other keys can sort in
  // between: "/a/d-x" comes after "/a/d" but before "/a/d/x".
  if (m.count(path)) out.push_back(path);
  std::string prefix = path == "/" ? "/" : path + "/";
  // Keys sharing a prefix are neighbours in the ordered map, so the walk can stop at the first one
  // without it. The keys are copied out, which lets callers erase them from the map while looping
  // over the result.
  for (auto it = m.lower_bound(prefix); it != m.end() && HasPrefix(it->first, prefix); ++it) out.push_back(it->first);
  return out;
}

// Every file and link of the manifest, and its folders without children,
// keyed by path; the sizes of the files whose content hash is `wanted`.
// Taken in path order, so that each goes in at the end of the map without a
// search.
entryMap copyManifest(const lazyfs::Manifest& m, const std::set<std::string>& wanted,
                      std::map<std::string, int64_t>& sizes) {
  std::vector<const lazyfs::BaseEntry*> kept;
  kept.reserve(m.Entries().size());
  for (const auto& e : m.Entries()) {
    // A folder with children is implied by their paths. Leaving it out means that a move or delete
    // has no separate folder entries to keep in step.
    if (e.IsDir() && (e.Path == "/" || !m.Children(e.Path).empty())) continue;
    kept.push_back(&e);
  }
  // Pointers are sorted instead of entries, so each entry is copied just once, into the map. They
  // point into the manifest, which must outlive this function's work.
  std::sort(kept.begin(), kept.end(), [](const auto* a, const auto* b) { return a->Path < b->Path; });
  entryMap out;
  for (const lazyfs::BaseEntry* e : kept) {
    out.emplace_hint(out.end(), e->Path, *e);
    // A landed content that the base already holds gets its size here, so an edit reusing it does
    // not need the object in the cache.
    if (e->Kind == lazyfs::Kind::File && wanted.count(e->ContentHash)) sizes.emplace(e->ContentHash, e->Size);
  }
  return out;
}

// Just the type bits count, so 0120777 is a link as much as 0120000. A mode of 0 is not one.
bool isLink(uint32_t mode) { return (mode & lazyfs::kModeTypeMask) == lazyfs::kModeSymlink; }

// Applies one landed edit; false gives the patching up.
bool applyLandedEdit(entryMap& m, const v1::FileEdit& e, const workspace::Config& ws,
                     std::map<std::string, int64_t>& sizes, const store::ObjectCache& cache) {
  if (!patchablePath(ws, e.path())) return false;
  // The source of a rename or copy has to pass the same test as its destination. Entries outside
  // the included paths cannot be counted on to be in this map, so moving them could silently move
  // nothing.
  if (!e.old_path().empty() && !patchablePath(ws, e.old_path())) return false;
  std::string path = trimTrailingSlashes(e.path());
  std::string old = trimTrailingSlashes(e.old_path());
  const std::string& op = e.op();
  // Puts the edit's own content at its path, replacing an entry already there. A failure may come
  // after a rename has changed the map, which is harmless because the caller then drops the whole
  // map.
  auto setEntry = [&]() {
    auto entry = buildPatchedBaseEntry(path, e.content_hash(), e.mode(), sizes, cache);
    if (!entry) return false;
    m[path] = std::move(*entry);
    return true;
  };
  // buildPatchedBaseEntry makes files and links but no folders, so an edit that creates a folder
  // leaves the work to the full listing.
  if (op == "mkdir") return false;
  if (op == "delete") {
    // Deleting a path the map does not hold erases nothing and still counts as applied.
    for (const auto& k : subtreeKeys(m, path)) m.erase(k);
    return true;
  }
  if (op == "rename" || op == "copy") {
    // The moved entries are gathered before any is inserted. Writing them straight into the map
    // could overwrite a source entry still to be read, when the destination lies inside the
    // source's own subtree.
    std::vector<std::pair<std::string, lazyfs::BaseEntry>> moved;
    for (const auto& k : subtreeKeys(m, old)) {
      lazyfs::BaseEntry entry = m[k];
      // Swaps the old prefix for the new one. Moving "/a/d" to "/a/e" turns "/a/d/sub/y" into
      // "/a/e" plus "/sub/y"; for the moved path itself the remainder is empty.
      entry.Path = path + k.substr(old.size());
      // A pair builds its first member before its second, so the path is copied as the key before
      // the entry is moved from.
      moved.emplace_back(entry.Path, std::move(entry));
      if (op == "rename") m.erase(k);
    }
    for (auto& [k, entry] : moved) m[k] = std::move(entry);
    // A rename without a content hash is a pure move, and the moved entries stand. One with a hash
    // goes on to replace the entry at the new path, as for a file renamed and changed in the same
    // changeset.
    if (op == "copy" || e.content_hash().empty()) return true;
    return setEntry();
  }
  return setEntry();
}

}  // namespace

std::optional<lazyfs::BaseEntry> buildPatchedBaseEntry(const std::string& path, const std::string& hash, uint32_t mode,
                                                       std::map<std::string, int64_t>& sizes,
                                                       const store::ObjectCache& cache) {
  // Without a hash there is neither a size nor a target to look up. This is also what stops an
  // upsert that names no content.
  if (hash.empty()) return std::nullopt;
  lazyfs::BaseEntry out;
  out.Path = path;
  out.ContentHash = hash;
  if (isLink(mode)) {
    // A known size is no help for a link: the entry needs the target text, so the object must be
    // in the cache.
    if (!cache.Exists(hash)) return std::nullopt;
    auto target = cache.Read(hash);
    if (!target) return std::nullopt;
    out.Kind = lazyfs::Kind::Symlink;
    // The permission bits of a link are dropped, so 0120777 is stored as 0120000.
    out.Mode = lazyfs::kModeSymlink;
    // The size is the target's length and has to be taken before the string is moved away on the
    // next line.
    out.Size = int64_t(target->size());
    out.Target = std::move(*target);
    return out;
  }
  auto known = sizes.find(hash);
  if (known == sizes.end()) {
    auto file = cache.Path(hash);
    struct stat st{};
    // The length of the cached object's file serves as the content's size. A missing object or a
    // failed stat gives no entry, which makes the patching give up instead of recording a wrong
    // size.
    if (!file || !cache.Exists(hash) || ::stat(file->c_str(), &st) != 0) return std::nullopt;
    known = sizes.emplace(hash, int64_t(st.st_size)).first;
  }
  out.Kind = lazyfs::Kind::File;
  out.Mode = mode == 0 ? lazyfs::kModeFile : mode;
  out.Size = known->second;
  return out;
}

std::optional<std::vector<lazyfs::BaseEntry>> patchedManifestEntries(const lazyfs::Manifest& base,
                                                                    const v1::Patchset& ps,
                                                                    const workspace::Config& ws,
                                                                    const store::ObjectCache& cache) {
  // Only the sizes of the landed contents are ever looked up.
  std::set<std::string> landed;
  // Collected before the base is copied, so that one pass over the manifest can both copy the
  // entries and pick out the sizes needed.
  for (const auto& e : ps.file_edits()) {
    if (!e.content_hash().empty()) landed.insert(e.content_hash());
  }
  std::map<std::string, int64_t> sizes;
  entryMap entries = copyManifest(base, landed, sizes);
  // Order matters, as each edit works on the result of those before it: a copy of "/a/d" followed
  // by its delete keeps the copied files. One edit that cannot be applied discards the whole
  // result, so a half-patched list never gets out.
  for (const auto& e : ps.file_edits()) {
    if (!applyLandedEdit(entries, e, ws, sizes, cache)) return std::nullopt;
  }
  std::vector<lazyfs::BaseEntry> list;
  list.reserve(entries.size());
  for (auto& [p, e] : entries) list.push_back(std::move(e));
  return list;
}

namespace {

// What is known of the landed commit's parent.
enum class landedParentKind { notAsked, unknown, base, elsewhere };
// landLazyWorkspace reads the kind to tell why no patched manifest came back. With notAsked the
// checks stopped before the server was asked, and it asks by itself; the failure is filled in with
// unknown alone.
struct landedParent {
  landedParentKind kind = landedParentKind::notAsked;
  Err failure;  // why it is unknown
};

// Asks the server whether the landed commit's only parent is the base.
landedParent askLandedParent(const Context& ctx, const rpc::Conn& conn, const std::string& landed,
                             const std::string& base, const cli::UserConfig& cfg) {
  v1::GetCommitRequest req;
  req.set_commit_id(landed);
  auto stub = v1::RepositoryService::NewStub(conn.Channel());
  auto commit = rpc::Call(conn, ctx.WithToken(cfg.Token), "RepositoryService/GetCommit",
                          [&](grpc::ClientContext& c, v1::Commit* o) { return stub->GetCommit(&c, req, o); });
  if (!commit) return {landedParentKind::unknown, Wrap(commit.error(), "read the landed commit")};
  // A merge commit counts as elsewhere even when the base is one of its parents, and so does a
  // commit without parents.
  bool onBase = commit->parent_ids_size() == 1 && commit->parent_ids(0) == base;
  return {onBase ? landedParentKind::base : landedParentKind::elsewhere, {}};
}

// The local checks come first, then the one server call, then the work on manifest and cache. A
// null result is no error but tells the caller to use another way, and `parent` keeps the server's
// answer so that it need not be asked for twice.
std::shared_ptr<const lazyfs::Manifest> patchManifest(const Context& ctx, const rpc::Conn* conn,
                                                      workspace::lazyWorkspace& lazy, const v1::Patchset* ps,
                                                      const std::string& landed, const cli::UserConfig& cfg,
                                                      const workspace::Config& ws, landedParent& parent) {
  std::string old = lazy.baseCommit();
  if (landed.empty() || old.empty() || landed == old) return nullptr;
  if (ps == nullptr || conn == nullptr || !conn->IsOpen()) return nullptr;
  if (ps->kind() == "submit_merge") return nullptr;
  // A patchset that names no base passes, because the question about the landed commit's parent
  // below decides the matter anyway.
  if (!ps->base_commit_id().empty() && ps->base_commit_id() != old) return nullptr;

  // Exactly the patchset on the old base, or the listing is needed.
  parent = askLandedParent(ctx, *conn, landed, old, cfg);
  if (parent.kind != landedParentKind::base) return nullptr;

  auto base = baseManifest(lazy);
  if (!base) return nullptr;
  auto cache = store::objectCache(lazy.runner);
  if (!cache) return nullptr;

  auto patched = patchedManifestEntries(**base, *ps, ws, *cache);
  if (!patched) return nullptr;
  std::vector<lazyfs::BaseEntry>& list = *patched;
  // Built before anything is written, so that a list the manifest refuses leaves no file behind
  // for the landed commit.
  auto next = lazyfs::NewManifest(landed, list);
  if (!next) return nullptr;
  auto root = mountsRoot(lazy.runner);
  if (!root) return nullptr;
  // The call returns an error when writing fails. A manifest that could not be stored is not used,
  // even though it is complete in memory.
  if (mountd::WriteManifest(mountd::ManifestPath(*root, lazy.id, landed), list)) return nullptr;
  return *next;
}

}  // namespace

std::shared_ptr<const lazyfs::Manifest> patchLazyManifestForCleanSubmit(const Context& ctx, const rpc::Conn* conn,
                                                                        workspace::lazyWorkspace& lazy,
                                                                        const v1::Patchset* ps,
                                                                        const std::string& landed,
                                                                        const cli::UserConfig& cfg,
                                                                        const workspace::Config& ws) {
  // The answer about the parent is dropped here. landLazyWorkspace needs it and so calls
  // patchManifest directly.
  landedParent parent;
  return patchManifest(ctx, conn, lazy, ps, landed, cfg, ws, parent);
}

// A later edit of a path overwrites an earlier one's fingerprint, so the final state of each path
// is what counts. Without a patchset the map is empty, and landing then keeps every local edit.
std::map<std::string, std::string> expectedLandedFingerprints(const v1::Patchset* ps) {
  std::map<std::string, std::string> out;
  if (ps == nullptr) return out;
  for (const auto& e : ps->file_edits()) {
    if (e.op() == "mkdir") continue;
    if (e.op() == "delete") {
      out[e.path()] = "delete";
      continue;
    }
    if (e.op() == "rename") out[e.old_path()] = "delete";
    // A renamed folder has no content of its own, so only the removal of its old path is expected.
    if (e.content_hash().empty()) continue;
    // The op is written as "upsert" whatever the landed op was, and the same function fingerprints
    // the layer's edits. A local file can therefore match the target of a landed rename.
    out[e.path()] = mountd::EditFingerprint(lazyfs::Edit{"upsert", e.path(), e.content_hash(), e.mode(), ""});
  }
  return out;
}

// Takes the patched manifest, or else the full listing, then rebases the layer on it and commits
// the new base files. The answer false is given before the rebase, so the layer and the base
// metadata are still as they were.
Result<bool> landLazyWorkspace(const Context& ctx, const rpc::Conn* conn, workspace::lazyWorkspace& lazy,
                               const v1::Patchset* ps, const std::string& landed, const cli::UserConfig& cfg,
                               const workspace::Config& ws, const workspace::State& st) {
  landedParent parent;
  std::shared_ptr<const lazyfs::Manifest> next = patchManifest(ctx, conn, lazy, ps, landed, cfg, ws, parent);
  if (!next) {
    std::string old = lazy.baseCommit();
    // Landing on the commit that is already the base needs no connection. For any other commit
    // this check also makes it sound to dereference `conn` further down.
    if (landed != old && (conn == nullptr || !conn->IsOpen())) {
      return MakeError("no connection to read the listing at the landed commit");
    }
    // Landed on top of changes the layer has not seen: a local edit kept
    // over them would hide them, so the base stays for tw sync to merge.
    // Where the landed commit stands cannot be told without its parent:
    // the base stays as well.
    if (landed != old && !old.empty() && parent.kind == landedParentKind::notAsked) {
      parent = askLandedParent(ctx, *conn, landed, old, cfg);
    }
    if (parent.kind == landedParentKind::elsewhere) return false;
    if (parent.kind == landedParentKind::unknown) return parent.failure;
    // When the landed commit is the base already, the manifest at hand serves and nothing is
    // listed.
    auto listed = landed == lazy.baseCommit() ? baseManifest(lazy)
                                              : lazyListingAt(lazy.runner, ctx, *conn, lazy, landed, cfg);
    if (!listed) return listed.error();
    next = *listed;
  }
  // A local edit that is exactly what landed goes to the base; every other
  // one stays.
  std::map<std::string, std::string> expected = expectedLandedFingerprints(ps);
  // The path and the fingerprint must both match. A file changed again after the submit has
  // another fingerprint, so it stays as a local edit on top of the new base.
  auto merge = [&expected](const lazyfs::Edit& e) {
    mountd::Resolution res;
    auto want = expected.find(e.Path);
    if (want != expected.end() && want->second == mountd::EditFingerprint(e)) {
      res.Theirs = true;
    } else {
      res.Keep = true;
    }
    return res;
  };
  // Runs before the base files are committed, so a failed rebase returns with the recorded base
  // unchanged.
  auto moved = rebaseLazyWorkspace(lazy, next, merge);
  if (moved.err) return moved.err;

  // The old base_snapshot.json is not read: the new one comes straight
  // from the manifest.
  workspace::WorkspaceMetadataStore store{lazy.runner, ws, st, {}};
  auto files = workspace::manifestSnapshotFiles(*next);
  if (Err e = workspace::CommitBaseFiles(store, st, ws, next->CommitID(), files, nullptr)) return e;
  return true;
}

void installLazyChangesetHooks() {
  workspace::lazyChangesetHooks hooks;
  // The hook can only return a pointer, so a failure to load the manifest reaches the workspace
  // library as null, without its reason.
  hooks.baseManifest = [](workspace::lazyWorkspace& lazy) -> std::shared_ptr<const lazyfs::Manifest> {
    auto got = baseManifest(lazy);
    return got ? *got : nullptr;
  };
  hooks.land = landLazyWorkspace;
  hooks.materialize = [](const Context& ctx, const rpc::Conn* conn, workspace::lazyWorkspace& lazy,
                         const std::string& commit, const workspace::FileMap& files, const cli::UserConfig& cfg,
                         const workspace::Config& ws) -> Err {
    workspace::BaseSnapshot target{commit, files};
    return switchLazyWorkspace(lazy.runner, ctx, conn, lazy, nullptr, target, cfg, ws);
  };
  // Moves the mount to another tree entry. False means that the layer holds changes beyond those
  // of the current entry, which the move would lose, so nothing is moved.
  hooks.moveToEntry = [](const Context& ctx, const rpc::Conn* conn, workspace::lazyWorkspace& lazy,
                         workspace::lazyTreeMove& move, const cli::UserConfig& cfg,
                         const workspace::Config& ws) -> Result<bool> {
    auto snap = fetchEditsSnapshotAllowOffline(lazy);
    if (!snap) return snap.error();
    auto edits = reportedEditsAgainstAncestors(**snap, ctx, lazy, move.current, ws);
    if (!edits) return edits.error();
    if (!workspace::changedPathsFromEdits(edits->edits).empty()) return false;
    // The offline answer only tells that nothing is lost; the move itself
    // needs the mount.
    if (!(*snap)->liveMount) {
      auto live = fetchEditsSnapshot(lazy);
      if (!live) return live.error();
      *snap = *live;
    }
    auto target = move.target();
    if (!target) return target.error();
    // Onto a tree on another base: that base's listing under the target's
    // edits, the layer moved there.
    std::shared_ptr<const lazyfs::Manifest> next;
    // `next` stays null when the target sits on the current base; the layer then keeps its base
    // and only the edits change.
    if (!move.targetBase.empty() && move.targetBase != lazy.baseCommit()) {
      if (conn == nullptr) return MakeError("no connection to list the base of the target's tree");
      auto listed = lazyListingAt(lazy.runner, ctx, *conn, lazy, move.targetBase, cfg);
      if (!listed) return listed.error();
      next = *listed;
    }
    // The diff must be taken against the base the layer will have after the move, which is the new
    // listing if there is one.
    auto base = next ? Result<std::shared_ptr<const lazyfs::Manifest>>(next) : baseManifest(lazy);
    if (!base) return base.error();
    auto diff = lazyFileEditsDiff(lazy.runner, ctx, conn, &lazy, *base, *target, cfg, ws);
    if (!diff) return diff.error();
    switchOptions opts;
    opts.snapshot = *snap;
    if (Err e = switchLazyWorkspaceWithDiff(ctx, lazy, next, *diff, ws, opts)) return e;
    if (next) {
      // Read from `next` before the pointer is moved into the result on the following line. Both
      // fields are left alone when the base did not change.
      move.boundAt = boundAsListed(ws, lazy, next->CommitID(), {});
      move.movedTo = std::move(next);
    }
    return true;
  };
  workspace::setLazyChangesetHooks(std::move(hooks));
}

}  // namespace tw::mount
