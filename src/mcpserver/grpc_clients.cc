// The narrow clients over a connection: each method is the same-named RPC
// through the call wrapper.
#include <memory>

#include <grpcpp/channel.h>

#include "mcpserver/backend.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/check.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"

namespace tw::mcpserver {
namespace {

// Adapts the generated gRPC stubs to the abstract client interfaces the rest of the server calls.
// A template base holds the connection and its stub, and four adapters pass each request through
// its call(), which supplies the client context and the response object to a small lambda. The
// adapters sit in an anonymous namespace, so callers get them through the factory functions at the
// end, as shared pointers to const. An adapter can be built on a closed connection; its calls then
// fail with an error.
template <class Service>
class stubHolder {
 protected:
  // The initialiser reads conn_, not the parameter, which has already been moved from. Whether the
  // connection is open is asked once, here: an adapter built on a closed connection stays without
  // a stub for its whole life.
  explicit stubHolder(rpc::Conn conn)
      : conn_(std::move(conn)), stub_(conn_.IsOpen() ? Service::NewStub(conn_.Channel()) : nullptr) {}

  // Resp cannot be deduced and must be named by the caller. fn gets the stub, the context and the
  // output message, and returns the RPC's status; method is the name handed to the wrapper along
  // with it.
  template <class Resp, class Fn>
  Result<Resp> call(const Context& ctx, std::string_view method, Fn&& fn) const {
    // Without this check, the lambda below would dereference a null stub.
    if (!stub_) return MakeError("no server connection");
    // The lambda holds fn and the caller's request by reference, so it must run before this method
    // returns.
    return rpc::Call<Resp>(conn_, ctx, method, [&](grpc::ClientContext& c, Resp* out) { return fn(*stub_, c, out); });
  }

