// Check trees: the part of a patchset's result tree that a check needs,
// written into a scratch folder. Paths come in three forms: logical (as the
// check sees them, rooted at the slice's account), storage (account-rooted,
// as the repository service knows them) and local (below the destination).
// Included by the daemon's check-run files and their tests only: it brings in
// the generated repository messages.
#ifndef TW_AGENTD_CHECK_TREE_H_
#define TW_AGENTD_CHECK_TREE_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/result.h"
#include "agentd/host.h"
#include "proto/core/v1/common.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "rpc/call.h"
#include "rpc/conn.h"
#include "store/clients.h"
#include "store/object_cache.h"
#include "store/reader.h"

namespace tw::agentd {

namespace v1 = tarnwick::core::v1;

// An open Checkout stream.
class CheckoutReader {
 public:
  virtual ~CheckoutReader() = default;
  // The next message; false at the end of the stream or on a failure.
  virtual bool Read(v1::CheckoutResponse* msg) = 0;
  // The stream's status once Read returned false (empty for a clean end).
  virtual Err Finish() = 0;
  // Ends the call early (the reader is then finished).
  virtual void Cancel() = 0;
};

// The repository calls a check tree needs. Every client lists and reads
// single files; CanReadFiles and CanCheckout tell whether it also reads in
// batches and streams checkouts. As a store::TransferRepoClient it serves
// the batch fetch of the object cache.
class RepoClient : public store::TransferRepoClient {
 public:
  virtual Result<v1::ListDirectoryResponse> ListDirectory(const Context& ctx, const v1::ListDirectoryRequest& req,
                                                          const rpc::CallOptions& opts) const = 0;
  bool CanReadFile() const override { return true; }
  virtual bool CanReadFiles() const { return false; }
  // Unimplemented unless overridden.
  Result<v1::ReadFilesResponse> ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                          const rpc::CallOptions& opts) const override;
  virtual bool CanCheckout() const { return false; }
  virtual Result<std::unique_ptr<CheckoutReader>> Checkout(const Context& ctx, const v1::CheckoutRequest& req,
                                                           const rpc::CallOptions& opts) const;
  // The blob service on the same connection, which streams contents above
  // what one read answers; none unless overridden.
  virtual const store::BlobServiceClient* Blob() const { return nullptr; }
};

// RepositoryService over a connection.
class GrpcRepoClient : public RepoClient {
 public:
  explicit GrpcRepoClient(rpc::Conn conn) : conn_(conn), blob_(std::move(conn)) {}
  Result<v1::ListDirectoryResponse> ListDirectory(const Context& ctx, const v1::ListDirectoryRequest& req,
                                                  const rpc::CallOptions& opts) const override;
  Result<v1::ReadFileResponse> ReadFile(const Context& ctx, const v1::ReadFileRequest& req,
                                        const rpc::CallOptions& opts) const override;
  bool CanReadFiles() const override { return true; }
  Result<v1::ReadFilesResponse> ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                          const rpc::CallOptions& opts) const override;
  bool CanCheckout() const override { return true; }
  Result<std::unique_ptr<CheckoutReader>> Checkout(const Context& ctx, const v1::CheckoutRequest& req,
                                                   const rpc::CallOptions& opts) const override;
  const store::BlobServiceClient* Blob() const override { return &blob_; }

 private:
  rpc::Conn conn_;
  store::BlobServiceClient blob_;
};

// ---- path forms

// "/" for the root, else a clean relative path ("src/lib"); ".." segments
// and the names the repository path rule reserves (.tw, .git) are refused.
Result<std::string> NormalizeCheckMaterializePath(const std::string& path);
// reserved_path when a segment names .tw or .git (in any form a file system
// folds to them: ".TW", ".git.", "git~1").
Err ensureNotReservedTwPath(const std::string& path);
// The normalised form with a leading slash.
std::string logicalAbsPath(const std::string& path);
Result<std::string> entryLogicalPath(const v1::TreeEntry* entry);
std::string checkMaterializeParentDir(const std::string& normalized);
// The local path of a logical path below the destination (the destination
// itself for the root).
Result<std::string> CheckTreeLocalPath(const std::string& dest, const std::string& logical);
Err ensureCheckLocalPathInside(const std::string& root, const std::string& target);
// As CheckTreeLocalPath, for a file: never the destination itself.
Result<std::string> CheckTreeTarget(const std::string& dest, const std::string& logical);

