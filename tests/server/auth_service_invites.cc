// AuthService agent invites over the model: single-use join tokens, kept only
// as hashes, that an agent redeems without any sign-in.
#include "server/auth_handlers.h"
#include "server/model.h"
#include "server/slice_state.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using authh::Fail;
using grpc::StatusCode;

// Carries an agent invite through its life: its creator makes, lists and revokes it, and a join
// spends its token to create an agent with an API key. An invite is open while consumedAt and
// revokedAt are both empty and expiresAt has not passed. Handlers hold the AuthModel lock from
// start to end, so one token cannot be spent by two joins at once. A join acts for the invite's
// creator, who becomes the agent's owner and the one recorded as sharing the slice.
constexpr int64_t kMaxInviteSeconds = 168 * 3600;

void inviteToProto(const AgentInviteRecord& inv, api::AgentInvite* out) {
  out->set_id(inv.id);
  // The slice message is left unset for an invite without one, so a client can test for its
  // presence.
  if (!inv.sliceAccount.empty()) {
    out->mutable_slice()->set_account(inv.sliceAccount);
    out->mutable_slice()->set_slice(inv.sliceName);
  }
  out->set_role(inv.role);
  out->set_suggested_username(inv.suggestedUsername);
  out->set_expires_at(inv.expiresAt);
  out->set_created_at(inv.createdAt);
  out->set_consumed_at(inv.consumedAt);
  out->set_revoked_at(inv.revokedAt);
  out->set_consumed_by_account(inv.consumedByAccount);
}

grpc::Status createAgentInvite(CallCtx& ctx, const api::CreateAgentInviteRequest& req,
                               api::CreateAgentInviteResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  // Zero is refused too, and an unset number reads as zero, so the caller has to choose a
  // lifetime.
  if (req.expires_in_seconds() <= 0) return Fail(StatusCode::INVALID_ARGUMENT, "expires_in_seconds must be positive");
  // The cap is 168 * 3600 = 604800 seconds, seven days: exactly that many pass, one more fails.
  if (req.expires_in_seconds() > kMaxInviteSeconds) {
    return Fail(StatusCode::INVALID_ARGUMENT, "invite lifetime must be at most 168h");
  }
  AgentInviteRecord rec;
  rec.creatorSubjectId = ctx.subjectId();
  // A slice message with an empty slice name counts as no slice, so a role sent along with it is
  // refused below.
  if (req.has_slice() && !req.slice().slice().empty()) {
    const Slice* s = m.FindSlice(req.slice().account(), req.slice().slice());
    // A slice in an account the caller does not belong to reads as missing.
    if (s == nullptr || !m.RoleIn(s->account, ctx.subjectId())) {
      return Fail(StatusCode::NOT_FOUND, "slice " + req.slice().account() + ":" + req.slice().slice() + " not found");
    }
    rec.sliceAccount = s->account;
    rec.sliceName = s->name;
    // The default is filled in first, so it passes through the same role check as a given one.
    rec.role = req.role().empty() ? "contributor" : req.role();
    if (!AuthModel::ValidSliceRole(rec.role)) return Fail(StatusCode::INVALID_ARGUMENT, "unknown slice role " + rec.role);
  } else if (!req.role().empty()) {
    return Fail(StatusCode::INVALID_ARGUMENT, "a role needs a slice");
  }
  if (!req.suggested_username().empty() && !authh::ValidUsername(req.suggested_username())) {
    return Fail(StatusCode::INVALID_ARGUMENT, "suggested username is not acceptable");
  }
  rec.suggestedUsername = req.suggested_username();
  rec.expiresAt = authh::InSeconds(m, req.expires_in_seconds());
  // The reply is built from the stored record, not from rec, which has no id or creation time set
  // here. The token travels beside the invite message, which has no place for it, so listing
  // cannot show it again.
  auto [stored, token] = am.CreateInvite(rec);
  inviteToProto(*stored, resp->mutable_invite());
  resp->set_token(token);
  return grpc::Status::OK;
}

grpc::Status listAgentInvites(CallCtx& ctx, const api::ListAgentInvitesRequest&, api::ListAgentInvitesResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  for (const auto& inv : am.invites()) {
    // Used, revoked and expired invites are listed as well; their time fields tell them apart.
    if (inv.creatorSubjectId == ctx.subjectId()) inviteToProto(inv, resp->add_invites());
  }
  return grpc::Status::OK;
}

