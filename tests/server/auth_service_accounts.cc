// AuthService accounts over the model: organisations, members, invitations
// and profiles; and the account CI runner pool of SliceService.
#include <algorithm>

#include "proto/core/v1/slice.pb.h"
#include "server/auth_handlers.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using authh::Fail;
using grpc::StatusCode;

// Also used when the account exists but the caller holds no role in it, so the caller can't tell
// the two cases apart.
grpc::Status accountNotFound(const std::string& name) {
  return Fail(StatusCode::NOT_FOUND, "account " + name + " not found");
}

// Lets owners, admins and operators through. A missing account gives NOT_FOUND, an existing one
// the caller can't manage gives PERMISSION_DENIED. Callers must already hold the lock and keep it:
// an OK result proves that the account exists, and several of them then use FindAccount's pointer
// without a null test.
grpc::Status mustManage(AuthModel& am, const std::string& account, const std::string& subject) {
  if (am.base().FindAccount(account) == nullptr) return accountNotFound(account);
  if (!am.ManagesAccount(account, subject) && !am.IsOperator(subject)) {
    return Fail(StatusCode::PERMISSION_DENIED, "only owners and admins of " + account + " may do this");
  }
  return grpc::Status::OK;
}

// A membership whose subject can't be found still gives an entry with its id and role; the name
// and kind fields are then empty.
void memberToProto(Model& m, const Membership& ms, api::AccountMember* out) {
  const Subject* s = m.FindSubject(ms.subjectId);
  out->set_username(s ? s->username : "");
  out->set_subject_id(ms.subjectId);
  out->set_role(ms.role);
  out->set_display_name(s ? s->displayName : "");
  out->set_kind(s ? s->kind : "");
}

// The account and the invited user are looked up now, so they show their present names. The
// inviter is the text recorded with the invitation.
void invitationToProto(Model& m, const OrgInvitationRecord& inv, api::AccountInvitation* out) {
  const Account* a = m.FindAccount(inv.account);
  out->set_account(a ? a->name : inv.account);
  out->set_username(authh::UsernameOf(m, inv.subjectId));
  out->set_role(inv.role);
  out->set_invited_by(inv.invitedBy);
  out->set_created_at(inv.createdAt);
}

// Every check, including the lookup of all owners, comes before the first write, so a refused
// request leaves no account behind.
grpc::Status createOrganization(CallCtx& ctx, const api::CreateOrganizationRequest& req,
                                api::CreateOrganizationResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  if (!authh::ValidUsername(req.slug())) return Fail(StatusCode::INVALID_ARGUMENT, "organization slug is not acceptable");
  // Accounts and usernames share one set of names, so a slug is refused when either already uses
  // it.
  if (m.FindAccount(req.slug()) != nullptr || m.FindSubjectByUsername(req.slug()) != nullptr) {
    return Fail(StatusCode::ALREADY_EXISTS, "account " + req.slug() + " already exists");
  }
  std::vector<std::string> owners;
  if (req.owner_usernames().empty()) {
    // With no owners named, the caller becomes the only owner.
    owners.push_back(ctx.subjectId());
  } else {
    // Naming owners at all needs an operator, even when the caller names only themselves.
    if (!am.IsOperator(ctx.subjectId())) {
      return Fail(StatusCode::PERMISSION_DENIED, "only operators may name the owners of a new organization");
    }
    for (const auto& name : req.owner_usernames()) {
      const Subject* s = m.FindSubjectByUsername(name);
      if (s == nullptr) return Fail(StatusCode::NOT_FOUND, "user " + name + " not found");
      owners.push_back(s->id);
    }
  }
  Account a;
  a.name = req.slug();
  a.kind = "organization";
  m.PutAccount(a);
  // The account is stored first, then the memberships that refer to it.
  for (const auto& id : owners) m.SetMembership(a.name, id, "owner");
  resp->set_account(a.name);
  // Read back from the model, so the answer shows what was stored.
  for (const auto& ms : m.MembersOf(a.name)) memberToProto(m, ms, resp->add_members());
  return grpc::Status::OK;
}

// Any role in the account is enough to list it. Operators get no exception here, unlike in
// mustManage.
grpc::Status listAccountMembers(CallCtx& ctx, const api::ListAccountMembersRequest& req,
                                api::ListAccountMembersResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Account* a = m.FindAccount(req.account());
  if (a == nullptr || !m.RoleIn(a->name, ctx.subjectId())) return accountNotFound(req.account());
  resp->set_account(a->name);
  resp->set_kind(a->kind);
  for (const auto& ms : m.MembersOf(a->name)) memberToProto(m, ms, resp->add_members());
  return grpc::Status::OK;
}

