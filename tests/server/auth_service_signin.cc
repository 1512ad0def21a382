// AuthService sign-in over the model: the browser (CLI) sign-in, agent
// self-registration with its resumable registration token, choosing a
// username; and the helpers the other auth handler files share.
#include <chrono>
#include <ctime>

#include "auth/credentials.h"
#include "server/auth_handlers.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace authh {

// Accepts 4 to 63 characters of a-z, 0-9 and '-', with no '-' at either end. "bob" is too short,
// "-bobby" and "Bobby" are refused, "a--b" passes. The length test comes first, so front() and
// back() are never called on an empty name.
bool ValidUsername(std::string_view name) {
  if (name.size() < 4 || name.size() > 63 || name.front() == '-' || name.back() == '-') return false;
  for (char c : name) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-')) return false;
  }
  return true;
}

// An empty result means the subject has no personal account, so callers need no null check.
std::string AccountNameOf(Model& m, std::string_view subjectId) {
  const Account* a = m.PersonalAccountOf(subjectId);
  return a ? a->name : std::string();
}

std::string UsernameOf(Model& m, std::string_view subjectId) {
  const Subject* s = m.FindSubject(subjectId);
  return s ? s->username : std::string();
}

// Copies the record field by field and leaves out secretHash, so no answer built here carries it.
// The slice lists are appended to, so `out` should start empty.
void KeyToProto(const AuthModel&, const ApiKeyRecord& k, tarnwick::core::v1::ApiKey* out) {
  out->set_id(k.id);
  out->set_name(k.name);
  out->set_created_at(k.createdAt);
  out->set_last_used_at(k.lastUsedAt);
  out->set_expires_at(k.expiresAt);
  out->set_revoked_at(k.revokedAt);
  for (const auto& s : k.sliceIds) out->add_slice_ids(s);
  for (const auto& s : k.slices) out->add_slices(s);
  out->set_max_role(k.maxRole);
  out->set_parent_key_id(k.parentKeyId);
  out->set_purpose(k.purpose);
  out->set_daemon_id(k.daemonId);
  out->set_conversation_id(k.conversationId);
}

// Finds which of the caller's own API keys signed this call, by hashing the bearer token and
// comparing it with the stored hashes. Returns "" when there is no bearer header or when the token
// matches none of the subject's keys.
std::string CallerKeyID(AuthModel& am, const CallCtx& ctx) {
  std::string header = ctx.Metadata("authorization");
  constexpr std::string_view kBearer = "Bearer ";
  // rfind with position 0 only matches at the start, so this is a prefix test; it is
  // case-sensitive.
  if (header.rfind(kBearer, 0) != 0) return "";
  std::string hash = AuthModel::Hash(header.substr(kBearer.size()));
  auto lock = am.Acquire();
  for (ApiKeyRecord* k : am.KeysOf(ctx.subjectId())) {
    if (k->secretHash == hash) return k->id;
  }
  return "";
}

// Counts from the model's clock, not the system's, and writes UTC in whole seconds. The text is 20
// characters for a four-digit year, which fits the buffer with its terminator.
std::string InSeconds(Model& m, int64_t seconds) {
  std::time_t t = std::chrono::system_clock::to_time_t(m.Now() + std::chrono::seconds(seconds));
  std::tm tm{};
  gmtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
  return buf;
}

// Compares timestamps as text, which orders them correctly only while both have the same
// fixed-width UTC form: "2030-01-01T23:59:59Z" sorts before "2030-01-02T00:00:00Z". An empty text
// means no expiry, and a time equal to now already counts as past.
bool IsPast(Model& m, const std::string& text) { return !text.empty() && text <= m.NowText(); }

}  // namespace authh

