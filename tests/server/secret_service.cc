// SecretService over the account secrets: members list them, owners and
// admins manage them and read values back (RevealSecrets,
// RevealSliceSecrets, which the journal records like every call).
//
// Control op:
//   secret.put   {"account", "name", "value", "paths", "slices", "all_slices",
//                 "created_by"} -> {"id"}
#include <algorithm>
#include <set>

#include "proto/core/v1/secret.pb.h"
#include "server/content_model.h"
#include "server/secret_model.h"
#include "server/services.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using grpc::StatusCode;

// Serves the secret calls: listing, reading, creating, changing, deleting and revealing. The
// handlers take the model's lock first and hold it to the end, so that checks and changes act on
// one state and pointers into the secret list stay usable. Writes run the same checks in order:
// the caller's role, the value, the scope, then uniqueness, and they touch the stored list only
// after all have passed. Values leave only through the two reveal calls.
constexpr size_t kMaxValueBytes = 48 * 1024;

// Capitals, digits and underscores, with no digit in front: "API_KEY2" and "_X" pass, "2KEY",
// "apiKey" and the empty name do not.
bool validName(const std::string& n) {
  if (n.empty()) return false;
  for (size_t i = 0; i < n.size(); i++) {
    char c = n[i];
    if (!((c >= 'A' && c <= 'Z') || c == '_' || (i > 0 && c >= '0' && c <= '9'))) return false;
  }
  return true;
}

// A subject without a role in the account is no manager, just like a plain member.
bool manages(Model& m, std::string_view account, std::string_view subjectId) {
  auto role = m.RoleIn(account, subjectId);
  return role && (*role == "owner" || *role == "admin");
}

grpc::Status denied() {
  return grpc::Status(StatusCode::PERMISSION_DENIED, "secrets are managed by the account's owners and admins");
}

// Leaves the value out on purpose: the list, get, create and update replies are all built here.
void toProto(const AccountSecret& s, api::Secret* out) {
  out->set_id(s.id);
  out->set_account(s.account);
  out->set_name(s.name);
  auto* scope = out->mutable_scope();
  scope->set_all_slices(s.allSlices);
  for (const auto& ref : s.slices) {
    auto* r = scope->add_slices();
    r->set_account(ref.account);
    r->set_slice(ref.slice);
  }
  for (const auto& p : s.paths) scope->add_paths(p);
  out->set_created_by(s.createdBy);
  out->set_updated_by(s.updatedBy);
  out->set_created_at(s.createdAt);
  out->set_updated_at(s.updatedAt);
}

// Exactly 49152 bytes still pass. The NUL search covers the whole string, as std::string can hold
// such bytes in the middle.
grpc::Status checkValue(const std::string& v) {
  if (v.empty()) return grpc::Status(StatusCode::INVALID_ARGUMENT, "secret value is required");
  if (v.size() > kMaxValueBytes) return grpc::Status(StatusCode::INVALID_ARGUMENT, "secret value is too large");
  if (v.find('\0') != std::string::npos) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT, "secret value holds a NUL byte");
  }
  return grpc::Status::OK;
}

// The scope of a request checked against the account; every path a clean
// folder of the account, every slice one of its slices.
grpc::Status scopeFrom(Model& m, const std::string& account, const api::SecretScope& in, AccountSecret* out) {
  if (!in.all_slices() && in.slices().empty() && in.paths().empty()) {
    return grpc::Status(StatusCode::INVALID_ARGUMENT, "a secret needs at least one folder");
  }
  // Writes into out as it goes, so a refusal can leave it half filled. Callers therefore pass a
  // scratch secret, not the stored one.
  out->allSlices = in.all_slices();
  // An update passes a copy that still has the old scope; clearing makes the new scope replace it
  // instead of adding to it.
  out->paths.clear();
  out->slices.clear();
  for (const auto& p : in.paths()) {
    // "/acme/app" passes; "acme", "/acme//app" and "/acme/" are refused. A lone "/" gets through
    // here and is turned away by the next check.
    if (p.empty() || p[0] != '/' || p.find("//") != std::string::npos || (p.size() > 1 && p.back() == '/')) {
      return grpc::Status(StatusCode::INVALID_ARGUMENT, "path " + p + " is not a canonical folder");
    }
    if (!PathWithin(p, "/" + account) || p == "/") {
      return grpc::Status(StatusCode::INVALID_ARGUMENT, "path " + p + " is outside account " + account);
    }
    out->paths.push_back(p);
  }
  for (const auto& ref : in.slices()) {
    // Account names compare without regard to case. A slice of another account gets the same
    // answer as one that does not exist.
    if (Lowercase(ref.account()) != Lowercase(account) || m.FindSlice(ref.account(), ref.slice()) == nullptr) {
      return grpc::Status(StatusCode::NOT_FOUND, "slice " + ref.account() + ":" + ref.slice() + " not found in " + account);
    }
    out->slices.push_back({ref.account(), ref.slice()});
  }
  return grpc::Status::OK;
}

