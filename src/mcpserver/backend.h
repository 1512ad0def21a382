// The MCP tools' backend: eight tools over the server API and the per-user
// object cache, reached through narrow client interfaces and injected
// functions so that tests run it on fakes.
#ifndef TW_MCPSERVER_BACKEND_H_
#define TW_MCPSERVER_BACKEND_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "mcpserver/server.h"
#include "proto/core/v1/changeset.pb.h"
#include "proto/core/v1/check.pb.h"
#include "proto/core/v1/common.pb.h"
#include "proto/core/v1/repository.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "rpc/conn.h"

namespace tw::store {
class ObjectCache;
}

namespace tw::mcpserver {

namespace v1 = ::tarnwick::core::v1;

inline constexpr const char* kMainRef = "refs/global/main";

// Limits of the tools.
inline constexpr size_t kReadFileMaxBytes = 512 << 10;
// What read_file needs of a large file without a line range: the answer's
// bytes and enough after them to cut on a character boundary.
inline constexpr size_t kReadWindowBytes = kReadFileMaxBytes + 4;
// Bytes asked at a time when a line range reads on through a large file.
inline constexpr int64_t kReadChunkBytes = 4 << 20;
inline constexpr size_t kListMaxEntries = 2000;
inline constexpr int kListPageSize = 1000;
inline constexpr size_t kSearchListMaxEntries = 10000;
inline constexpr int64_t kSearchMaxFileBytes = 1 << 20;
inline constexpr size_t kSearchBatchFiles = 200;
inline constexpr int kSearchDefaultMatches = 100;
inline constexpr int kSearchMaxMatches = 1000;
inline constexpr size_t kSearchLineBytes = 300;
inline constexpr int kHistoryDefault = 20;
inline constexpr int kHistoryMax = 200;
inline constexpr size_t kMaxEdits = 500;
// Bytes isBinary looks at.
inline constexpr size_t kBinarySniffBytes = 8000;

class SliceClient {
 public:
  virtual ~SliceClient() = default;
  virtual Result<v1::Slice> ResolveSlice(const Context& ctx, const v1::ResolveSliceRequest& req) const = 0;
};

class RepositoryClient {
 public:
  virtual ~RepositoryClient() = default;
  virtual Result<v1::BlameFileResponse> BlameFile(const Context& ctx, const v1::BlameFileRequest& req) const = 0;
  virtual Result<v1::Ref> GetRef(const Context& ctx, const v1::GetRefRequest& req) const = 0;
  virtual Result<v1::ListCommitsResponse> ListCommits(const Context& ctx, const v1::ListCommitsRequest& req) const = 0;
  virtual Result<v1::ListDirectoryResponse> ListDirectory(const Context& ctx,
                                                          const v1::ListDirectoryRequest& req) const = 0;
  // The entry at a path (its kind, mode and link target); a client without
  // it answers Unimplemented.
  virtual Result<v1::ResolvePathResponse> ResolvePath(const Context& ctx, const v1::ResolvePathRequest& req) const;
};

class ChangesetClient {
 public:
  virtual ~ChangesetClient() = default;
  virtual Result<v1::Empty> AbandonChangeset(const Context& ctx, const v1::AbandonChangesetRequest& req) const = 0;
  virtual Result<v1::Changeset> CreateChangeset(const Context& ctx, const v1::CreateChangesetRequest& req) const = 0;
  virtual Result<v1::Changeset> GetChangeset(const Context& ctx, const v1::GetChangesetRequest& req) const = 0;
  virtual Result<v1::SubmitChangesetResponse> SubmitChangeset(const Context& ctx,
                                                              const v1::SubmitChangesetRequest& req) const = 0;
  virtual Result<v1::Patchset> UpdateChangeset(const Context& ctx, const v1::UpdateChangesetRequest& req) const = 0;
};

class CheckClient {
 public:
  virtual ~CheckClient() = default;
  virtual Result<v1::ListCheckRunsResponse> ListCheckRuns(const Context& ctx,
                                                          const v1::ListCheckRunsRequest& req) const = 0;
};

// One file to fetch.
struct ReadTarget {
  std::string Path;
  std::string ContentHash;  // may be empty
  int64_t Size = 0;
};

// A file as FetchSingle found it. A file too large to fetch whole comes
// as its first bytes, with its whole size and its content hash, by which
// ReadRange reads on.
struct FetchedFile {
  std::string Data;
  bool Found = false;
  int64_t Size = -1;  // -1: Data is the whole file
  std::string ContentHash{};
};

using CheckRuns = google::protobuf::RepeatedPtrField<v1::CheckRun>;

struct BackendDeps {
  rpc::Conn Conn;
  std::shared_ptr<const SliceClient> Slices;
  std::shared_ptr<const RepositoryClient> Repo;
  std::shared_ptr<const ChangesetClient> Changesets;
  std::shared_ptr<const CheckClient> Checks;
  std::function<Context(const Context&)> AuthCtx;
  const store::ObjectCache* Cache = nullptr;
  std::string DefaultSlice;
  std::function<Result<v1::SliceRef>(const Context&, const std::string&)> ResolveSliceRef;
  std::function<Result<FetchedFile>(const Context&, const v1::SliceRef&, const std::string& commit,
                                    const std::string& path)>
      FetchSingle;
  // Fetches into the cache; the bytes of targets without a content hash.
  std::function<Result<std::map<std::string, std::string>>(const Context&, const v1::SliceRef&,
                                                           const std::string& commit, const std::vector<ReadTarget>&)>
      PrefetchToCache;
  // The verified cached bytes of a hash; none when the cache lacks it.
  std::function<Result<std::optional<std::string>>(const std::string& hash)> ReadCached;
  // Makes sure the server holds every content the edits name (uploading
  // from `contents`, by hash) and sets the edits' blob ids.
  std::function<Err(const Context&, const v1::SliceRef&, std::vector<v1::FileEdit>& edits,
                    const std::map<std::string, std::string>& contents)>
      UploadEdits;
  // Bytes [offset, offset+length) of a content, for files FetchSingle gave
  // only in part; optional.
  std::function<Result<std::string>(const Context&, const v1::SliceRef&, const std::string& hash, int64_t offset,
                                    int64_t length)>
      ReadRange;
  std::function<std::vector<v1::CheckRun>(const CheckRuns&, const std::string& patchsetID)> LatestCheckRuns;
  std::function<std::string(const std::string& route)> WebResourceURL;
};

// The backend's view of a slice for one call.
struct Slice {
  v1::SliceRef Ref;
  std::vector<std::string> Folders;

