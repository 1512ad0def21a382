// auth login: browser device flow and session-token sign-in.
#include "auth/auth_login.h"

#include <istream>
#include <iterator>
#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/url.h"
#include "cli/web_links.h"
#include "rpc/call.h"

namespace tw::auth {
namespace {

// Signs a person in, either with a session token given directly or by opening a browser link and
// polling until the server approves it. runAuthLogin chooses the road: a given token is checked by
// finishClerkLogin through verifyToken, while the browser road obtains its token and subject from
// the poll reply. Both end in persistAndReportLogin, which saves before it reports. The
// configuration is read before the server is involved, and time in the polling loop is measured on
// the Pacer passed in. This constant is how long the loop waits when the server gives no usable
// expiry.
constexpr auto kDefaultLoginWindow = std::chrono::seconds(600);
const char* kRetryHint = "Try tw auth login --clerk again.";

// Gives sign-in failures one code, with a hint that suits the browser flow unless the caller
// supplies its own.
Err loginFailed(std::string message, std::string hint = kRetryHint) {
  return Error("clerk_login_failed", std::move(message), std::move(hint));
}

// Shared by the places in the polling loop that can notice expiry, so the user sees the same error
// whichever of them does.
Err loginExpired() {
  return Error("cli_login_expired", "CLI login session expired", "Run tw auth login again to start a new sign-in.");
}

// The steady-clock instant that lies as far ahead as `deadline` does on the
// pacer's clock (a deadline already past gives a past instant).
Clock::time_point steadyDeadline(const Pacer& pacer, SysTime deadline) {
  // Carries over only the distance between the two times. With the pacer at 12:00:00 and a
  // deadline of 12:10:00, the result is 600 seconds from the steady clock's present.
  return Clock::now() + std::chrono::duration_cast<Clock::duration>(deadline - pacer.now());
}

}  // namespace

Err runAuthLogin(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const authLoginOptions& o,
                 const Pacer& pacer) {
  // The token alone decides the road. The browser field is not consulted, since an empty token
  // leads to the browser flow anyway.
  if (o.clerkToken.empty()) return runAuthLoginClerkBrowser(ctx, r, opts, o.server, o.webURL, pacer);
  std::string token = o.clerkToken;
  if (token == "-") {
    std::istream& in = r.in();
    // Reads to the end of the input, so the trailing newline that echo adds is included and is
    // removed by the trim below.
    token.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    if (in.bad()) return Errorf("reading standard input: read error");
  } else {
    // Warned only for a token written as an argument, because other users may see it in the
    // process list and it may stay in the shell history.
    warnSecretOnCommandLine(r, opts, "a session token", "pass --clerk-token - and pipe it in instead.");
  }
  token = TrimSpace(token);
  if (token.empty()) {
    return Error("invalid_args", "clerk token is empty",
                 "Pass a Clerk session JWT to --clerk-token, or '-' to read it from stdin.");
  }
  if (Err e = cli::checkTokenText(token, o.clerkToken == "-" ? "standard input (--clerk-token -)" : "--clerk-token",
                                  "Give the session token alone, on one line.")) {
    return e;
  }
  return finishClerkLogin(ctx, r, opts, o.server, token);
}

// Asks the server who the token belongs to and returns that subject ID. The token is attached to
// this call's context only, and nothing is saved here.
Result<std::string> verifyToken(const Context& ctx, const cli::Runner& r, const std::string& server,
                                const std::string& token) {
  auto conn = r.dialServer(ctx, server);
  if (!conn) return conn.error();
  auto stub = authStub(*conn);
  api::GetAuthStatusRequest req;
  auto resp = rpc::Call(*conn, ctx.WithToken(token), "AuthService/GetAuthStatus",
                        [&](grpc::ClientContext& c, api::GetAuthStatusResponse* out) -> grpc::Status {
                          return stub->GetAuthStatus(&c, req, out);
                        });
  if (!resp) return resp.error();
  return resp->subject_id();
}

Err finishClerkLogin(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& server,
                     const std::string& token) {
  // Refuse an unreadable configuration before the server sees the token.
  if (auto cfg = readConfigForSignIn(r); !cfg) return cfg.error();
  auto subject = verifyToken(ctx, r, server, TrimSpace(token));
  if (!subject) {
    // The failure is quoted, not kept: the coded error stands on its own.
    return loginFailed("token was not accepted by " + server + ": " + subject.error().Text(),
                       "Check that the token is a current Clerk session JWT and that the server runs "
                       "AUTH_PROVIDER=clerk.");
  }
  return persistAndReportLogin(r, opts, server, TrimSpace(token), *subject);
}

Err runAuthLoginClerkBrowser(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                             const std::string& server, const std::string& webURL, const Pacer& pacer) {
  // Checked before the login starts, so nobody completes a sign-in in the browser only to find
  // that the configuration cannot be read.
  if (auto cfg = readConfigForSignIn(r); !cfg) return cfg.error();
  auto conn = r.dialServer(ctx, server);
  if (!conn) return conn.error();
  auto stub = authStub(*conn);

  api::StartCliLoginRequest startReq;
  auto start = rpc::Call(*conn, ctx, "AuthService/StartCliLogin",
                         [&](grpc::ClientContext& c, api::StartCliLoginResponse* out) -> grpc::Status {
                           return stub->StartCliLogin(&c, startReq, out);
                         });
  if (!start) return start.error();
  std::string code = TrimSpace(start->code());
  if (code.empty()) return loginFailed("server did not return a CLI login code");

  // The code is escaped because it becomes a query value, where a character such as & or + would
  // change its meaning.
  auto link = cli::webRouteURL(webURL, "cli-login?code=" + QueryEscape(code));
  if (!link) return link.error();

  // With machine output the prompts go to standard error, so standard output
  // carries only the JSON result.
  std::ostream& prompt = opts.JSONOutput() ? r.errOut() : r.out();
  if (!opts.Quiet) prompt << "Open this URL on any device to sign in:\n" << *link << "\n";
  (void)cli::openBrowserURL(*link);  // the printed link stays the way in
  if (!opts.Quiet) prompt << "Waiting for sign-in...\n" << std::flush;

  SysTime deadline = pacer.now() + kDefaultLoginWindow;
  // A server expiry that parses replaces the default window. One that is missing or malformed
  // leaves the ten minutes in place.
  if (std::string exp = TrimSpace(start->expires_at()); !exp.empty()) {
    if (auto t = ParseRFC3339(exp)) deadline = *t;
  }
  // Never less than one second: a reply of 0 or below gives 1, and a reply of 5 stays 5. Without
  // the floor an unset interval would poll without a pause.
  Duration pause = std::chrono::seconds(std::max(1, start->poll_interval_seconds()));
  // pollCtx puts the login deadline on both the calls and the sleeps. The caller's ctx is kept
  // apart so that the loop can tell a user's cancellation from an expired login. Every way out of
  // the loop calls cancel.
  auto [pollCtx, cancel] = ctx.WithDeadline(steadyDeadline(pacer, deadline));

  api::PollCliLoginRequest pollReq;
  pollReq.set_code(code);
  while (true) {
    auto poll = rpc::Call(*conn, pollCtx, "AuthService/PollCliLogin",
                          [&](grpc::ClientContext& c, api::PollCliLoginResponse* out) -> grpc::Status {
                            return stub->PollCliLogin(&c, pollReq, out);
                          });
    if (!poll) {
      cancel();
      // Running out of time is reported as an expired login, but only while the caller's own
      // context is still live. If that has ended, the poll's error is returned instead.
      if (pacer.now() >= deadline || poll.error().Is(DeadlineExceeded())) {
        if (!ctx.Done()) return loginExpired();
      }
      return poll.error();
    }
    const std::string& status = poll->status();
    if (status == "approved") {
      cancel();
      // Approval without both a token and a subject cannot be saved as a sign-in, so it counts as
      // a failure.
      if (TrimSpace(poll->token()).empty() || TrimSpace(poll->subject_id()).empty()) {
        return loginFailed("server approved CLI login without a session token");
      }
      return persistAndReportLogin(r, opts, server, poll->token(), poll->subject_id());
    }
    if (status == "expired") {
      cancel();
      return loginExpired();
    }
    // Past this test the status is "pending", the one value that keeps the loop going. An unknown
    // status stops at once and does not wait out the deadline.
    if (status != "pending") {
      cancel();
      return loginFailed("server returned unknown CLI login status: " + status);
    }
    Duration left = std::chrono::duration_cast<Duration>(deadline - pacer.now());
    if (left <= Duration::zero()) {
      cancel();
      return loginExpired();
    }
    // Sleeps for the interval or for the time left, whichever is shorter: with a 5 second pause
    // and 2 seconds left, it sleeps 2.
    if (Err e = pacer.sleep(pollCtx, std::min(pause, left))) {
      cancel();
      // Looks at the caller's ctx because pollCtx has just been cancelled and would be done in
      // either case.
      if (ctx.Done()) return ctx.Error();
      return loginExpired();  // the deadline ended the wait
    }
    // The last sleep may have used up the remaining time, so this avoids one more poll after the
    // deadline.
    if (pacer.now() >= deadline) {
      cancel();
      return loginExpired();
    }
  }
}

// The last step of both roads. It saves first, so a failed save returns its error and nothing
// claims that the user is logged in. The token is left out of both forms of output.
Err persistAndReportLogin(const cli::Runner& r, const cli::Options& opts, const std::string& server,
                          const std::string& token, const std::string& subjectID) {
  if (Err e = saveSignIn(r, server, token, subjectID)) return e;
  if (opts.JSONOutput()) {
    Json out = Json::object();
    out["server_addr"] = server;
    out["subject_id"] = subjectID;
    return writeJSON(r, opts, out);
  }
  if (!opts.Quiet) r.out() << "logged in as " << subjectID << "\n";
  return {};
}

}  // namespace tw::auth
