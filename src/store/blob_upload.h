// Uploading blobs: ask which contents the server lacks, send them in
// batches (large ones streamed) on a bounded pool, attach the blob ids to
// the edits.
#ifndef TW_STORE_BLOB_UPLOAD_H_
#define TW_STORE_BLOB_UPLOAD_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "store/clients.h"
#include "store/object_cache.h"
#include "store/reader.h"
#include "store/transfer_manager.h"

namespace tarnwick::core::v1 {
class FileEdit;
}  // namespace tarnwick::core::v1

namespace tw::store {

// Limits of the upload.
// The largest content one file sends: an import's blob, a remote write.
inline constexpr int64_t kMaxFileContent = 104857600;  // 100 MiB
inline constexpr size_t kStatusSliceSize = 512;
inline constexpr size_t kUploadGroupMaxBlobs = 1000;
// Groups of 4 MiB keep every worker busy on a tree of small files; larger
// ones leave the last few workers sending alone.
inline constexpr int64_t kUploadGroupMaxBytes = 4 << 20;
// Content bytes that upload batches hold at once, across all workers.
inline constexpr int64_t kUploadBytesInFlight = 64 << 20;

// One file of a workspace as a scan found it: its repository path, path
// under the root, content hash, mode and size, and its path on disk (empty
// when the content lives only in the object cache). `Lines` is the line
// count of the content when the scan knew it, -2 for binary, -1 unknown.
struct workingFile {
  std::string Path;
  std::string RelPath;
  std::string ContentHash;
  uint32_t Mode = 0;
  int64_t Size = 0;
  std::string AbsPath;
  int64_t Lines = -1;
};

// An open stream of a source's content, with its size.
struct OpenedSource {
  std::unique_ptr<Reader> reader;
  int64_t size = 0;
};

// Content the caller can supply itself, keyed by content hash.
struct BlobUploadSource {
  int64_t Size = 0;
  std::function<Result<std::string>()> ReadBytes;
  std::function<Result<OpenedSource>()> OpenReader;  // may be empty
};

// One local file planned for upload.
struct localUploadFile {
  std::string LocalPath;
  std::string RemotePath;
  uint32_t Mode = 0;
  int64_t Size = 0;
  std::string ContentHash;
  std::string BlobID;
};

struct blobUploadStats {
  int64_t UniqueBlobs = 0;
  int64_t RemoteHits = 0;
  int64_t UploadedBlobs = 0;
  int64_t UploadedBytes = 0;
  int64_t UploadWorkers = 0;
  std::chrono::nanoseconds BlobStatus{0};
  std::chrono::nanoseconds Upload{0};
};

// One blob to send.
struct pendingBlobUpload {
  std::string hash;
  int64_t size = 0;
  std::function<Result<std::string>()> read;  // whole content, for batches
  std::function<Result<v1::UploadBlobResponse>()> uploadOne;
};

using UploadSources = std::map<std::string, BlobUploadSource>;
using WorkingFiles = std::map<std::string, workingFile>;

// Uploads what the server lacks of the edits' contents and sets their blob
// ids. `stats` describes the work done, also on failure.
Err AttachAndUploadBlobs(const TransferManager& tm, const Context& ctx, const std::vector<v1::FileEdit*>& edits,
                         const UploadSources* sources, const WorkingFiles* files, int workers, blobUploadStats& stats);
Err attachBlobIDsFromFilesWithStats(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
                                    const ObjectCache* cache, const std::vector<v1::FileEdit*>& edits,
                                    const WorkingFiles* files, int workers, blobUploadStats& stats);
UploadSources BlobLocalFileSources(const std::vector<localUploadFile>& files);

// Sends the pending blobs in groups; the responses by content hash, also
// those that got through before a failure.
Err uploadBlobsInBatches(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
                         const std::vector<pendingBlobUpload>& pending, int workers,
                         std::map<std::string, v1::UploadBlobResponse>& out);

// Twice the processors, at least 4 and at most 16.
int defaultUploadWorkers();

}  // namespace tw::store

#endif  // TW_STORE_BLOB_UPLOAD_H_
