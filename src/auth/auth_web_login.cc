// auth web-login: a short-lived web key behind a browser sign-in link that
// carries the key in the URL fragment.
#include "auth/auth_web_login.h"

#include <ostream>

#include "auth/api_keys.h"
#include "base/coded_error.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/url.h"
#include "cli/model.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/validators.h"
#include "cli/web_links.h"
#include "rpc/call.h"
#include "rpc/target_policy.h"

namespace tw::auth {
namespace {

// Creates a short-lived API key on the server and wraps it in a browser sign-in link.
// authWebLoginCommand declares the flags and passes them to runAuthWebLogin, which checks the
// lifetime, role, path and web address first and then opens a session to make the key. The secret
// from the reply goes into the link's fragment, and the link goes to standard output while the
// key's details go to standard error.
const char* kWebLoginLong =
    "Mint a short-lived, revocable API key (purpose \"web\") and print a browser\n"
    "sign-in URL that sets an HttpOnly web session cookie for the agent.\n\n"
    "The credential travels in the URL fragment (#key=...) so it is never sent in\n"
    "HTTP requests, server logs, or Referer headers, and is stripped from browser\n"
    "history as soon as the page loads.\n\n"
    "The sign-in URL is printed alone on stdout so scripts can capture it; session\n"
    "details and the revoke command go to stderr.\n\n"
    "  tw auth web-login\n"
    "  tw auth web-login --expires 2h --slice acme/payments --role reader\n"
    "  tw auth web-login --agent release-bot --open";

}  // namespace

Json authWebLoginOutput::ToJSON() const {
  JSONObject o;
  o.Add("account", Account);
  o.Add("agent_subject_id", AgentSubjectID);
  o.Add("key", Key.ToJSON());
  o.AddOmitEmpty("expires_at", ExpiresAt);
  o.Add("url", URL);
  o.Add("revoke_command", RevokeCommand);
  return std::move(o).Build();
}

// Returns the trimmed path. An empty one is valid and means that no return page was asked for.
Result<std::string> validateWebLoginPath(const std::string& path) {
  std::string p = TrimSpace(path);
  if (p.empty()) return p;
  // Browsers read "//host/x" as an address on another host, so a double slash is refused although
  // it starts with '/'. The explicit length 3 is needed because a NUL would otherwise end the
  // character set early.
  if (p[0] != '/' || HasPrefix(p, "//") || p.find_first_of(std::string("\r\n\0", 3)) != std::string::npos) {
    return Err(Error("invalid_path", "invalid --path " + GoQuote(path) + ": must be a relative path starting with '/'",
                     "Pass a Tarnwick web path such as /slices/acme/app or /accounts/my-agent."));
  }
  return p;
}

Err runAuthWebLogin(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                    const authWebLoginOptions& o) {
  std::string expires = TrimSpace(o.Expires);
  // A blank lifetime gets the flag's own default, so callers that fill the options themselves may
  // leave it empty.
  auto seconds = parseAPIKeyDuration(expires.empty() ? "24h" : expires);
  if (!seconds) return seconds.error();
  auto role = model::NormalizeAPIKeyMaxRole(o.MaxRole);
  if (!role) return Error("invalid_role", role.error().Text(), "Use reader, contributor, or writer.");
  auto path = validateWebLoginPath(o.Path);
  if (!path) return path.error();
  std::string name = TrimSpace(o.Name);
  if (name.empty()) name = "web-session";
  // The web address is checked before the key exists: a key made for a link
  // that cannot be built would stay valid and unseen.
  std::string route = "agent-login";
  // Escaping keeps a '?', '&' or '#' inside the path part of the returnTo value; unescaped, it
  // would end that value early.
  if (!path->empty()) route += "?returnTo=" + QueryEscape(*path);
  auto base = cli::webRouteURL(o.WebURL, route);
  if (!base) return base.error();

  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::CreateApiKeyRequest req;
    req.set_agent(o.Agent);
    req.set_name(name);
    for (const auto& sl : o.Slices) req.add_slices(sl);
    req.set_max_role(*role);
    req.set_expires_in_seconds(*seconds);
    // Marks the key as a web session key on the server; the other fields are the ones the caller
    // can choose.
    req.set_purpose("web");
    auto& stub = s.Client<api::AuthService>();
    auto resp = rpc::Call(s.Conn(), s.Ctx(), "AuthService/CreateApiKey",
                          [&](grpc::ClientContext& c, api::CreateApiKeyResponse* out) -> grpc::Status {
                            return stub.CreateApiKey(&c, req, out);
                          });
    if (!resp) return authKeysError(resp.error());

    authWebLoginOutput out;
    out.Account = resp->account();
    out.AgentSubjectID = resp->agent_subject_id();
    // A reply may lack the key record, which is passed on as null instead of as an empty record.
    out.Key = apiKeyToOutput(resp->has_key() ? &resp->key() : nullptr);
    out.ExpiresAt = out.Key.ExpiresAt;
    // The fragment has to come last, after any returnTo query, because everything behind '#'
    // belongs to it. The secret is escaped to survive as one value.
    out.URL = *base + "#key=" + QueryEscape(resp->secret());
    out.RevokeCommand = "tw auth keys revoke " + out.Key.ID;
    // The key belongs to the named agent, so the revoke command must name the same agent.
    if (std::string agent = TrimSpace(o.Agent); !agent.empty()) out.RevokeCommand += " --agent " + agent;
    if (o.Open) (void)cli::openBrowserURL(out.URL);  // the printed link works all the same

    // In JSON mode the link and the revoke command are part of the object, so the notes on
    // standard error are skipped.
    if (opts.JSONOutput()) return writeSecretJSON(r, opts, out.ToJSON(), out.URL, "the sign-in link");
    // Flushed at once, so the link comes before the notes when both streams share a terminal.
    r.out() << out.URL << "\n" << std::flush;
    // Quiet drops the notes but not the link, which is the command's result.
    if (!opts.Quiet) {
      std::string owner = out.Account.empty() ? out.AgentSubjectID : out.Account;
      std::ostream& e = r.errOut();
      e << "web session key " << out.Key.ID << " for " << owner;
      if (!out.Key.ExpiresAt.empty()) e << " (expires " << out.Key.ExpiresAt << ")";
      e << "\ntreat this URL as a secret; sign out in the browser or run: " << out.RevokeCommand << "\n";
    }
    return {};
  });
}

