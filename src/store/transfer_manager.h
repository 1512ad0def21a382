// TransferManager: the road by which file contents come from the server
// into the object cache (batched, streamed, verified) and by which blobs go
// up (see blob_upload.h).
#ifndef TW_STORE_TRANSFER_MANAGER_H_
#define TW_STORE_TRANSFER_MANAGER_H_

#include <cstdint>
#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "store/clients.h"
#include "store/object_cache.h"

namespace tarnwick::core::v1 {
class ReadFilesEntry;
class SliceRef;
}  // namespace tarnwick::core::v1

namespace tw::store {

// Limits of a batch read.
inline constexpr size_t kBatchMaxFiles = 256;
inline constexpr int64_t kBatchMaxBytes = 4 << 20;
inline constexpr int64_t kUnknownSizeEstimate = 16 << 10;
inline constexpr int kDefaultFetchWorkers = 4;

// One file to fetch: its global path and/or its content hash; a size of 0
// or less is unknown.
struct remoteReadTarget {
  std::string Path;
  std::string ContentHash;
  int64_t Size = 0;
};

struct TransferFetchRequest {
  std::string CommitID;
  std::string RootTreeID;
  std::vector<remoteReadTarget> Targets;
  bool SkipExistingCheck = false;     // do not ask the cache what it holds
  bool VerifyExistingHashes = false;  // re-hash what the cache holds; fetch again what does not match
  int Workers = 0;                    // batch tasks; 0 or less: 4
};

struct TransferFetchResult {
  // Bytes of every fetched target that had no content hash, by path.
  std::map<std::string, std::string> UnhashedData;
  int64_t FetchedFiles = 0;
  int64_t FetchedBytes = 0;
};

// The outcome of fetching one file.
struct FetchedTarget {
  std::string Data;
  bool Fetched = false;
};

class TransferManager {
 public:
  const TransferRepoClient* Repo = nullptr;
  const BlobServiceClient* Blob = nullptr;
  const v1::SliceRef* SliceRef = nullptr;  // sent with every request when set
  const ObjectCache* Cache = nullptr;
  // Zero: reads are bounded by the context alone. Otherwise a stalled
  // server cannot hold a read longer than about this: streams end after
  // this long without a message, and a batch or single read (one answer,
  // whose progress cannot be watched) after this long for each MiB it
  // asks for, so that a slow answer that moves is not cut.
  Clock::duration StallLimit{};

  // Fetches the targets the cache lacks. `result` holds the counts reached,
  // also when an error is returned.
  Err FetchFilesToCache(const Context& ctx, const TransferFetchRequest& req, TransferFetchResult& result) const;

  // The context of one batch or single read of about `bytes`: bounded
  // by StallLimit when set. `stalled` tells an ended read by its error.
  struct boundedRead {
    Context ctx;
    Context::CancelFunc cancel;
    Clock::duration limit{};
    // The read's error, named as a stall when the bound ended it.
    Err stalled(Err err, const Context& parent, std::string_view method) const;
  };
  boundedRead boundRead(const Context& ctx, int64_t bytes) const;

  Err fetchBatch(const Context& ctx, const std::string& commitID, const std::string& rootTreeID, std::mutex& mu,
                 TransferFetchResult& result, const std::vector<remoteReadTarget>& batch) const;
  // Bytes stored and whether the file was fetched.
  Result<std::pair<int64_t, bool>> streamTargetToCache(const Context& ctx, const std::string& commitID,
                                                       const std::string& rootTreeID, const std::string& path,
                                                       const std::string& hash, int64_t size) const;
  // A file the server does not have is not fetched, without error.
  Result<FetchedTarget> fetchSingleTarget(const Context& ctx, const std::string& commitID,
                                          const std::string& rootTreeID, const std::string& path,
                                          const std::string& hash, int64_t size) const;

 private:
  Result<std::string> readResolvedBlob(const Context& ctx, const std::string& commitID, const std::string& path,
                                         const std::string& hash, const Err& readErr, bool* fetched) const;
};

// The cached bytes of `hash` when the cache holds them; an error when they
// do not hash to their name.
Result<std::optional<std::string>> readVerifiedCachedBytes(const ObjectCache* cache, const std::string& hash);
// Stores fetched bytes and checks them against the expected hash (when one
// is given). A damaged object already under that hash is replaced.
Result<std::string> putVerifiedCachedBytes(const ObjectCache* cache, const std::string& path,
                                           const std::string& expectedHash, std::string data);

// The entry of a ReadFiles answer for each requested path (null: none).
std::vector<const v1::ReadFilesEntry*> pairReadFilesEntries(const v1::ReadFilesResponse& resp,
                                                           const std::vector<std::string>& paths);

}  // namespace tw::store

#endif  // TW_STORE_TRANSFER_MANAGER_H_
