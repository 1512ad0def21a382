// Blob uploads and downloads, one blob per call; nothing is retried here.
#include "store/blob_stream.h"

#include <grpcpp/grpcpp.h>

#include "proto/core/v1/blob.grpc.pb.h"

namespace tw::store {
namespace {

using ReadStream = rpc::Stream<grpc::ClientReader<v1::ReadBlobChunk>>;

// Shared by the sink download and the reader. Offset and length go out unchanged; a null ref
// leaves the request's slice unset.
Result<ReadStream> openReadStream(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
                                  const std::string& hash, int64_t offset, int64_t length) {
  v1::ReadBlobStreamRequest req;
  if (ref) *req.mutable_slice() = *ref;
  req.set_content_hash(hash);
  req.set_offset(offset);
  req.set_length(length);
  auto stub = v1::BlobService::NewStub(blob.conn().Channel());
  return rpc::OpenStream(
      blob.conn(), ctx, "BlobService/ReadBlobStream",
      [&](grpc::ClientContext& c) { return stub->ReadBlobStream(&c, req); }, transferStreamOptions(blob.conn()));
}

}  // namespace

Result<v1::UploadBlobResponse> uploadBlobBytes(const Context& ctx, const BlobServiceClient& blob,
                                               const v1::SliceRef* ref, const std::string& hash,
                                               std::string_view data) {
  // Exactly 4 MiB still goes as one message; 4194305 bytes take the stream.
  if (static_cast<int64_t>(data.size()) > kSingleRequestLimit) {
    StringReader r(data);
    return uploadBlobReader(ctx, blob, ref, hash, static_cast<int64_t>(data.size()), r);
  }
  v1::UploadBlobRequest req;
  req.set_content_hash(hash);
  req.set_data(data.data(), data.size());
  if (ref) *req.mutable_slice() = *ref;
  return blob.UploadBlob(ctx, req);
}

Result<v1::UploadBlobResponse> uploadBlobReader(const Context& ctx, const BlobServiceClient& blob,
                                                const v1::SliceRef* ref, const std::string& hash, int64_t size,
                                                Reader& r) {
  // Declared before the stream because gRPC holds its address and fills it in by the time Finish
  // returns.
  v1::UploadBlobResponse resp;
  auto stub = v1::BlobService::NewStub(blob.conn().Channel());
  auto stream = rpc::OpenStream(
      blob.conn(), ctx, "BlobService/UploadBlobStream",
      [&](grpc::ClientContext& c) { return stub->UploadBlobStream(&c, &resp); }, transferStreamOptions(blob.conn()));
  if (!stream) return stream.error();
  // A send that fails ends the call; its status tells why.
  auto sendFailed = [&]() -> Err {
    // Finish may report success although the write failed; the fallback error keeps that from
    // passing as a completed upload.
    Err e = stream->Finish();
    return e ? e : Errorf("sending to the blob upload stream failed");
  };
  // An upload we give up on must not complete on the server.
  auto abandon = [&](Err e) -> Err {
    // Cancel has to come before Finish, which waits for the call to end. Its status is dropped so
    // that the caller sees the reason for giving up.
    stream->Client().TryCancel();
    (void)stream->Finish();
    return e;
  };
  v1::UploadBlobChunk init;
  auto* in = init.mutable_init();
  if (ref) *in->mutable_slice() = *ref;
  in->set_content_hash(hash);
  if (size >= 0) in->set_size(size);
  // The init message goes first: it carries the hash, the slice and the size that the data chunks
  // lack.
  if (!stream->Write(init)) return sendFailed();
  std::string buf(kStreamChunk, '\0');
  for (;;) {
    if (Err e = ctx.Error()) return abandon(e);
    ReadResult rr = r.Read(buf.data(), buf.size());
    // Bytes are handled before the error and the end, since one read may return them together with
    // either; testing eof first would lose the last piece.
    if (rr.n > 0) {
      v1::UploadBlobChunk chunk;
      chunk.set_data(buf.data(), rr.n);
      if (!stream->Write(chunk)) return sendFailed();
    }
    // Returned unchanged, with its type: uploadCachedBlob looks for a hash mismatch here to decide
    // on a repair.
    if (rr.err) return abandon(rr.err);
    if (rr.eof) break;
  }
  (*stream)->WritesDone();
  if (Err e = stream->Finish()) return e;
  return resp;
}

Err writeBlobStream(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
                    const std::string& hash, int64_t offset, int64_t length, const ByteSink& sink) {
  auto stream = openReadStream(ctx, blob, ref, hash, offset, length);
  if (!stream) return stream.error();
  v1::ReadBlobChunk chunk;
  // Read returns false at the normal end and on failure alike; only the Finish below tells them
  // apart. Pieces already given to the sink are not taken back on an error, so the caller must
  // discard partial output.
  while (stream->Read(&chunk)) {
    if (chunk.data().empty()) continue;
    if (Err e = sink(chunk.data())) {
      stream->Client().TryCancel();
      (void)stream->Finish();
      return e;
    }
  }
  return stream->Finish();
}

Result<std::string> readBlobStreamBytes(const Context& ctx, const BlobServiceClient& blob, const v1::SliceRef* ref,
                                        const std::string& hash, int64_t offset, int64_t length) {
  std::string out;
  Err e = writeBlobStream(ctx, blob, ref, hash, offset, length, [&](std::string_view piece) -> Err {
    out.append(piece);
    return {};
  });
  if (e) return e;
  return out;
}

// Bytes from pos to the chunk's end are still unread. Once done is set, Finish has been called and
// must not be called again.
struct blobStreamReader::Impl {
  ReadStream stream;
  v1::ReadBlobChunk chunk;  // the last received chunk
  size_t pos = 0;           // bytes of it handed out
  bool done = false;
  Err err;
};

blobStreamReader::blobStreamReader(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

// A stream dropped halfway is still cancelled and finished here; one read to its end is left
// alone.
blobStreamReader::~blobStreamReader() {
  if (impl_ && !impl_->done) Cancel();
}

Result<std::unique_ptr<blobStreamReader>> blobStreamReader::Open(const Context& ctx, const BlobServiceClient& blob,
                                                                 const v1::SliceRef* ref, const std::string& hash) {
  auto stream = openReadStream(ctx, blob, ref, hash, 0, 0);
  if (!stream) return stream.error();
  auto impl = std::make_unique<Impl>(Impl{std::move(*stream), {}, 0, false, {}});
  return std::unique_ptr<blobStreamReader>(new blobStreamReader(std::move(impl)));
}

void blobStreamReader::Cancel() {
  if (impl_->done) return;
  impl_->stream.Client().TryCancel();
  (void)impl_->stream.Finish();
  impl_->done = true;
}

ReadResult blobStreamReader::Read(char* buf, size_t len) {
  Impl& s = *impl_;
  // A loop, not a single test, because an empty chunk has nothing to hand out and the next must be
  // fetched.
  while (s.pos >= s.chunk.data().size()) {
    // Later calls repeat the final outcome: end of data after success, the same error after a
    // failure.
    if (s.done) return {0, !s.err, s.err};
    if (!s.stream.Read(&s.chunk)) {
      s.done = true;
      s.err = s.stream.Finish();
      s.chunk.Clear();
      s.pos = 0;
      return {0, !s.err, s.err};
    }
    s.pos = 0;
  }
  // Hands out at most what the held chunk has left. With 10 bytes and a len of 4, calls return 4,
  // 4 and 2, so a short read does not mean the end.
  size_t n = std::min(len, s.chunk.data().size() - s.pos);
  std::memcpy(buf, s.chunk.data().data() + s.pos, n);
  s.pos += n;
  return {n, false, {}};
}

}  // namespace tw::store
