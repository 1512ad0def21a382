// Control operations of the sign-in and identity part, for end-to-end tests:
//
//   auth.seed             {verified_emails, operators, agents, api_keys,
//                          groups, org_invitations, daemons, ci_pools}
//   auth.dump             the auth part of the state (no secrets)
//   auth.cli_login        how the next CLI sign-ins behave:
//                         {poll_interval_seconds, expires_at, expires_in_seconds,
//                          approve_on_poll, approve_as, expire_on_poll,
//                          answers: [{status, token, subject_id}]}
//   auth.approve_cli_login {code (default: the newest pending), username}
//   auth.limits           {register: N, join: N, lose_register_answers: N}
//   auth.create_key       {username, name, expires_in_seconds} -> {id, secret}
//   auth.create_invite    {username, slice: "acct/slice", role,
//                          suggested_username, expires_in_seconds} -> {id, token}
#include "server/auth_handlers.h"
#include "server/model.h"
#include "server/test_server.h"

namespace tw::testserver {
namespace {

// Gives tests named control operations that script CLI sign-ins and mint keys and invites straight
// in the auth model. RegisterAuthControlOps binds each name to a lambda that holds a reference to
// the AuthModel, which must therefore outlive the registered operations. The helpers take the
// model's lock for their whole run and then call model methods that take it again, so Acquire has
// to be re-entrant. Where a username is needed it is resolved first, so an unknown user returns an
// error before anything is created or approved.
std::string str(const Json& obj, const char* key, std::string def = {}) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : def;
}

// Callers already hold the model's lock, which covers the use of the Subject pointer here; only a
// copy of the id leaves. A missing or non-string username is looked up as empty text.
Result<std::string> userID(Model& m, const Json& args) {
  std::string name = str(args, "username");
  const Subject* s = m.FindSubjectByUsername(name);
  if (s == nullptr) return Errorf("unknown user {:?}", name);
  return s->id;
}

Result<Json> cliLoginScript(AuthModel& am, const Json& args) {
  auto lock = am.Acquire();
  CliLoginScript& s = am.cliScript();
  // Start from a fresh script, so that nothing set by an earlier auth.cli_login survives, the
  // appended answers included.
  s = CliLoginScript{};
  s.pollIntervalSeconds = args.value("poll_interval_seconds", 1);
  // Left unset when absent: StartCliLogin prefers a set expiresAt over expiresInSeconds, so the
  // relative time counts only without it.
  if (args.contains("expires_at")) s.expiresAt = str(args, "expires_at");
  s.expiresInSeconds = args.value("expires_in_seconds", 600);
  s.approveOnPoll = args.value("approve_on_poll", 0);
  s.approveAs = str(args, "approve_as");
  s.expireOnPoll = args.value("expire_on_poll", 0);
  for (const Json& a : args.value("answers", Json::array())) {
    s.answers.push_back({str(a, "status"), str(a, "token"), str(a, "subject_id")});
  }
  return Json::object();
}

Result<Json> approveCliLogin(AuthModel& am, const Json& args) {
  auto lock = am.Acquire();
  auto subject = userID(am.base(), args);
  if (!subject) return subject.error();
  std::string code = str(args, "code");
  CliLoginRecord* rec = code.empty() ? am.LatestPendingCliLogin() : am.FindCliLogin(code);
  if (rec == nullptr) return Errorf("no pending CLI login");
  if (Err e = am.ApproveCliLogin(*rec, *subject)) return e;
  // Tells a caller who gave no code which login was picked.
  return Json{{"code", rec->code}};
}

Result<Json> createKey(AuthModel& am, const Json& args) {
  auto lock = am.Acquire();
  auto subject = userID(am.base(), args);
  if (!subject) return subject.error();
  ApiKeyRecord rec;
  rec.subjectId = *subject;
  rec.name = str(args, "name", "key");
  int64_t secs = args.value("expires_in_seconds", int64_t{0});
  // With zero, a negative number or no member, expiresAt stays empty, which KeyActive reads as a
  // key that does not expire.
  if (secs > 0) rec.expiresAt = authh::InSeconds(am.base(), secs);
  auto [stored, secret] = am.CreateKey(rec);
  // The one chance to hand out the secret, since the stored record keeps just its hash.
  return Json{{"id", stored->id}, {"secret", secret}};
}

Result<Json> createInvite(AuthModel& am, const Json& args) {
  auto lock = am.Acquire();
  auto subject = userID(am.base(), args);
  if (!subject) return subject.error();
  AgentInviteRecord rec;
  rec.creatorSubjectId = *subject;
  std::string slice = str(args, "slice");
  auto slash = slice.find('/');
  // Split at the first slash: "acct/a/b" gives account "acct" and slice "a/b". Without a slash the
  // role is not read either, and the invite is tied to no slice.
  if (slash != std::string::npos) {
    rec.sliceAccount = slice.substr(0, slash);
    rec.sliceName = slice.substr(slash + 1);
    rec.role = str(args, "role", "contributor");
  }
  rec.suggestedUsername = str(args, "suggested_username");
  // Unlike a key, an invite gets an expiry even when none is asked for: 86400 seconds, one day.
  rec.expiresAt = authh::InSeconds(am.base(), args.value("expires_in_seconds", int64_t{86400}));
  auto [stored, token] = am.CreateInvite(rec);
  return Json{{"id", stored->id}, {"token", token}};
}

}  // namespace

void RegisterAuthControlOps(TestServer& server) {
  AuthModel& am = AuthModelOf(server);
  server.AddControlOp("auth.seed", [&am](const Json& args) -> Result<Json> {
    if (Err e = am.Seed(args)) return e;
    return Json::object();
  });
  server.AddControlOp("auth.dump", [&am](const Json&) -> Result<Json> { return am.Dump(); });
  server.AddControlOp("auth.cli_login", [&am](const Json& args) { return cliLoginScript(am, args); });
  server.AddControlOp("auth.approve_cli_login", [&am](const Json& args) { return approveCliLogin(am, args); });
  server.AddControlOp("auth.limits", [&am](const Json& args) -> Result<Json> {
    // All three counters are set on each call, so {"register": 2} also puts the other two back to
    // 0.
    auto lock = am.Acquire();
    am.registerLimitHits() = args.value("register", 0);
    am.joinLimitHits() = args.value("join", 0);
    am.registerAnswersToLose() = args.value("lose_register_answers", 0);
    return Json::object();
  });
  server.AddControlOp("auth.create_key", [&am](const Json& args) { return createKey(am, args); });
  server.AddControlOp("auth.key_expiry", [&am](const Json& args) -> Result<Json> {
    auto lock = am.Acquire();
    // The order of the tests matters: args["seconds"] on a const object needs the member to exist,
    // so contains comes first. 0 passes; -1, 1.5 and "60" are refused.
    if (!args.is_object() || !args.contains("seconds") || !args["seconds"].is_number_integer() ||
        args["seconds"].get<int64_t>() < 0) {
      return MakeError("auth.key_expiry: want {\"seconds\": N}, N >= 0");
    }
    am.nextKeyExpirySeconds() = args["seconds"].get<int64_t>();
    return Json{{"seconds", am.nextKeyExpirySeconds()}};
  });
  server.AddControlOp("auth.create_invite", [&am](const Json& args) { return createInvite(am, args); });
}

}  // namespace tw::testserver