 private:
  // Must stay declared before stub_: members are initialised in declaration order, and the stub is
  // made from this connection's channel.
  rpc::Conn conn_;
  // Null when the connection was not open at construction.
  std::unique_ptr<typename Service::Stub> stub_;
};

// The base is inherited privately, the default for a class, so users see a SliceClient and cannot
// reach the connection or the stub.
class sliceAdapter : public SliceClient, stubHolder<v1::SliceService> {
 public:
  explicit sliceAdapter(rpc::Conn c) : stubHolder(std::move(c)) {}
  Result<v1::Slice> ResolveSlice(const Context& ctx, const v1::ResolveSliceRequest& req) const override {
    return call<v1::Slice>(ctx, "SliceService/ResolveSlice",
                           [&](auto& s, grpc::ClientContext& c, v1::Slice* o) { return s.ResolveSlice(&c, req, o); });
  }
};

class repoAdapter : public RepositoryClient, stubHolder<v1::RepositoryService> {
 public:
  explicit repoAdapter(rpc::Conn c) : stubHolder(std::move(c)) {}
  Result<v1::BlameFileResponse> BlameFile(const Context& ctx, const v1::BlameFileRequest& req) const override {
    return call<v1::BlameFileResponse>(ctx, "RepositoryService/BlameFile", [&](auto& s, grpc::ClientContext& c, auto* o) {
      return s.BlameFile(&c, req, o);
    });
  }
  Result<v1::Ref> GetRef(const Context& ctx, const v1::GetRefRequest& req) const override {
    return call<v1::Ref>(ctx, "RepositoryService/GetRef",
                         [&](auto& s, grpc::ClientContext& c, auto* o) { return s.GetRef(&c, req, o); });
  }
  // Fetches a single page; following next_page_token is left to the caller.
  Result<v1::ListCommitsResponse> ListCommits(const Context& ctx, const v1::ListCommitsRequest& req) const override {
    return call<v1::ListCommitsResponse>(ctx, "RepositoryService/ListCommits",
                                         [&](auto& s, grpc::ClientContext& c, auto* o) {
                                           return s.ListCommits(&c, req, o);
                                         });
  }
  // Also one page per call: Backend::list runs the cursor loop over it.
  Result<v1::ListDirectoryResponse> ListDirectory(const Context& ctx,
                                                  const v1::ListDirectoryRequest& req) const override {
    return call<v1::ListDirectoryResponse>(ctx, "RepositoryService/ListDirectory",
                                           [&](auto& s, grpc::ClientContext& c, auto* o) {
                                             return s.ListDirectory(&c, req, o);
                                           });
  }
  // Replaces the base class default, which answers Unimplemented, so readFile gets a real entry to
  // tell links and folders from files.
  Result<v1::ResolvePathResponse> ResolvePath(const Context& ctx, const v1::ResolvePathRequest& req) const override {
    return call<v1::ResolvePathResponse>(ctx, "RepositoryService/ResolvePath",
                                         [&](auto& s, grpc::ClientContext& c, auto* o) {
                                           return s.ResolvePath(&c, req, o);
                                         });
  }
};

class changesetAdapter : public ChangesetClient, stubHolder<v1::ChangesetService> {
 public:
  explicit changesetAdapter(rpc::Conn c) : stubHolder(std::move(c)) {}
  // The reply carries no data, so success or error is the whole answer.
  Result<v1::Empty> AbandonChangeset(const Context& ctx, const v1::AbandonChangesetRequest& req) const override {
    return call<v1::Empty>(ctx, "ChangesetService/AbandonChangeset",
                           [&](auto& s, grpc::ClientContext& c, auto* o) { return s.AbandonChangeset(&c, req, o); });
  }
  Result<v1::Changeset> CreateChangeset(const Context& ctx, const v1::CreateChangesetRequest& req) const override {
    return call<v1::Changeset>(ctx, "ChangesetService/CreateChangeset",
                               [&](auto& s, grpc::ClientContext& c, auto* o) { return s.CreateChangeset(&c, req, o); });
  }
  Result<v1::Changeset> GetChangeset(const Context& ctx, const v1::GetChangesetRequest& req) const override {
    return call<v1::Changeset>(ctx, "ChangesetService/GetChangeset",
                               [&](auto& s, grpc::ClientContext& c, auto* o) { return s.GetChangeset(&c, req, o); });
  }
  Result<v1::SubmitChangesetResponse> SubmitChangeset(const Context& ctx,
                                                      const v1::SubmitChangesetRequest& req) const override {
    return call<v1::SubmitChangesetResponse>(ctx, "ChangesetService/SubmitChangeset",
                                             [&](auto& s, grpc::ClientContext& c, auto* o) {
                                               return s.SubmitChangeset(&c, req, o);
                                             });
  }
  // Answers with a patchset, unlike create and get, which return the changeset.
  Result<v1::Patchset> UpdateChangeset(const Context& ctx, const v1::UpdateChangesetRequest& req) const override {
    return call<v1::Patchset>(ctx, "ChangesetService/UpdateChangeset",
                              [&](auto& s, grpc::ClientContext& c, auto* o) { return s.UpdateChangeset(&c, req, o); });
  }
};

class checkAdapter : public CheckClient, stubHolder<v1::CheckService> {
 public:
  explicit checkAdapter(rpc::Conn c) : stubHolder(std::move(c)) {}
  Result<v1::ListCheckRunsResponse> ListCheckRuns(const Context& ctx,
                                                  const v1::ListCheckRunsRequest& req) const override {
    return call<v1::ListCheckRunsResponse>(ctx, "CheckService/ListCheckRuns",
                                           [&](auto& s, grpc::ClientContext& c, auto* o) {
                                             return s.ListCheckRuns(&c, req, o);
                                           });
  }
};

}  // namespace

// Takes the connection by value and moves it into the adapter, so each client holds its own conn_
// and its own stub.
std::shared_ptr<const SliceClient> grpcSliceClient(rpc::Conn conn) {
  return std::make_shared<sliceAdapter>(std::move(conn));
}
std::shared_ptr<const RepositoryClient> grpcRepoClient(rpc::Conn conn) {
  return std::make_shared<repoAdapter>(std::move(conn));
}
std::shared_ptr<const ChangesetClient> grpcChangesetClient(rpc::Conn conn) {
  return std::make_shared<changesetAdapter>(std::move(conn));
}
std::shared_ptr<const CheckClient> grpcCheckClient(rpc::Conn conn) {
  return std::make_shared<checkAdapter>(std::move(conn));
}

}  // namespace tw::mcpserver
