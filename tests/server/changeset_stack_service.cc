// ChangesetStackService over a small store of dependency trees: GetStack
// answers from the trees a test put in, to callers who may read the tree's
// authoring slice.
//
// Control op:
//   changeset.put_stack   a ChangesetStack in ProtoJSON form (id and
//                         authoring_slice required; the slice must exist);
//                         replaces a tree of the same id -> {"id": ...};
//                         the changesets its entries carry go to the
//                         changeset store (changeset_service.cc)
#include <map>
#include <mutex>
#include <string>

#include <google/protobuf/util/json_util.h>

#include "proto/core/v1/changeset.pb.h"
#include "server/changeset_model.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

// The dependency trees, kept beside the model.
struct StackStore {
  explicit StackStore(Model&) {}
  std::map<std::string, api::ChangesetStack> byID;
};

grpc::Status getStack(CallCtx& ctx, const api::GetStackRequest& req, api::ChangesetStack* resp) {
  if (req.stack_id().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "stack_id is required");
  Model& m = ctx.model();
  auto lock = m.Acquire();
  auto& store = m.Ext<StackStore>();
  auto it = store.byID.find(req.stack_id());
  const Slice* slice = nullptr;
  if (it != store.byID.end()) {
    slice = m.FindSlice(it->second.authoring_slice().account(), it->second.authoring_slice().slice());
  }
  // A tree on a slice the caller may not read is reported like a missing one.
  if (slice == nullptr || !m.CanRead(ctx.subjectId(), *slice)) {
    return grpc::Status(grpc::StatusCode::NOT_FOUND, "stack " + req.stack_id() + " not found");
  }
  *resp = it->second;
  return grpc::Status::OK;
}

Result<Json> putStack(Model& m, const Json& args) {
  api::ChangesetStack stack;
  google::protobuf::util::JsonParseOptions opts;
  auto st = google::protobuf::util::JsonStringToMessage(args.dump(), &stack, opts);
  if (!st.ok()) return Errorf("changeset.put_stack: {}", std::string(st.message()));
  if (stack.id().empty()) return Errorf("changeset.put_stack: id is required");
  auto lock = m.Acquire();
  const auto& ref = stack.authoring_slice();
  if (m.FindSlice(ref.account(), ref.slice()) == nullptr) {
    return Errorf("changeset.put_stack: unknown authoring slice {}:{}", ref.account(), ref.slice());
  }
  for (auto& e : *stack.mutable_entries()) {
    if (e.stack_id().empty()) e.set_stack_id(stack.id());
    if (e.has_changeset() && e.changeset().id().empty()) e.mutable_changeset()->set_id(e.changeset_id());
    if (e.has_changeset()) {
      api::Changeset cs = e.changeset();
      if (!cs.has_authoring_slice()) *cs.mutable_authoring_slice() = ref;
      StoreChangeset(m, std::move(cs));
    }
  }
  if (stack.created_at().empty()) stack.set_created_at(m.NowText());
  if (stack.updated_at().empty()) stack.set_updated_at(stack.created_at());
  std::string id = stack.id();
  m.Ext<StackStore>().byID[id] = std::move(stack);
  return Json{{"id", id}};
}

}  // namespace

void RegisterChangesetStackService(TestServer& server) {
  server.Handle<api::GetStackRequest, api::ChangesetStack>("ChangesetStackService/GetStack", getStack);
  server.AddControlOp("changeset.put_stack", [&server](const Json& args) { return putStack(server.model(), args); });
}

}  // namespace tw::testserver
