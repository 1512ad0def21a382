// Agent invites: minting, listing and revoking join tokens, and redeeming one.
#include "auth/auth_invites.h"

#include <istream>
#include <ostream>

#include "api/plain_json.h"
#include "auth/credentials.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "rpc/call.h"
#include "rpc/target_policy.h"

namespace tw::auth {
namespace {

// Mints, lists, revokes and redeems the invites that let an agent register itself, and builds the
// commands for it. The first three run inside the user's session and call the server through
// sessionCall. Redeeming opens its own connection, identifies itself by the invite token in the
// request, and replaces the stored sign-in with the API key it receives. joinAgentInvite returns
// its result as data, and runAuthJoinInvite turns that into output. The join token and the API key
// are each handed out once, so failures after that point print the secret instead of losing it.
constexpr size_t kMaxPipedTokenBytes = 4096;

// Both halves must be present, so a half-filled reference never shows as "acme/". An unset
// protobuf message reads as empty strings, so callers may pass the slice field without testing for
// it, and they treat the empty result as no slice.
std::string slashRef(const api::SliceRef& ref) {
  if (ref.account().empty() || ref.slice().empty()) return "";
  return ref.account() + "/" + ref.slice();
}

// The use is tested first, so an invite carrying both marks shows as used, with the account that
// used it, for example "used:build-bot". Expiry is not a state here; the list prints that time in
// its own column.
std::string inviteState(const api::AgentInvite& inv) {
  if (!inv.consumed_at().empty()) return "used:" + inv.consumed_by_account();
  if (!inv.revoked_at().empty()) return "revoked";
  return "active";
}

// Gives "acme/web (writer)" for an invite with a slice and "-" without one, so the column is never
// blank and the tab-separated rows keep their shape.
std::string inviteSliceColumn(const api::AgentInvite& inv) {
  if (!inv.has_slice() || inv.slice().account().empty()) return "-";
  return inv.slice().account() + "/" + inv.slice().slice() + " (" + inv.role() + ")";
}

// The server's refusals of a join, with its own message and no cause: a
// refused token is no sign-in failure of this program.
Err mapJoinError(const Err& err) {
  // An error with no gRPC status in it did not come from the server's answer and goes back
  // unchanged.
  const StatusError* st = StatusOf(err);
  if (st == nullptr) return err;
  switch (st->code) {
    case StatusCode::AlreadyExists:
    case StatusCode::FailedPrecondition:
      return Error("join_failed", st->message, "Try again with a different --username.");
    case StatusCode::ResourceExhausted:
      return Error("rate_limited", st->message, "Too many agent join attempts from this address; try again later.");
    case StatusCode::Unauthenticated:
      return Error("invalid_invite", st->message,
                   "Ask your human owner to generate a fresh join token (tokens are single-use and expire).");
    // Other statuses, Unavailable for one, keep their original error and cause, since they say
    // nothing about the invite itself.
    default:
      return err;
  }
}

// Callers name Req and Resp because Resp appears only in the return type and cannot be deduced. Fn
// is deduced from the pointer to the stub method, which is called with the client context, the
// request and the place for the answer.
template <class Req, class Resp, class Fn>
Result<Resp> sessionCall(cli::Session& s, const char* method, const Req& req, Fn fn) {
  auto& stub = s.Client<api::AuthService>();
  return rpc::Call(s.Conn(), s.Ctx(), method,
                   [&](grpc::ClientContext& c, Resp* out) -> grpc::Status { return (stub.*fn)(&c, req, out); });
}

}  // namespace

// Slice, role and suggested username are left out when empty, so a reader of the JSON must not
// count on them; the remaining members are added whatever they hold.
Json createAgentInviteOutput::ToJSON() const {
  JSONObject o;
  o.Add("invite_id", InviteID);
  o.Add("token", Token);
  o.AddOmitEmpty("slice", Slice);
  o.AddOmitEmpty("role", Role);
  o.AddOmitEmpty("suggested_username", SuggestedUsername);
  o.Add("expires_at", ExpiresAt);
  o.Add("join_command", JoinCommand);
  return std::move(o).Build();
}

// The API key is deliberately no member here: it goes to the configuration file, and the JSON
// carries only what identifies the agent and its access.
Json joinAgentInviteOutput::ToJSON() const {
  JSONObject o;
  o.Add("server_addr", ServerAddr);
  o.Add("agent_subject_id", AgentSubjectID);
  o.Add("account", Account);
  o.AddOmitEmpty("slice", Slice);
  o.AddOmitEmpty("role", Role);
  return std::move(o).Build();
}

Err runAuthCreateAgentInvite(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                             const std::string& slice, const std::string& role, const std::string& username,
                             Duration expires) {
  // Checked before a session is opened, so a zero or negative lifetime costs no connection.
  if (expires <= Duration::zero()) {
    return Error("invalid_args", "--expires must be positive", "Pass a duration such as --expires 24h.");
  }
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::CreateAgentInviteRequest req;
    req.set_role(TrimSpace(role));
    req.set_suggested_username(TrimSpace(username));
    // The request carries whole seconds: the default of 24h is sent as 86400.
    req.set_expires_in_seconds(std::chrono::duration_cast<std::chrono::seconds>(expires).count());
    // A blank slice leaves the field unset, and the invite then grants no slice. Resolving the
    // reference takes the session's connection and configuration, which is why it happens in here
    // and not before.
    if (std::string sl = TrimSpace(slice); !sl.empty()) {
      auto ref = cli::resolveSliceRefInput(r, s.Ctx(), &s.Conn(), sl, s.Config());
      if (!ref) return ref.error();
      *req.mutable_slice() = *ref;
    }
    auto resp = sessionCall<api::CreateAgentInviteRequest, api::CreateAgentInviteResponse>(
        s, "AuthService/CreateAgentInvite", req, &api::AuthService::Stub::CreateAgentInvite);
    if (!resp) return resp.error();
    // What is shown comes from the server's answer and not from the flags, so a role left blank on
    // the command line appears as the server filled it in.
    const auto& inv = resp->invite();
    createAgentInviteOutput out;
    out.InviteID = inv.id();
    out.Token = resp->token();
    out.Slice = slashRef(inv.slice());
    out.Role = inv.role();
    out.SuggestedUsername = inv.suggested_username();
    out.ExpiresAt = inv.expires_at();
    out.JoinCommand = "tw auth join " + out.Token;
    // With a suggested name the command reads "tw auth join TOKEN --username build-bot". Without
    // one the option is left off, rather than given an empty value.
    if (!out.SuggestedUsername.empty()) out.JoinCommand += " --username " + out.SuggestedUsername;
    // JSON is decided before quiet, so with both set the full object is printed. It goes through
    // writeSecretJSON because the token cannot be fetched again if the writer fails.
    if (opts.JSONOutput()) return writeSecretJSON(r, opts, out.ToJSON(), out.Token, "the invite token");
    if (opts.Quiet) {
      // Quiet still prints the token, alone on its line, so a script can capture it; dropping it
      // would leave an invite nobody can redeem.
      r.out() << out.Token << "\n";
      return {};
    }
    std::ostream& w = r.out();
    w << "created single-use agent invite " << out.InviteID << " (expires " << out.ExpiresAt << ")\n";
    if (!out.Slice.empty()) w << "slice access: " << out.Slice << " (" << out.Role << ")\n";
    w << "\nGive this command to your agent (token shown once):\n  " << out.JoinCommand << "\n";
    return {};
  });
}