// A folder holds at most one secret of each name.
grpc::Status checkUnique(SecretModel& sm, const AccountSecret& s) {
  // Compares expanded folders, so a path "/acme/app" collides with a slice that includes
  // "/acme/app". Only equal folders collide: the same name on "/acme" and "/acme/app" is allowed,
  // and lookups then take the closer one.
  auto mine = sm.Folders(s);
  for (auto* other : sm.OfAccount(s.account)) {
    // Skips the secret's own stored entry during an update. A new secret has no id yet when it is
    // checked.
    if (other->id == s.id || other->name != s.name) continue;
    for (const auto& f : sm.Folders(*other)) {
      if (std::find(mine.begin(), mine.end(), f) != mine.end()) {
        return grpc::Status(StatusCode::ALREADY_EXISTS, "folder " + f + " already has a secret named " + s.name);
      }
    }
  }
  return grpc::Status::OK;
}

grpc::Status listSecrets(CallCtx& ctx, const api::ListSecretsRequest& req, api::ListSecretsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  if (m.FindAccount(req.account()) == nullptr) return grpc::Status(StatusCode::NOT_FOUND, "account " + req.account() + " not found");
  // Any role is enough to list; managing is not required.
  if (!m.RoleIn(req.account(), ctx.subjectId())) return grpc::Status(StatusCode::PERMISSION_DENIED, "not a member of " + req.account());
  for (auto* s : SecretModelOf(ctx.server()).OfAccount(req.account())) toProto(*s, resp->add_secrets());
  return grpc::Status::OK;
}

grpc::Status getSecret(CallCtx& ctx, const api::GetSecretRequest& req, api::Secret* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  AccountSecret* s = SecretModelOf(ctx.server()).Find(req.id());
  // Someone outside the account gets the same answer as for an unknown id, so ids cannot be
  // probed.
  if (s == nullptr || !m.RoleIn(s->account, ctx.subjectId())) return grpc::Status(StatusCode::NOT_FOUND, "secret " + req.id() + " not found");
  toProto(*s, resp);
  return grpc::Status::OK;
}

grpc::Status createSecret(CallCtx& ctx, const api::CreateSecretRequest& req, api::Secret* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Account* a = m.FindAccount(req.account());
  if (a == nullptr) return grpc::Status(StatusCode::NOT_FOUND, "account " + req.account() + " not found");
  if (!manages(m, a->name, ctx.subjectId())) return denied();
  if (!validName(req.name())) return grpc::Status(StatusCode::INVALID_ARGUMENT, "invalid secret name");
  if (auto st = checkValue(req.value()); !st.ok()) return st;
  SecretModel& sm = SecretModelOf(ctx.server());
  AccountSecret s;
  // Stores the account's own name, not the text of the request.
  s.account = a->name;
  s.name = req.name();
  s.value = req.value();
  if (auto st = scopeFrom(m, a->name, req.scope(), &s); !st.ok()) return st;
  if (auto st = checkUnique(sm, s); !st.ok()) return st;
  // The id is drawn only after all checks, so a refused request uses none up.
  s.id = m.NewID("sec");
  s.createdBy = s.updatedBy = UsernameOrID(m, ctx.subjectId());
  s.createdAt = s.updatedAt = m.NowText();
  sm.secrets().push_back(s);
  toProto(s, resp);
  return grpc::Status::OK;
}

grpc::Status updateSecret(CallCtx& ctx, const api::UpdateSecretRequest& req, api::Secret* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  SecretModel& sm = SecretModelOf(ctx.server());
  AccountSecret* s = sm.Find(req.id());
  if (s == nullptr || !m.RoleIn(s->account, ctx.subjectId())) return grpc::Status(StatusCode::NOT_FOUND, "secret " + req.id() + " not found");
  // A member already may see the secret, so the refusal can be open here, while outsiders got
  // NOT_FOUND above.
  if (!manages(m, s->account, ctx.subjectId())) return denied();
  // Changes go to a copy. If the value is fine but the scope is refused, the stored secret keeps
  // its old value too.
  AccountSecret next = *s;
  // A field that is absent keeps its old content. The name, the id and the creation data are not
  // changed by an update.
  if (req.has_value()) {
    if (auto st = checkValue(req.value()); !st.ok()) return st;
    next.value = req.value();
  }
  if (req.has_scope()) {
    if (auto st = scopeFrom(m, s->account, req.scope(), &next); !st.ok()) return st;
    if (auto st = checkUnique(sm, next); !st.ok()) return st;
  }
  next.updatedBy = UsernameOrID(m, ctx.subjectId());
  next.updatedAt = m.NowText();
  *s = next;
  toProto(*s, resp);
  return grpc::Status::OK;
}