// Changes the role of an existing member. Only an operator can add someone new this way; other
// managers have to invite, so that the user can accept or decline.
grpc::Status setAccountMember(CallCtx& ctx, const api::SetAccountMemberRequest& req, api::SetAccountMemberResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  if (auto st = mustManage(am, req.account(), ctx.subjectId()); !st.ok()) return st;
  if (!AuthModel::ValidAccountRole(req.role())) return Fail(StatusCode::INVALID_ARGUMENT, "unknown role " + req.role());
  const Subject* s = m.FindSubjectByUsername(req.username());
  if (s == nullptr) return Fail(StatusCode::NOT_FOUND, "user " + req.username() + " not found");
  // Tested after the user lookup, so an unknown name gives NOT_FOUND and only a known outsider
  // gets the hint to invite.
  if (!m.RoleIn(req.account(), s->id) && !am.IsOperator(ctx.subjectId())) {
    return Fail(StatusCode::FAILED_PRECONDITION,
                req.username() + " is not a member of " + req.account() + "; invite them to join instead");
  }
  m.SetMembership(req.account(), s->id, req.role());
  auto* out = resp->mutable_member();
  out->set_username(s->username);
  out->set_subject_id(s->id);
  out->set_role(req.role());
  out->set_display_name(s->displayName);
  out->set_kind(s->kind);
  return grpc::Status::OK;
}

grpc::Status removeAccountMember(CallCtx& ctx, const api::RemoveAccountMemberRequest& req,
                                 api::RemoveAccountMemberResponse*) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  if (auto st = mustManage(am, req.account(), ctx.subjectId()); !st.ok()) return st;
  const Subject* s = m.FindSubjectByUsername(req.username());
  // The null test must come first because s->id is read after it. An unknown user and a non-member
  // get the same answer.
  if (s == nullptr || !m.RoleIn(req.account(), s->id)) {
    return Fail(StatusCode::NOT_FOUND, req.username() + " is not a member of " + req.account());
  }
  int owners = 0;
  // The comparison adds 1 for each owner and 0 for the rest: roles owner, admin, owner give 2.
  for (const auto& ms : m.MembersOf(req.account())) owners += ms.role == "owner";
  // RoleIn can be dereferenced because the test above proved the membership and the lock is still
  // held. With two owners one may go; with one, the removal is refused, while members in other
  // roles can still be removed.
  if (*m.RoleIn(req.account(), s->id) == "owner" && owners == 1) {
    return Fail(StatusCode::FAILED_PRECONDITION, "cannot remove the last owner");
  }
  m.RemoveMembership(req.account(), s->id);
  return grpc::Status::OK;
}

// Records a pending invitation and grants nothing yet; the membership is made when the user
// accepts through respondToInvitation.
grpc::Status inviteAccountMember(CallCtx& ctx, const api::InviteAccountMemberRequest& req,
                                 api::InviteAccountMemberResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  if (auto st = mustManage(am, req.account(), ctx.subjectId()); !st.ok()) return st;
  const Account* a = m.FindAccount(req.account());
  // No null test is needed, since mustManage has just found the account under the same lock.
  if (a->kind != "organization") return Fail(StatusCode::FAILED_PRECONDITION, "only organizations take invitations");
  if (!AuthModel::ValidAccountRole(req.role())) return Fail(StatusCode::INVALID_ARGUMENT, "unknown role " + req.role());
  const Subject* s = m.FindSubjectByUsername(req.username());
  if (s == nullptr) return Fail(StatusCode::NOT_FOUND, "user " + req.username() + " not found");
  // The role of a present member is changed through setAccountMember instead.
  if (m.RoleIn(a->name, s->id)) return Fail(StatusCode::ALREADY_EXISTS, req.username() + " is already a member");
  // Keeps one pending invitation per account and user. Answering and cancelling rely on this: both
  // stop at the first match, so a second one would stay behind.
  for (const auto& inv : am.orgInvitations()) {
    if (Lowercase(inv.account) == Lowercase(a->name) && inv.subjectId == s->id) {
      return Fail(StatusCode::ALREADY_EXISTS, req.username() + " is already invited");
    }
  }
  // Stores the account's own spelling rather than the request's, and the inviter as a username.
  // The values must follow the field order of OrgInvitationRecord.
  am.orgInvitations().push_back({a->name, s->id, req.role(), authh::UsernameOf(m, ctx.subjectId()), m.NowText()});
  invitationToProto(m, am.orgInvitations().back(), resp->mutable_invitation());
  return grpc::Status::OK;
}

grpc::Status listAccountInvitations(CallCtx& ctx, const api::ListAccountInvitationsRequest& req,
                                    api::ListAccountInvitationsResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  if (auto st = mustManage(am, req.account(), ctx.subjectId()); !st.ok()) return st;
  for (const auto& inv : am.orgInvitations()) {
    // Compared in lower case because the request may spell the account differently from the
    // record.
    if (Lowercase(inv.account) == Lowercase(req.account())) invitationToProto(ctx.model(), inv, resp->add_invitations());
  }
  return grpc::Status::OK;
}

