// AuthService API keys, delegated agents and claims over the model. Secrets
// are handed out once and kept only as hashes.
#include "server/auth_handlers.h"
#include "server/key_scope.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
using authh::Fail;
using grpc::StatusCode;

// The subject whose keys a call manages: the caller, or an agent the caller
// is or owns. An agent the caller may not manage reads as missing.
grpc::Status keyTarget(CallCtx& ctx, AuthModel& am, const std::string& agent, std::string* subjectId) {
  // Without an agent name the call is about the caller's own keys, so no ownership is needed.
  if (agent.empty()) {
    *subjectId = ctx.subjectId();
    return grpc::Status::OK;
  }
  const Subject* s = ctx.model().FindSubjectByUsername(agent);
  // An unknown name, a subject that is not an agent and an agent of someone else all give one
  // answer. The null test guards the reads after it, and an agent may name itself without being
  // its own owner.
  if (s == nullptr || s->kind != "agent" || (s->id != ctx.subjectId() && !am.Owns(ctx.subjectId(), s->id))) {
    return Fail(StatusCode::NOT_FOUND, "agent \"" + agent + "\" not found among the agents you own");
  }
  *subjectId = s->id;
  return grpc::Status::OK;
}

grpc::Status listApiKeys(CallCtx& ctx, const api::ListApiKeysRequest& req, api::ListApiKeysResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  std::string subject;
  if (auto st = keyTarget(ctx, am, req.agent(), &subject); !st.ok()) return st;
  // The field holds whichever subject was resolved, so it is the caller's own id when no agent was
  // named.
  resp->set_agent_subject_id(subject);
  resp->set_account(authh::AccountNameOf(ctx.model(), subject));
  for (const ApiKeyRecord* k : am.KeysOf(subject)) authh::KeyToProto(am, *k, resp->add_keys());
  return grpc::Status::OK;
}

// Fills a record step by step and stores it only after every check has passed, so a refused
// request leaves no key behind. The limits of the key used for the call, if it has any, bound what
// the new key may reach.
grpc::Status createApiKey(CallCtx& ctx, const api::CreateApiKeyRequest& req, api::CreateApiKeyResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  std::string subject;
  if (auto st = keyTarget(ctx, am, req.agent(), &subject); !st.ok()) return st;
  if (req.name().size() > 64) return Fail(StatusCode::INVALID_ARGUMENT, "key name must be at most 64 characters");
  // An empty max_role is accepted and means the key has no role cap.
  if (!req.max_role().empty() && req.max_role() != "reader" && req.max_role() != "contributor" &&
      req.max_role() != "writer") {
    return Fail(StatusCode::INVALID_ARGUMENT, "max_role must be reader, contributor, or writer");
  }
  // Zero is allowed, unlike for an invite's lifetime, and asks for no expiry.
  if (req.expires_in_seconds() < 0) return Fail(StatusCode::INVALID_ARGUMENT, "expires_in_seconds must not be negative");
  ApiKeyRecord rec;
  rec.subjectId = subject;
  rec.name = req.name().empty() ? "key" : req.name();
  // A scoped key makes keys only within its own reach.
  const KeyScope* scope = CurrentKeyScope();
  // No role cap is wider than any cap.
  if (scope != nullptr &&
      ((!scope->sliceIds.empty() && req.slices().empty()) ||
       (!scope->maxRole.empty() &&
        (req.max_role().empty() || CappedRole(req.max_role(), scope->maxRole) != req.max_role())))) {
    // Two requests end here. One names no slices although the caller's key is limited to some,
    // which would give the new key no slice limit. The other comes from a key with a role cap and
    // either asks for no cap or asks for a role that CappedRole does not hand back unchanged.
    return Fail(StatusCode::PERMISSION_DENIED, "this API key may not make a key with a wider reach");
  }
  for (const auto& ref : req.slices()) {
    // Only the first slash splits the reference: "acme/site" gives account "acme" and slice
    // "site", while "acme/a/b" gives slice "a/b". Without a slash the lookup is skipped and the
    // reference is unknown.
    auto slash = ref.find('/');
    const Slice* s = slash == std::string::npos ? nullptr : m.FindSlice(ref.substr(0, slash), ref.substr(slash + 1));
    if (s == nullptr) return Fail(StatusCode::INVALID_ARGUMENT, "unknown slice \"" + ref + "\"");
    // Each slice is tested by itself, and a single one outside the scope refuses the whole
    // request. A null scope sets no limit.
    if (scope != nullptr && !scope->Allows(s->id)) {
      return Fail(StatusCode::PERMISSION_DENIED, "this API key may not make a key with a wider reach");
    }
    // The names are taken from the slice found, not from the request text. The id is kept beside
    // them because a scope check goes by id.
    rec.slices.push_back(s->account + "/" + s->name);
    rec.sliceIds.push_back(s->id);
  }
  rec.maxRole = req.max_role();
  // A positive nextKeyExpirySeconds wins over the lifetime in the request. With 5 set and 3600
  // requested, the key expires after 5 seconds; with neither positive, expiresAt stays unset.
  if (am.nextKeyExpirySeconds() > 0) {
    rec.expiresAt = authh::InSeconds(m, am.nextKeyExpirySeconds());
  } else if (req.expires_in_seconds() > 0) {
    rec.expiresAt = authh::InSeconds(m, req.expires_in_seconds());
  }
  rec.purpose = req.purpose();
  rec.daemonId = req.daemon_id();
  rec.conversationId = req.conversation_id();
  // Records which key made this one. revokeApiKey compares this id when a scoped key asks to
  // revoke another.
  rec.parentKeyId = authh::CallerKeyID(am, ctx);
  // The secret comes back apart from the record and goes into this reply only.
  auto [stored, secret] = am.CreateKey(rec);
  authh::KeyToProto(am, *stored, resp->mutable_key());
  resp->set_secret(secret);
  resp->set_agent_subject_id(subject);
  resp->set_account(authh::AccountNameOf(m, subject));
  return grpc::Status::OK;
}

