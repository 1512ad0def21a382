// An UploadBlobs request built straight in its wire form, so that the
// contents read for a batch are handed to gRPC as they are instead of being
// copied into the request and then again into its serialized form.
#ifndef TW_STORE_UPLOAD_WIRE_H_
#define TW_STORE_UPLOAD_WIRE_H_

#include <cstdint>
#include <string>
#include <vector>

#include <grpcpp/support/byte_buffer.h>
#include <grpcpp/support/slice.h>

#include "base/context.h"
#include "base/result.h"
#include "rpc/call.h"

namespace tarnwick::core::v1 {
class SliceRef;
class UploadBlobsResponse;
}  // namespace tarnwick::core::v1

namespace tw::store {

// The serialized form of an UploadBlobsRequest (slice, then the entries in
// the order added), the same bytes protobuf would write. A content of at
// least kOwnSliceBytes goes out as a slice that owns it; smaller ones are
// copied beside the framing.
class uploadBlobsWire {
 public:
  static constexpr size_t kOwnSliceBytes = 8 << 10;

  explicit uploadBlobsWire(const tarnwick::core::v1::SliceRef* ref);
  void Add(const std::string& contentHash, std::string data);
  // The request; the builder is empty afterwards.
  grpc::ByteBuffer Take();
  // The bytes of the request so far.
  int64_t Size() const { return size_; }

 private:
  void flushFraming();

  std::vector<grpc::Slice> slices_;
  std::string framing_;
  int64_t size_ = 0;
};

class BlobServiceClient;

// UploadBlobs with a request already serialized: sent as it is, each
// attempt sharing its slices, through the connection's call wrapper.
Result<tarnwick::core::v1::UploadBlobsResponse> uploadBlobsSerialized(const Context& ctx, const BlobServiceClient& blob,
                                                                      const grpc::ByteBuffer& req,
                                                                      const rpc::CallOptions& opts);

}  // namespace tw::store

#endif  // TW_STORE_UPLOAD_WIRE_H_
