// Remote reads through the cache: prefetch, single files, diff batches with
// halving of refused chunks.
#include "store/remote_read.h"

#include <algorithm>
#include <mutex>

#include "base/coded_error.h"
#include "base/tasks.h"
#include "proto/core/v1/repository.pb.h"
#include "rpc/conn.h"

namespace tw::store {

// Hands all targets to one TransferManager run and returns only the UnhashedData of its result. A
// null repo gives an empty map and not an error.
Result<std::map<std::string, std::string>> prefetchRemoteFilesToCache(
    const Context& ctx, const RepositoryServiceClient* repo, const BlobServiceClient* blob, const v1::SliceRef* ref,
    const ObjectCache* cache, const std::string& commitID, const std::vector<remoteReadTarget>& targets) {
  if (!repo) return std::map<std::string, std::string>();
  TransferManager tm;
  tm.Repo = repo;
  tm.Blob = blob;
  tm.SliceRef = ref;
  tm.Cache = cache;
  TransferFetchRequest req;
  req.CommitID = commitID;
  req.Targets = targets;
  req.VerifyExistingHashes = true;
  TransferFetchResult res;
  if (Err e = tm.FetchFilesToCache(ctx, req, res)) return e;
  return std::move(res.UnhashedData);
}

// Sets up a TransferManager for one path. diffReader::singly comes here for paths that are not to
// be read, or could not be read, through ReadFiles.
Result<FetchedTarget> fetchSingleRemoteTarget(const Context& ctx, const TransferRepoClient* repo,
                                              const BlobServiceClient* blob, const v1::SliceRef* ref,
                                              const ObjectCache* cache, const std::string& commitID,
                                              const std::string& path, const std::string& hash, int64_t size) {
  TransferManager tm;
  tm.Repo = repo;
  tm.Blob = blob;
  tm.SliceRef = ref;
  tm.Cache = cache;
  return tm.fetchSingleTarget(ctx, commitID, "", path, hash, size);
}

namespace {

// The state of one task. `mu` and `out` belong to batchReadCommitDiffFiles and are shared by its
// tasks, so `out` is written only under `mu`, and that function must wait for its tasks before it
// returns. `entries` stays null when the caller has no tree entries.
struct diffReader {
  const Context& ctx;
  const RepositoryServiceClient* repo;
  const BlobServiceClient* blob;
  const ObjectCache* cache;
  std::string commitID;
  std::mutex& mu;
  std::map<std::string, RemoteFile>& out;
  const CommitPathEntries* entries = nullptr;

  const v1::TreeEntry* entryOf(const std::string& path) const {
    if (!entries) return nullptr;
    auto it = entries->Entries.find(path);
    return it == entries->Entries.end() ? nullptr : &it->second;
  }

  // Keeps a read content for the next diff; a failure to store costs only
  // that, and an object lands under the hash of what it holds.
  void keep(const std::string& path, const std::string& data) const {
    // Without a tree entry for the path nothing is stored.
    if (!cache || !entryOf(path)) return;
    (void)cache->PutBytes(data, Existing::Verify);
  }

  void put(RemoteFile f) {
    std::lock_guard<std::mutex> lock(mu);
    out[f.Path] = std::move(f);
  }

  // Reads the paths one after another and stops at the first error; files already put in `out`
  // stay there. A path without a tree entry is asked for with an empty hash and size 0.
  Err singly(const std::vector<std::string>& paths) {
    for (const auto& p : paths) {
      const v1::TreeEntry* e = entryOf(p);
      auto r = fetchSingleRemoteTarget(ctx, repo, blob, nullptr, cache, commitID, p, e ? e->content_hash() : "",
                                       e ? e->size() : 0);
      if (!r) return r.error();
      put(RemoteFile{p, r->Fetched, r->Fetched ? std::move(r->Data) : std::string()});
    }
    return {};
  }