grpc::Status revokeApiKey(CallCtx& ctx, const api::RevokeApiKeyRequest& req, api::RevokeApiKeyResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  std::string subject;
  if (auto st = keyTarget(ctx, am, req.agent(), &subject); !st.ok()) return st;
  ApiKeyRecord* k = am.FindKey(req.key_id());
  // A key of another subject reads as missing, even one of an agent the caller owns: to revoke
  // that, the request must name the agent.
  if (k == nullptr || k->subjectId != subject) return Fail(StatusCode::NOT_FOUND, "API key " + req.key_id() + " not found");
  // A scoped key revokes itself and the keys made through it, never its
  // owner's other keys.
  if (CurrentKeyScope() != nullptr) {
    std::string caller = authh::CallerKeyID(am, ctx);
    // The reach is one step deep. If key A made B and B made C, a scoped A may revoke A and B but
    // not C.
    if (k->id != caller && k->parentKeyId != caller) {
      return Fail(StatusCode::PERMISSION_DENIED, "this API key may revoke only itself and the keys made with it");
    }
  }
  // A second revoke keeps the first time and still returns the key.
  if (k->revokedAt.empty()) k->revokedAt = ctx.model().NowText();
  authh::KeyToProto(am, *k, resp->mutable_key());
  return grpc::Status::OK;
}

grpc::Status createDelegatedAgent(CallCtx& ctx, const api::CreateDelegatedAgentRequest& req,
                                  api::CreateDelegatedAgentResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  // The username is checked as sent; underscores are not turned into hyphens here as they are when
  // an agent joins by invite.
  if (!authh::ValidUsername(req.username())) {
    return Fail(StatusCode::INVALID_ARGUMENT, "username \"" + req.username() + "\" is not acceptable");
  }
  // The name must be free among both subjects and accounts, since the reply gives it as the
  // agent's account too.
  if (m.FindSubjectByUsername(req.username()) != nullptr || m.FindAccount(req.username()) != nullptr) {
    return Fail(StatusCode::ALREADY_EXISTS, "username \"" + req.username() + "\" is taken");
  }
  const Slice* slice = nullptr;
  if (req.has_slice() && !req.slice().slice().empty()) {
    // The slice is resolved before the agent is created, so a bad slice or role leaves no
    // half-made agent.
    slice = m.FindSlice(req.slice().account(), req.slice().slice());
    if (slice == nullptr || !m.RoleIn(slice->account, ctx.subjectId())) {
      return Fail(StatusCode::NOT_FOUND, "slice " + req.slice().account() + ":" + req.slice().slice() + " not found");
    }
    // There is no default role here: whatever was sent, even an empty string, goes to the check.
    if (!AuthModel::ValidSliceRole(req.role())) return Fail(StatusCode::INVALID_ARGUMENT, "unknown slice role");
  } else if (!req.role().empty()) {
    return Fail(StatusCode::INVALID_ARGUMENT, "a role needs a slice");
  }
  Subject& agent = am.AddAgent(req.username(), req.display_name());
  // The id is copied so that nothing below depends on the reference AddAgent returned.
  std::string agentId = agent.id;
  // This link is what later lets the caller manage the agent's keys through keyTarget. AddOwner
  // takes the agent first, whereas Owns takes the owner first.
  am.AddOwner(agentId, ctx.subjectId());
  ApiKeyRecord key;
  key.subjectId = agentId;
  key.name = "initial";
  auto [stored, secret] = am.CreateKey(key);
  resp->set_agent_subject_id(agentId);
  resp->set_account(req.username());
  authh::KeyToProto(am, *stored, resp->mutable_key());
  resp->set_secret(secret);
  if (slice != nullptr) {
    resp->mutable_slice()->set_account(slice->account);
    resp->mutable_slice()->set_slice(slice->name);
    resp->set_role(req.role());
  }
  return grpc::Status::OK;
}