// The runner is copied into the Run callback, but opts is kept as a pointer and read when the
// command runs. It must therefore outlive the command.
std::unique_ptr<cli::Command> authWebLoginCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("web-login", "Mint a short-lived browser sign-in link for an agent");
  cmd->Long = kWebLoginLong;
  cmd->Args = cli::NoArgs(
      "tw auth web-login [--agent username] [--expires 24h] [--name label] [--slice account/slice]... [--role "
      "reader|contributor|writer] [--path /...] [--web-url url] [--open]");
  auto& f = cmd->Flags();
  f.String("agent", "", "", "agent account name (for owners creating a web link for an agent); omit for yourself");
  f.String("name", "", "web-session", "label for the web session API key");
  // Repeating the flag adds one slice each time; with none given, the request carries no slice
  // limit.
  f.StringArray("slice", "", {}, "limit the web session to a slice (<account>/<slice>); repeatable");
  f.String("role", "", "", "cap maximum role in the web session to reader, contributor, or writer");
  f.String("expires", "", "24h", "web session lifetime as a duration (e.g. 1h, 24h, or 7d)");
  f.String("path", "", "", "relative web path to open after signing in (e.g. /slices/acme/app)");
  f.String("web-url", "", rpc::defaultWebURL(), "web app base URL");
  f.Bool("open", "", false, "open the sign-in URL in the local browser");
  cli::WithSchemaOutput<authWebLoginOutput>(cmd.get());
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts](const Context& ctx, cli::Command& c, const std::vector<std::string>&) -> Err {
    // The link is shown once: output options that cannot work fail first.
    if (Err e = cli::CheckCommandOutput(c, *opts)) return e;
    const auto& fl = c.Flags();
    // The values are matched by position, so their order must follow the fields of
    // authWebLoginOptions. Most are strings, and two swapped ones would still compile.
    authWebLoginOptions o{fl.GetString("agent"),   fl.GetString("name"), fl.GetStringArray("slice"),
                          fl.GetString("role"),    fl.GetString("expires"), fl.GetString("path"),
                          fl.GetString("web-url"), fl.GetBool("open")};
    return runAuthWebLogin(ctx, r, *opts, o);
  };
  return cmd;
}

}  // namespace tw::auth
