// BlobService over the content model: status, single, batched and streamed
// uploads (each content checked against its hash), streamed reads.
#include <memory>
#include <string>
#include <vector>

#include "proto/core/v1/blob.pb.h"
#include "server/content_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;


// A request that names a slice must name one the caller may read.
grpc::Status checkSlice(CallCtx& ctx, const api::SliceRef& ref, bool present) {
  if (!present) return grpc::Status::OK;
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Slice* s = m.FindSlice(ref.account(), ref.slice());
  if (s == nullptr || !m.CanRead(ctx.subjectId(), *s)) {
    return grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "slice " + ref.account() + ":" + ref.slice() + " is not yours to use");
  }
  return grpc::Status::OK;
}

// Stores one uploaded content after checking that it is what it claims;
// `stored` gets the stored blob. `data` is moved from when it becomes the
// stored copy.
grpc::Status store(ContentModel& cm, const std::string& hash, std::string& data, api::UploadBlobResponse* out,
                   std::shared_ptr<const StoredBlob>* stored) {
  std::string got = ContentModel::ContentHash(data);
  if (got != hash) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "content hash mismatch: got " + got + ", want " + hash);
  int64_t size = static_cast<int64_t>(data.size());
  *stored = cm.PutUploadedBlob(hash, data);
  out->set_blob_id((*stored)->id);
  out->set_content_hash(hash);
  out->set_size(size);
  return grpc::Status::OK;
}

// The stored bytes of a blob, owned with it.
std::shared_ptr<const std::string> bytesOf(const std::shared_ptr<const StoredBlob>& b) {
  return std::shared_ptr<const std::string>(b, &b->data);
}

grpc::Status getBlobStatus(CallCtx& ctx, const api::GetBlobStatusRequest& req, api::GetBlobStatusResponse* resp) {
  if (auto st = checkSlice(ctx, req.slice(), req.has_slice()); !st.ok()) return st;
  ContentModel& cm = Content(ctx.server());
  for (const auto& h : req.content_hashes()) {
    auto b = cm.FindBlob(h);
    if (!b) continue;
    auto* rec = resp->add_blobs();
    rec->set_id(b->id);
    rec->set_content_hash(h);
    rec->set_size(static_cast<int64_t>(b->data.size()));
    rec->set_storage_location("memory");
    rec->set_state(b->state);
  }
  return grpc::Status::OK;
}

// The request is the handler's own: its content moves into the store
// instead of being copied, and the journal keeps the request's copy of it
// by reference to the stored blob.
grpc::Status uploadBlob(CallCtx& ctx, api::UploadBlobRequest& req, api::UploadBlobResponse* resp) {
  if (auto st = checkSlice(ctx, req.slice(), req.has_slice()); !st.ok()) return st;
  std::shared_ptr<const StoredBlob> stored;
  auto st = store(Content(ctx.server()), req.content_hash(), *req.mutable_data(), resp, &stored);
  if (st.ok()) ctx.ShareRequestBytes(0, {{bytesOf(stored), 0, stored->data.size()}});
  return st;
}

// As uploadBlob, for each content of the batch.
grpc::Status uploadBlobs(CallCtx& ctx, api::UploadBlobsRequest& req, api::UploadBlobsResponse* resp) {
  if (auto st = checkSlice(ctx, req.slice(), req.has_slice()); !st.ok()) return st;
  ContentModel& cm = Content(ctx.server());
  std::vector<ContentSpan> spans;
  for (auto& e : *req.mutable_blobs()) {
    std::shared_ptr<const StoredBlob> stored;
    if (auto st = store(cm, e.content_hash(), *e.mutable_data(), resp->add_blobs(), &stored); !st.ok()) {
      ctx.ShareRequestBytes(0, spans);
      return st;
    }
    spans.push_back({bytesOf(stored), 0, stored->data.size()});
  }
  ctx.ShareRequestBytes(0, spans);
  std::string mode = cm.Behaviour().uploadBlobsResponses;
  auto* blobs = resp->mutable_blobs();
  if (mode == "drop_last" && !blobs->empty()) blobs->RemoveLast();
  if (mode == "reverse") std::reverse(blobs->begin(), blobs->end());
  return grpc::Status::OK;
}

