// The auth command group: its members, in the order they are attached.
#include "auth/commands.h"

#include "auth/auth_invites.h"
#include "auth/auth_keys.h"
#include "auth/auth_login.h"
#include "auth/auth_register_agent.h"
#include "auth/auth_service_cmd.h"
#include "auth/auth_status.h"
#include "auth/auth_web_login.h"
#include "cli/schema_meta.h"
#include "cli/text_args.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "rpc/target_policy.h"

namespace tw::auth {
namespace {

using cli::Command;
using Args = std::vector<std::string>;

// Builds the auth command group. Each builder sets a command's usage, flags and a Run closure; the
// closure reads the parsed flags into an options value and hands it to a run function, so no
// sign-in work happens while the tree is built. authCommand creates the parent and attaches the
// single commands first, then the invite and key commands, which arrive as lists. The closures
// share one cli::Options through a pointer that must stay valid until the chosen command has run.
const char* kRegisterAgentLong =
    "Register this agent with its own personal account, home slice, and a\n"
    "long-lived API key, without a browser or a human. The key is saved as the CLI\n"
    "credential and never printed.\n\n"
    "Username rules: 4-63 characters; lowercase letters, digits and '-' (uppercase\n"
    "is lowered and '_' becomes '-'); must not start or end with '-'; must be\n"
    "unique across Tarnwick; some names are reserved.\n\n"
    "--email names the human who may later claim co-ownership. They sign in at\n"
    "<web-url>/claims with that (verified) email and accept the agent. Pass\n"
    "--request-slice (and optional --request-role) so they can also grant access to\n"
    "a target slice in the same click.\n\n"
    "Safe to retry: an interrupted registration is remembered and the same command\n"
    "resumes it instead of failing because the username is now taken.";

// The token, browser and server choices are only gathered here; runAuthLogin decides between them.
// Nothing in this builder stops --clerk and --clerk-token from being given together.
std::unique_ptr<Command> loginCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("login", "Log in to a Tarnwick server (Clerk browser flow by default)");
  cmd->Args = cli::NoArgs("tw auth login [--server addr] [--clerk | --clerk-token JWT]");
  auto& f = cmd->Flags();
  f.String("server", "", rpc::defaultServerAddr(), "server gRPC address");
  f.String("clerk-token", "", "", "log in with a Clerk session JWT (use '-' to read from stdin)");
  f.Bool("clerk", "", false, "log in via the browser-based Clerk flow");
  f.String("web-url", "", rpc::defaultWebURL(), "web base URL for the --clerk browser flow");
  cmd->Run = [r, opts](const Context& ctx, Command& c, const Args&) -> Err {
    const auto& fl = c.Flags();
    // Changed tells whether the user typed --server. The value alone can't show that, because an
    // untouched flag already holds the default address. The check comes first so that a refused
    // server ends the command before any login step.
    if (Err e = cli::checkServerFlag(r, fl.GetString("server"), fl.Changed("server"))) return e;
    // Positional initialisation: the order must match the fields of authLoginOptions. Three of the
    // four are strings, so two swapped ones would still compile.
    authLoginOptions o{fl.GetString("server"), fl.GetString("clerk-token"), fl.GetBool("clerk"),
                       fl.GetString("web-url")};
    return runAuthLogin(ctx, r, *opts, o, defaultPacer(r));
  };
  return cmd;
}

std::unique_ptr<Command> statusCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("status", "Show current authentication status");
  cmd->Args = cli::NoArgs("tw auth status [--format text|json] [--json]");
  // Ties authStatusOutput to the command as its output type, so a change to that record also
  // changes what the command declares.
  cli::WithSchemaOutput<authStatusOutput>(cmd.get());
  cmd->Run = [r, opts](const Context& ctx, Command&, const Args&) -> Err { return runAuthStatus(ctx, r, *opts); };
  return cmd;
}

std::unique_ptr<Command> tokenCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("token", "Print the validated bearer token");
  cmd->Args = cli::NoArgs("tw auth token");
  cmd->Run = [r, opts](const Context& ctx, Command&, const Args&) -> Err { return runAuthToken(ctx, r, *opts); };
  return cmd;
}

// Logout gets no context, unlike status and token: its Run ignores the one it is given and passes
// only the runner and the options.
std::unique_ptr<Command> logoutCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("logout", "Clear saved authentication credentials");
  cmd->Args = cli::NoArgs("tw auth logout [--format text|json] [--json]");
  cmd->Run = [r, opts](const Context&, Command&, const Args&) -> Err { return runAuthLogout(r, *opts); };
  return cmd;
}

