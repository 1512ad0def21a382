// Completion hooks over the local state and one connection to the server.
#include "cli/completion_hooks.h"

#include "cli/slice_records.h"
#include "cli/user_config.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"

#include <grpcpp/channel.h>

namespace tw::cli {
namespace {

namespace v1 = tarnwick::core::v1;

// Fetches completion data over gRPC and wraps the two fetchers as the hooks the completers call.
// The changeset fetcher takes its server address and token from the local workspace state, makes
// one call and closes its connection. The slice fetcher takes them from the user configuration,
// asks for the accounts at once, and returns a lister that makes its calls later over the same
// connection. Errors go back to the caller unchanged.
Result<std::vector<ChangesetTreeEntry>> activeTreeEntries(const Runner& r, const Context& ctx) {
  auto local = loadLocalState(r);
  if (!local) return local.error();
  std::vector<ChangesetTreeEntry> out;
  if (local->state.ActiveStackID.empty()) return out;
  auto conn = r.dialServer(ctx, local->config.ServerAddr);
  if (!conn) return conn.error();
  auto stub = v1::ChangesetStackService::NewStub(conn->Channel());
  v1::GetStackRequest req;
  req.set_stack_id(local->state.ActiveStackID);
  auto stack = rpc::Call(*conn, ctx.WithToken(local->config.Token), "ChangesetStackService/GetStack",
                         [&](grpc::ClientContext& c, v1::ChangesetStack* o) { return stub->GetStack(&c, req, o); });
  // Closed before the result is checked, so the failure path releases the connection too.
  conn->Close();
  if (!stack) return stack.error();
  for (const auto& e : stack->entries()) {
    out.push_back({e.changeset_id(), e.has_changeset() ? e.changeset().title() : std::string()});
  }
  return out;
}

Result<SliceCompletionSource> openSliceSource(const Runner& r, const Context& ctx) {
  auto cfg = readUserConfig(r);
  if (!cfg) return cfg.error();
  auto conn = r.dialServer(ctx, cfg->ServerAddr);
  if (!conn) return conn.error();
  Context authed = ctx.WithToken(cfg->Token);
  auto auth = v1::AuthService::NewStub(conn->Channel());
  v1::GetAuthStatusRequest req;
  auto status = rpc::Call(*conn, authed, "AuthService/GetAuthStatus",
                          [&](grpc::ClientContext& c, v1::GetAuthStatusResponse* o) {
                            return auth->GetAuthStatus(&c, req, o);
                          });
  if (!status) return status.error();
  SliceCompletionSource src;
  src.Accounts.assign(status->accounts().begin(), status->accounts().end());
  // The lister keeps the connection open until the last copy is dropped.
  auto shared = std::make_shared<rpc::Conn>(*conn);
  // The token is kept beside the connection because the lister receives a fresh context on each
  // call and has to add the token itself.
  std::string token = cfg->Token;
  src.ListSlices = [shared, token](const Context& c, const std::string& account)
      -> Result<std::vector<std::string>> {
    auto slices = listAllSlicesIncluding(c.WithToken(token), *shared, account, false);
    if (!slices) return slices.error();
    std::vector<std::string> refs;
    for (const auto& s : *slices) {
      if (s.archived()) continue;
      refs.push_back(s.ref().account() + "/" + s.ref().slice());
    }
    return refs;
  };
  return src;
}

}  // namespace

// Both hooks hold their own copy of the runner, so they stay usable after the caller's is gone.
// Configuration is read when a hook runs, not here.
CompletionHooks serverCompletionHooks(const Runner& r) {
  CompletionHooks h;
  h.ActiveTreeEntries = [r](const Context& ctx) { return activeTreeEntries(r, ctx); };
  h.OpenSliceSource = [r](const Context& ctx) { return openSliceSource(r, ctx); };
  return h;
}

}  // namespace tw::cli