grpc::Status uploadBlobStream(CallCtx& ctx, MessageReader<api::UploadBlobChunk>& in, api::UploadBlobResponse* resp) {
  api::UploadBlobChunk chunk;
  if (!in.Read(&chunk)) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "empty upload stream");
  if (!chunk.has_init()) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "the first message of an upload stream must be init");
  api::UploadBlobInit init = chunk.init();
  if (auto st = checkSlice(ctx, init.slice(), init.has_slice()); !st.ok()) return st;
  // Room for the declared size at once: growing by doubling held up to twice
  // a large content and copied it at every step. A declared size above
  // 4 GiB is not reserved up front.
  // The journal keeps each chunk's bytes by reference to the content being
  // put together, then to the stored blob: the upload is held once.
  auto assembled = std::make_shared<std::string>();
  std::string& data = *assembled;
  constexpr int64_t kMaxReserve = int64_t{4} << 30;
  if (init.has_size() && init.size() > 0 && init.size() <= kMaxReserve) data.reserve(static_cast<size_t>(init.size()));
  while (in.Read(&chunk)) {
    if (chunk.has_init()) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "init may come only first");
    size_t at = data.size();
    data += chunk.data();
    ctx.ShareRequestBytes(ctx.requestCount() - 1, {{assembled, at, chunk.data().size()}});
  }
  if (ctx.badRequest()) return Fail(grpc::StatusCode::INVALID_ARGUMENT, "request does not parse");
  if (ctx.Cancelled()) return grpc::Status(grpc::StatusCode::CANCELLED, "upload abandoned");
  if (init.has_size() && init.size() != static_cast<int64_t>(data.size())) {
    return Fail(grpc::StatusCode::INVALID_ARGUMENT, "upload stream announced " + std::to_string(init.size()) + " bytes, sent " +
                   std::to_string(data.size()));
  }
  std::shared_ptr<const StoredBlob> stored;
  auto st = store(Content(ctx.server()), init.content_hash(), data, resp, &stored);
  // Moved into the store, or the same bytes stored before: the journal
  // follows the stored copy. A stored copy whose bytes differ (changed on
  // purpose by a test) leaves the journal on the upload's own.
  if (st.ok() && (data.empty() || stored->data == data)) ctx.RepointSharedBytes(assembled.get(), bytesOf(stored));
  return st;
}

grpc::Status readBlobStream(CallCtx& ctx, const api::ReadBlobStreamRequest& req, MessageWriter<api::ReadBlobChunk>& out) {
  if (auto st = checkSlice(ctx, req.slice(), req.has_slice()); !st.ok()) return st;
  ContentModel& cm = Content(ctx.server());
  auto b = cm.FindBlob(req.content_hash());
  if (!b) return grpc::Status(grpc::StatusCode::NOT_FOUND, "blob " + req.content_hash() + " not found");
  if (auto st = cm.ServeRead(req.content_hash()); !st.ok()) return st;
  int64_t chunk = cm.Behaviour().readChunkBytes;
  int64_t start = std::min<int64_t>(req.offset(), static_cast<int64_t>(b->data.size()));
  int64_t end = req.length() > 0 ? std::min<int64_t>(start + req.length(), static_cast<int64_t>(b->data.size()))
                                 : static_cast<int64_t>(b->data.size());
  for (int64_t pos = start; pos < end; pos += chunk) {
    api::ReadBlobChunk c;
    c.set_data(b->data.substr(static_cast<size_t>(pos), static_cast<size_t>(std::min(chunk, end - pos))));
    c.set_offset(pos);
    c.set_content_hash(req.content_hash());
    if (!out.Write(c)) return grpc::Status(grpc::StatusCode::CANCELLED, "call ended");
  }
  return grpc::Status::OK;
}

}  // namespace

void RegisterBlobService(TestServer& server) {
  server.Handle<api::GetBlobStatusRequest, api::GetBlobStatusResponse>("BlobService/GetBlobStatus", getBlobStatus);
  server.HandleOwning<api::UploadBlobRequest, api::UploadBlobResponse>("BlobService/UploadBlob", uploadBlob);
  server.HandleOwning<api::UploadBlobsRequest, api::UploadBlobsResponse>("BlobService/UploadBlobs", uploadBlobs);
  server.HandleClientStream<api::UploadBlobChunk, api::UploadBlobResponse>("BlobService/UploadBlobStream",
                                                                           uploadBlobStream);
  server.HandleServerStream<api::ReadBlobStreamRequest, api::ReadBlobChunk>("BlobService/ReadBlobStream",
                                                                           readBlobStream);
  Content(server).AddControlOps(server);
}

}  // namespace tw::testserver
