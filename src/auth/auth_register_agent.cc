// auth register-agent and registerAgent.
#include "auth/auth_register_agent.h"

#include <ostream>

#include "auth/pending_registration.h"
#include "auth/requested_access.h"
#include "auth/usernames.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/terminal_text.h"
#include "base/text.h"
#include "cli/model.h"
#include "cli/web_links.h"
#include "rpc/call.h"
#include "rpc/target_policy.h"

namespace tw::auth {
namespace {

// Registers a new agent account with the server, retries when the outcome is unclear, and saves
// the returned API key as the sign-in. registerAgent validates the options, stores a registration
// token on disk, then calls registerAgentOnce up to this many times with the same request. The
// stored token is what lets a later run take up an unfinished registration, so it is written
// before the first call and cleared only after the key is saved or the attempt has failed for
// good. runAuthRegisterAgent wraps this and prints the result.
constexpr int kMaxAttempts = 3;
// Applies to one attempt, dialing included. Three attempts with two pauses can therefore take a
// little over three minutes.
constexpr auto kAttemptLimit = std::chrono::seconds(60);
constexpr auto kRetryPause = std::chrono::seconds(2);

// A cancellation can surface in three ways: on the caller's context, as a local Canceled error, or
// as a gRPC status. Any one of them is enough, because registerAgent must then keep the pending
// token.
bool isCancellation(const Context& ctx, const Err& err) {
  return ctx.Error().Is(Canceled()) || err.Is(Canceled()) || StatusCodeOf(err) == StatusCode::Canceled;
}

// Server refusals of a registration, with the server's own message.
Err mapRegisterRefusal(const Err& err, const std::string& command) {
  const StatusError* st = StatusOf(err);
  // An error without a gRPC status did not come as a refusal from the server, so it is returned
  // unchanged.
  if (st == nullptr) return err;
  switch (st->code) {
    case StatusCode::InvalidArgument:
      return Error("invalid_args", st->message,
                   "Check the username and email and try again. See " + command + " --help.");
    case StatusCode::ResourceExhausted:
      return Error("rate_limited", st->message, "Too many agent registrations from this address; try again later.");
    case StatusCode::FailedPrecondition:
      return Error("agent_signup_failed", st->message,
                   "The username may be taken (pick another), or the server may not allow agent sign-up "
                   "(TARNWICK_AGENT_SIGNUP_ENABLED).");
    default:
      return err;
  }
}

}  // namespace

// The two requested fields are left out when no slice was asked for. The others are written even
// when empty, so readers can count on finding them.
Json registerAgentOutput::ToJSON() const {
  JSONObject o;
  o.Add("server_addr", ServerAddr);
  o.Add("subject_id", SubjectID);
  o.Add("account", Account);
  o.Add("owner_email", OwnerEmail);
  o.Add("claim_url", ClaimURL);
  o.Add("claim_instructions", ClaimInstructions);
  o.AddOmitEmpty("requested_slice", RequestedSlice);
  o.AddOmitEmpty("requested_role", RequestedRole);
  o.Add("resumed", Resumed);
  return std::move(o).Build();
}

// Splits at the first slash, or at the first colon when there is no slash. "acme/app" and
// "acme:app" both give acme and app. "acme/app/x" and "acme:app/x" are refused, because one part
// still contains a separator. The outputs are written only on success.
bool parseSimpleSliceRef(const std::string& text, std::string* account, std::string* slice) {
  std::string t = TrimSpace(text);
  size_t cut = t.find('/');
  if (cut == std::string::npos) cut = t.find(':');
  if (cut == std::string::npos) return false;
  std::string a = TrimSpace(t.substr(0, cut));
  std::string s = TrimSpace(t.substr(cut + 1));
  if (a.empty() || s.empty()) return false;
  for (const std::string* part : {&a, &s}) {
    if (part->find_first_of("/:") != std::string::npos) return false;
  }
  *account = a;
  *slice = s;
  return true;
}

// Builds indented text for a person to follow. The email is named exactly because a claim depends
// on that verified address, and the sentence about granting access appears only when a slice was
// requested.
std::string agentClaimInstructionsWithSlice(const std::string& ownerEmail, const std::string& claimURL,
                                            const std::string& subjectID, const std::string& requestedSlice,
                                            const std::string& requestedRole) {
  std::string grant;
  if (!requestedSlice.empty()) {
    grant = "\n     (Accepting will also grant " + requestedRole + " access to " + requestedSlice + " in one click.)";
  }
  return "  1. Sign up or sign in at " + claimURL + " with an account whose verified email is exactly " +
         ownerEmail + ".\n     (Already have an account under another email? Add and verify " + ownerEmail +
         " in your profile first;\n     agents registered to an email can be claimed only by an account that has "
         "it verified.)\n  2. Click Accept next to this agent, or run: tw claims accept " +
         subjectID + grant + "\n  Not showing up? tw claims list prints the emails it looked for.";
}

// True for failures that leave the outcome open or may pass: a local timeout and the
// DeadlineExceeded, Aborted and Unavailable statuses. Anything else is taken as final, and sending
// it again would bring the same answer.
bool retryableRegisterError(const Err& err) {
  if (err.Is(DeadlineExceeded())) return true;
  switch (StatusCodeOf(err)) {
    case StatusCode::DeadlineExceeded:
    case StatusCode::Aborted:
    case StatusCode::Unavailable:
      return true;
    default:
      return false;
  }
}

// `reached` is set once a request could go out: a failed dial sent nothing.
Result<api::RegisterAgentResponse> registerAgentOnce(const Context& ctx, const cli::Runner& r,
                                                     const std::string& server, const api::RegisterAgentRequest& req,
                                                     bool* reached) {
  // The derived context limits this attempt without touching the caller's ctx, so a timeout here
  // still leaves room for the next attempt. It is cancelled on both ways out.
  auto [attemptCtx, cancel] = ctx.WithTimeout(kAttemptLimit);
  auto conn = r.dialServer(attemptCtx, server);
  if (!conn) {
    cancel();
    return conn.error();
  }
  *reached = true;
  auto stub = authStub(*conn);
  auto resp = rpc::Call(*conn, attemptCtx, "AuthService/RegisterAgent",
                        [&](grpc::ClientContext& c, api::RegisterAgentResponse* out) -> grpc::Status {
                          return stub->RegisterAgent(&c, req, out);
                        });
  cancel();
  return resp;
}

// The order of steps matters. Input and configuration are checked first, the token is stored, the
// request is sent, the key is saved, and only then is the stored token cleared. An interruption
// between these steps leaves enough on disk for the same command to resume.
Result<registerAgentOutput> registerAgent(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                                          const registerAgentOptions& o, const Pacer& pacer) {
  if (TrimSpace(o.Username).empty() || TrimSpace(o.OwnerEmail).empty()) {
    return Err(Error("invalid_args", "--username and --email are required",
                     "Run tw auth register-agent --username NAME --email OWNER_EMAIL."));
  }
  // The normalized name is used from here on, for the request and for matching a pending
  // registration. Typing My_Agent and later my-agent therefore refers to the same one.
  auto username = usernames::Normalize(o.Username);
  if (!username) {
    return Err(Error("invalid_username", username.error().Text(),
                     "Usernames are 4-63 letters, digits, '-' and '_', kept in lower case with '-' for '_'; they "
                     "must not start or end with '-' or '_' and must be unique. See " + o.Command + " --help."));
  }
  auto email = model::NormalizeOwnerEmail(o.OwnerEmail);
  if (!email) {
    return Err(Error("invalid_email", std::string(TrimPrefix(email.error().Text(), "invalid: ")),
                     "Pass the email of the human who should be able to claim this agent, e.g. --email "
                     "owner@example.com."));
  }
  std::string sliceText = TrimSpace(o.RequestedSlice);
  std::string role = TrimSpace(o.RequestedRole);
  // Also serves as the mark that access was requested. It stays empty when no slice was given, and
  // later steps test it instead of the text.
  std::optional<api::SliceRef> sliceRef;
  std::string requestedSlice;
  if (!sliceText.empty()) {
    std::string account, slice;
    if (!parseSimpleSliceRef(sliceText, &account, &slice)) {
      return Err(Error("invalid_slice", "invalid " + o.SliceFlag + " " + sliceText,
                       "Use account/slice, e.g. " + o.SliceFlag + " tarnwick/tarnwick."));
    }
    sliceRef.emplace();
    sliceRef->set_account(account);
    sliceRef->set_slice(slice);
    // Rebuilt from the parsed parts, so "acme:app" is shown and recorded as "acme/app".
    requestedSlice = account + "/" + slice;
    // A slice without a role asks for writer. The reverse, a role without a slice, is refused
    // below because there is nothing to apply it to.
    if (role.empty()) role = "writer";
  } else if (!role.empty()) {
    return Err(Error("invalid_args", o.RoleFlag + " requires " + o.SliceFlag,
                     "Pass " + o.SliceFlag + " account/slice alongside " + o.RoleFlag + "."));
  }
  std::string server = TrimSpace(o.ServerAddr);
  if (server.empty()) server = rpc::defaultServerAddr();
  // A configuration the new key cannot be saved beside is refused before
  // anything is registered.
  if (auto cfg = readConfigForSignIn(r); !cfg) return cfg.error();

  registerAgentOutput out;
  pendingAgentRegistration pending;
  auto stored = readPendingAgentRegistration(r);
  // A stored attempt is resumed only when server, username and email all match. The slice, role
  // and display name are not compared, so they may differ on the second run and the new values are
  // sent.
  if (stored && stored->ServerAddr == server && stored->Username == *username && stored->OwnerEmail == *email) {
    pending = *stored;
    out.Resumed = true;
    if (!opts.Quiet) r.errOut() << "resuming an earlier registration attempt for " << *username << "\n";
  } else {
    // A new token replaces the record of any earlier attempt that did not match.
    auto token = newRegistrationToken();
    if (!token) return token.error();
    pending = {server, *username, *email, *token, FormatRFC3339(pacer.now())};
    // Must succeed before anything is sent. If the process died after the server had created the
    // account and the token were not on disk, a new run could not show that the registration was
    // its own and would fail on the username.
    if (Err e = savePendingAgentRegistration(r, pending)) return e;
  }

  // Built once and reused for every attempt. The unchanged registration token is what ties a
  // repeat to the first request, which makes it possible to retry after a timeout.
  api::RegisterAgentRequest req;
  req.set_username(*username);
  req.set_owner_email(*email);
  req.set_display_name(o.DisplayName);
  req.set_registration_token(pending.Token);
  // Set only when a slice was given, so the server can tell "no request" from an empty reference.
  if (sliceRef) *req.mutable_requested_slice() = *sliceRef;
  req.set_requested_role(role);

  // Result needs a starting value. The loop runs at least once and replaces it before it is read.
  Result<api::RegisterAgentResponse> resp = Err(Canceled());
  bool reached = false;  // some attempt got as far as sending the request
  for (int attempt = 1; attempt <= kMaxAttempts; attempt++) {
    resp = registerAgentOnce(ctx, r, server, req, &reached);
    // Ends on success, on a final refusal or on the last attempt. With a limit of three, the
    // message and pause below happen at most twice.
    if (resp || !retryableRegisterError(resp.error()) || attempt == kMaxAttempts) break;
    if (!opts.Quiet) {
      r.errOut() << "registration attempt " << attempt << " did not complete (" << TerminalSafe(resp.error().TerminalText())
                 << "); retrying safely...\n";
    }
    // An interrupted pause becomes the result, so the handling after the loop sees it like a
    // failed attempt and can recognise a cancellation.
    if (Err e = pacer.sleep(ctx, kRetryPause)) {
      resp = e;
      break;
    }
    if (ctx.Done()) {
      resp = ctx.Error();
      break;
    }
  }
  if (!resp) {
    const Err& err = resp.error();
    // Nothing was sent, so the error can say so plainly and is marked as retriable. The pending
    // token is kept, and a re-run simply uses it again.
    if (retryableRegisterError(err) && !ctx.Error().Is(Canceled()) && !reached) {
      // No attempt got through to the server: nothing can have been made.
      Error e("server_unavailable", "could not reach " + server + " to register the agent: " + err.Text(),
              "Nothing was registered. Check the address (--server) and your network, then run the same command "
              "again.");
      e.Retriable = true;
      e.Cause = err;
      return Err(e);
    }
    // Here at least one attempt got past dialing, so the account may exist. The message leaves
    // that open, and the token stays on disk for the re-run to settle it.
    if (retryableRegisterError(err) && !ctx.Error().Is(Canceled())) {
      Error e("registration_incomplete", "could not confirm the registration with " + server + ": " + err.Text(),
              "The account may or may not have been created. Re-run the same command: it resumes this "
              "registration safely instead of failing on the username.");
      e.Cause = err;
      return Err(e);
    }
    // A cancelled attempt may have reached the server: keep the token so a
    // re-run completes that registration instead of failing on the name.
    if (isCancellation(ctx, err)) return err;
    // Only final failures reach this line. The token has no further use, and clearing it lets the
    // next run start afresh, for example with the same name after another problem is solved.
    clearPendingAgentRegistration(r);
    return mapRegisterRefusal(err, o.Command);
  }
  // The account may exist although no usable key came back. The pending token is kept so that the
  // hint to re-run can work.
  if (TrimSpace(resp->api_key()).empty() || TrimSpace(resp->subject_id()).empty()) {
    return Err(Error("agent_signup_failed", "server registered the agent without returning an API key",
                     "Re-run the same command to resume the registration."));
  }
  // Saving comes before clearing. If the key cannot be written, the pending token is still there
  // and a re-run can resume the registration.
  if (Err e = saveSignIn(r, server, resp->api_key(), resp->subject_id())) return e;
  clearPendingAgentRegistration(r);
  // Only a note for the doctor later: failing to keep it loses nothing.
  if (sliceRef) (void)saveRequestedAccess(r, {server, resp->subject_id(), requestedSlice, role, *email});
  // Compared with the trimmed input, so spaces around the name alone do not cause the note.
  if (!opts.Quiet && *username != TrimSpace(o.Username)) {
    r.errOut() << "note: the username " << TerminalSafeLine(TrimSpace(o.Username)) << " is registered as " << *username
               << " (usernames are kept in lower case, with '-' for '_')\n";
  }

  // The agent is registered and its key saved by now, so a web address that cannot be built leaves
  // the claim URL empty and does not turn success into an error.
  auto claim = cli::webRouteURL(o.WebURL, "claims");
  out.ServerAddr = server;
  out.SubjectID = resp->subject_id();
  out.Account = resp->account();
  out.OwnerEmail = *email;
  out.ClaimURL = claim ? *claim : std::string();
  out.ClaimInstructions = agentClaimInstructionsWithSlice(*email, out.ClaimURL, out.SubjectID, requestedSlice, role);
  out.RequestedSlice = requestedSlice;
  out.RequestedRole = sliceRef ? role : std::string();
  return out;
}

// For callers without a clock of their own. It supplies the default pacer and otherwise behaves
// the same.
Result<registerAgentOutput> registerAgent(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                                          const registerAgentOptions& o) {
  return registerAgent(ctx, r, opts, o, defaultPacer(r));
}

// Prints the result on standard output, while the progress notes from registerAgent go to standard
// error. JSON is handled before Quiet, so the object is still written when both are set.
Err runAuthRegisterAgent(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                         const registerAgentOptions& o, const Pacer& pacer) {
  auto out = registerAgent(ctx, r, opts, o, pacer);
  if (!out) return out.error();
  if (opts.JSONOutput()) return writeJSON(r, opts, out->ToJSON());
  if (opts.Quiet) return {};
  std::ostream& w = r.out();
  w << "registered agent " << out->SubjectID << " with account " << out->Account << "; API key saved to "
    << configPathText(r) << "\n";
  // The server has only recorded the request. Access follows when the owner accepts, so the line
  // says it is pending.
  if (!out->RequestedSlice.empty()) {
    w << "requested " << out->RequestedRole << " access to " << out->RequestedSlice << " (pending owner approval)\n";
  }
  w << "\nTell your owner (" << out->OwnerEmail << ") how to claim this agent:\n" << out->ClaimInstructions << "\n";
  // The account name from the server's reply is used to form the slice reference, for example "tw
  // init my-agent:home" for the account my-agent.
  w << "\nStart working in your home slice:\n  tw init " << out->Account << ":home\n";
  return {};
}

}  // namespace tw::auth
