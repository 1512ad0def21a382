// The home slice, the read scope and home-slice paths.
#include "homefs/home_scope.h"

#include "base/coded_error.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "cli/home_slice.h"
#include "cli/slice_records.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "proto/core/v1/slice.pb.h"
#include "rpc/call.h"
#include "workspace/paths.h"

#include <grpcpp/channel.h>

namespace tw::homefs {
namespace v1 = tarnwick::core::v1;

// Opens what a reading fs command needs and holds typed paths to the home slice. homeFSReadScope
// goes from the sign-in to the connection, the home slice and the head of main; the scope it
// returns closes the connection when destroyed. The path functions then test input against the
// included paths of that slice. These special members are defined here because the header only
// forward-declares v1::Slice, and the unique_ptr needs the complete type to delete it.
homeReadScope::homeReadScope() = default;
homeReadScope::~homeReadScope() { conn.Close(); }
homeReadScope::homeReadScope(homeReadScope&&) noexcept = default;
homeReadScope& homeReadScope::operator=(homeReadScope&&) noexcept = default;

Result<v1::Slice> homeSliceOn(const Context& ctx, const rpc::Conn& conn) {
  v1::Slice home;
  if (Err e = cli::personalHomeSlice(ctx, conn, &home)) return e;
  return home;
}

Result<homeReadScope> homeFSReadScope(const Context& ctxIn, const cli::Runner& r) {
  auto cfg = cli::readUserConfig(r);
  if (!cfg) return cfg.error();
  auto conn = r.dialServer(ctxIn, cfg->ServerAddr);
  if (!conn) return conn.error();
  homeReadScope scope;  // closes the connection on every early return
  scope.conn = *conn;
  scope.cfg = *cfg;
  // The token must be on the context before the first call, since both the home slice lookup and
  // GetRef below use it.
  scope.ctx = ctxIn.WithToken(cfg->Token);
  auto home = homeSliceOn(scope.ctx, scope.conn);
  if (!home) return home.error();
  scope.slice = std::make_unique<v1::Slice>(std::move(*home));
  auto stub = v1::RepositoryService::NewStub(scope.conn.Channel());
  v1::GetRefRequest req;
  req.set_ref_name(kMainRef);
  auto head = rpc::Call(scope.conn, scope.ctx, "RepositoryService/GetRef",
                        [&](grpc::ClientContext& c, v1::Ref* o) { return stub->GetRef(&c, req, o); });
  if (!head) return head.error();
  // The head is read once and kept, so reads that name this commit agree with each other even if
  // main moves meanwhile.
  scope.headCommitID = head->commit_id();
  scope.repo = std::make_unique<store::RepositoryServiceClient>(scope.conn);
  return scope;
}

std::string homeSliceLabel(const v1::Slice* slice) {
  // A null slice or one without a ref gives an empty label, not an error.
  return slice != nullptr && slice->has_ref() ? cli::sliceRefLabel(&slice->ref()) : std::string();
}

Result<std::string> homeSliceRoot(const v1::Slice* slice) {
  if (slice == nullptr || !slice->has_definition() || slice->definition().included_paths().empty()) {
    return MakeError("home slice has no included paths");
  }
  // Only the first included path counts as the root, although normalizeHomePath accepts paths
  // under the others too.
  return workspace::CleanGlobalPath(slice->definition().included_paths(0));
}

Result<std::string> normalizeHomePath(const v1::Slice* slice, const std::string& input, bool rootAllowed) {
  std::string trimmed = TypedPath(input);
  if (trimmed.empty() || trimmed[0] != '/') {
    std::string account = slice != nullptr && slice->has_ref() ? slice->ref().account() : std::string();
    // This only fills the hint, which then reads /account/notes/readme.md. The slice may still be
    // null here, as it is checked further down.
    if (account.empty()) account = "account";
    return UserError("invalid_path", "tw fs paths must be absolute: " + input,
                     "Use an absolute path such as /" + account + "/notes/readme.md.");
  }
  std::string cleaned = workspace::CleanGlobalPath(trimmed);
  if (slice == nullptr || !slice->has_definition() || slice->definition().included_paths().empty()) {
    return MakeError("home slice has no included paths");
  }
  for (const auto& inc : slice->definition().included_paths()) {
    std::string root = workspace::CleanGlobalPath(inc);
    // Both sides are cleaned before they are compared. With /zorn included, /zorn/notes is
    // accepted and /other/x ends as outside_home.
    if (!Contains(root, cleaned)) continue;
    // The first included path that holds the input decides: if it is that root itself and roots
    // are not allowed, the search stops with an error.
    if (cleaned == root && !rootAllowed) {
      return UserError("invalid_path", "cannot mutate the home root: " + cleaned, "Choose a path under " + root + ".");
    }
    return cleaned;
  }
  // Used for the hint alone; trailing slashes are cut, so /zorn/ is shown as /zorn.
  std::string first = slice->definition().included_paths(0);
  while (!first.empty() && first.back() == '/') first.pop_back();
  return UserError("outside_home", "path is outside the home slice: " + cleaned, "Use a path under " + first + ".");
}

Result<std::string> normalizeHomeWritePath(const v1::Slice* slice, const std::string& input, bool rootAllowed) {
  auto p = normalizeHomePath(slice, input, rootAllowed);
  if (!p) return p;
  // The rule is applied to the cleaned path, the one that will be written, not to the text as
  // typed.
  if (Err e = CheckRepoPath(*p)) return e;
  return p;
}

}  // namespace tw::homefs
