// claims list and claims accept: co-ownership of agents registered with the
// caller's verified e-mail.
#include "auth/claims.h"

#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "rpc/call.h"

namespace tw::auth {
namespace {

// Lists the agent accounts waiting for the caller and accepts one of them by subject ID. Both run
// functions open a session, make one AuthService call through rpc::Call and pass a failed call
// through claimsError, which swaps some status codes for errors with a next step. On success they
// write JSON or plain text. claimsCommand wires them to the command line; the first column of the
// list is the argument that accept takes. A slice is shown as "account/slice", or not at all when
// either half is empty.
std::string sliceText(const api::SliceRef& ref) {
  if (ref.account().empty() || ref.slice().empty()) return "";
  return ref.account() + "/" + ref.slice();
}

}  // namespace

// The requested slice and role are left out when empty, so a reader of the JSON must treat both
// keys as optional; the other keys are written even when their value is empty.
Json pendingClaimOutput::ToJSON() const {
  JSONObject o;
  o.Add("agent_subject_id", AgentSubjectID);
  o.Add("agent_display_name", AgentDisplayName);
  o.Add("account", Account);
  o.Add("owner_email", OwnerEmail);
  o.Add("created_at", CreatedAt);
  o.AddOmitEmpty("requested_slice", RequestedSlice);
  o.AddOmitEmpty("requested_role", RequestedRole);
  return std::move(o).Build();
}

// A null error and an error that carries no status come back unchanged, so callers can pass on
// whatever they got. The mapped errors keep the server's message and change only the code and the
// hint.
Err claimsError(Err err) {
  if (!err) return err;
  const StatusError* st = StatusOf(err);
  if (st == nullptr) return err;
  switch (st->code) {
    case StatusCode::NotFound:
      return Error("claim_not_found", st->message,
                   "Run tw claims list to see agents registered with your verified email.");
    case StatusCode::FailedPrecondition:
    case StatusCode::Unavailable:
      return Error("claim_unavailable", st->message, "The server could not verify your email; try again later.");
    default:
      return err;
  }
}

Err runClaimsList(const Context& ctx, const cli::Runner& r, const cli::Options& opts) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::ListPendingClaimsRequest req;
    auto& stub = s.Client<api::AuthService>();
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "AuthService/ListPendingClaims",
                          [&](grpc::ClientContext& c, api::ListPendingClaimsResponse* out) -> grpc::Status {
                            return stub.ListPendingClaims(&c, req, out);
                          });
    if (!resp) return claimsError(resp.error());
    std::vector<pendingClaimOutput> claims;
    for (const auto& c : resp->claims()) {
      // The values are positional and must follow the field order of pendingClaimOutput. A slice
      // reference with only one half becomes "", which also drops the "requests" column below.
      claims.push_back({c.agent_subject_id(), c.agent_display_name(), c.account(), c.owner_email(), c.created_at(),
                        sliceText(c.requested_slice()), c.requested_role()});
    }
    // JSON output returns before the hints further down, so an empty result is a bare [] with
    // nothing else on the output.
    if (opts.JSONOutput()) {
      Json list = Json::array();
      for (const auto& c : claims) list.push_back(c.ToJSON());
      return writeJSON(r, opts, list);
    }
    std::ostream& w = r.out();
    for (const auto& c : claims) {
      w << c.AgentSubjectID << "\t" << c.Account << "\t" << c.AgentDisplayName << "\t" << c.CreatedAt;
      if (!c.RequestedSlice.empty()) w << "\trequests " << c.RequestedRole << " on " << c.RequestedSlice;
      w << "\n";
    }
    // Quiet silences only this explanation; claim rows are printed regardless. The server's list
    // of verified emails picks the text: with none, the user must verify one first, otherwise the
    // addresses already searched are shown.
    if (claims.empty() && !opts.Quiet) {
      if (resp->verified_emails().empty()) {
        w << "no agent accounts are waiting to be claimed: your account has no verified email.\n"
             "hint: add and verify the email the agent was registered with in your profile, then run tw claims "
             "list again.\n";
      } else {
        std::vector<std::string> emails(resp->verified_emails().begin(), resp->verified_emails().end());
        w << "no agent accounts are waiting to be claimed for your verified email(s): " << Join(emails, ", ")
          << "\nhint: an agent can be claimed only by an account with the email it was registered with as a "
             "verified email.\n"
             "      If it was registered with another address, add and verify that address in your profile, then "
             "run tw claims list again.\n";
      }
    }
    return {};
  });
}

Err runClaimsAccept(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& subjectID,
                    bool grantSlice) {
  // Trimmed once, so the ID sent to the server and the one echoed in the JSON are the same.
  std::string agent = TrimSpace(subjectID);
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::AcceptClaimRequest req;
    req.set_agent_subject_id(agent);
    req.set_grant_requested_slice(grantSlice);
    auto& stub = s.Client<api::AuthService>();
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "AuthService/AcceptClaim",
                          [&](grpc::ClientContext& c, api::AcceptClaimResponse* out) -> grpc::Status {
                            return stub.AcceptClaim(&c, req, out);
                          });
    if (!resp) return claimsError(resp.error());
    // What was granted is read from the response, not from grantSlice: asking for the grant when
    // the server reports no slice prints no grant line and adds no granted keys.
    std::string granted = sliceText(resp->granted_slice());
    if (opts.JSONOutput()) {
      Json o = Json::object();  // keys in alphabetical order
      o["account"] = resp->account();
      o["agent_subject_id"] = agent;
      if (!granted.empty()) {
        o["granted_role"] = resp->granted_role();
        o["granted_slice"] = granted;
      }
      return writeJSON(r, opts, o);
    }
    if (opts.Quiet) return {};
    r.out() << "you now co-own account " << resp->account() << "\n";
    if (!granted.empty()) r.out() << "granted " << resp->granted_role() << " access to " << granted << "\n";
    return {};
  });
}

std::unique_ptr<cli::Command> claimsCommand(const cli::Runner& r, cli::Options* opts) {
  auto claims = std::make_unique<cli::Command>("claims", "Claim co-ownership of agents registered with your email");
  claims->Annotations[std::string(cli::kSchemaGroup)] = "true";
  claims->Run = cli::RequireSubcommand("claims");

  auto list = std::make_unique<cli::Command>("list", "List agent accounts waiting for you to claim them");
  list->Args = cli::NoArgs("tw claims list [--json]");
  cli::SendsText(list.get());
  // The runner is captured by value but opts by pointer, read when the command runs. The options
  // must therefore outlive the command tree.
  list->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>&) -> Err {
    return runClaimsList(ctx, r, *opts);
  };
  claims->AddCommand(std::move(list));

  auto accept = std::make_unique<cli::Command>(
      "accept <agent-subject-id>", "Become a co-owner of an agent's account (and grant its requested slice access if any)");
  accept->Args = cli::ExactArgs(1, "tw claims accept <agent-subject-id> [--grant-slice=true|false]");
  // On by default, so a plain accept also asks for the slice grant; --grant-slice=false takes
  // co-ownership alone.
  accept->Flags().Bool("grant-slice", "", true, "also grant the agent's requested slice role when present");
  cli::SendsText(accept.get());
  accept->Run = [r, opts](const Context& ctx, cli::Command& cmd, const std::vector<std::string>& args) -> Err {
    return runClaimsAccept(ctx, r, *opts, args[0], cmd.Flags().GetBool("grant-slice"));
  };
  claims->AddCommand(std::move(accept));
  return claims;
}

}  // namespace tw::auth
