// Reading repository files at a commit for callers that are not hydrating
// a workspace: a prefetch into the cache, one file, and the batch read of a
// commit's changed files for diffs.
#ifndef TW_STORE_REMOTE_READ_H_
#define TW_STORE_REMOTE_READ_H_

#include <map>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "store/clients.h"
#include "store/path_modes.h"
#include "store/transfer_manager.h"

namespace tarnwick::core::v1 {
class Commit;
}  // namespace tarnwick::core::v1

namespace tw::store {

// A diff batch reads at most this many paths per request, this many
// requests at once, and halves refused chunks above this size.
inline constexpr size_t kDiffChunkPaths = 256;
inline constexpr int kDiffReadWorkers = 4;
inline constexpr size_t kDiffSingleReadMax = 8;
// A diff batch whose sizes are known asks for at most this many bytes.
inline constexpr int64_t kDiffChunkBytes = 4 << 20;

// One file of a commit for the diff library.
struct RemoteFile {
  std::string Path;
  bool Exists = false;
  std::string Data;
};

// Fetches the targets into the cache (verifying what it holds); the bytes
// of targets without a content hash, by path.
Result<std::map<std::string, std::string>> prefetchRemoteFilesToCache(
    const Context& ctx, const RepositoryServiceClient* repo, const BlobServiceClient* blob, const v1::SliceRef* ref,
    const ObjectCache* cache, const std::string& commitID, const std::vector<remoteReadTarget>& targets);

Result<FetchedTarget> fetchSingleRemoteTarget(const Context& ctx, const TransferRepoClient* repo,
                                              const BlobServiceClient* blob, const v1::SliceRef* ref,
                                              const ObjectCache* cache, const std::string& commitID,
                                              const std::string& path, const std::string& hash, int64_t size);

// One entry per requested path; files missing at the commit do not exist.
Result<std::map<std::string, RemoteFile>> batchReadCommitDiffFiles(const Context& ctx,
                                                                   const RepositoryServiceClient* repo,
                                                                   const BlobServiceClient* blob,
                                                                   const ObjectCache* cache, const v1::Commit* commit,
                                                                   const std::vector<std::string>& paths);

// The same knowing the paths' entries at the commit (readCommitPathEntries):
// a path without an entry is missing there and is not read, unless its
// folder's answer was unknown; a content the object cache holds is taken
// from it; the rest is read in batches of at most kDiffChunkPaths paths and
// kDiffChunkBytes bytes, and what arrives is stored in the cache, so that
// showing the commit again reads nothing.
Result<std::map<std::string, RemoteFile>> batchReadCommitDiffFiles(
    const Context& ctx, const RepositoryServiceClient* repo, const BlobServiceClient* blob, const ObjectCache* cache,
    const v1::Commit* commit, const std::vector<std::string>& paths, const CommitPathEntries& entries);

}  // namespace tw::store

#endif  // TW_STORE_REMOTE_READ_H_
