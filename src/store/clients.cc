// Repository and blob service calls through the call wrapper.
#include "store/clients.h"

#include <grpcpp/grpcpp.h>

#include "base/coded_error.h"
#include "proto/core/v1/blob.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"

namespace tw::store {

Result<v1::ReadFileResponse> TransferRepoClient::ReadFile(const Context&, const v1::ReadFileRequest&,
                                                          const rpc::CallOptions&) const {
  return StatusError(StatusCode::Unimplemented, "repository client cannot read single files");
}

Result<v1::ResolvePathResponse> TransferRepoClient::ResolvePath(const Context&, const v1::ResolvePathRequest&,
                                                                const rpc::CallOptions&) const {
  return StatusError(StatusCode::Unimplemented, "repository client cannot resolve paths");
}

Result<v1::ReadFilesResponse> RepositoryServiceClient::ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                                                 const rpc::CallOptions& opts) const {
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
  return rpc::Call(
      conn_, ctx, "RepositoryService/ResolvePath",
      [&](grpc::ClientContext& c, v1::ResolvePathResponse* out) { return stub->ResolvePath(&c, req, out); }, opts);
}

Result<v1::ListDirectoryResponse> RepositoryServiceClient::ListDirectory(const Context& ctx,
                                                                         const v1::ListDirectoryRequest& req) const {
  auto stub = v1::RepositoryService::NewStub(conn_.Channel());
  return rpc::Call(conn_, ctx, "RepositoryService/ListDirectory",
                   [&](grpc::ClientContext& c, v1::ListDirectoryResponse* out) { return stub->ListDirectory(&c, req, out); });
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

Result<v1::UploadBlobsResponse> BlobServiceClient::UploadBlobs(const Context& ctx, const v1::UploadBlobsRequest& req,
                                                               const rpc::CallOptions& opts) const {
  auto stub = v1::BlobService::NewStub(conn_.Channel());
  return rpc::Call(
      conn_, ctx, "BlobService/UploadBlobs",
      [&](grpc::ClientContext& c, v1::UploadBlobsResponse* out) { return stub->UploadBlobs(&c, req, out); }, opts);
}

}  // namespace tw::store
