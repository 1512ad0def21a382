// The config command: shows config.json without its token and changes the
// server address.
#include "auth/config_cmd.h"

#include <ostream>

#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/schema_meta.h"
#include "cli/validators.h"
#include "rpc/target_policy.h"

namespace tw::auth::configcmd {
namespace {

// Shows the local configuration and changes its server address. list and get both start from
// buildOutput, which reads the config and reduces the token to a yes or no, so the token text
// never reaches their printing code. set works on the full config instead: it copies it, replaces
// the address, drops a sign-in that belongs to a different server and writes the copy back. The
// functions return the first error they meet, and set prints nothing on its normal output until
// the write has succeeded.
Result<output> buildOutput(cli::AppPtr app) {
  auto cfg = app->ReadPartialUserConfig();
  if (!cfg) return cfg.error();
  auto path = app->UserConfigPath();
  if (!path) return path.error();
  return output{*path, cfg->ServerAddr, cfg->SubjectID, !cfg->Token.empty()};
}

// JSON is tested before Quiet, so --json still prints in quiet mode. In text, an unset address or
// subject has no line, while token_present is shown in either state.
Err runList(cli::AppPtr app, const cli::Options& opts) {
  auto out = buildOutput(app);
  if (!out) return out.error();
  if (opts.JSONOutput()) return app->WriteJSONOutput(opts, out->ToJSON());
  if (opts.Quiet) return {};
  std::ostream& w = app->Stdout();
  w << "config_path: " << out->ConfigPath << "\n";
  if (!out->ServerAddr.empty()) w << "server_addr: " << out->ServerAddr << "\n";
  if (!out->SubjectID.empty()) w << "subject_id: " << out->SubjectID << "\n";
  w << "token_present: " << (out->TokenPresent ? "true" : "false") << "\n";
  return {};
}

// The configuration is read before the key is looked at, so an unreadable config is reported even
// when the key is unknown too.
Err runGet(cli::AppPtr app, const std::string& keyArg, const cli::Options& opts) {
  auto out = buildOutput(app);
  if (!out) return out.error();
  std::string key = TrimSpace(keyArg);
  // The token has its own error in place of "unknown key", which points the user to the commands
  // that handle it.
  if (key == "token") {
    return Error("secret_config_key", "token is secret and cannot be printed by config",
                 "Run tw auth token only when a script needs the bearer token, or tw auth status for non-secret auth "
                 "state.");
  }
  // Holds either a string or a bool. The bool keeps its type in JSON, giving {"token_present":
  // true} and not "true"; the text branch below depends on there being just these two types.
  Json value;
  if (key == "config_path") {
    value = out->ConfigPath;
  } else if (key == "server_addr") {
    value = out->ServerAddr;
  } else if (key == "subject_id") {
    value = out->SubjectID;
  } else if (key == "token_present") {
    value = out->TokenPresent;
  } else {
    return Error("unknown_config_key", "unknown config key " + key,
                 "Supported keys: config_path, server_addr, subject_id, token_present.");
  }
  if (opts.JSONOutput()) {
    Json o = Json::object();
    o[key] = value;
    return app->WriteJSONOutput(opts, o);
  }
  if (opts.Quiet) return {};
  app->Stdout() << (value.is_boolean() ? (value.get<bool>() ? "true" : "false") : value.get<std::string>()) << "\n";
  return {};
}

Err runSet(cli::AppPtr app, const std::string& keyArg, const std::string& valueArg, const cli::Options& opts) {
  std::string key = TrimSpace(keyArg);
  std::string value = TrimSpace(valueArg);
  // Checked before the key, so an empty value gives invalid_config_value whatever the key is. A
  // setting can't be cleared by passing blanks.
  if (value.empty()) return Error("invalid_config_value", "config value cannot be empty", "Pass a non-empty value.");
  auto cfg = app->ReadPartialUserConfig();
  if (!cfg) return cfg.error();
  // Known keys that can't be set get a different error from unknown ones, so a user can tell a
  // correct name from a typing mistake.
  if (key == "token" || key == "subject_id" || key == "config_path" || key == "token_present") {
    return Error("readonly_config_key", "config key " + key + " is read-only");
  }
  if (key != "server_addr") return Error("unknown_config_key", "unknown config key " + key, "Only server_addr can be set directly.");

  // A copy is edited because the old address and sign-in are still needed afterwards, for the
  // comparison and for the note.
  cli::UserConfig next = *cfg;
  next.ServerAddr = value;
  // A token is good for the server that issued it: it must never be sent to
  // another address, so moving the sign-in elsewhere signs out.
  bool signedOut = !rpc::SameServer(value, cfg->ServerAddr) && (!cfg->Token.empty() || !cfg->SubjectID.empty());
  // Token and subject go together. With a token saved for a.example:443, setting b.example:443
  // clears both and token_present becomes false; setting an address that SameServer treats as
  // equal keeps them.
  if (signedOut) {
    next.Token.clear();
    next.SubjectID.clear();
  }
  // The write comes before the note, so a failed write never announces a sign-out that did not
  // happen.
  if (Err e = app->WriteUserConfig(next)) return e;
  // The note goes to stderr, which keeps the JSON on stdout parseable.
  if (signedOut && !opts.Quiet) {
    app->Stderr() << "note: the saved sign-in was for " << (cfg->ServerAddr.empty() ? "another server" : cfg->ServerAddr)
                 << " and was removed; run tw auth login to sign in to " << value << "\n";
  }
  if (opts.JSONOutput()) {
    auto path = app->UserConfigPath();
    if (!path) return path.error();
    return app->WriteJSONOutput(opts, output{*path, next.ServerAddr, next.SubjectID, !next.Token.empty()}.ToJSON());
  }
  if (!opts.Quiet) app->Stdout() << "set " << key << "\n";
  return {};
}

}  // namespace

Json output::ToJSON() const {
  JSONObject o;
  o.Add("config_path", ConfigPath);
  o.AddOmitEmpty("server_addr", ServerAddr);
  o.AddOmitEmpty("subject_id", SubjectID);
  o.Add("token_present", TokenPresent);
  return std::move(o).Build();
}

std::unique_ptr<cli::Command> NewCommand(cli::AppPtr app, cli::Options* opts) {
  auto config = std::make_unique<cli::Command>("config", "Manage local CLI configuration");
  config->Aliases = {"cfg"};
  config->Annotations[std::string(cli::kSchemaGroup)] = "true";
  config->Run = cli::RequireSubcommand("config");

  auto list = std::make_unique<cli::Command>("list", "List local CLI configuration");
  list->Args = cli::NoArgs("tw config list");
  // The closures share the app through the captured AppPtr, while opts is a plain pointer that
  // must outlive the command.
  list->Run = [app, opts](const Context&, cli::Command&, const std::vector<std::string>&) -> Err {
    return runList(app, *opts);
  };
  config->AddCommand(std::move(list));

  auto get = std::make_unique<cli::Command>("get <key>", "Get one local CLI configuration value");
  get->Args = cli::ExactArgs(1, "tw config get <key>");
  get->Run = [app, opts](const Context&, cli::Command&, const std::vector<std::string>& args) -> Err {
    return runGet(app, args[0], *opts);
  };
  config->AddCommand(std::move(get));

  auto set = std::make_unique<cli::Command>("set <key> <value>", "Set one local CLI configuration value");
  set->Args = cli::ExactArgs(2, "tw config set <key> <value>");
  set->Run = [app, opts](const Context&, cli::Command&, const std::vector<std::string>& args) -> Err {
    return runSet(app, args[0], args[1], *opts);
  };
  config->AddCommand(std::move(set));
  return config;
}

}  // namespace tw::auth::configcmd
