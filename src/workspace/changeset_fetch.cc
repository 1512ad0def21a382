// The shared changeset and dependency-tree reads.
#include "workspace/changeset_fetch.h"

#include <google/protobuf/util/json_util.h>
#include <grpcpp/channel.h>

#include "proto/core/v1/changeset.grpc.pb.h"
#include "base/json.h"
#include "rpc/call.h"
#include "wsmeta/metadata_commit.h"

namespace tw::workspace {
namespace v1 = tarnwick::core::v1;

// The request and stub are captured by reference in the callback, so both must stay alive until
// rpc::Call returns with the finished result. The id goes into the request without any check here,
// so an empty or unknown one is left for the server to refuse.
Result<v1::Changeset> getChangeset(const Context& ctx, const rpc::Conn& conn, const std::string& id) {
  auto stub = v1::ChangesetService::NewStub(conn.Channel());
  v1::GetChangesetRequest req;
  req.set_changeset_id(id);
  return rpc::Call(conn, ctx, "ChangesetService/GetChangeset",
                   [&](grpc::ClientContext& c, v1::Changeset* o) { return stub->GetChangeset(&c, req, o); });
}

Result<v1::ChangesetStack> getStack(const Context& ctx, const rpc::Conn& conn, const std::string& id) {
  auto stub = v1::ChangesetStackService::NewStub(conn.Channel());
  v1::GetStackRequest req;
  req.set_stack_id(id);
  auto got = rpc::Call(conn, ctx, "ChangesetStackService/GetStack",
                       [&](grpc::ClientContext& c, v1::ChangesetStack* o) { return stub->GetStack(&c, req, o); });
  // Only a tree that was really read is noted; on a failed call there is no value to note, and the
  // error goes back as it came.
  if (got) noteDependencyTree(*got);
  return got;
}

// The message is turned into JSON text and parsed back into a document, which is then filed under
// the tree's own id.
void noteDependencyTree(const v1::ChangesetStack& tree) {
  std::string text;
  // Noting returns nothing: a tree that cannot be printed or parsed is just not noted, and
  // getStack still hands it to its caller.
  if (!google::protobuf::util::MessageToJsonString(tree, &text).ok()) return;
  if (auto doc = ParseJSON(text)) wsmeta::noteDependencyTree(tree.id(), std::move(*doc));
}

Result<v1::Changeset> getChangeset(const cli::Runner& r, const Context& ctx, const std::string& id,
                                   const cli::UserConfig& cfg) {
  auto conn = r.dialServer(ctx, cfg.ServerAddr);
  if (!conn) return conn.error();
  // The Context as first argument picks the overload above, which works on an open connection. The
  // result is held in a local so that Close runs after success and failure alike.
  auto got = getChangeset(ctx.WithToken(cfg.Token), *conn, id);
  conn->Close();
  return got;
}

}  // namespace tw::workspace