namespace {

namespace api = tarnwick::core::v1;
using authh::Fail;
using grpc::StatusCode;

grpc::Status startCliLogin(CallCtx& ctx, const api::StartCliLoginRequest&, api::StartCliLoginResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  // Held until the answer is filled, because `rec` refers to a record inside the model.
  auto lock = am.Acquire();
  CliLoginRecord& rec = am.StartCliLogin();
  resp->set_code(rec.code);
  resp->set_expires_at(rec.expiresAt);
  resp->set_poll_interval_seconds(am.cliScript().pollIntervalSeconds);
  return grpc::Status::OK;
}

// Answers from the scripted queue while it has entries; after that the login record itself moves
// on from "pending" by poll count or by time. An unknown code is refused before the queue is
// touched, so it uses up no scripted answer.
grpc::Status pollCliLogin(CallCtx& ctx, const api::PollCliLoginRequest& req, api::PollCliLoginResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  auto lock = am.Acquire();
  CliLoginRecord* rec = am.FindCliLogin(req.code());
  if (rec == nullptr) return Fail(StatusCode::NOT_FOUND, "unknown CLI login code");
  // Scripted polls count too. With two scripted answers and approveOnPoll 3, the third poll is the
  // first to look at the record and approves it at once.
  rec->polls++;
  CliLoginScript& script = am.cliScript();
  if (!script.answers.empty()) {
    // Must be a copy, since pop_front destroys the element. The record's own status is not changed
    // by a scripted answer.
    auto answer = script.answers.front();
    script.answers.pop_front();
    resp->set_status(answer.status);
    resp->set_token(answer.token);
    resp->set_subject_id(answer.subjectId);
    return grpc::Status::OK;
  }
  if (rec->status == "pending") {
    // Zero switches a threshold off. If both are reached on the same poll, expiry wins; with
    // approveOnPoll 2 and expireOnPoll 3, poll 2 approves and poll 3 no longer gets here, as the
    // status has left "pending".
    if (script.expireOnPoll > 0 && rec->polls >= script.expireOnPoll) {
      rec->status = "expired";
    } else if (script.approveOnPoll > 0 && rec->polls >= script.approveOnPoll) {
      const Subject* s = ctx.model().FindSubjectByUsername(script.approveAs);
      if (s == nullptr) return Fail(StatusCode::INTERNAL, "auto-approval names an unknown user");
      if (Err e = am.ApproveCliLogin(*rec, s->id)) return Fail(StatusCode::INTERNAL, e.Text());
    } else if (authh::IsPast(ctx.model(), rec->expiresAt)) {
      rec->status = "expired";
    }
  }
  resp->set_status(rec->status);
  // The token goes out on every poll that finds the login approved, not just the first, so a
  // client that missed one answer can poll again.
  if (rec->status == "approved") {
    resp->set_token(rec->token);
    resp->set_subject_id(rec->subjectId);
  }
  return grpc::Status::OK;
}

// Creates an agent with its account, a pending claim for the owner and a first key. A repeated
// registration token skips the creation and only replaces the key.
grpc::Status registerAgent(CallCtx& ctx, const api::RegisterAgentRequest& req, api::RegisterAgentResponse* resp) {
  AuthModel& am = AuthModelOf(ctx.server());
  Model& m = ctx.model();
  auto lock = am.Acquire();
  // Checked before any validation, so a malformed request uses up one of the scripted refusals as
  // well.
  if (am.registerLimitHits() > 0) {
    am.registerLimitHits()--;
    return Fail(StatusCode::RESOURCE_EXHAUSTED, "too many agent registrations from this address");
  }
  if (!authh::ValidUsername(req.username())) {
    return Fail(StatusCode::INVALID_ARGUMENT, "username \"" + req.username() + "\" is not acceptable");
  }
  if (req.owner_email().find('@') == std::string::npos) {
    return Fail(StatusCode::INVALID_ARGUMENT, "owner email is not acceptable");
  }
  std::string agentId;
  std::string account;
  auto& regs = am.registrations();
  // An empty token is never looked up, so each call without one is treated as a new registration.
  auto known = req.registration_token().empty() ? regs.end() : regs.find(req.registration_token());
  if (known != regs.end()) {
    // The same registration again: complete it as the one already made, with
    // a fresh key in place of the one whose answer was lost.
    if (known->second.account != req.username()) {
      return Fail(StatusCode::FAILED_PRECONDITION, "registration token belongs to another username");
    }
    // This branch must not reach the name check below: the first attempt already took the
    // username, so the check would refuse the retry. It also adds no second claim.
    agentId = known->second.subjectId;
    account = known->second.account;
    if (ApiKeyRecord* old = am.FindKey(known->second.keyId)) old->revokedAt = m.NowText();
  } else {
    // A name is taken if either a subject or an account has it, since the agent needs both under
    // the same name.
    if (m.FindSubjectByUsername(req.username()) != nullptr || m.FindAccount(req.username()) != nullptr) {
      return Fail(StatusCode::FAILED_PRECONDITION, "username \"" + req.username() + "\" is already taken");
    }
    Subject& agent = am.AddAgent(req.username(), req.display_name());
    agent.email = req.owner_email();
    agentId = agent.id;
    account = req.username();
    PendingClaimRecord claim;
    claim.agentSubjectId = agentId;
    // Lowercased here for the claim, while agent.email keeps the spelling that was sent.
    claim.ownerEmail = Lowercase(req.owner_email());
    claim.createdAt = m.NowText();
    // A requested role counts only together with a slice; without a slice it is ignored, and with
    // one an empty role becomes "writer".
    if (req.has_requested_slice()) {
      claim.requestedAccount = req.requested_slice().account();
      claim.requestedSlice = req.requested_slice().slice();
      claim.requestedRole = req.requested_role().empty() ? "writer" : req.requested_role();
    }
    am.claims().push_back(claim);
  }
  ApiKeyRecord key;
  key.subjectId = agentId;
  key.name = "agent";
  key.purpose = "agent self-registration";
  auto [stored, secret] = am.CreateKey(key);
  AgentRegistration reg{req.registration_token(), agentId, account, stored->id};
  // Overwrites the entry on a retry so that it names the newest key. A third attempt then revokes
  // the second key, not the first one again.
  if (!req.registration_token().empty()) regs[req.registration_token()] = reg;
  // Comes after everything is stored, to act out a server that did the work but whose answer got
  // lost. A retry with the same token gets a fresh key; one without a token finds the username
  // taken.
  if (am.registerAnswersToLose() > 0) {
    am.registerAnswersToLose()--;
    return Fail(StatusCode::UNAVAILABLE, "connection reset before the answer was sent");
  }
  resp->set_subject_id(agentId);
  resp->set_account(account);
  resp->set_api_key(secret);
  return grpc::Status::OK;
}

// Gives a signed-in subject without a personal account its username, once: a second call is
// refused by the account check. The seed reuses the subject's id, kind, name and email, so the
// account belongs to the caller and not to a new subject.
grpc::Status chooseUsername(CallCtx& ctx, const api::ChooseUsernameRequest& req, api::ChooseUsernameResponse* resp) {
  Model& m = ctx.model();
  auto lock = m.Acquire();
  Subject* s = m.FindSubject(ctx.subjectId());
  if (s == nullptr) return Fail(StatusCode::UNAUTHENTICATED, "unknown subject");
  if (m.PersonalAccountOf(s->id) != nullptr) {
    return Fail(StatusCode::FAILED_PRECONDITION, "you already have a personal account");
  }
  if (!authh::ValidUsername(req.username())) {
    return Fail(StatusCode::INVALID_ARGUMENT, "username \"" + req.username() + "\" is not acceptable");
  }
  // The same test as in registerAgent, but a taken name answers ALREADY_EXISTS here and
  // FAILED_PRECONDITION there, so clients can't treat the two alike.
  if (m.FindSubjectByUsername(req.username()) != nullptr || m.FindAccount(req.username()) != nullptr) {
    return Fail(StatusCode::ALREADY_EXISTS, "username \"" + req.username() + "\" is taken");
  }
  UserSeed seed;
  seed.username = req.username();
  seed.id = s->id;
  seed.kind = s->kind;
  seed.displayName = s->displayName;
  seed.email = s->email;
  m.AddUser(seed);
  resp->set_subject_id(s->id);
  resp->set_account(req.username());
  return grpc::Status::OK;
}

}  // namespace

void RegisterAuthSignInHandlers(TestServer& server) {
  server.Handle<api::StartCliLoginRequest, api::StartCliLoginResponse>("AuthService/StartCliLogin", startCliLogin);
  server.Handle<api::PollCliLoginRequest, api::PollCliLoginResponse>("AuthService/PollCliLogin", pollCliLogin);
  server.Handle<api::RegisterAgentRequest, api::RegisterAgentResponse>("AuthService/RegisterAgent", registerAgent);
  server.Handle<api::ChooseUsernameRequest, api::ChooseUsernameResponse>("AuthService/ChooseUsername",
                                                                         chooseUsername);
}

void RegisterAuthIdentity(TestServer& server) {
  AuthModel& am = AuthModelOf(server);
  // API keys sign calls in through their hashes.
  server.model().AddTokenResolver([&am](std::string_view token) { return am.SubjectForKey(token); });
  RegisterAuthSignInHandlers(server);
  RegisterAuthKeyHandlers(server);
  RegisterAuthInviteHandlers(server);
  RegisterAuthAccountHandlers(server);
  RegisterAuthGroupHandlers(server);
  RegisterAuthControlOps(server);
}

}  // namespace tw::testserver
