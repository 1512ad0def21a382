// AuthService over the model: who a bearer token belongs to. Sign-in,
// API keys, invites, organizations and groups are added here as the
// commands that call them arrive.
#include <algorithm>

#include "proto/core/v1/auth.pb.h"
#include "server/auth_handlers.h"
#include "server/model.h"
#include "server/services.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

grpc::Status getAuthStatus(CallCtx& ctx, const api::GetAuthStatusRequest&, api::GetAuthStatusResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Subject* subject = m.FindSubject(ctx.subjectId());
  if (subject == nullptr) return grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token's subject no longer exists");
  resp->set_subject_id(subject->id);
  const Account* personal = m.PersonalAccountOf(subject->id);
  resp->set_needs_username(personal == nullptr);
  std::vector<Membership> memberships = m.MembershipsOf(subject->id);
  // The personal account leads both lists; the rest keep the order in which
  // the subject joined them.
  std::stable_partition(memberships.begin(), memberships.end(), [&](const Membership& ms) {
    return personal != nullptr && Lowercase(ms.account) == Lowercase(personal->name);
  });
  for (const auto& ms : memberships) {
    const Account* a = m.FindAccount(ms.account);
    resp->add_accounts(a ? a->name : ms.account);
    auto* out = resp->add_memberships();
    out->set_account(a ? a->name : ms.account);
    out->set_kind(a ? a->kind : "");
    out->set_role(ms.role);
  }
  return grpc::Status::OK;
}

}  // namespace

void RegisterAuthService(TestServer& server) {
  server.Handle<api::GetAuthStatusRequest, api::GetAuthStatusResponse>("AuthService/GetAuthStatus", getAuthStatus);
  RegisterAuthIdentity(server);
}

}  // namespace tw::testserver
