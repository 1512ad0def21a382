// SliceService over the model: resolving and listing slices.
#include <string>

#include "proto/core/v1/slice.pb.h"
#include "server/convert.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

constexpr int kDefaultPageSize = 50;
constexpr int kMaxPageSize = 1000;
// Cursors are opaque to clients: the name of the last slice of the page.
constexpr std::string_view kCursorPrefix = "after:";

grpc::Status notFound(const std::string& what) { return grpc::Status(grpc::StatusCode::NOT_FOUND, what + " not found"); }

grpc::Status resolveSlice(CallCtx& ctx, const api::ResolveSliceRequest& req, api::Slice* resp) {
  const auto& ref = req.ref();
  if (ref.account().empty() || ref.slice().empty()) {
    return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "slice reference needs an account and a slice name");
  }
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Slice* s = m.FindSlice(ref.account(), ref.slice());
  // A slice the caller may not read is reported like a missing one.
  if (s == nullptr || !m.CanRead(ctx.subjectId(), *s)) return notFound("slice " + ref.account() + ":" + ref.slice());
  ToProto(*s, resp);
  return grpc::Status::OK;
}

grpc::Status listSlices(CallCtx& ctx, const api::ListSlicesRequest& req, api::ListSlicesResponse* resp) {
  if (req.account().empty()) return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "account is required");
  std::string after;
  if (!req.cursor().empty()) {
    if (req.cursor().rfind(kCursorPrefix, 0) != 0) {
      return grpc::Status(grpc::StatusCode::INVALID_ARGUMENT, "invalid cursor");
    }
    after = req.cursor().substr(kCursorPrefix.size());
  }
  int pageSize = req.page_size() <= 0 ? kDefaultPageSize : std::min(req.page_size(), kMaxPageSize);
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Account* account = m.FindAccount(req.account());
  if (account == nullptr) return notFound("account " + req.account());
  resp->set_account_kind(account->kind);
  std::vector<const Slice*> visible;
  for (const Slice* s : m.SlicesOf(account->name)) {
    if (s->archived && !req.include_archived()) continue;
    if (!m.CanRead(ctx.subjectId(), *s)) continue;
    if (!after.empty() && s->name <= after) continue;
    visible.push_back(s);
  }
  for (size_t i = 0; i < visible.size() && i < static_cast<size_t>(pageSize); ++i) ToProto(*visible[i], resp->add_slices());
  if (visible.size() > static_cast<size_t>(pageSize)) {
    resp->set_next_cursor(std::string(kCursorPrefix) + visible[pageSize - 1]->name);
  }
  return grpc::Status::OK;
}

}  // namespace

void RegisterSliceService(TestServer& server) {
  server.Handle<api::ResolveSliceRequest, api::Slice>("SliceService/ResolveSlice", resolveSlice);
  server.Handle<api::ListSlicesRequest, api::ListSlicesResponse>("SliceService/ListSlices", listSlices);
}

}  // namespace tw::testserver