// Only the email passed in is lowercased, so a match relies on VerifiedEmails giving lower-case
// addresses.
bool emailVerifiedFor(AuthModel& am, const std::string& subject, const std::string& email) {
  for (const auto& e : am.VerifiedEmails(subject)) {
    if (e == Lowercase(email)) return true;
  }
  return false;
}

grpc::Status listPendingClaims(CallCtx& ctx, const api::ListPendingClaimsRequest&,
                               api::ListPendingClaimsResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  for (const auto& e : am.VerifiedEmails(ctx.subjectId())) resp->add_verified_emails(e);
  for (const auto& c : am.claims()) {
    // Claims already accepted, and those addressed to an email the caller has not verified, are
    // left out without a word.
    if (c.claimed || !emailVerifiedFor(am, ctx.subjectId(), c.ownerEmail)) continue;
    const Subject* agent = m.FindSubject(c.agentSubjectId);
    auto* out = resp->add_claims();
    out->set_agent_subject_id(c.agentSubjectId);
    out->set_agent_display_name(agent ? agent->displayName : "");
    out->set_account(authh::AccountNameOf(m, c.agentSubjectId));
    out->set_owner_email(c.ownerEmail);
    out->set_created_at(c.createdAt);
    // One filled half is enough to show the requested slice here, whereas acceptClaim needs both
    // before it reports a grant.
    if (!c.requestedAccount.empty() || !c.requestedSlice.empty()) {
      out->mutable_requested_slice()->set_account(c.requestedAccount);
      out->mutable_requested_slice()->set_slice(c.requestedSlice);
    }
    out->set_requested_role(c.requestedRole);
  }
  return grpc::Status::OK;
}

grpc::Status acceptClaim(CallCtx& ctx, const api::AcceptClaimRequest& req, api::AcceptClaimResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  for (auto& c : am.claims()) {
    // Accepted claims are skipped rather than ending the search, so a later open claim for the
    // same agent can still be found.
    if (c.agentSubjectId != req.agent_subject_id() || c.claimed) continue;
    // Leaving the loop leads to the same NOT_FOUND as having no claim, so the caller does not
    // learn that one exists for another email.
    if (!emailVerifiedFor(am, ctx.subjectId(), c.ownerEmail)) break;
    // The flag is set under the lock, so a second accept of the same claim passes over it and only
    // one caller becomes owner through it.
    c.claimed = true;
    am.AddOwner(c.agentSubjectId, ctx.subjectId());
    resp->set_account(authh::AccountNameOf(m, c.agentSubjectId));
    if (req.grant_requested_slice() && !c.requestedAccount.empty() && !c.requestedSlice.empty()) {
      resp->mutable_granted_slice()->set_account(c.requestedAccount);
      resp->mutable_granted_slice()->set_slice(c.requestedSlice);
      resp->set_granted_role(c.requestedRole);
    }
    return grpc::Status::OK;
  }
  return Fail(StatusCode::NOT_FOUND, "no open claim for agent " + req.agent_subject_id());
}

}  // namespace

void RegisterAuthKeyHandlers(TestServer& server) {
  server.Handle<api::ListApiKeysRequest, api::ListApiKeysResponse>("AuthService/ListApiKeys", listApiKeys);
  server.Handle<api::CreateApiKeyRequest, api::CreateApiKeyResponse>("AuthService/CreateApiKey", createApiKey);
  server.Handle<api::RevokeApiKeyRequest, api::RevokeApiKeyResponse>("AuthService/RevokeApiKey", revokeApiKey);
  server.Handle<api::CreateDelegatedAgentRequest, api::CreateDelegatedAgentResponse>(
      "AuthService/CreateDelegatedAgent", createDelegatedAgent);
  server.Handle<api::ListPendingClaimsRequest, api::ListPendingClaimsResponse>("AuthService/ListPendingClaims",
                                                                               listPendingClaims);
  server.Handle<api::AcceptClaimRequest, api::AcceptClaimResponse>("AuthService/AcceptClaim", acceptClaim);
}

}  // namespace tw::testserver