// The invited user's view: it matches on the caller's own subject id, so no role in the account is
// needed.
grpc::Status listMyInvitations(CallCtx& ctx, const api::ListMyInvitationsRequest&, api::ListMyInvitationsResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  for (const auto& inv : am.orgInvitations()) {
    if (inv.subjectId == ctx.subjectId()) invitationToProto(ctx.model(), inv, resp->add_invitations());
  }
  return grpc::Status::OK;
}

// Accepting and declining both use up the invitation; only accepting creates a membership and
// fills the response. A second answer to the same invitation therefore gives NOT_FOUND.
grpc::Status respondToInvitation(CallCtx& ctx, const api::RespondToInvitationRequest& req,
                                 api::RespondToInvitationResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  auto& list = am.orgInvitations();
  for (auto it = list.begin(); it != list.end(); ++it) {
    // The subject test keeps callers to their own invitations.
    if (Lowercase(it->account) != Lowercase(req.account()) || it->subjectId != ctx.subjectId()) continue;
    // Copied because erase() destroys the element, and its account and role are still needed
    // below.
    OrgInvitationRecord inv = *it;
    list.erase(it);
    if (req.accept()) {
      m.SetMembership(inv.account, inv.subjectId, inv.role);
      const Account* a = m.FindAccount(inv.account);
      auto* ms = resp->mutable_membership();
      // Falls back to the recorded name, with an empty kind, if the account can't be found.
      ms->set_account(a ? a->name : inv.account);
      ms->set_kind(a ? a->kind : "");
      ms->set_role(inv.role);
    }
    // Leaves right after the erase, so the loop never advances the iterator that erase() made
    // invalid.
    return grpc::Status::OK;
  }
  return Fail(StatusCode::NOT_FOUND, "no pending invitation to " + req.account());
}

grpc::Status cancelAccountInvitation(CallCtx& ctx, const api::CancelAccountInvitationRequest& req,
                                     api::CancelAccountInvitationResponse*) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  if (auto st = mustManage(am, req.account(), ctx.subjectId()); !st.ok()) return st;
  const Subject* s = ctx.model().FindSubjectByUsername(req.username());
  auto& list = am.orgInvitations();
  // An unknown username skips the loop and ends in the same NOT_FOUND as a user without an
  // invitation.
  for (auto it = list.begin(); s != nullptr && it != list.end(); ++it) {
    if (Lowercase(it->account) == Lowercase(req.account()) && it->subjectId == s->id) {
      list.erase(it);
      return grpc::Status::OK;
    }
  }
  return Fail(StatusCode::NOT_FOUND, "no pending invitation of " + req.username() + " to " + req.account());
}

void profileToProto(const Account& a, api::AccountProfile* out) {
  out->set_account(a.name);
  out->set_kind(a.kind);
  out->set_display_name(a.displayName);
  out->set_description(a.description);
  out->set_website(a.website);
  out->set_created_at(a.createdAt);
}

// Makes no membership test, so a caller outside the account gets the profile too.
grpc::Status getAccountProfile(CallCtx& ctx, const api::GetAccountProfileRequest& req, api::AccountProfile* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  const Account* a = m.FindAccount(req.account());
  if (a == nullptr) return accountNotFound(req.account());
  profileToProto(*a, resp);
  return grpc::Status::OK;
}

// Replaces all three fields, so one left empty in the request clears the stored value; a client
// that changes one must send the others as well. All checks run before the first write, so a
// refused update changes nothing.
grpc::Status updateAccountProfile(CallCtx& ctx, const api::UpdateAccountProfileRequest& req, api::AccountProfile* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  if (auto st = mustManage(am, req.account(), ctx.subjectId()); !st.ok()) return st;
  // size() counts bytes, not characters: 64 plain letters pass and 65 fail, but 33 letters of two
  // UTF-8 bytes each make 66 and fail too.
  if (req.display_name().size() > 64) return Fail(StatusCode::INVALID_ARGUMENT, "display name is too long");
  if (req.description().size() > 280) return Fail(StatusCode::INVALID_ARGUMENT, "description is too long");
  if (!req.website().empty() && req.website().rfind("http://", 0) != 0 && req.website().rfind("https://", 0) != 0) {
    return Fail(StatusCode::INVALID_ARGUMENT, "website must be an http or https URL");
  }
  Account* a = m.FindAccount(req.account());
  a->displayName = req.display_name();
  a->description = req.description();
  a->website = req.website();
  profileToProto(*a, resp);
  return grpc::Status::OK;
}

