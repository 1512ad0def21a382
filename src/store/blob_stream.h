// Moving one blob between the client and the blob service: a single upload,
// a streamed upload from a reader, a streamed download into a writer or
// memory, and a reader over a download stream.
#ifndef TW_STORE_BLOB_STREAM_H_
#define TW_STORE_BLOB_STREAM_H_

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "store/clients.h"
#include "store/reader.h"

namespace tarnwick::core::v1 {
class SliceRef;
}  // namespace tarnwick::core::v1

namespace tw::store {

// A blob up to this size goes in one message; a larger one is streamed.
inline constexpr int64_t kSingleRequestLimit = 4 << 20;
// Data per stream message.
inline constexpr size_t kStreamChunk = 1 << 20;

// Writes a piece of a download; an error stops it.
using ByteSink = std::function<Err(std::string_view)>;

// One UploadBlob, or the stream for data above 4 MiB. `ref` may be null.
Result<v1::UploadBlobResponse> uploadBlobBytes(const Context& ctx, const BlobServiceClient& blob,
                                               const v1::SliceRef* ref, const std::string& hash, std::string_view data);
// UploadBlobStream from a reader, in chunks of at most 1 MiB; a negative
// size leaves the init message's size absent.
Result<v1::UploadBlobResponse> uploadBlobReader(const Context& ctx, const BlobServiceClient& blob,
                                                const v1::SliceRef* ref, const std::string& hash, int64_t size,
                                                Reader& r);
// ReadBlobStream into `sink`, chunk by chunk in arrival order.
Err writeBlobStream(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
                    const std::string& hash, int64_t offset, int64_t length, const ByteSink& sink);
Result<std::string> readBlobStreamBytes(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
                                        const std::string& hash, int64_t offset, int64_t length);

// A reader over an open ReadBlobStream: holds one received chunk at a time.
class blobStreamReader : public Reader {
 public:
  ~blobStreamReader() override;
  ReadResult Read(char* buf, size_t len) override;
  // Opens the whole blob's stream.
  static Result<std::unique_ptr<blobStreamReader>> Open(const Context& ctx, const BlobServiceClient& blob,
                                                        const v1::SliceRef* ref, const std::string& hash);
  // Ends the stream early (the server's side is cancelled).
  void Cancel();

  struct Impl;

 private:
  explicit blobStreamReader(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

}  // namespace tw::store

#endif  // TW_STORE_BLOB_STREAM_H_
