// Repository and blob service calls through the call wrapper.
#include "store/clients.h"

#include <grpcpp/grpcpp.h>
#include <grpcpp/impl/codegen/client_unary_call.h>

#include "api/wire_text.h"
#include "base/coded_error.h"
#include "base/repo_path.h"
#include "cli/test_wait.h"
#include "store/checkout_messages.h"
#include "proto/core/v1/blob.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"

namespace tw::store {
namespace {

// gRPC's status when the answer came but did not parse: the generated code
// refuses a string field that is not UTF-8 (a path from the server), and
// then only says it got no message.
bool unparsedAnswer(const Err& err) {
  // An error for which StatusOf gives null is never taken for an unparsed answer.
  const StatusError* st = StatusOf(err);
  // Both the code and the exact text must match. Unimplemented alone is not enough, because a
  // server that lacks the method answers with it too, and so do the TransferRepoClient defaults
  // below. The text is gRPC's own wording: if it differs, this returns false and callers get the
  // plain error.
  return st != nullptr && st->code == StatusCode::Unimplemented &&
         st->message == "No message returned for unary request";
}

// For an answer that did not parse: the same request once more, its answer
// taken as bytes, and the first field in it that is not UTF-8, named with
// what was listed or resolved. Any other failure stays as it was.
template <class Resp>
Err explainUnparsed(Err err, const rpc::Conn& conn, const Context& ctx, const char* method,
                    const google::protobuf::Message& req, const std::string& what) {
  // The second request is sent only for an unparsed answer; other errors cost no extra round trip.
  if (!unparsedAnswer(err)) return err;
  // gRPC wants the full path while the call wrapper takes the short form:
  // "RepositoryService/ResolvePath" becomes "/tarnwick.core.v1.RepositoryService/ResolvePath"
  // here.
  std::string full = std::string("/tarnwick.core.v1.") + method;
  // Held for the whole function, since the call below uses the bare pointer from ch.get().
  std::shared_ptr<grpc::Channel> ch = conn.Channel();
  // RpcMethod keeps the character pointer and does not copy the name, so `full` has to outlive it.
  const grpc::internal::RpcMethod rpcMethod(full.c_str(), grpc::internal::RpcMethod::NORMAL_RPC, ch);
  std::string reqBytes;
  // From here on a step that fails gives back the first error, so the caller never sees a failure
  // of the diagnosis itself.
  if (!req.SerializeToString(&reqBytes)) return err;
  grpc::Slice slice(reqBytes);
  grpc::ByteBuffer reqBuf(&slice, 1);
  // With ByteBuffer as the answer type gRPC hands over the wire bytes without parsing them, so the
  // text that broke the first call cannot break this one. The request runs under the same context,
  // but without the call options of the first.
  auto raw = rpc::Call(conn, ctx, method, [&](grpc::ClientContext& c, grpc::ByteBuffer* out) -> grpc::Status {
    return grpc::internal::BlockingUnaryCall<grpc::ByteBuffer, grpc::ByteBuffer>(ch.get(), rpcMethod, &c, reqBuf, out);
  });
  if (!raw) return err;
  std::vector<grpc::Slice> pieces;
  if (!raw->Dump(&pieces).ok()) return err;
  std::string bytes;
  // The answer may arrive in several slices, and the scan needs it in one piece. Each is appended
  // with its size because the bytes may contain zeros.
  for (const auto& p : pieces) bytes.append(reinterpret_cast<const char*>(p.begin()), p.size());
  // Resp is used only for its descriptor. It appears in no parameter, so callers have to name it
  // explicitly.
  auto bad = api::FirstInvalidUTF8Field(*Resp::descriptor(), bytes);
  // The second answer may have no bad field, for instance when the entry changed between the two
  // requests.
  if (!bad) return err;
  // The first error is moved only here, as each earlier return still needs it.
  return invalidRemoteText(what, bad->field, bad->value, std::move(err));
}

}  // namespace

Clock::duration transferStallLimit(const rpc::Conn& conn) {
  double scale = cli::testWaitScaleOf(conn.Getenv("TW_TEST_WAIT_SCALE"));
  // Multiplying by a double gives a duration that counts in doubles, so it is cast back to the
  // clock's own unit.
  auto idle = std::chrono::duration_cast<Clock::duration>(kTransferStreamIdle * scale);
  // A scale of 0.5 gives 30 seconds; a scale of 0.01 gives 600 milliseconds, which is raised to 2
  // seconds. The type is spelled out because the two arguments are different duration types.
  return std::max<Clock::duration>(idle, std::chrono::seconds(2));
}

rpc::CallOptions transferStreamOptions(const rpc::Conn& conn, bool compress) {
  return rpc::CallOptions{.compress = compress, .idleLimit = transferStallLimit(conn)};
}

// Default for a client that leaves CanReadFile false. A subclass that overrides one should
// override the other, so that the answer matches what a call does.
Result<v1::ReadFileResponse> TransferRepoClient::ReadFile(const Context&, const v1::ReadFileRequest&,
                                                          const rpc::CallOptions&) const {
  return StatusError(StatusCode::Unimplemented, "repository client cannot read single files");
}

// Pairs with CanResolvePath in the same way: callers get an error value if they call without
// asking first.
Result<v1::ResolvePathResponse> TransferRepoClient::ResolvePath(const Context&, const v1::ResolvePathRequest&,
                                                                const rpc::CallOptions&) const {
  return StatusError(StatusCode::Unimplemented, "repository client cannot resolve paths");
}

Result<v1::ReadFilesResponse> RepositoryServiceClient::ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                                                 const rpc::CallOptions& opts) const {
  // The stub is made for this call on the connection's channel. The lambda borrows it by
  // reference, along with the request, so both must last until the wrapper is done, retries
  // included.
  auto stub = v1::RepositoryService::NewStub(conn_.Channel());
  return rpc::Call(
      conn_, ctx, "RepositoryService/ReadFiles",
      [&](grpc::ClientContext& c, v1::ReadFilesResponse* out) { return stub->ReadFiles(&c, req, out); }, opts);
}

