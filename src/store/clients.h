// The repository and blob service clients the transfer code calls through:
// every call goes through the connection's call wrapper (token, retry,
// trace) on the command's one connection.
#ifndef TW_STORE_CLIENTS_H_
#define TW_STORE_CLIENTS_H_

#include <memory>

#include "base/context.h"
#include "base/result.h"
#include "rpc/call.h"
#include "rpc/conn.h"

namespace tarnwick::core::v1 {
class GetBlobStatusRequest;
class GetBlobStatusResponse;
class ListDirectoryRequest;
class ListDirectoryResponse;
class ReadFileRequest;
class ReadFileResponse;
class ReadFilesRequest;
class ReadFilesResponse;
class ResolvePathRequest;
class ResolvePathResponse;
class UploadBlobRequest;
class UploadBlobResponse;
class UploadBlobsRequest;
class UploadBlobsResponse;
}  // namespace tarnwick::core::v1

namespace tw::store {

namespace v1 = ::tarnwick::core::v1;

// How long a transfer stream (a checkout, a blob read or upload) may stay
// silent before it is ended: a minute, shortened by TW_TEST_WAIT_SCALE in
// test runs (to no less than two seconds).
inline constexpr Clock::duration kTransferStreamIdle = std::chrono::seconds(60);
// The silence a transfer on this connection is allowed: kTransferStreamIdle
// as scaled for the connection's run.
Clock::duration transferStallLimit(const rpc::Conn& conn);
// The call options of a transfer stream on this connection.
rpc::CallOptions transferStreamOptions(const rpc::Conn& conn, bool compress = false);

// What a fetch needs of a repository client: batch reads, and optionally
// single-file reads and path resolution.
class TransferRepoClient {
 public:
  virtual ~TransferRepoClient() = default;
  virtual Result<v1::ReadFilesResponse> ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                                  const rpc::CallOptions& opts) const = 0;
  // transferFileReader
  virtual bool CanReadFile() const { return false; }
  virtual Result<v1::ReadFileResponse> ReadFile(const Context& ctx, const v1::ReadFileRequest& req,
                                                const rpc::CallOptions& opts) const;
  // transferPathResolver
  virtual bool CanResolvePath() const { return false; }
  virtual Result<v1::ResolvePathResponse> ResolvePath(const Context& ctx, const v1::ResolvePathRequest& req,
                                                      const rpc::CallOptions& opts) const;
};

// RepositoryService over a connection.
class RepositoryServiceClient : public TransferRepoClient {
 public:
  explicit RepositoryServiceClient(rpc::Conn conn) : conn_(std::move(conn)) {}
  Result<v1::ReadFilesResponse> ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                          const rpc::CallOptions& opts) const override;
  bool CanReadFile() const override { return true; }
  Result<v1::ReadFileResponse> ReadFile(const Context& ctx, const v1::ReadFileRequest& req,
                                        const rpc::CallOptions& opts) const override;
  bool CanResolvePath() const override { return true; }
  Result<v1::ResolvePathResponse> ResolvePath(const Context& ctx, const v1::ResolvePathRequest& req,
                                              const rpc::CallOptions& opts) const override;
  Result<v1::ListDirectoryResponse> ListDirectory(const Context& ctx, const v1::ListDirectoryRequest& req) const;
  const rpc::Conn& conn() const { return conn_; }

 private:
  rpc::Conn conn_;
};

// BlobService over a connection; the streams are opened by blob_stream.cc.
class BlobServiceClient {
 public:
  explicit BlobServiceClient(rpc::Conn conn) : conn_(std::move(conn)) {}
  Result<v1::GetBlobStatusResponse> GetBlobStatus(const Context& ctx, const v1::GetBlobStatusRequest& req) const;
  Result<v1::UploadBlobResponse> UploadBlob(const Context& ctx, const v1::UploadBlobRequest& req) const;
  Result<v1::UploadBlobsResponse> UploadBlobs(const Context& ctx, const v1::UploadBlobsRequest& req,
                                              const rpc::CallOptions& opts) const;
  const rpc::Conn& conn() const { return conn_; }

 private:
  rpc::Conn conn_;
};

}  // namespace tw::store

#endif  // TW_STORE_CLIENTS_H_