Err runAuthListAgentInvites(const Context& ctx, const cli::Runner& r, const cli::Options& opts) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::ListAgentInvitesRequest req;
    auto resp = sessionCall<api::ListAgentInvitesRequest, api::ListAgentInvitesResponse>(
        s, "AuthService/ListAgentInvites", req, &api::AuthService::Stub::ListAgentInvites);
    if (!resp) return resp.error();
    if (opts.JSONOutput()) {
      // No invites is a null list, not an empty one.
      Json list = nullptr;
      for (const auto& inv : resp->invites()) {
        if (list.is_null()) list = Json::array();
        list.push_back(tw::api::PlainJSON(inv));
      }
      return writeJSON(r, opts, list);
    }
    std::ostream& w = r.out();
    for (const auto& inv : resp->invites()) {
      // One invite a row, split by tabs: id, state, slice with role, expiry. Scripts may cut on
      // the tabs, so a new column belongs at the end.
      w << inv.id() << "\t" << inviteState(inv) << "\t" << inviteSliceColumn(inv) << "\texpires " << inv.expires_at()
        << "\n";
    }
    // Quiet drops this note, so an empty list then prints nothing that could be taken for a row.
    if (resp->invites().empty() && !opts.Quiet) w << "no agent invites\n";
    return {};
  });
}