Result<v1::ReadFileResponse> RepositoryServiceClient::ReadFile(const Context& ctx, const v1::ReadFileRequest& req,
                                                               const rpc::CallOptions& opts) const {
  auto stub = v1::RepositoryService::NewStub(conn_.Channel());
  return rpc::Call(
      conn_, ctx, "RepositoryService/ReadFile",
      [&](grpc::ClientContext& c, v1::ReadFileResponse* out) { return stub->ReadFile(&c, req, out); }, opts);
}

Result<v1::ResolvePathResponse> RepositoryServiceClient::ResolvePath(const Context& ctx,
                                                                     const v1::ResolvePathRequest& req,
                                                                     const rpc::CallOptions& opts) const {
  auto stub = v1::RepositoryService::NewStub(conn_.Channel());
  auto resp = rpc::Call(
      conn_, ctx, "RepositoryService/ResolvePath",
      [&](grpc::ClientContext& c, v1::ResolvePathResponse* out) { return stub->ResolvePath(&c, req, out); }, opts);
  // A good answer is returned at once; only a failure goes on to the check for text that is not
  // UTF-8.
  if (resp) return resp;
  return explainUnparsed<v1::ResolvePathResponse>(resp.error(), conn_, ctx, "RepositoryService/ResolvePath", req,
                                                  "the server's entry at " + PathForMessage(req.path()));
}

Result<v1::ListDirectoryResponse> RepositoryServiceClient::ListDirectory(const Context& ctx,
                                                                         const v1::ListDirectoryRequest& req) const {
  auto stub = v1::RepositoryService::NewStub(conn_.Channel());
  auto resp = rpc::Call(conn_, ctx, "RepositoryService/ListDirectory", [&](grpc::ClientContext& c, v1::ListDirectoryResponse* out) {
    return stub->ListDirectory(&c, req, out);
  });
  if (resp) return resp;
  // The requested path goes into the message, so the user learns which directory holds the entry
  // that could not be read.
  return explainUnparsed<v1::ListDirectoryResponse>(resp.error(), conn_, ctx, "RepositoryService/ListDirectory", req,
                                                    "the server's listing of " + PathForMessage(req.path()));
}

Result<v1::GetBlobStatusResponse> BlobServiceClient::GetBlobStatus(const Context& ctx,
                                                                   const v1::GetBlobStatusRequest& req) const {
  auto stub = v1::BlobService::NewStub(conn_.Channel());
  return rpc::Call(conn_, ctx, "BlobService/GetBlobStatus",
                   [&](grpc::ClientContext& c, v1::GetBlobStatusResponse* out) { return stub->GetBlobStatus(&c, req, out); });
}

Result<v1::UploadBlobResponse> BlobServiceClient::UploadBlob(const Context& ctx, const v1::UploadBlobRequest& req) const {
  auto stub = v1::BlobService::NewStub(conn_.Channel());
  return rpc::Call(conn_, ctx, "BlobService/UploadBlob",
                   [&](grpc::ClientContext& c, v1::UploadBlobResponse* out) { return stub->UploadBlob(&c, req, out); });
}

// Unlike UploadBlob this takes call options, so a caller can pass those from transferStreamOptions
// and have the idle limit apply.
Result<v1::UploadBlobsResponse> BlobServiceClient::UploadBlobs(const Context& ctx, const v1::UploadBlobsRequest& req,
                                                               const rpc::CallOptions& opts) const {
  auto stub = v1::BlobService::NewStub(conn_.Channel());
  return rpc::Call(
      conn_, ctx, "BlobService/UploadBlobs",
      [&](grpc::ClientContext& c, v1::UploadBlobsResponse* out) { return stub->UploadBlobs(&c, req, out); }, opts);
}

}  // namespace tw::store