  // Reads a chunk with one ReadFiles call and, when the server refuses it, falls back to smaller
  // calls. A refused call has put nothing in `out`, so its paths can be read again from the start.
  Err read(const std::vector<std::string>& paths) {
    if (paths.empty()) return {};
    v1::ReadFilesRequest req;
    req.set_commit_id(commitID);
    for (const auto& p : paths) req.add_paths(p);
    auto resp = repo->ReadFiles(ctx, req, rpc::CallOptions{.compress = true});
    if (!resp) {
      StatusCode c = StatusCodeOf(resp.error());
      // Without ReadFiles on the server no smaller batch would help, so any number of paths is
      // read singly. After NotFound or ResourceExhausted only a short list is.
      if (c == StatusCode::Unimplemented || ((c == StatusCode::NotFound || c == StatusCode::ResourceExhausted) &&
                                             paths.size() <= kDiffSingleReadMax)) {
        return singly(paths);
      }
      if (c == StatusCode::NotFound || c == StatusCode::ResourceExhausted) {
        // One missing or large file can fail the whole batch, so it is split: 5 paths become 2 and
        // 3. Only a half that is refused again is split further, which keeps the other files in
        // batches.
        size_t half = paths.size() / 2;
        if (Err e = read({paths.begin(), paths.begin() + static_cast<long>(half)})) return e;
        return read({paths.begin() + static_cast<long>(half), paths.end()});
      }
      return resp.error();
    }
    // got[i] belongs to paths[i]; a null one means that the answer holds no such file.
    auto got = pairReadFilesEntries(*resp, paths);
    // Stored before the lock is taken, so that writing to the cache does not hold up the other
    // tasks.
    for (size_t i = 0; i < paths.size(); i++) {
      if (got[i]) keep(paths[i], got[i]->data());
    }
    std::lock_guard<std::mutex> lock(mu);
    for (size_t i = 0; i < paths.size(); i++) {
      out[paths[i]] = got[i] ? RemoteFile{paths[i], true, got[i]->data()} : RemoteFile{paths[i], false, {}};
    }
    return {};
  }
};

}  // namespace

// Settles what it can without the server, from the tree entries and the cache, and reads the rest
// in parallel. Each path ends up in the map, marked as not found if need be, unless an error ends
// the whole read. Without a commit all paths are marked so.
Result<std::map<std::string, RemoteFile>> batchReadCommitDiffFiles(
    const Context& ctx, const RepositoryServiceClient* repo, const BlobServiceClient* blob, const ObjectCache* cache,
    const v1::Commit* commit, const std::vector<std::string>& paths, const CommitPathEntries& entries) {
  std::map<std::string, RemoteFile> out;
  if (!commit || commit->id().empty()) {
    for (const auto& p : paths) out[p] = RemoteFile{p, false, {}};
    return out;
  }
  std::vector<std::string> toRead;
  for (const auto& p : paths) {
    auto it = entries.Entries.find(p);
    if (it == entries.Entries.end()) {
      // The folder of such a path could not be read, so the file may exist and the server is
      // asked. A path in neither set is known to be missing and costs no call.
      if (entries.Unknown.count(p)) {
        toRead.push_back(p);
      } else {
        out[p] = RemoteFile{p, false, {}};
      }
      continue;
    }
    // A damaged or unreadable cached copy is read again from the server.
    auto cached = readVerifiedCachedBytes(cache, it->second.content_hash());
    if (cached && *cached) {
      out[p] = RemoteFile{p, true, std::move(**cached)};
      continue;
    }
    toRead.push_back(p);
  }
  if (toRead.empty()) return out;
  // Checked only now, so a diff answered wholly from the cache needs no client.
  if (!repo) return Errorf("repository client cannot read {}", toRead.front());
  std::mutex mu;
  TaskGroup group(ctx, kDiffReadWorkers);
  std::vector<std::string> chunk;
  int64_t chunkBytes = 0;
  auto flush = [&] {
    if (chunk.empty()) return;
    // The task owns its chunk but refers to `out`, `mu` and the arguments, which live until Wait
    // below returns.
    group.Go([&, chunk = std::move(chunk)](const Context& gctx) -> Err {
      diffReader r{gctx, repo, blob, cache, commit->id(), mu, out, &entries};
      return r.read(chunk);
    });
    // A moved-from vector has no certain content, so it is cleared before it is filled again.
    chunk.clear();
    chunkBytes = 0;
  };
  for (const auto& p : toRead) {
    auto it = entries.Entries.find(p);
    // An unknown size counts as 0, so such paths are limited only by the number of paths in a
    // chunk.
    int64_t size = it == entries.Entries.end() ? 0 : std::max<int64_t>(0, it->second.size());
    // No answer can carry a file above the message limit: it is streamed by
    // its hash at once, not sent whole by the server only to be refused.
    if (size >= rpc::kMaxMessageBytes && !it->second.content_hash().empty()) {
      group.Go([&, p](const Context& gctx) -> Err {
        diffReader r{gctx, repo, blob, cache, commit->id(), mu, out, &entries};
        return r.singly({p});
      });
      continue;
    }
    // The check for an empty chunk lets a file larger than kDiffChunkBytes go alone instead of
    // flushing nothing.
    if (!chunk.empty() && (chunk.size() == kDiffChunkPaths || chunkBytes + size > kDiffChunkBytes)) flush();
    chunk.push_back(p);
    chunkBytes += size;
  }
  // Sends the last chunk, which no later path would flush.
  flush();
  // After this no task is running, so `out` can be returned without the lock.
  if (Err e = group.Wait()) return e;
  return out;
}

// For callers without tree entries: the cache is not searched up front, and every path is asked of
// the server.
Result<std::map<std::string, RemoteFile>> batchReadCommitDiffFiles(const Context& ctx,
                                                                   const RepositoryServiceClient* repo,
                                                                   const BlobServiceClient* blob,
                                                                   const ObjectCache* cache, const v1::Commit* commit,
                                                                   const std::vector<std::string>& paths) {
  std::map<std::string, RemoteFile> out;
  if (!commit || commit->id().empty()) {
    for (const auto& p : paths) out[p] = RemoteFile{p, false, {}};
    return out;
  }
  if (paths.empty()) return out;
  if (!repo) return Errorf("repository client cannot read {}", paths.front());
  std::mutex mu;
  TaskGroup group(ctx, kDiffReadWorkers);
  // Sizes are not known here, so chunks are cut by count alone; std::min ends the last one at the
  // end of the list.
  for (size_t i = 0; i < paths.size(); i += kDiffChunkPaths) {
    std::vector<std::string> chunk(paths.begin() + static_cast<long>(i),
                                   paths.begin() + static_cast<long>(std::min(paths.size(), i + kDiffChunkPaths)));
    group.Go([&, chunk = std::move(chunk)](const Context& gctx) -> Err {
      // `entries` is left null, so the contents that ReadFiles brings are not stored in the cache.
      diffReader r{gctx, repo, blob, cache, commit->id(), mu, out};
      return r.read(chunk);
    });
  }
  if (Err e = group.Wait()) return e;
  return out;
}

}  // namespace tw::store