Err runAuthRevokeAgentInvite(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                             const std::string& inviteID) {
  // Trimmed once up front, so the request and both forms of output name the same id.
  std::string id = TrimSpace(inviteID);
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::RevokeAgentInviteRequest req;
    req.set_invite_id(id);
    // The answer is an empty message: the absence of an error is the whole confirmation, and the
    // output below is built from the id that was sent.
    auto resp = sessionCall<api::RevokeAgentInviteRequest, api::Empty>(s, "AuthService/RevokeAgentInvite", req,
                                                                       &api::AuthService::Stub::RevokeAgentInvite);
    if (!resp) return resp.error();
    if (opts.JSONOutput()) {
      Json o = Json::object();
      o["invite_id"] = id;
      o["revoked"] = true;
      return writeJSON(r, opts, o);
    }
    if (!opts.Quiet) r.out() << "revoked agent invite " << id << "\n";
    return {};
  });
}

Result<joinAgentInviteOutput> joinAgentInvite(const Context& ctx, const cli::Runner& r,
                                              const joinAgentInviteOptions& o) {
  // A token is settled in this order: the one passed in, standard input if that is "-", then the
  // environment. Only after that are the configuration checked, the server dialled and the invite
  // spent.
  std::string token = TrimSpace(o.Token);
  if (token == "-") {
    std::istream& in = r.in();
    std::string raw(kMaxPipedTokenBytes, '\0');
    // Reads to the end of input or until the buffer is full. Input shorter than the buffer sets
    // the stream's fail bit, which is normal here, so only bad() counts as an error.
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    if (in.bad()) return Err(MakeError("reading standard input: read error"));
    // Cuts the buffer to what arrived, or the unused zero bytes would stay in the token: 40
    // characters and a newline give 41 bytes, and trimming leaves 40.
    raw.resize(static_cast<size_t>(in.gcount()));
    token = TrimSpace(raw);
  }
  // Also reached when standard input held nothing but blanks, so "-" with empty input falls back
  // to the variable as well.
  if (token.empty()) token = TrimSpace(r.Getenv("TW_JOIN_TOKEN"));
  if (token.empty()) {
    return Err(Error("invalid_args", "an invite token (" + std::string(inviteTokenPrefix) + "...) is required",
                     "Ask your human owner for a join token via 'tw auth create-agent-invite' or the Tarnwick web UI "
                     "(Connect an Agent)."));
  }
  std::string server = TrimSpace(o.ServerAddr);
  // Settled here rather than left to the flag's default, so callers that build the options
  // themselves may leave the server blank. The same value is dialled, saved and reported.
  if (server.empty()) server = rpc::defaultServerAddr();
  // The invite is single-use: refuse a configuration the key could not be
  // saved beside before spending it.
  if (auto cfg = readConfigForSignIn(r); !cfg) return cfg.error();

  auto conn = r.dialServer(ctx, server);
  if (!conn) return conn.error();
  auto stub = authStub(*conn);
  api::JoinAgentInviteRequest req;
  req.set_token(token);
  req.set_username(TrimSpace(o.Username));
  req.set_display_name(TrimSpace(o.DisplayName));
  auto resp = rpc::Call(*conn, ctx.WithToken(""), "AuthService/JoinAgentInvite",
                        [&](grpc::ClientContext& c, api::JoinAgentInviteResponse* out) -> grpc::Status {
                          return stub->JoinAgentInvite(&c, req, out);
                        });
  if (!resp) return mapJoinError(resp.error());
  // An answer without a key or a subject id is refused before saveSignIn, so it cannot replace a
  // working sign-in with an unusable one.
  if (TrimSpace(resp->api_key()).empty() || TrimSpace(resp->agent_subject_id()).empty()) {
    return Err(Error("join_failed", "server completed join without returning an API key"));
  }
  // Can still fail after the earlier check: saveSignIn tests the key's text, reads the file again
  // and then writes it.
  if (Err e = saveSignIn(r, server, resp->api_key(), resp->agent_subject_id())) {
    // The invite is spent and the key exists nowhere else: hand it over once.
    r.out() << resp->api_key() << "\n" << std::flush;
    Error failed("sign_in_not_saved",
                 "joined as " + resp->account() + " but could not save the API key: " + e.Text(),
                 "The API key was printed on standard output and is not shown again; keep it safe, fix the "
                 "problem, then run tw auth use-key and paste it.");
    failed.Cause = e;
    return Err(failed);
  }
  joinAgentInviteOutput out;
  out.ServerAddr = server;
  out.AgentSubjectID = resp->agent_subject_id();
  out.Account = resp->account();
  out.Slice = slashRef(resp->slice());
  out.Role = resp->role();
  return out;
}

