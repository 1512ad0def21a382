// The UploadBlobs request in wire form, contents handed over without a copy.
#include "store/upload_wire.h"

#include <memory>

#include <grpcpp/channel.h>
#include <grpcpp/impl/client_unary_call.h>
#include <grpcpp/impl/rpc_method.h>

#include "proto/core/v1/blob.grpc.pb.h"
#include "proto/core/v1/common.pb.h"
#include "rpc/conn.h"
#include "store/clients.h"

namespace tw::store {
namespace {

// Field tags of UploadBlobsRequest (1 slice, 2 blobs) and UploadBlobsEntry
// (1 content_hash, 2 data), all length-delimited.
constexpr char kTagField1 = 0x0A;
// A tag is the field number shifted left by three bits, plus wire type 2 for length-delimited: (2
// << 3) | 2 is 0x12.
constexpr char kTagField2 = 0x12;

// Writes seven bits at a time, lowest first, with the high bit set on every byte but the last: 300
// becomes 0xAC 0x02.
void putWireVarint(std::string& out, uint64_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7F) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// Must agree with putWireVarint, since length prefixes are computed from it before the bytes are
// written: 127 takes one byte, 128 takes two.
size_t wireVarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) n++;
  return n;
}

// The length of a length-delimited field of `len` bytes, tag included.
size_t wireFieldSize(size_t len) { return 1 + wireVarintSize(len) + len; }

void releaseHeldString(void* p) { delete static_cast<std::string*>(p); }

grpc::Slice owningSlice(std::string bytes) {
  // The string goes to the heap before its data pointer is taken, because a short string keeps its
  // bytes inside the object and a move would change their address. The slice then owns it and
  // frees it through releaseHeldString.
  auto held = std::make_unique<std::string>(std::move(bytes));
  void* data = held->data();
  size_t len = held->size();
  return grpc::Slice(data, len, releaseHeldString, held.release());
}

}  // namespace

uploadBlobsWire::uploadBlobsWire(const tarnwick::core::v1::SliceRef* ref) {
  // Without a ref the slice field is left out of the request.
  if (ref == nullptr) return;
  std::string body = ref->SerializeAsString();
  framing_.push_back(kTagField1);
  putWireVarint(framing_, body.size());
  framing_ += body;
  size_ += static_cast<int64_t>(wireFieldSize(body.size()));
}

// The entry's length precedes its members, so it is computed up front. A 64-byte hash and 1000
// bytes of data take 66 + 1003 = 1069 bytes, and `size_` grows by 1072 with the entry's own tag
// and length.
void uploadBlobsWire::Add(const std::string& contentHash, std::string data) {
  // Empty members are left out, as protobuf leaves out empty proto3 fields.
  size_t entry = (contentHash.empty() ? 0 : wireFieldSize(contentHash.size())) +
                 (data.empty() ? 0 : wireFieldSize(data.size()));
  framing_.push_back(kTagField2);
  putWireVarint(framing_, entry);
  if (!contentHash.empty()) {
    framing_.push_back(kTagField1);
    putWireVarint(framing_, contentHash.size());
    framing_ += contentHash;
  }
  if (!data.empty()) {
    framing_.push_back(kTagField2);
    putWireVarint(framing_, data.size());
    // Small contents are copied in with the framing, which saves a slice for each; larger ones are
    // moved into a slice of their own.
    if (data.size() < kOwnSliceBytes) {
      framing_ += data;
    } else {
      // The tags and lengths gathered so far must come before the data in the slice list, or the
      // bytes would go out in the wrong order.
      flushFraming();
      slices_.push_back(owningSlice(std::move(data)));
    }
  }
  size_ += static_cast<int64_t>(wireFieldSize(entry));
}

void uploadBlobsWire::flushFraming() {
  if (framing_.empty()) return;
  slices_.push_back(owningSlice(std::move(framing_)));
  // A moved-from string has no specified content, so it is cleared before reuse.
  framing_.clear();
}

grpc::ByteBuffer uploadBlobsWire::Take() {
  rpc::StartGRPC();
  flushFraming();
  // The buffer holds its own references to the slices, so clearing the list does not free the
  // contents.
  grpc::ByteBuffer buf(slices_.data(), slices_.size());
  slices_.clear();
  size_ = 0;
  return buf;
}

Result<tarnwick::core::v1::UploadBlobsResponse> uploadBlobsSerialized(const Context& ctx, const BlobServiceClient& blob,
                                                                      const grpc::ByteBuffer& req,
                                                                      const rpc::CallOptions& opts) {
  std::shared_ptr<grpc::Channel> ch = blob.conn().Channel();
  // The generated stub's method under its own name.
  const grpc::internal::RpcMethod method("/tarnwick.core.v1.BlobService/UploadBlobs",
                                         grpc::internal::RpcMethod::NORMAL_RPC, ch);
  return rpc::Call(
      blob.conn(), ctx, "BlobService/UploadBlobs",
      [&](grpc::ClientContext& c, tarnwick::core::v1::UploadBlobsResponse* out) -> grpc::Status {
        // With a ByteBuffer as the request type, gRPC sends the bytes as they are; only the
        // response is parsed as a message.
        return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, tarnwick::core::v1::UploadBlobsResponse>(
            ch.get(), method, &c, req, out);
      },
      opts);
}

}  // namespace tw::store
