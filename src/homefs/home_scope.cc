// The home slice and home-slice paths.
#include "homefs/home_scope.h"

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/strings.h"
#include "cli/session.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"

#include <grpcpp/channel.h>

namespace tw::homefs {
namespace v1 = tarnwick::core::v1;
namespace {

// A repository path made clean and rooted: backslashes as slashes, trimmed,
// a leading slash, dot segments resolved; never fails ("/" at worst).
std::string cleanGlobalPath(std::string_view p) {
  std::string s = TrimSpace(p);
  for (char& c : s) {
    if (c == '\\') c = '/';
  }
  std::string out = CleanPath("/" + s);
  return out.empty() || out == "." ? "/" : out;
}

bool contains(std::string root, std::string path) {
  while (root.size() > 1 && root.back() == '/') root.pop_back();
  while (path.size() > 1 && path.back() == '/') path.pop_back();
  if (root == "/") return true;
  return path == root || HasPrefix(path, root + "/");
}

}  // namespace

Result<v1::Slice> personalHomeSlice(const Context& ctx, const rpc::Conn& conn) {
  auto account = cli::personalAccountSlug(ctx, conn);
  if (!account) return account.error();
  auto stub = v1::SliceService::NewStub(conn.Channel());
  v1::ResolveSliceRequest req;
  req.mutable_ref()->set_account(*account);
  req.mutable_ref()->set_slice("home");
  auto slice = rpc::Call(conn, ctx, "SliceService/ResolveSlice",
                         [&](grpc::ClientContext& c, v1::Slice* o) { return stub->ResolveSlice(&c, req, o); });
  if (!slice) {
    StatusCode code = StatusCodeOf(slice.error());
    if (code == StatusCode::NotFound || code == StatusCode::PermissionDenied) {
      return UserError("no_home_slice", "personal home slice was not found for " + *account,
                       "Choose a username in the web app to create your account.");
    }
    return slice.error();
  }
  return slice;
}

Result<std::string> homeSliceRoot(const v1::Slice* slice) {
  if (slice == nullptr || !slice->has_definition() || slice->definition().included_paths().empty()) {
    return MakeError("home slice has no included paths");
  }
  return cleanGlobalPath(slice->definition().included_paths(0));
}

Result<std::string> normalizeHomePath(const v1::Slice* slice, const std::string& input, bool rootAllowed) {
  std::string trimmed = TrimSpace(input);
  if (trimmed.empty() || trimmed[0] != '/') {
    std::string account = slice != nullptr && slice->has_ref() ? slice->ref().account() : std::string();
    if (account.empty()) account = "account";
    return UserError("invalid_path", "tw fs paths must be absolute: " + input,
                     "Use an absolute path such as /" + account + "/notes/readme.md.");
  }
  std::string cleaned = cleanGlobalPath(trimmed);
  if (slice == nullptr || !slice->has_definition() || slice->definition().included_paths().empty()) {
    return MakeError("home slice has no included paths");
  }
  for (const auto& inc : slice->definition().included_paths()) {
    std::string root = cleanGlobalPath(inc);
    if (!contains(root, cleaned)) continue;
    if (cleaned == root && !rootAllowed) {
      return UserError("invalid_path", "cannot mutate the home root: " + cleaned, "Choose a path under " + root + ".");
    }
    return cleaned;
  }
  std::string first = slice->definition().included_paths(0);
  while (!first.empty() && first.back() == '/') first.pop_back();
  return UserError("outside_home", "path is outside the home slice: " + cleaned, "Use a path under " + first + ".");
}

}  // namespace tw::homefs