Err runAuthJoinInvite(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                      const joinAgentInviteOptions& o) {
  // The sign-in is already saved when this returns a result, so a failure in the output below does
  // not undo the join.
  auto out = joinAgentInvite(ctx, r, o);
  if (!out) return out.error();
  if (opts.JSONOutput()) return writeJSON(r, opts, out->ToJSON());
  // Nothing needs printing in quiet mode, as the key is already in the configuration.
  if (opts.Quiet) return {};
  std::ostream& w = r.out();
  w << "joined Tarnwick as agent " << out->AgentSubjectID << " (account " << out->Account << "); API key saved to "
    << configPathText(r) << "\n";
  if (!out->Slice.empty()) {
    w << "granted " << out->Role << " access to " << out->Slice << "\n\nStart working:\n  tw init " << out->Slice
      << "\n";
  } else {
    // Without a granted slice the hint points at the agent's own account: for build-bot it prints
    // "tw init build-bot/home".
    w << "\nStart working in your home slice:\n  tw init " << out->Account << "/home\n";
  }
  return {};
}

// Each Run closure copies the runner but keeps only the pointer to the options, which must
// therefore outlive the commands. The options are read when a command runs, so values set after
// this function returns are seen.
std::vector<std::unique_ptr<cli::Command>> authInviteCommands(const cli::Runner& r, cli::Options* opts) {
  std::string prefix(inviteTokenPrefix);
  std::vector<std::unique_ptr<cli::Command>> out;

  auto create = std::make_unique<cli::Command>(
      "create-agent-invite", "Mint a single-use join token (" + prefix + "...) to onboard an agent in one command");
  create->Long = "Create a short-lived, single-use join token (\"" + prefix +
                 "...\") that a coding\nagent can pass to 'tw auth join' or 'tw onboard --join' to register itself,\n"
                 "link ownership to your account, and automatically receive access to a slice.";
  create->Args = cli::NoArgs(
      "tw auth create-agent-invite [--slice account/slice] [--role contributor|writer|reader|admin] [--username "
      "NAME] [--expires 24h]");
  auto& cf = create->Flags();
  cf.String("slice", "", "", "slice to grant the joining agent access to (account/slice)");
  cf.String("role", "", "", "role on --slice: reader, contributor (default), writer, or admin");
  cf.String("username", "", "", "optional suggested username for the joining agent");
  cf.DurationFlag("expires", "", std::chrono::hours(24), "invite token lifetime (default 24h, max 168h)");
  cf.String("web-url", "", rpc::defaultWebURL(), "web app base URL");
  cli::WithSchemaOutput<createAgentInviteOutput>(create.get());
  cli::SendsText(create.get());
  create->Run = [r, opts](const Context& ctx, cli::Command& cmd, const std::vector<std::string>&) -> Err {
    // The token is shown once: output options that cannot work fail first.
    if (Err e = cli::CheckCommandOutput(cmd, *opts)) return e;
    const auto& f = cmd.Flags();
    return runAuthCreateAgentInvite(ctx, r, *opts, f.GetString("slice"), f.GetString("role"),
                                    f.GetString("username"), f.GetDuration("expires"));
  };
  out.push_back(std::move(create));

  auto list = std::make_unique<cli::Command>("list-agent-invites", "List agent join invites you created");
  list->Args = cli::NoArgs("tw auth list-agent-invites [--json]");
  cli::SendsText(list.get());
  list->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>&) -> Err {
    return runAuthListAgentInvites(ctx, r, *opts);
  };
  out.push_back(std::move(list));

  auto revoke = std::make_unique<cli::Command>("revoke-agent-invite <invite-id>", "Revoke an unused agent join invite");
  revoke->Args = cli::ExactArgs(1, "tw auth revoke-agent-invite <invite-id>");
  cli::SendsText(revoke.get());
  revoke->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Err {
    // ExactArgs(1) has already turned away any other count, so args[0] exists.
    return runAuthRevokeAgentInvite(ctx, r, *opts, args[0]);
  };
  out.push_back(std::move(revoke));

  auto join = std::make_unique<cli::Command>(
      "join [token]", "Join Tarnwick as an agent using a single-use invite token (" + prefix + "...)");
  join->Long = "Redeem a single-use human-minted join token (\"" + prefix +
               "...\") to register this\nagent, link co-ownership to the inviting human, grant any invited slice "
               "access,\nand save the resulting API key as the CLI credential.\n\n"
               "Pass the token as an argument, via --token - (reads from stdin), or in the\nTW_JOIN_TOKEN environment "
               "variable.";
  join->Args = cli::MaxArgs(1, "tw auth join [token] [--token -] [--username NAME] [--display-name NAME] [--server addr]");
  auto& jf = join->Flags();
  jf.String("server", "", rpc::defaultServerAddr(), "server gRPC address");
  jf.String("token", "", "", "invite token (or '-' to read from stdin; also honors TW_JOIN_TOKEN)");
  jf.String("username", "", "", "desired agent username (optional; uses invite suggestion or auto-generates)");
  jf.String("display-name", "", "", "human-readable display name");
  cli::WithSchemaOutput<joinAgentInviteOutput>(join.get());
  cli::SendsText(join.get());
  join->Run = [r, opts](const Context& ctx, cli::Command& cmd, const std::vector<std::string>& args) -> Err {
    const auto& f = cmd.Flags();
    // Changed tells a server the user typed from the flag's default, which the value alone cannot
    // show.
    if (Err e = cli::checkServerFlag(r, f.GetString("server"), f.Changed("server"))) return e;
    std::string flagToken = f.GetString("token");
    // Two sources are refused rather than ranked, so an invite is not spent by mistake on the
    // wrong one.
    if (!args.empty() && !flagToken.empty()) {
      return Error("invalid_args", "pass the invite token either as an argument or with --token, not both");
    }
    std::string token = args.empty() ? flagToken : args[0];
    // Neither "-" nor a blank token puts the secret on the command line, so those cases get no
    // warning.
    if (!token.empty() && TrimSpace(token) != "-") {
      warnSecretOnCommandLine(r, *opts, "an invite token",
                              "pipe it in with --token - or set TW_JOIN_TOKEN instead.");
    }
    // Filled by position, and the fields set here are all strings: a swapped pair would still
    // compile and could send the token as a name.
    return runAuthJoinInvite(ctx, r, *opts,
                             {f.GetString("server"), token, f.GetString("username"), f.GetString("display-name")});
  };
  out.push_back(std::move(join));
  return out;
}

}  // namespace tw::auth
