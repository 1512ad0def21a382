// The checkout's sync driver, the remote listing, the plan writers and the
// tree snapshot materialiser.
#include "workspace/sync_apply.h"

#include <set>

#include "base/coded_error.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/test_pause.h"
#include "cli/progress.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/repository.pb.h"
#include "store/blob_stream.h"
#include "store/cache_cmd.h"
#include "store/content_hash.h"
#include "store/list_directory.h"
#include "store/path_modes.h"
#include "store/reader.h"
#include "workspace/changeset_fetch.h"
#include "workspace/confined.h"
#include "workspace/lazy_detect.h"
#include "workspace/operation.h"
#include "workspace/stack_view.h"
#include "workspace/paths.h"
#include "workspace/scan.h"
#include "workspace/slice_check.h"
#include "workspace/snapshot.h"

namespace tw::workspace {
namespace {

// A recursive listing covers a whole subtree, so it asks for ten times as many entries a page as
// the walk, which lists one folder at a time.
constexpr int kRecursivePageSize = 10000;
constexpr int kWalkPageSize = 1000;

bool isStatus(const Err& e, StatusCode c) { return StatusCodeOf(e) == c; }

// The server's path is checked before it is mapped or stored, and one bad entry ends the whole
// listing. The map is keyed by global path, so overlapping included paths overwrite the same entry
// instead of doubling it.
Err addRemoteEntry(const Config& ws, const v1::TreeEntry& e, FileMap& out) {
  if (Err bad = checkServerPath(ws, e.path())) return bad;
  auto rel = workspaceRelPath(ws, e.path());
  if (!rel) return rel.error();
  out[e.path()] = BaseSnapshotFile{e.path(), *rel, e.content_hash(), normalizedMode(e.mode()), e.size()};
  return {};
}

// The folder-by-folder walk from one path.
Err collectRemoteWorkspacePath(const Context& ctx, const store::RepositoryServiceClient& repo,
                               const std::string& commit, const Config& ws, const v1::SliceRef& ref,
                               const std::string& path, std::set<std::string>& seen, FileMap& out,
                               bool* rootMissing) {
  // A path already visited counts as done, so a listing that names a folder again cannot make the
  // recursion endless.
  if (!seen.insert(path).second) return {};
  v1::ResolvePathRequest rreq;
  rreq.set_commit_id(commit);
  rreq.set_path(path);
  auto resolved = repo.ResolvePath(ctx, rreq, rpc::CallOptions{});
  if (!resolved) {
    // Not found is reported through the flag, not as an error. Calls for children pass no flag, so
    // a child that vanished between the listing of its folder and this call is skipped silently.
    if (!isStatus(resolved.error(), StatusCode::NotFound)) return resolved.error();
    if (rootMissing != nullptr) *rootMissing = true;
    return {};
  }
  if (!resolved->has_entry()) {
    if (rootMissing != nullptr) *rootMissing = true;
    return {};
  }
  const v1::TreeEntry& e = resolved->entry();
  if (e.kind() == v1::ENTRY_KIND_FILE) return addRemoteEntry(ws, e, out);
  if (e.kind() == v1::ENTRY_KIND_SYMLINK) {
    // The response is read through a const reference, so the link is turned into a file entry in a
    // copy.
    v1::TreeEntry link = e;
    if (Err err = store::linkAsFileEntry(link)) return err;
    return addRemoteEntry(ws, link, out);
  }
  // An entry that is neither file, link nor directory adds nothing and is no error.
  if (e.kind() != v1::ENTRY_KIND_DIRECTORY) return {};
  v1::ListDirectoryRequest req;
  req.set_commit_id(commit);
  req.set_path(e.path());
  req.set_page_size(kWalkPageSize);
  *req.mutable_slice() = ref;
  auto listed = store::listDirectoryPages(ctx, repo, &req);
  if (!listed) {
    // The slice's root listed as not found: the caller asks the slice.
    if (rootMissing != nullptr && isStatus(listed.error(), StatusCode::NotFound)) {
      *rootMissing = true;
      return {};
    }
    return listed.error();
  }
  for (const auto& child : listed->entries) {
    // Only the path the walk started from may report itself missing, hence the null flag. A child
    // folder that resolves but whose listing is not found therefore fails the walk.
    if (Err err = collectRemoteWorkspacePath(ctx, repo, commit, ws, ref, child.path(), seen, out, nullptr)) return err;
  }
  return {};
}

// Tries one recursive listing and falls back to the folder walk in three cases: the server does
// not implement it, the answer is not marked allRecursive, or the answer is empty. The walk
// resolves the path first, so it also handles an included path that is a single file.
Err listRemoteWorkspacePath(const Context& ctx, const store::RepositoryServiceClient& repo,
                            const std::string& commit, const Config& ws, const std::string& path, FileMap& out,
                            bool* rootMissing) {
  v1::SliceRef ref;
  ref.set_account(ws.Account);
  ref.set_slice(ws.Slice);
  v1::ListDirectoryRequest req;
  req.set_commit_id(commit);
  req.set_path(path);
  req.set_page_size(kRecursivePageSize);
  *req.mutable_slice() = ref;
  req.set_recursive(true);
  auto listed = store::listDirectoryPages(ctx, repo, &req);
  if (!listed) {
    // A missing path needs no walk. The flag is set here and never cleared, so a later included
    // path that exists does not hide it.
    if (isStatus(listed.error(), StatusCode::NotFound)) {
      *rootMissing = true;
      return {};
    }
    // Unimplemented is the one error that goes on to the walk below.
    if (!isStatus(listed.error(), StatusCode::Unimplemented)) return listed.error();
  } else if (listed->allRecursive && !listed->entries.empty()) {
    for (const auto& e : listed->entries) {
      if (e.kind() == v1::ENTRY_KIND_SYMLINK) {
        v1::TreeEntry link = e;
        if (Err err = store::linkAsFileEntry(link)) return err;
        if (Err err = addRemoteEntry(ws, link, out)) return err;
        continue;
      }
      // Folders are dropped, since a recursive listing names the files inside them as entries of
      // their own.
      if (e.kind() != v1::ENTRY_KIND_FILE) continue;
      if (Err err = addRemoteEntry(ws, e, out)) return err;
    }
    return {};
  }
  std::set<std::string> seen;
  return collectRemoteWorkspacePath(ctx, repo, commit, ws, ref, path, seen, out, rootMissing);
}

// Streams a cached object into the workspace file, checked on the way: a
// damaged object fails the write (the old file stays) with a
// store::HashMismatchError.
Err writeFromCache(const store::ObjectCache& cache, const std::string& root, const std::string& rel, uint32_t mode,
                   const std::string& hash) {
  auto fd = cache.Open(hash);
  if (!fd) return fd.error();
  store::CachedObjectReader reader(fd->get(), hash);
  return writeConfinedWorkspaceFile(root, rel, mode, reader).err;
}

// Writes one remote file: from the cache (where the prefetch put it,
// verified), else read from the server. False when the server no longer
// has it.
Result<bool> writeWorkspaceRemoteFile(const syncSides& s, const BaseSnapshotFile& f) {
  auto rel = resolveConfinedWorkspaceRel(s.root, s.working, f.Path, s.ws);
  if (!rel) return rel.error();
  uint32_t mode = normalizedMode(f.Mode);
  // This copy of the pointer doubles as a note: it is cleared when the cached object proves
  // damaged, and a null copy beside a set s.cache later means that the object is to be repaired.
  const store::ObjectCache* cache = s.cache;
  if (cache != nullptr && !f.ContentHash.empty() && cache->Exists(f.ContentHash)) {
    Err e = writeFromCache(*cache, s.root, *rel, mode, f.ContentHash);
    if (!e) return true;
    // Only damage leads on to the server. Another failure, such as one in writing the workspace
    // file, would not be cured by fetching the same bytes again.
    if (!e.Has<store::HashMismatchError>()) return e;
    cache = nullptr;  // damaged: read it from the server instead
  }
  // There are three outcomes: an error, an empty value when the server no longer has the file, or
  // the bytes. After damage the null pointer keeps the bad object out of this read.
  auto data = remoteFileBytes(s.ctx, s.repo, cache, s.newBase, &f);
  if (!data) return data.error();
  if (!*data) return false;
  if (cache == nullptr && s.cache != nullptr && !f.ContentHash.empty()) {
    // Repair the damaged object with the verified bytes; a failure here
    // only costs the next reader a fetch.
    (void)s.cache->PutBytes(**data, store::Existing::Verify);
  }
  store::StringReader reader(**data);
  if (Err e = writeConfinedWorkspaceFile(s.root, *rel, mode, reader).err) return e;
  return true;
}

// Modes are compared after normalizing, so two raw modes that normalize to the same value do not
// cause a rewrite.
bool sameContent(const workingFile& w, const BaseSnapshotFile& f) {
  return w.ContentHash == f.ContentHash && normalizedMode(w.Mode) == normalizedMode(f.Mode);
}

wsmeta::FileState stateOf(const std::string& hash, uint32_t mode) { return wsmeta::FileState{hash, normalizedMode(mode)}; }

// A template because it serves both the scanned working files and a snapshot's files, which share
// the ContentHash and Mode fields. A null map and an absent path give the same empty result, which
// the records read as no file there before.
template <class M>
std::optional<wsmeta::FileState> stateAt(const M* files, const std::string& path) {
  if (files == nullptr) return std::nullopt;
  auto it = files->find(path);
  if (it == files->end()) return std::nullopt;
  return stateOf(it->second.ContentHash, it->second.Mode);
}

// The workspace-relative path a snapshot file is written at.
Result<std::string> snapshotRel(const Config& ws, const BaseSnapshotFile& f) {
  // A file may come without its relative path, which is then derived from the global one. Stored
  // or derived, the path goes through cleanConfinedRelPath, so neither form skips that step.
  std::string relIn = f.RelPath;
  if (relIn.empty()) {
    auto rel = workspaceRelPath(ws, f.Path);
    if (!rel) return rel.error();
    relIn = *rel;
  }
  return cleanConfinedRelPath(relIn);
}

// Records what the plan is about to change; a path that cannot be mapped
// is left to the write, which reports it.
Err planSyncWrites(const syncSides& s, const workspaceSyncPlan& plan) {
  std::vector<wsmeta::OperationFile> changes;
  // An empty `to` stands for a deletion. The state before comes from the scanned working files, so
  // a path that is not among them is recorded as a new file.
  auto add = [&](const std::string& path, std::optional<wsmeta::FileState> to) {
    auto rel = resolveConfinedWorkspaceRel(s.root, s.working, path, s.ws);
    if (rel) changes.push_back(wsmeta::OperationFile{*rel, stateAt(s.working, path), std::move(to)});
  };
  for (const auto& path : plan.RemoteDeletes) add(path, std::nullopt);
  for (const auto& f : plan.RemoteUpserts) add(f.Path, stateOf(f.ContentHash, f.Mode));
  for (const auto& m : plan.MergedFiles) {
    // The condition covers both tests before the question mark: a mode of 0 or a link mode becomes
    // 0100644, while 0100755 is passed on. applyWorkspaceSyncPlan picks the mode by the same rule,
    // and the two must stay alike or the record would not match the file written.
    add(m.Path, stateOf(store::RawContentHash(m.Data), m.Mode == 0 || IsSymlinkMode(m.Mode) ? 0100644 : m.Mode));
  }
  // A marker file's content is made as it is written.
  for (const auto& c : plan.Conflicts) add(c.Path, wsmeta::FileState{});
  return planWorkspaceChanges(s.root, s.cache, std::move(changes), "base " + s.newBase);
}

// Records what moving the files from `onDisk` to `files` changes.
// Removed paths map to disk as the removal maps them: through `working`
// when given.
template <class M>
Err planSnapshotWrites(const std::string& root, const store::ObjectCache& cache, const Config& ws, const M& onDisk,
                       const WorkingFiles* working, const FileMap& files, const std::vector<std::string>& removed) {
  std::vector<wsmeta::OperationFile> changes;
  for (const auto& path : removed) {
    auto rel = resolveConfinedWorkspaceRel(root, working, path, ws);
    if (rel) changes.push_back(wsmeta::OperationFile{*rel, stateAt(&onDisk, path), std::nullopt});
  }
  for (const auto& [path, f] : files) {
    // writeSnapshotFile leaves a file without a hash alone, so recording a change for it would
    // describe a write that never happens.
    if (f.ContentHash.empty()) continue;
    auto to = stateOf(f.ContentHash, f.Mode);
    auto from = stateAt(&onDisk, path);
    // Files already in the target state are left out, matching the test by which the materialiser
    // skips writing them.
    if (from && from->Hash == to.Hash && from->Mode == to.Mode) continue;
    auto rel = snapshotRel(ws, f);
    if (rel) changes.push_back(wsmeta::OperationFile{*rel, from, to});
  }
  return planWorkspaceChanges(root, &cache, std::move(changes));
}

}  // namespace

Result<FileMap> remoteWorkspaceFiles(const Context& ctx, const store::RepositoryServiceClient& repo,
                                     const std::string& commit, const Config& ws, const rpc::Conn* conn) {
  TestPausePoint("sync-list");
  FileMap out;
  bool rootMissing = false;
  for (const auto& inc : IncludedPaths(ws)) {
    if (Err e = listRemoteWorkspacePath(ctx, repo, commit, ws, inc, out, &rootMissing)) return e;
  }
  // The check runs after all the listings, so a slice that changed while they ran is noticed, and
  // several missing paths cost one check. Without a connection a missing path simply adds no
  // files.
  if (rootMissing && conn != nullptr) {
    if (Err e = checkWorkspaceSlice(ctx, *conn, ws)) return e;
  }
  return out;
}

Err applyWorkspaceSyncPlan(const syncSides& s, const workspaceSyncPlan& plan, std::set<std::string>* missing) {
  // Each entry of the four lists counts as one step, including remote files the server no longer
  // has: 2 deletions, 3 remote files, 1 merge and 1 conflict make a total of 7.
  int64_t total = static_cast<int64_t>(plan.RemoteDeletes.size() + plan.RemoteUpserts.size() +
                                       plan.MergedFiles.size() + plan.Conflicts.size());
  // The record is made before the first file is touched, so when it fails the checkout is still as
  // it was.
  if (Err e = planSyncWrites(s, plan)) return e;
  cli::ProgressReporter progress = cli::StartProgress(s.ctx, "syncing", "paths", total);
  // The destructor ends the progress display on the early error returns as well as at the end. It
  // holds a reference, so it must be declared after the reporter and be destroyed before it.
  struct finisher {
    cli::ProgressReporter& p;
    ~finisher() { p.Finish(); }
  } finish{progress};
  // Deletions come first, so that a new file can take a place that a removed one occupied. An
  // error returns at once and nothing in this function puts back the paths already changed.
  for (const auto& path : plan.RemoteDeletes) {
    auto rel = resolveConfinedWorkspaceRel(s.root, s.working, path, s.ws);
    if (!rel) return rel.error();
    if (Err e = removeConfinedWorkspaceFile(s.root, *rel)) return e;
    progress.Add(1);
  }
  for (const auto& f : plan.RemoteUpserts) {
    auto written = writeWorkspaceRemoteFile(s, f);
    if (!written) return written.error();
    // A file gone from the server is not an error here: the workspace path is left untouched, and
    // a caller that passed no set is not told.
    if (!*written && missing != nullptr) missing->insert(f.Path);
    progress.Add(1);
  }
  for (const auto& m : plan.MergedFiles) {
    auto rel = resolveConfinedWorkspaceRel(s.root, s.working, m.Path, s.ws);
    if (!rel) return rel.error();
    // The same mode rule as in planSyncWrites, so a merge result is written as a regular file even
    // where the path carried a link mode.
    uint32_t mode = m.Mode == 0 || IsSymlinkMode(m.Mode) ? 0100644 : m.Mode;
    store::StringReader reader(m.Data);
    if (Err e = writeConfinedWorkspaceFile(s.root, *rel, mode, reader).err) return e;
    progress.Add(1);
  }
  for (const auto& c : plan.Conflicts) {
    if (Err e = materializeWorkspaceConflict(s, c)) return e;
    progress.Add(1);
  }
  return {};
}

// Fetches a snapshot file into the cache and writes it from there.
Err fetchAndWrite(const Context& ctx, const store::BlobServiceClient& blob, const store::ObjectCache& cache,
                  const Config& ws, const std::string& root, const std::string& rel, const BaseSnapshotFile& f) {
  v1::SliceRef ref;
  ref.set_account(ws.Account);
  ref.set_slice(ws.Slice);
  // The content is asked for by hash within the workspace's slice; the file's path is used only
  // for the error text below.
  auto stream = store::blobStreamReader::Open(ctx, blob, &ref, f.ContentHash);
  if (!stream) return stream.error();
  // Streamed into the cache and checked there, so a large content is
  // never held whole; a damaged object under the name is replaced.
  auto put = cache.PutReader(**stream, store::Existing::Verify);
  if (!put) return put.error();
  // The hash of what arrived is compared with the one asked for. On a difference the function
  // returns before the workspace file is opened, so the old file stays.
  if (put->ContentHash != f.ContentHash) {
    return Errorf("snapshot content hash mismatch for {}: got {}, want {}", f.Path, put->ContentHash, f.ContentHash);
  }
  return writeFromCache(cache, root, rel, f.Mode, f.ContentHash);
}

Err writeSnapshotFile(const Context& ctx, const store::BlobServiceClient& blob, const store::ObjectCache& cache,
                      const std::string& root, const Config& ws, const BaseSnapshotFile& f) {
  if (f.ContentHash.empty()) return {};
  // A snapshot's path gets the same check as a listed one, before it is mapped to disk or its
  // content is fetched.
  if (Err bad = checkServerPath(ws, f.Path)) return bad;
  auto rel = snapshotRel(ws, f);
  if (!rel) return rel.error();
  if (!cache.Exists(f.ContentHash)) return fetchAndWrite(ctx, blob, cache, ws, root, *rel, f);
  Err e = writeFromCache(cache, root, *rel, f.Mode, f.ContentHash);
  // A successful write leaves here too, since an empty error holds no HashMismatchError. Only
  // damage goes on, and it gets one more attempt whose result is final.
  if (!e.Has<store::HashMismatchError>()) return e;
  // Damaged in the cache: fetched again, the verified store replaces it.
  return fetchAndWrite(ctx, blob, cache, ws, root, *rel, f);
}

Err materializeWorkspaceSnapshot(const cli::Runner& r, const Context& ctx, const store::BlobServiceClient& blob,
                                 const store::ObjectCache& cache, const Config& ws, const FileMap& files) {
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  auto working = scanWorkspaceFiles(r, ws, {&files});
  if (!working) return working.error();
  // The list is needed for the record, which has to be complete before the first removal. The
  // removal loop below repeats the same test, so a change to one must be made in the other.
  std::vector<std::string> removed;
  for (const auto& [path, w] : *working) {
    if (!files.count(path)) removed.push_back(path);
  }
  if (Err e = planSnapshotWrites(*root, cache, ws, *working, &*working, files, removed)) return e;
  // Removals precede the writes, so that a path freed here can be used by a file of the snapshot.
  for (const auto& [path, w] : *working) {
    if (files.count(path)) continue;
    auto rel = resolveConfinedWorkspaceRel(*root, &*working, path, ws);
    if (!rel) return rel.error();
    if (Err e = removeConfinedWorkspaceFile(*root, *rel)) return e;
  }
  for (const auto& [path, f] : files) {
    // A file that already holds the content is left as it is, so its
    // modification time (and the stat cache's word on it) stays.
    auto it = working->find(path);
    if (it != working->end() && sameContent(it->second, f)) continue;
    if (Err e = writeSnapshotFile(ctx, blob, cache, *root, ws, f)) return e;
  }
  return {};
}

Err materializeWorkspaceSnapshot(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn, const Config& ws,
                                 const std::string&, const FileMap& files) {
  if (Err e = refuseInLazyWorkspace(r, "moving between dependency entries",
                                    "Use a full checkout (tw init) for dependency trees.")) {
    return e;
  }
  // The cache and the blob client belong to this call and are only lent to the other overload,
  // which returns before they go away.
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  store::BlobServiceClient blob(conn);
  return materializeWorkspaceSnapshot(r, ctx, blob, *cache, ws, files);
}

namespace {

// What moving the files of a known snapshot to another takes: the files to
// remove, and the files to write with what each path holds before.
struct snapshotMove {
  // Whole file records are kept instead of bare paths, because the hash and mode are recorded as
  // the state before the removal.
  std::vector<BaseSnapshotFile> removed;
  // The second member is empty when the path held no file before the move.
  std::vector<std::pair<BaseSnapshotFile, std::optional<wsmeta::FileState>>> written;
};

// The rule of sameContent, applied to the records that a tree snapshot hands out.
bool sameSnapshotFile(const baseRecord& was, const baseRecord& f) {
  return was.contentHash == f.contentHash && normalizedMode(was.mode) == normalizedMode(f.mode);
}

// Records the move, then makes it: removals first, as a file may take the
// place of a removed one.
Err applySnapshotMove(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn, const Config& ws,
                      const snapshotMove& move) {
  // This comes before anything is opened or recorded, so a refused move leaves no trace.
  if (Err e = refuseInLazyWorkspace(r, "moving between dependency entries",
                                    "Use a full checkout (tw init) for dependency trees.")) {
    return e;
  }
  auto root = cli::workspaceRoot(r);
  if (!root) return root.error();
  auto cache = store::objectCache(r);
  if (!cache) return cache.error();
  store::BlobServiceClient blob(conn);
  // Recorded before the first file changes, so that a kill is undone.
  {
    std::vector<wsmeta::OperationFile> changes;
    for (const BaseSnapshotFile& f : move.removed) {
      // No scan was made, so there are no working files to map through. The removal loop below
      // passes the same null, which keeps the recorded path and the removed one identical.
      auto rel = resolveConfinedWorkspaceRel(*root, nullptr, f.Path, ws);
      if (rel) changes.push_back(wsmeta::OperationFile{*rel, stateOf(f.ContentHash, f.Mode), std::nullopt});
    }
    for (const auto& [f, from] : move.written) {
      // As in planSnapshotWrites, a file without a hash is not going to be written and so is not
      // recorded.
      if (f.ContentHash.empty()) continue;
      auto rel = snapshotRel(ws, f);
      if (rel) changes.push_back(wsmeta::OperationFile{*rel, from, stateOf(f.ContentHash, f.Mode)});
    }
    if (Err e = planWorkspaceChanges(*root, &*cache, std::move(changes))) return e;
  }
  // Paths that could not be mapped were left out of the record; here the same failure is returned
  // as an error.
  for (const BaseSnapshotFile& f : move.removed) {
    auto rel = resolveConfinedWorkspaceRel(*root, nullptr, f.Path, ws);
    if (!rel) return rel.error();
    if (Err e = removeConfinedWorkspaceFile(*root, *rel)) return e;
  }
  for (const auto& [f, from] : move.written) {
    if (Err e = writeSnapshotFile(ctx, blob, *cache, *root, ws, f)) return e;
  }
  return {};
}

}  // namespace

Err materializeWorkspaceSnapshotFrom(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                                     const Config& ws, const FileMap& onDisk, const FileMap& files) {
  // Both maps in key order, walked side by side: the files alike in both
  // cost one comparison each.
  snapshotMove move;
  // With a, b and d on disk and b and c wanted, b first pushes a to the removals and is then
  // compared, c is written because the iterator already stands at d, and the loop after this one
  // removes d. The result relies on both maps being sorted by path.
  auto d = onDisk.begin();
  for (const auto& [path, f] : files) {
    for (; d != onDisk.end() && d->first < path; ++d) move.removed.push_back(d->second);
    if (d != onDisk.end() && d->first == path) {
      // The iterator moves on even when the files are alike, or the next round would take this
      // path for one to remove.
      const BaseSnapshotFile& was = (d++)->second;
      if (was.ContentHash == f.ContentHash && normalizedMode(was.Mode) == normalizedMode(f.Mode)) continue;
    }
    // A path new to the disk is not found in `onDisk`, so its earlier state is recorded as empty.
    move.written.emplace_back(f, stateAt(&onDisk, f.Path));
  }
  for (; d != onDisk.end(); ++d) move.removed.push_back(d->second);
  return applySnapshotMove(r, ctx, conn, ws, move);
}

Err materializeTreeSnapshotFrom(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn, const Config& ws,
                                const treeSnapshot& onDisk, const treeSnapshot& files) {
  // Over one base, a path neither changes holds the base's file in both.
  std::vector<std::string_view> paths;
  {
    // Merges the two sorted change lists into one list without duplicates: a, c on one side and b,
    // c on the other give a, b, c. The paths are views, not copies, so both snapshots must stay
    // unchanged until the comparison below is done.
    auto a = onDisk.changes().begin(), b = files.changes().begin();
    const auto aEnd = onDisk.changes().end(), bEnd = files.changes().end();
    while (a != aEnd || b != bEnd) {
      if (b == bEnd || (a != aEnd && a->first < b->first)) {
        paths.push_back((a++)->first);
      } else if (a == aEnd || b->first < a->first) {
        paths.push_back((b++)->first);
      } else {
        paths.push_back(a->first);
        ++a, ++b;
      }
    }
  }
  snapshotMove move;
  for (std::string_view path : paths) {
    auto was = onDisk.Find(path);
    auto f = files.Find(path);
    // A path absent from the target is removed only if the old snapshot held it; when neither
    // does, there is nothing to do.
    if (!f) {
      if (was) move.removed.push_back(was->File());
      continue;
    }
    if (was && sameSnapshotFile(*was, *f)) continue;
    std::optional<wsmeta::FileState> from;
    // The earlier state is looked up under the record's own path. With no record there, `from`
    // stays empty and the write is recorded as a new file.
    if (auto at = onDisk.Find(f->path)) from = stateOf(std::string(at->contentHash), at->mode);
    move.written.emplace_back(f->File(), std::move(from));
  }
  return applySnapshotMove(r, ctx, conn, ws, move);
}

// Gives no result: when the root cannot be found it does nothing, and the move that follows meets
// that error itself.
void expectTreeMove(const cli::Runner& r, const v1::ChangesetStack& tree, const std::string& target,
                    const ConflictState* conflicts) {
  auto root = cli::workspaceRoot(r);
  if (!root) return;
  noteDependencyTree(tree);
  const auto* e = stackEntryByChangesetSelector(&tree, target);
  // The patchset is passed as an empty string when the target is not in the tree or its entry
  // carries no changeset.
  expectWorkspaceMove(*root, target, e != nullptr && e->has_changeset() ? e->changeset().current_patchset_id() : "",
                      conflicts);
}

// Best effort: a root that cannot be found and a failed drop are both ignored, as the caller is
// already handling a failed move.
void dropTreeMove(const cli::Runner& r) {
  if (auto root = cli::workspaceRoot(r)) (void)dropWorkspaceMove(*root);
}

// The code is kept, so callers that test for workspace_changed still match; the message is
// extended and the hint replaced.
Err treeMoveStopped(const Err& e) {
  auto coded = AsError(e);
  if (!coded || coded->Code != "workspace_changed") return e;
  return UserError(coded->Code, coded->Message + "; the workspace stays on the entry it held, behind the tree the server holds",
                   "Keep the edit in a new changeset with tw create --message <title>, or undo it and run tw sync: "
                   "either brings the workspace onto the tree.");
}

// ---- The checkout's driver.

Err eagerWorkspaceSyncDriver::applyStackSnapshot(const syncServer& srv, const Config& ws, v1::ChangesetStack& tree,
                                                 State& st, const std::string& newBase, const BaseSnapshot& target) {
  // With no current changeset the target's own files are the whole answer, and the workspace lands
  // on the plain new base.
  FileMap files = target.Files;
  if (!TrimSpace(st.CurrentChangesetID).empty()) {
    // The caller's state takes the patchset the tree now names. A changeset that is not found in
    // the tree leaves the old patchset in place.
    if (const auto* e = stackEntryByChangesetSelector(&tree, st.CurrentChangesetID); e && e->has_changeset()) {
      st.CurrentPatchsetID = e->changeset().current_patchset_id();
    }
    // The caller's tree is moved to the new base before the snapshot is built from it, so the
    // changesets are laid over the new files.
    tree.set_base_commit_id(newBase);
    snapshotEnv env{r_, srv.user, ws};
    auto snap = stackSnapshotThroughChangesetFromBase(env, srv.ctx, srv.conn, &tree, st.CurrentChangesetID,
                                                      target.CommitID, target.Files);
    if (!snap) return snap.error();
    files = std::move(snap->second);
  }
  // The constructor accepts a null cache but the materialiser takes a reference, so the missing
  // cache becomes an error here.
  if (cache_ == nullptr) return MakeError("object cache is required to materialize a snapshot");
  return materializeWorkspaceSnapshot(r_, srv.ctx, *srv.blob, *cache_, ws, files);
}

Err eagerWorkspaceSyncDriver::applySyncPlan(const syncSides& s, const workspaceSyncPlan& plan, bool treeActive,
                                            bool, std::set<std::string>* missing) {
  // applyStackSnapshot is the call that moves the files of an active tree. Here nothing is written
  // and `missing` stays as it was passed.
  if (treeActive) return {};
  return applyWorkspaceSyncPlan(s, plan, missing);
}

Result<std::string> eagerWorkspaceSyncDriver::backupUncommitted(const std::vector<std::string>& paths) {
  return BackupUncommittedEdits(root_, paths);
}

// This driver leaves `ws` as it is. It passes the connection along, which turns on the slice check
// for missing paths.
Result<FileMap> eagerWorkspaceSyncDriver::remoteFiles(const syncServer& srv, Config& ws,
                                                      const std::string& newBase) {
  return remoteWorkspaceFiles(srv.ctx, *srv.repo, newBase, ws, srv.conn);
}

Result<WorkingFiles> eagerWorkspaceSyncDriver::workingFiles(const Context& ctx, const Config& ws,
                                                            const BaseSnapshot& base) {
  auto res = scanWorkspaceFilesWithStats(r_, ws, ctx, 0, {&base.Files});
  if (!res) return res.error();
  WorkingFiles files = std::move(res->first);
  // A link whose target leaves the workspace stands as a plain file holding
  // the target text: it holds what the base holds, not an edit.
  for (auto& [path, w] : files) {
    // All three conditions must hold: the base has a link, the text is the same and the modes
    // agree. The file then takes the base's link mode, so a later comparison sees no mode change;
    // a file with other text keeps its own mode and still shows as an edit.
    auto b = base.Files.find(path);
    if (b != base.Files.end() && IsSymlinkMode(b->second.Mode) && b->second.ContentHash == w.ContentHash &&
        workingModeAgrees(b->second.Mode, w.Mode)) {
      w.Mode = b->second.Mode;
    }
  }
  return files;
}

}  // namespace tw::workspace