  // A path argument as a repository path: absolute paths cleaned, relative
  // ones joined to the one folder.
  Result<std::string> RepoPath(std::string_view arg) const;
};

// One edit of create_changeset.
struct EditSpec {
  std::string Op;
  std::string Path;
  std::string From;
  std::optional<std::string> Content;
};

class Backend {
 public:
  explicit Backend(BackendDeps deps);

  // The eight tools, in catalogue order.
  std::vector<Tool> Tools() const;

  Result<Json> readFile(const Context& ctx, std::string_view args) const;
  Result<Json> listDirectory(const Context& ctx, std::string_view args) const;
  Result<Json> search(const Context& ctx, std::string_view args) const;
  Result<Json> history(const Context& ctx, std::string_view args) const;
  Result<Json> blame(const Context& ctx, std::string_view args) const;
  Result<Json> createChangeset(const Context& ctx, std::string_view args) const;
  Result<Json> getChangeset(const Context& ctx, std::string_view args) const;
  Result<Json> submitChangeset(const Context& ctx, std::string_view args) const;

  // The slice a call works on: the argument, else the default.
  Result<Slice> slice(const Context& ctx, const std::string& arg) const;
  Result<std::string> head(const Context& ctx) const;

  struct listing {
    std::vector<v1::TreeEntry> entries;
    bool truncated = false;
  };
  Result<listing> list(const Context& ctx, const v1::SliceRef& ref, const std::string& commit,
                       const std::string& path, bool recursive, size_t limit) const;
  Result<std::map<std::string, std::string>> Contents(const Context& ctx, const v1::SliceRef& ref,
                                                      const std::string& commit,
                                                      const std::vector<const v1::TreeEntry*>& entries) const;
  Result<std::vector<v1::FileEdit>> FileEdits(const Context& ctx, const Slice& s,
                                              const std::vector<EditSpec>& edits) const;
  Json submit(const Context& ctx, const std::string& changesetID, const std::string& patchsetID) const;
  Json changesetHeader(const v1::Changeset& cs) const;
  // The changeset the tool's "changeset" argument names, as the server has it.
  Result<v1::Changeset> changesetArg(const Context& ctx, std::string_view args) const;

 private:
  Context ctx(const Context& c) const;
  const SliceClient& slices() const;
  const RepositoryClient& repo() const;
  const ChangesetClient& changesets() const;
  const CheckClient& checks() const;

  BackendDeps deps_;
  std::shared_ptr<const SliceClient> slices_;
  std::shared_ptr<const RepositoryClient> repo_;
  std::shared_ptr<const ChangesetClient> changesets_;
  std::shared_ptr<const CheckClient> checks_;
};

// Helpers shared by the tools (exposed for tests).
Json commitSummary(const v1::Commit* c);
// Zero byte, or invalid UTF-8, in the first 8000 bytes; a character cut
// by the window's end is not invalid.
bool isBinary(std::string_view data);
// The longest prefix of at most n bytes that ends on a character boundary.
std::string_view cutUTF8(std::string_view s, size_t n);
// The name of the check a refusal waits for, or "".
std::string waitingForCheck(std::string_view message);

// Adapters over a connection's generated clients.
std::shared_ptr<const SliceClient> grpcSliceClient(rpc::Conn conn);
std::shared_ptr<const RepositoryClient> grpcRepoClient(rpc::Conn conn);
std::shared_ptr<const ChangesetClient> grpcChangesetClient(rpc::Conn conn);
std::shared_ptr<const CheckClient> grpcCheckClient(rpc::Conn conn);

}  // namespace tw::mcpserver

#endif  // TW_MCPSERVER_BACKEND_H_