// Ids and names are parallel lists: the name at a position belongs to the id at the same position.
// CIPool creates an empty pool for an account that has none, so even reading one adds an entry to
// the model.
void poolToProto(AuthModel& am, const Account& a, api::AccountCIDaemonsResponse* resp) {
  resp->set_account(a.name);
  for (const auto& id : am.CIPool(a.name)) {
    resp->add_daemon_ids(id);
    resp->add_daemon_names(am.DaemonName(id));
  }
}

// Reading needs some role in the account, changing the pool needs mustManage.
grpc::Status getAccountCIDaemons(CallCtx& ctx, const api::GetAccountCIDaemonsRequest& req,
                                 api::AccountCIDaemonsResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  const Account* a = ctx.model().FindAccount(req.account());
  if (a == nullptr || !ctx.model().RoleIn(a->name, ctx.subjectId())) return accountNotFound(req.account());
  poolToProto(am, *a, resp);
  return grpc::Status::OK;
}

// The flags choose the change. From pool [d1, d2], add with d3 gives [d1, d2, d3], remove with d1
// gives [d2], d3 with neither flag gives [d3], and an empty id gives []. The answer carries the
// resulting pool.
grpc::Status setAccountCIDaemon(CallCtx& ctx, const api::SetAccountCIDaemonRequest& req,
                                api::AccountCIDaemonsResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  if (auto st = mustManage(am, req.account(), ctx.subjectId()); !st.ok()) return st;
  const Account* a = ctx.model().FindAccount(req.account());
  // A reference into the model, so the changes below are stored at once.
  auto& pool = am.CIPool(a->name);
  if (req.add() && req.remove()) return Fail(StatusCode::INVALID_ARGUMENT, "add and remove exclude each other");
  // Tested before the flags, so an empty id clears the pool whichever single flag is set.
  if (req.daemon_id().empty()) {
    pool.clear();
  } else if (req.remove()) {
    // Removing an id that isn't in the pool changes nothing and still succeeds.
    std::erase(pool, req.daemon_id());
  } else if (req.add()) {
    // Adding an id twice keeps one entry, in its first place.
    if (std::find(pool.begin(), pool.end(), req.daemon_id()) == pool.end()) pool.push_back(req.daemon_id());
  } else {
    pool = {req.daemon_id()};
  }
  poolToProto(am, *a, resp);
  return grpc::Status::OK;
}

}  // namespace

// Each string is the service and method a call is matched by, and the two types must be that
// method's request and response.
void RegisterAuthAccountHandlers(TestServer& server) {
  server.Handle<api::CreateOrganizationRequest, api::CreateOrganizationResponse>("AuthService/CreateOrganization",
                                                                                 createOrganization);
  server.Handle<api::ListAccountMembersRequest, api::ListAccountMembersResponse>("AuthService/ListAccountMembers",
                                                                                 listAccountMembers);
  server.Handle<api::SetAccountMemberRequest, api::SetAccountMemberResponse>("AuthService/SetAccountMember",
                                                                             setAccountMember);
  server.Handle<api::RemoveAccountMemberRequest, api::RemoveAccountMemberResponse>("AuthService/RemoveAccountMember",
                                                                                   removeAccountMember);
  server.Handle<api::InviteAccountMemberRequest, api::InviteAccountMemberResponse>("AuthService/InviteAccountMember",
                                                                                   inviteAccountMember);
  server.Handle<api::ListAccountInvitationsRequest, api::ListAccountInvitationsResponse>(
      "AuthService/ListAccountInvitations", listAccountInvitations);
  server.Handle<api::ListMyInvitationsRequest, api::ListMyInvitationsResponse>("AuthService/ListMyInvitations",
                                                                               listMyInvitations);
  server.Handle<api::RespondToInvitationRequest, api::RespondToInvitationResponse>("AuthService/RespondToInvitation",
                                                                                   respondToInvitation);
  server.Handle<api::CancelAccountInvitationRequest, api::CancelAccountInvitationResponse>(
      "AuthService/CancelAccountInvitation", cancelAccountInvitation);
  server.Handle<api::GetAccountProfileRequest, api::AccountProfile>("AuthService/GetAccountProfile", getAccountProfile);
  server.Handle<api::UpdateAccountProfileRequest, api::AccountProfile>("AuthService/UpdateAccountProfile",
                                                                       updateAccountProfile);
  // The pool calls belong to SliceService, though their handlers live here because they use the
  // same account rules.
  server.Handle<api::GetAccountCIDaemonsRequest, api::AccountCIDaemonsResponse>("SliceService/GetAccountCIDaemons",
                                                                                getAccountCIDaemons);
  server.Handle<api::SetAccountCIDaemonRequest, api::AccountCIDaemonsResponse>("SliceService/SetAccountCIDaemon",
                                                                               setAccountCIDaemon);
}

}  // namespace tw::testserver