// The repository seen with the account's root as its root: logical paths go
// out as storage paths and listings come back logical.
class CheckTreeRepoClient : public RepoClient {
 public:
  CheckTreeRepoClient(const RepoClient* inner, std::string account) : Inner(inner), Account(std::move(account)) {}
  const RepoClient* Inner;
  std::string Account;

  std::string StoragePath(const std::string& path) const;
  std::string LogicalPath(const std::string& path) const;

  Result<v1::ListDirectoryResponse> ListDirectory(const Context& ctx, const v1::ListDirectoryRequest& req,
                                                  const rpc::CallOptions& opts) const override;
  Result<v1::ReadFileResponse> ReadFile(const Context& ctx, const v1::ReadFileRequest& req,
                                        const rpc::CallOptions& opts) const override;
  bool CanReadFiles() const override { return true; }
  Result<v1::ReadFilesResponse> ReadFiles(const Context& ctx, const v1::ReadFilesRequest& req,
                                          const rpc::CallOptions& opts) const override;
  // Contents are addressed by hash alone: the inner client's.
  const store::BlobServiceClient* Blob() const override { return Inner != nullptr ? Inner->Blob() : nullptr; }
};

// Every entry of a listing, page after page; a cursor that does not move on
// (or comes back) fails.
Result<std::vector<v1::TreeEntry>> listCheckDirectoryAll(const Context& ctx, const RepoClient& client,
                                                         const v1::ListDirectoryRequest& req);
// The entry at a logical path, found by listing its parent.
Result<v1::TreeEntry> lookupCheckTreeEntry(const Context& ctx, const RepoClient& client, const std::string& rootTreeID,
                                           const std::string& path);

// ---- materialisation

// The object cache's batch fetch (ReadFiles in batches, verified; a file
// above one read through the blob stream when the client has one) as a
// BatchFetcherFunc.
Err TransferFetchCheckBatch(const Context& ctx, const store::TransferRepoClient& client,
                            const store::ObjectCache& cache, const std::string& rootTreeID,
                            const std::vector<BatchReadTarget>& targets, int workers);

// StreamTree's request for the directory walk instead.
const Err& errCheckTreeStreamUnsupported();

// The folders and files to write, filled by several listing tasks at once.
class CheckMaterializePlan {
 public:
  Err AddDir(const std::string& path);
  Err AddFile(const v1::TreeEntry& entry);
  // Root first, then by depth, ties in byte order.
  std::vector<std::string> SortedDirs() const;
  // By path in byte order.
  std::vector<v1::TreeEntry> SortedFiles() const;

 private:
  mutable std::mutex mu_;
  std::set<std::string> dirs_;
  std::map<std::string, v1::TreeEntry> files_;
};

// Normalised, without repeats and without prefixes that others cover.
Result<std::vector<std::string>> NormalizeCheckMaterializePrefixes(const std::vector<std::string>& prefixes);

// Takes each streamed content (hash, bytes) once the cache holds it.
using CheckTreeContentSink = std::function<Err(const std::string&, std::string_view)>;

// One Checkout of the prefixes filling the plan: the entries only, or, with
// `contents`, also the contents, stored into the cache, checked against
// their hash and handed to it.
Err StreamTree(const Context& ctx, const CheckTreeRepoClient& view, const std::string& rootTreeID,
               const std::vector<std::string>& prefixes, CheckMaterializePlan& plan, const store::ObjectCache* cache,
               const CheckTreeContentSink* contents = nullptr);
// Paged listings of the prefixes filling the plan.
Err walkCheckTree(const Context& ctx, const RepoClient& client, const std::string& rootTreeID,
                  const std::vector<std::string>& prefixes, CheckMaterializePlan& plan);

// Writes the prefixes of the tree below dest (all of it for none).
Err MaterializeCheckTree(const Context& ctx, const RepoClient* client, const store::ObjectCache* cache,
                         const BatchFetcherFunc& fetch, CheckTreeWriter writer, const std::string& rootTreeID,
                         const std::vector<std::string>& prefixes, const std::string& dest);

// The bytes of one file: from the cache when it holds them intact, else read
// and checked against the content hash.
Result<std::string> materializeCheckFileBytes(const Context& ctx, const RepoClient& client,
                                              const store::ObjectCache* cache, const std::string& rootTreeID,
                                              const std::string& logicalPath, const std::string& contentHash);

Result<std::string> defaultEnsureConfinedDir(const std::string& root, const std::string& dir);
Result<int64_t> defaultWriteConfinedFile(const std::string& root, const std::string& path, uint32_t mode,
                                         store::Reader& content);

}  // namespace tw::agentd

#endif  // TW_AGENTD_CHECK_TREE_H_