grpc::Status deleteSecret(CallCtx& ctx, const api::DeleteSecretRequest& req, api::Empty*) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  SecretModel& sm = SecretModelOf(ctx.server());
  AccountSecret* s = sm.Find(req.id());
  if (s == nullptr || !m.RoleIn(s->account, ctx.subjectId())) return grpc::Status(StatusCode::NOT_FOUND, "secret " + req.id() + " not found");
  if (!manages(m, s->account, ctx.subjectId())) return denied();
  // Compares with the request's id and not s->id, because erasing moves elements and s may then
  // point at another secret.
  std::erase_if(sm.secrets(), [&](const AccountSecret& x) { return x.id == req.id(); });
  return grpc::Status::OK;
}

grpc::Status revealSecrets(CallCtx& ctx, const api::RevealSecretsRequest& req, api::RevealSecretsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const std::string& path = req.path();
  // Refuses "" and "/", which name no account.
  if (path.size() < 2 || path[0] != '/') return grpc::Status(StatusCode::INVALID_ARGUMENT, "path must be a canonical folder");
  // The first path component is the account: in "/acme/app" the next slash is at 5, so 4
  // characters give "acme". Without a second slash, as in "/acme", the rest of the path is taken.
  std::string account = path.substr(1, path.find('/', 1) == std::string::npos ? std::string::npos : path.find('/', 1) - 1);
  if (m.FindAccount(account) == nullptr) return grpc::Status(StatusCode::NOT_FOUND, "account " + account + " not found");
  if (!manages(m, account, ctx.subjectId())) {
    return grpc::Status(StatusCode::PERMISSION_DENIED, "only the owners and admins of " + account + " may read secret values");
  }
  SecretModel& sm = SecretModelOf(ctx.server());
  // A name without a secret goes into the missing list and does not fail the call.
  for (const auto& name : req.names()) {
    if (AccountSecret* s = sm.At(path, name)) {
      (*resp->mutable_values())[name] = s->value;
    } else {
      resp->add_missing(name);
    }
  }
  return grpc::Status::OK;
}

grpc::Status revealSliceSecrets(CallCtx& ctx, const api::RevealSliceSecretsRequest& req,
                                api::RevealSliceSecretsResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Slice* slice = ReadableSlice(m, ctx.subjectId(), req.slice().account(), req.slice().slice());
  if (slice == nullptr) return grpc::Status(StatusCode::NOT_FOUND, "slice " + req.slice().account() + ":" + req.slice().slice() + " not found");
  if (!manages(m, slice->account, ctx.subjectId())) {
    return grpc::Status(StatusCode::PERMISSION_DENIED, "only the owners and admins of " + slice->account + " may read secret values");
  }
  SliceState& st = SliceStateOf(ctx.server());
  // Worked out once for all names; it holds at most one secret per name, so the first match below
  // is the only one.
  auto reaching = SecretModelOf(ctx.server()).Reaching(*slice);
  const auto& own = st.Of(*slice).secrets;
  for (const auto& name : req.names()) {
    auto it = own.find(name);
    // The slice's own secret hides an account secret of the same name.
    if (it != own.end()) {
      (*resp->mutable_values())[name] = it->second.value;
      continue;
    }
    auto found = std::find_if(reaching.begin(), reaching.end(), [&](AccountSecret* s) { return s->name == name; });
    if (found != reaching.end()) {
      (*resp->mutable_values())[name] = (*found)->value;
    } else {
      resp->add_missing(name);
    }
  }
  return grpc::Status::OK;
}

}  // namespace

void RegisterSecretService(TestServer& server) {
  server.Handle<api::ListSecretsRequest, api::ListSecretsResponse>("SecretService/ListSecrets", listSecrets);
  server.Handle<api::GetSecretRequest, api::Secret>("SecretService/GetSecret", getSecret);
  server.Handle<api::CreateSecretRequest, api::Secret>("SecretService/CreateSecret", createSecret);
  server.Handle<api::UpdateSecretRequest, api::Secret>("SecretService/UpdateSecret", updateSecret);
  server.Handle<api::DeleteSecretRequest, api::Empty>("SecretService/DeleteSecret", deleteSecret);
  server.Handle<api::RevealSecretsRequest, api::RevealSecretsResponse>("SecretService/RevealSecrets", revealSecrets);
  server.Handle<api::RevealSliceSecretsRequest, api::RevealSliceSecretsResponse>("SecretService/RevealSliceSecrets",
                                                                               revealSliceSecrets);
  // Keeps a reference to the server, which must outlive the registered op.
  server.AddControlOp("secret.put", [&server](const Json& args) -> Result<Json> {
    SecretModel& sm = SecretModelOf(server);
    size_t before = sm.secrets().size();
    // Wraps the arguments as a seed document with one item, so the op and the seed share one
    // parser.
    if (Err e = sm.Seed(Json{{"secrets", Json::array({args})}})) return e;
    // Makes sure that back() below is the secret just added and not an older one.
    if (sm.secrets().size() != before + 1) return Errorf("secret.put: nothing added");
    return Json{{"id", sm.secrets().back().id}};
  });
}

}  // namespace tw::testserver
