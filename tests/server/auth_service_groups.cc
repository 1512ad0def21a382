// AuthService account groups over the model.
#include "server/auth_handlers.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using authh::Fail;
using grpc::StatusCode;

// Answers the account group calls by reading and changing the group records held in the AuthModel.
// Each handler takes the AuthModel lock first and holds it until it returns, since the checks and
// the GroupRecord pointers it uses are good only while nobody else changes the list. Account
// rights are settled before a group is looked up: reading needs membership, changing needs an
// owner or admin. Replies that carry a group are built from its record at call time, so a member's
// username and display name come from the current subject, and a member whose subject is gone
// still appears, with its id and blank names.
void groupToProto(Model& m, const GroupRecord& g, api::AccountGroup* out) {
  out->set_id(g.id);
  out->set_account(g.account);
  out->set_name(g.name);
  out->set_handle("@" + Lowercase(g.account) + "/" + g.name);
  out->set_description(g.description);
  out->set_created_by(g.createdBy);
  out->set_created_at(g.createdAt);
  out->set_updated_at(g.updatedAt);
  for (const auto& mem : g.members) {
    const Subject* s = m.FindSubject(mem.subjectId);
    auto* o = out->add_members();
    o->set_username(s ? s->username : "");
    o->set_subject_id(mem.subjectId);
    o->set_display_name(s ? s->displayName : "");
    o->set_kind(s ? s->kind : "");
    o->set_added_by(mem.addedBy);
    o->set_created_at(mem.createdAt);
  }
  out->set_member_count(static_cast<int32_t>(g.members.size()));
}

// The account for a group call, which the caller must belong to (and, to
// change anything, own or administer).
grpc::Status groupAccount(AuthModel& am, CallCtx& ctx, const std::string& account, bool change, std::string* name) {
  Model& m = am.base();
  const Account* a = m.FindAccount(account);
  // An outsider gets the same answer as for an account that does not exist, so the reply does not
  // reveal which accounts there are. The null test must stay first because the role lookup reads
  // a->name.
  if (a == nullptr || !m.RoleIn(a->name, ctx.subjectId())) {
    return Fail(StatusCode::NOT_FOUND, "account " + account + " not found");
  }
  // Membership is already proven here, so only members can see this refusal.
  if (change && !am.ManagesAccount(a->name, ctx.subjectId())) {
    return Fail(StatusCode::PERMISSION_DENIED, "only owners and admins of " + a->name + " manage its groups");
  }
  *name = a->name;
  // The name is written only on success, and it is the stored spelling rather than the one the
  // caller typed.
  return grpc::Status::OK;
}

grpc::Status createGroup(CallCtx& ctx, const api::CreateGroupRequest& req, api::AccountGroup* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  std::string account;
  if (auto st = groupAccount(am, ctx, req.account(), true, &account); !st.ok()) return st;
  // The limit counts bytes: 500 pass and 501 fail, and a non-ASCII character uses more than one.
  if (req.description().size() > 500) return Fail(StatusCode::INVALID_ARGUMENT, "description is too long");
  // The lookup and the push_back below run under one lock, so two calls for the same name cannot
  // both find it free.
  if (am.FindGroup(account, req.name()) != nullptr) {
    return Fail(StatusCode::ALREADY_EXISTS, "group @" + Lowercase(account) + "/" + req.name() + " already exists");
  }
  GroupRecord g;
  g.id = m.NewID("grp");
  g.account = account;
  g.name = req.name();
  g.description = req.description();
  g.createdBy = authh::UsernameOf(m, ctx.subjectId());
  // One clock reading fills both times, so a group that was never changed has equal created and
  // updated times.
  g.createdAt = g.updatedAt = m.NowText();
  // The list stores a copy, which leaves g usable for the reply. Growing the list can move its
  // records, so a GroupRecord pointer taken earlier must not be used after this.
  am.groups().push_back(g);
  groupToProto(m, g, resp);
  return grpc::Status::OK;
}

// Hands back a pointer to the stored record, not a copy, so edits through it change the model. The
// caller must already hold the lock and keep it while it uses the pointer.
grpc::Status findGroup(AuthModel& am, CallCtx& ctx, const std::string& account, const std::string& name, bool change,
                       GroupRecord** out) {
  std::string acct;
  if (auto st = groupAccount(am, ctx, account, change, &acct); !st.ok()) return st;
  *out = am.FindGroup(acct, name);
  // On this path *out is null; when the account check fails it is left as the caller set it.
  // Callers therefore test the status, not the pointer.
  if (*out == nullptr) return Fail(StatusCode::NOT_FOUND, "group @" + Lowercase(acct) + "/" + name + " not found");
  return grpc::Status::OK;
}