grpc::Status revokeAgentInvite(CallCtx& ctx, const api::RevokeAgentInviteRequest& req, api::Empty*) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  for (auto& inv : am.invites()) {
    // Somebody else's invite is passed over, so it ends in the same NOT_FOUND as an unknown id.
    if (inv.id != req.invite_id() || inv.creatorSubjectId != ctx.subjectId()) continue;
    if (!inv.consumedAt.empty()) return Fail(StatusCode::FAILED_PRECONDITION, "invite was already used");
    // Revoking twice succeeds and keeps the first time.
    if (inv.revokedAt.empty()) inv.revokedAt = ctx.model().NowText();
    return grpc::Status::OK;
  }
  return Fail(StatusCode::NOT_FOUND, "agent invite " + req.invite_id() + " not found");
}

grpc::Status joinAgentInvite(CallCtx& ctx, const api::JoinAgentInviteRequest& req, api::JoinAgentInviteResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  // While the counter is positive, each join uses up one hit and fails before its token is looked
  // at. With 2 set, two joins are refused and the third goes on.
  if (am.joinLimitHits() > 0) {
    am.joinLimitHits()--;
    return Fail(StatusCode::RESOURCE_EXHAUSTED, "too many join attempts from this address");
  }
  AgentInviteRecord* inv = am.FindInviteByToken(req.token());
  // Unknown, used, revoked and expired tokens share one answer. The null test comes first because
  // the others read the record.
  if (inv == nullptr || !inv->consumedAt.empty() || !inv->revokedAt.empty() || authh::IsPast(m, inv->expiresAt)) {
    return Fail(StatusCode::UNAUTHENTICATED, "invite token is not valid (used, revoked or expired)");
  }
  std::string username = !req.username().empty() ? req.username() : inv->suggestedUsername;
  if (username.empty()) username = m.NewID("agent-joined");
  // Underscores become hyphens before the checks, so "build_bot" is tested, stored and returned as
  // "build-bot".
  for (char& c : username) {
    if (c == '_') c = '-';
  }
  // The invite is marked used only further down, so a join refused for its username can be tried
  // again with the same token.
  if (!authh::ValidUsername(username)) {
    return Fail(StatusCode::FAILED_PRECONDITION, "username \"" + username + "\" is not acceptable");
  }
  if (m.FindSubjectByUsername(username) != nullptr || m.FindAccount(username) != nullptr) {
    return Fail(StatusCode::ALREADY_EXISTS, "username \"" + username + "\" is taken");
  }
  Subject& agent = am.AddAgent(username, req.display_name());
  std::string agentId = agent.id;
  am.AddOwner(agentId, inv->creatorSubjectId);
  ApiKeyRecord key;
  key.subjectId = agentId;
  key.name = "join";
  auto [stored, secret] = am.CreateKey(key);
  inv->consumedAt = m.NowText();
  inv->consumedByAccount = username;
  // The callback runs with the lock still held, after the invite is spent but before the slice is
  // shared.
  if (am.onJoined()) am.onJoined()();
  resp->set_agent_subject_id(agentId);
  resp->set_account(username);
  resp->set_api_key(secret);
  if (!inv->sliceAccount.empty()) {
    // The invite's slice is shared with the new agent at once.
    if (const Slice* slice = m.FindSlice(inv->sliceAccount, inv->sliceName)) {
      // The share names the agent directly, hence the empty group id. If the slice is no longer
      // found, no share is added and the join still succeeds.
      SliceStateOf(ctx.server()).Of(*slice).shares.push_back(
          {.subjectId = agentId, .groupId = "", .role = inv->role, .addedBy = inv->creatorSubjectId, .createdAt = m.NowText()});
    }
    resp->mutable_slice()->set_account(inv->sliceAccount);
    resp->mutable_slice()->set_slice(inv->sliceName);
    resp->set_role(inv->role);
  }
  return grpc::Status::OK;
}

}  // namespace

void RegisterAuthInviteHandlers(TestServer& server) {
  server.Handle<api::CreateAgentInviteRequest, api::CreateAgentInviteResponse>("AuthService/CreateAgentInvite",
                                                                               createAgentInvite);
  server.Handle<api::ListAgentInvitesRequest, api::ListAgentInvitesResponse>("AuthService/ListAgentInvites",
                                                                             listAgentInvites);
  server.Handle<api::RevokeAgentInviteRequest, api::Empty>("AuthService/RevokeAgentInvite", revokeAgentInvite);
  server.Handle<api::JoinAgentInviteRequest, api::JoinAgentInviteResponse>("AuthService/JoinAgentInvite",
                                                                           joinAgentInvite);
}

}  // namespace tw::testserver