// The flags have no required marker, so a missing --username or --email arrives in
// runAuthRegisterAgent as an empty string.
std::unique_ptr<Command> registerAgentCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("register-agent",
                                       "Register this agent with its own account and API key (no browser)");
  cmd->Long = kRegisterAgentLong;
  cmd->Args = cli::NoArgs(
      "tw auth register-agent --username NAME --email OWNER_EMAIL [--display-name NAME] [--request-slice "
      "account/slice] [--request-role writer] [--server addr]");
  auto& f = cmd->Flags();
  f.String("server", "", rpc::defaultServerAddr(), "server gRPC address");
  f.String("web-url", "", rpc::defaultWebURL(), "web app base URL used in the printed claim link");
  f.String("username", "", "", "agent account username: 4-63 chars, lowercase letters, digits, '-'; unique");
  f.String("email", "", "", "email of the human who may later claim co-ownership");
  f.String("display-name", "", "", "human-readable agent name (defaults to the username)");
  f.String("request-slice", "", "", "optional slice (account/slice) to ask the owner to grant on claim");
  // The flag's own default is empty, not "writer". An omitted role is passed on as "", which lets
  // runAuthRegisterAgent tell it from a role the user typed.
  f.String("request-role", "", "", "requested slice role: reader, contributor, writer (default), or admin");
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts](const Context& ctx, Command& c, const Args&) -> Err {
    const auto& fl = c.Flags();
    // Same order as in login: the server address is checked before the options are built and
    // before registration starts.
    if (Err e = cli::checkServerFlag(r, fl.GetString("server"), fl.Changed("server"))) return e;
    // Seven strings in a row, matched to registerAgentOptions by position alone. A field inserted
    // in the middle of that struct shifts the later values without a compile error, so change both
    // together.
    registerAgentOptions o{fl.GetString("server"),       fl.GetString("web-url"),       fl.GetString("username"),
                           fl.GetString("email"),        fl.GetString("display-name"), fl.GetString("request-slice"),
                           fl.GetString("request-role")};
    return runAuthRegisterAgent(ctx, r, *opts, o, defaultPacer(r));
  };
  return cmd;
}

std::unique_ptr<Command> genServiceKeyCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("gen-service-key",
                                       "Generate an Ed25519 service-token keypair (testing/service accounts)");
  cmd->Args = cli::NoArgs("tw auth gen-service-key [--out-dir DIR]");
  cmd->Flags().String("out-dir", "", "",
                      "write service-key.pem and service-key.pub.pem to this directory instead of stdout");
  // An empty --out-dir is the signal for printing to stdout, so the string is passed on as it is
  // rather than replaced by a default directory.
  cmd->Run = [r, opts](const Context&, Command& c, const Args&) -> Err {
    return runGenServiceKey(r, *opts, c.Flags().GetString("out-dir"));
  };
  return cmd;
}

// The command works from a key file and flags; its Run passes no context on. "Required" in the
// help of --key and --subject is text only: when omitted, they reach runMintServiceToken as empty
// strings.
std::unique_ptr<Command> mintServiceTokenCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<Command>("mint-service-token",
                                       "Mint a signed service token to authenticate without Clerk (testing)");
  cmd->Args = cli::NoArgs(
      "tw auth mint-service-token --key PRIV.pem --subject ID [--email E] [--email-verified] [--issuer I] [--ttl "
      "24h]");
  auto& f = cmd->Flags();
  f.String("key", "", "", "path to the Ed25519 private key PEM (required)");
  f.String("subject", "", "", "subject id to authenticate as (required)");
  f.String("email", "", "", "optional email claim");
  f.Bool("email-verified", "", false, "mark the --email claim as verified (for testing tw claims accept)");
  // This default must equal the issuer the server is configured with; a server set to another
  // value needs a matching --issuer.
  f.String("issuer", "", "tarnwick-service", "issuer claim (must match server TARNWICK_SERVICE_JWT_ISSUER)");
  // A duration flag, so the text is parsed before Run and GetDuration returns a typed value: 24
  // hours when the flag is not given.
  f.DurationFlag("ttl", "", std::chrono::hours(24), "token lifetime");
  cmd->Run = [r, opts](const Context&, Command& c, const Args&) -> Err {
    const auto& fl = c.Flags();
    mintServiceTokenOptions o{fl.GetString("key"),    fl.GetString("subject"), fl.GetString("email"),
                              fl.GetBool("email-verified"), fl.GetString("issuer"), fl.GetDuration("ttl")};
    return runMintServiceToken(r, *opts, o);
  };
  return cmd;
}

}  // namespace

// Running auth by itself goes to RequireSubcommand. The kSchemaGroup annotation marks the command
// as a group, as on the other command groups.
std::unique_ptr<cli::Command> authCommand(const cli::Runner& r, cli::Options* opts) {
  auto auth = std::make_unique<Command>("auth", "Authenticate with a Tarnwick server");
  auth->Annotations[std::string(cli::kSchemaGroup)] = "true";
  auth->Run = cli::RequireSubcommand("auth");
  auth->AddCommand(loginCommand(r, opts));
  auth->AddCommand(statusCommand(r, opts));
  auth->AddCommand(tokenCommand(r, opts));
  auth->AddCommand(logoutCommand(r, opts));
  auth->AddCommand(registerAgentCommand(r, opts));
  auth->AddCommand(authWebLoginCommand(r, opts));
  auth->AddCommand(genServiceKeyCommand(r, opts));
  auth->AddCommand(mintServiceTokenCommand(r, opts));
  // Each list owns its commands, so the elements are taken by non-const reference and moved out; a
  // const reference would not allow the move.
  for (auto& c : authInviteCommands(r, opts)) auth->AddCommand(std::move(c));
  for (auto& c : authKeysCommands(r, opts)) auth->AddCommand(std::move(c));
  return auth;
}

}  // namespace tw::auth
