// Uploading the contents a batch of imported commits refers to: one
// `git cat-file --batch` reads them, chunks of at most 8 MiB or 1000 blobs
// go to three upload tasks that ask the server what it lacks and send the
// rest, and each Git blob id gets its server blob id and content hash.
#ifndef TW_GITIMPORT_IMPORT_BLOBS_H_
#define TW_GITIMPORT_IMPORT_BLOBS_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "gitimport/git_read.h"
#include "gitimport/import_retry.h"
#include "store/blob_upload.h"

namespace tw::store {
class BlobServiceClient;
}
namespace tarnwick::core::v1 {
class SliceRef;
}

namespace tw::gitimport {

inline constexpr int64_t kMaxImportBlob = store::kMaxFileContent;
inline constexpr int64_t kChunkBytes = 8 << 20;
inline constexpr size_t kChunkBlobs = 1000;
inline constexpr int64_t kInlineBlob = 4 << 20;           // larger ones are streamed
// Bytes of chunks queued or being uploaded at once (one larger chunk may
// still go alone): keeps memory flat however many large files there are.
inline constexpr int64_t kBytesInFlight = 64 << 20;

struct blobUploadTarget {
  const store::BlobServiceClient* blob = nullptr;
  const tarnwick::core::v1::SliceRef* slice = nullptr;
};

Err uploadLocalImportBlobs(const Context& ctx, const std::string& dir, const std::vector<std::string>& ids,
                           blobMetaMap& meta, const blobUploadTarget& target, int retries, const notePrinter& note,
                           const importTiming& t);

// Reads the blobs in order with one cat-file process: `before` gets each
// size before its bytes are read, `add` the id and the bytes.
Err streamLocalGitBlobs(const Context& ctx, const std::string& dir, const std::vector<std::string>& ids,
                        const std::function<Err(int64_t)>& before,
                        const std::function<Err(const std::string&, std::string)>& add);

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_IMPORT_BLOBS_H_