grpc::Status getGroup(CallCtx& ctx, const api::GetGroupRequest& req, api::AccountGroup* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  GroupRecord* g = nullptr;
  if (auto st = findGroup(am, ctx, req.account(), req.name(), false, &g); !st.ok()) return st;
  groupToProto(ctx.model(), *g, resp);
  return grpc::Status::OK;
}

grpc::Status listGroups(CallCtx& ctx, const api::ListGroupsRequest& req, api::ListGroupsResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  std::string account;
  if (auto st = groupAccount(am, ctx, req.account(), false, &account); !st.ok()) return st;
  resp->set_account(account);
  for (const auto& g : am.groups()) {
    // Both sides are lowercased, so "Acme" and "acme" count as one account. An account without
    // groups gives an empty list and OK.
    if (Lowercase(g.account) == Lowercase(account)) groupToProto(ctx.model(), g, resp->add_groups());
  }
  return grpc::Status::OK;
}

grpc::Status deleteGroup(CallCtx& ctx, const api::DeleteGroupRequest& req, api::Empty*) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  GroupRecord* g = nullptr;
  if (auto st = findGroup(am, ctx, req.account(), req.name(), true, &g); !st.ok()) return st;
  auto& groups = am.groups();
  // The index comes from the pointer's distance to the start of the storage: a record two places
  // in gives begin() + 2. This needs g to point into this very list, and g is no longer usable
  // once the erase has shifted the records.
  groups.erase(groups.begin() + (g - groups.data()));
  return grpc::Status::OK;
}

grpc::Status addGroupMember(CallCtx& ctx, const api::AddGroupMemberRequest& req, api::AccountGroup* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  GroupRecord* g = nullptr;
  if (auto st = findGroup(am, ctx, req.account(), req.name(), true, &g); !st.ok()) return st;
  const Subject* s = m.FindSubjectByUsername(req.username());
  if (s == nullptr) return Fail(StatusCode::NOT_FOUND, "user " + req.username() + " not found");
  // Duplicates are matched by subject id, so the stored member does not depend on how the username
  // was written.
  for (const auto& mem : g->members) {
    if (mem.subjectId == s->id) return Fail(StatusCode::ALREADY_EXISTS, req.username() + " is already in the group");
  }
  g->members.push_back({s->id, authh::UsernameOf(m, ctx.subjectId()), m.NowText()});
  g->updatedAt = m.NowText();
  groupToProto(m, *g, resp);
  return grpc::Status::OK;
}

grpc::Status removeGroupMember(CallCtx& ctx, const api::RemoveGroupMemberRequest& req, api::AccountGroup* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  GroupRecord* g = nullptr;
  if (auto st = findGroup(am, ctx, req.account(), req.name(), true, &g); !st.ok()) return st;
  const Subject* s = m.FindSubjectByUsername(req.username());
  size_t before = g->members.size();
  // An unknown username removes nothing, so it ends in the same NOT_FOUND as a known user who is
  // not a member. Comparing sizes covers both cases.
  if (s != nullptr) std::erase_if(g->members, [&](const GroupMemberRecord& mem) { return mem.subjectId == s->id; });
  if (g->members.size() == before) return Fail(StatusCode::NOT_FOUND, req.username() + " is not in the group");
  g->updatedAt = m.NowText();
  groupToProto(m, *g, resp);
  return grpc::Status::OK;
}

}  // namespace

void RegisterAuthGroupHandlers(TestServer& server) {
  server.Handle<api::CreateGroupRequest, api::AccountGroup>("AuthService/CreateGroup", createGroup);
  server.Handle<api::GetGroupRequest, api::AccountGroup>("AuthService/GetGroup", getGroup);
  server.Handle<api::ListGroupsRequest, api::ListGroupsResponse>("AuthService/ListGroups", listGroups);
  server.Handle<api::DeleteGroupRequest, api::Empty>("AuthService/DeleteGroup", deleteGroup);
  server.Handle<api::AddGroupMemberRequest, api::AccountGroup>("AuthService/AddGroupMember", addGroupMember);
  server.Handle<api::RemoveGroupMemberRequest, api::AccountGroup>("AuthService/RemoveGroupMember", removeGroupMember);
}

}  // namespace tw::testserver
