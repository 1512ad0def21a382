// auth keys (list, create, revoke) and auth use-key.
#include "auth/auth_keys.h"

#include <istream>
#include <ostream>

#include "auth/api_keys.h"
#include "auth/credentials.h"
#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/table_writer.h"
#include "base/terminal_text.h"
#include "base/terminal.h"
#include "cli/model.h"
#include "cli/schema_meta.h"
#include "cli/session.h"
#include "cli/text_args.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "rpc/call.h"
#include "rpc/target_policy.h"

namespace tw::auth {
namespace {

// Lists, creates and revokes API keys on the server, and installs a key as this CLI's own
// credential. authKeysCommands builds the command tree, and each leaf's Run reads its flags and
// hands over to the matching runAuth function. The list, create and revoke paths open a session
// with the saved sign-in, make one call through authCall and turn the reply into apiKeyOutput
// before printing JSON or text. The use-key path reads a key, tries it against the server in a
// temporary configuration and saves it only once the server has accepted it.
constexpr size_t kMaxPipedKeyBytes = 4096;

// The angle-bracket words in this text are placeholders for the reader; nothing here fills them
// in.
const char* kKeysLong =
    "Manage the API keys of an agent. An agent's key is shown once, when it is\n"
    "created, and the server keeps only a hash of it, so a lost key cannot be read\n"
    "back. Make a new one instead:\n\n"
    "  1. the human who claimed the agent runs\n"
    "       tw auth keys create --agent <username>\n"
    "     (or the agent itself, while it still has a working key, without --agent);\n"
    "  2. the key goes to the agent through a channel you trust, never a chat log;\n"
    "  3. the agent runs  tw auth use-key  and pastes it (or pipes it in);\n"
    "  4. revoke the lost key:  tw auth keys revoke <key-id> --agent <username>.\n\n"
    "--agent is the agent's account name. You may manage an agent's keys when you are\n"
    "signed in as that agent, or you own its account (accept its claim at\n"
    "<web-url>/claims or with tw claims accept).";

const char* kCreateLong =
    "Create a new API key for yourself (without --agent) or for a managed agent.\n"
    "The key is printed on stdout and never again, so capture it:\n"
    "  KEY=$(tw auth keys create --slice acme/app --role contributor --expires 7d)\n"
    "Everything else goes to stderr. With --json the object carries \"secret\".";

const char* kUseKeyLong =
    "Install an API key as this CLI's credential, after checking that the server\n"
    "accepts it. Read the key from stdin (hidden when you type it), or from --key-file;\n"
    "it is never taken from a flag, which would put it in your shell history and the\n"
    "process list.\n\n"
    "  printf %s \"$KEY\" | tw auth use-key\n"
    "  tw auth use-key --key-file ./new-key";

// Revocation is tested first, so a key that is both revoked and past its expiry reads as revoked.
// An active key with no expiry is plain "active", and one with an expiry shows the day it ends.
// What remains is neither revoked nor active and is reported as expired.
std::string keyState(const apiKeyOutput& k) {
  if (!k.RevokedAt.empty()) return "revoked " + apiKeyDay(k.RevokedAt);
  if (k.Active) return k.ExpiresAt.empty() ? "active" : "expires " + apiKeyDay(k.ExpiresAt);
  return "expired " + apiKeyDay(k.ExpiresAt);
}

// Slice names win over slice IDs, and the IDs are the fallback when the reply carries no names.
// Two slices, acme/app and acme/web, come out as "acme/app,acme/web". With both lists empty the
// key is shown as unscoped.
std::string keyScope(const apiKeyOutput& k) {
  if (!k.Slices.empty()) return Join(k.Slices, ",");
  if (!k.SliceIDs.empty()) return Join(k.SliceIDs, ",");
  return "unscoped";
}

// Makes one unary AuthService call on the session's connection and context. Callers spell out Req
// and Resp because Resp cannot be deduced from the arguments, while Fn is deduced from the stub
// method pointer. The method string is passed to rpc::Call separately from fn, so the two must be
// kept in step by hand.
template <class Req, class Resp, class Fn>
Result<Resp> authCall(cli::Session& s, const char* method, const Req& req, Fn fn) {
  auto& stub = s.Client<api::AuthService>();
  return rpc::Call(s.Conn(), s.Ctx(), method,
                   [&](grpc::ClientContext& c, Resp* out) -> grpc::Status { return (stub.*fn)(&c, req, out); });
}

}  // namespace

// An empty agent is sent as it is and means the caller's own keys. The reply names the account the
// keys belong to, so the output can show whose they are even when no agent was given.
Err runAuthKeysList(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& agent) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::ListApiKeysRequest req;
    req.set_agent(agent);
    auto resp = authCall<api::ListApiKeysRequest, api::ListApiKeysResponse>(s, "AuthService/ListApiKeys", req,
                                                                           &api::AuthService::Stub::ListApiKeys);
    if (!resp) return authKeysError(resp.error());
    std::vector<apiKeyOutput> keys;
    for (const auto& k : resp->keys()) keys.push_back(apiKeyToOutput(&k));
    // JSON is decided before Quiet, so asking for both still yields the object. An account without
    // keys gives an empty array here, not the sentence used in text mode.
    if (opts.JSONOutput()) {
      Json list = Json::array();
      for (const auto& k : keys) list.push_back(k.ToJSON());
      Json o = Json::object();  // keys in alphabetical order
      o["account"] = resp->account();
      o["agent_subject_id"] = resp->agent_subject_id();
      o["keys"] = std::move(list);
      return writeJSON(r, opts, o);
    }
    if (opts.Quiet) return {};
    // The account name is preferred for display, and the subject ID stands in when the reply has
    // no account. The text goes through TerminalSafeLine because it comes from the server and is
    // written to a terminal.
    std::string owner = resp->account().empty() ? resp->agent_subject_id() : resp->account();
    std::ostream& w = r.out();
    if (keys.empty()) {
      w << "no API keys found for " << TerminalSafeLine(owner) << "\n";
      return {};
    }
    w << "API keys of " << TerminalSafeLine(owner) << ":\n";
    TableWriter t(w);
    t.Line("  ID\tNAME\tSCOPE\tROLE\tPARENT\tCREATED\tLAST USED\tSTATE\tPURPOSE\n");
    for (const auto& k : keys) {
      // Cells follow the order of the header line above, and the two leading spaces in the ID cell
      // match the header's indent. Empty values get a word or a dash, such as "uncapped" for no
      // role cap and "never" for no last use, so no column looks blank.
      t.Row({"  " + k.ID, k.Name, keyScope(k), k.MaxRole.empty() ? "uncapped" : k.MaxRole,
             k.ParentKeyID.empty() ? "-" : k.ParentKeyID, apiKeyDay(k.CreatedAt),
             k.LastUsedAt.empty() ? "never" : apiKeyDay(k.LastUsedAt), keyState(k),
             k.Purpose.empty() ? "-" : k.Purpose});
    }
    // The result of the flush is the result of the command, so a failure to write the table is
    // reported and not dropped.
    return t.Flush();
  });
}

// Checks the duration and role locally, then asks the server for the key and prints its secret.
// Once the call succeeds the key exists, and this reply is the one chance to show it, so refusals
// that can be made early belong before the session opens.
Err runAuthKeysCreate(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                      const apiKeyCreateOptions& o) {
  // Parsed before any session is opened, so a malformed lifetime costs no server call and creates
  // nothing. The request carries the result in seconds.
  auto seconds = parseAPIKeyDuration(o.Expires);
  if (!seconds) return seconds.error();
  // The normalized role is what gets sent, not the text as typed. Its error is rewrapped under
  // invalid_role so that scripts can match a stable code.
  auto role = model::NormalizeAPIKeyMaxRole(o.Role);
  if (!role) return Error("invalid_role", role.error().Text(), "Use reader, contributor, or writer.");
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::CreateApiKeyRequest req;
    req.set_agent(o.Agent);
    req.set_name(o.Name);
    for (const auto& sl : o.Slices) req.add_slices(sl);
    req.set_max_role(*role);
    req.set_expires_in_seconds(*seconds);
    req.set_purpose(o.Purpose);
    auto resp = authCall<api::CreateApiKeyRequest, api::CreateApiKeyResponse>(
        s, "AuthService/CreateApiKey", req, &api::AuthService::Stub::CreateApiKey);
    if (!resp) return authKeysError(resp.error());
    // A reply without a key message is passed on as null, which keeps "absent" apart from a
    // message whose fields are all at their defaults.
    apiKeyOutput key = apiKeyToOutput(resp->has_key() ? &resp->key() : nullptr);
    if (opts.JSONOutput()) {
      Json out = Json::object();  // keys in alphabetical order
      out["account"] = resp->account();
      out["agent_subject_id"] = resp->agent_subject_id();
      out["key"] = key.ToJSON();
      out["secret"] = resp->secret();
      // Unlike the list and revoke paths, this one uses writeSecretJSON and hands it the bare
      // secret and a label besides the object, because the secret in this output cannot be fetched
      // again.
      return writeSecretJSON(r, opts, out, resp->secret(), "the API key");
    }
    // Quiet drops these notes but not the secret below. They go to standard error so that KEY=$(tw
    // auth keys create) captures the key alone.
    if (!opts.Quiet) {
      std::string owner = resp->account().empty() ? resp->agent_subject_id() : resp->account();
      std::ostream& e = r.errOut();
      e << "created API key " << key.ID << " (" << key.Name << ") for " << owner
        << ". It is shown once; the server keeps only a hash.\n";
      // A key made for an agent has to be revoked with --agent as well, so the printed command
      // includes it. Without --agent the key belongs to the caller and its ID is enough.
      if (!o.Agent.empty()) {
        e << "Give it to the agent privately, then on the agent: tw auth use-key\n";
        e << "Revoke the key: tw auth keys revoke " << key.ID << " --agent " << resp->account() << "\n";
      } else {
        e << "Use it on a runner or child tool with: tw auth use-key\n";
        e << "Revoke the key: tw auth keys revoke " << key.ID << "\n";
      }
      // Flushed before the secret is written, so that on a terminal showing both streams the
      // explanation comes ahead of the key.
      e.flush();
    }
    // Standard output carries the secret and nothing else.
    r.out() << resp->secret() << "\n";
    return {};
  });
}

// Revokes by key ID, on behalf of the named agent or, when agent is empty, of the caller. The
// confirmation is built from the key in the server's reply, not from the typed ID.
Err runAuthKeysRevoke(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& agent,
                      const std::string& keyID) {
  return cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    api::RevokeApiKeyRequest req;
    req.set_agent(agent);
    // Spaces and line ends picked up when pasting an ID are removed. An ID that is blank after
    // trimming is still sent, which leaves the refusal to the server.
    req.set_key_id(TrimSpace(keyID));
    auto resp = authCall<api::RevokeApiKeyRequest, api::RevokeApiKeyResponse>(
        s, "AuthService/RevokeApiKey", req, &api::AuthService::Stub::RevokeApiKey);
    if (!resp) return authKeysError(resp.error());
    apiKeyOutput key = apiKeyToOutput(resp->has_key() ? &resp->key() : nullptr);
    if (opts.JSONOutput()) {
      Json out = Json::object();
      out["key"] = key.ToJSON();
      return writeJSON(r, opts, out);
    }
    if (!opts.Quiet) r.out() << "revoked API key " << key.ID << " (" << key.Name << "); it no longer signs anything in\n";
    return {};
  });
}

// Picks one source in a fixed order: the key file, then the console prompt, then piped input. A
// blank keyFile counts as not given. All three sources meet in the same trimming and checks below,
// so a key is treated alike wherever it came from.
Result<std::string> readAPIKeyInput(const cli::Runner& r, const std::string& keyFile) {
  std::string raw;
  if (!TrimSpace(keyFile).empty()) {
    auto text = ReadFile(keyFile);  // the path as typed
    if (!text) return text.error();
    raw = *text;
  } else if (r.stdinIsConsole()) {
    // The prompt goes to standard error, which leaves standard output free for the command's
    // result, and is flushed because it does not end in a newline.
    auto line = ReadPassword(0, [&] { r.errOut() << "API key (input is hidden): " << std::flush; });
    // The user's Enter is not echoed while input is hidden, so the line is ended here. This comes
    // before the error check so that an error message also starts on a fresh line.
    r.errOut() << "\n";
    if (!line) return line.error();
    raw = *line;
  } else {
    std::istream& in = r.in();
    // The buffer is sized to the limit first because read needs room to write into, then cut to
    // what arrived. A piped key of 50 bytes leaves gcount at 50 and raw at 50 bytes. Bytes beyond
    // the first 4096 are left unread.
    raw.resize(kMaxPipedKeyBytes);
    in.read(raw.data(), static_cast<std::streamsize>(raw.size()));
    // A short read sets the end and fail flags, which is the normal case for a key, so only bad is
    // treated as an error.
    if (in.bad()) return MakeError("reading standard input: read error");
    raw.resize(static_cast<size_t>(in.gcount()));
  }
  std::string key = TrimSpace(raw);
  // Empty input, a blank line and an empty file all end here, since the text has been trimmed
  // already.
  if (key.empty()) {
    return Err(Error("api_key_required", "no API key was given",
                     "Pipe it in (printf %s \"$KEY\" | tw auth use-key), pass --key-file, or run tw auth use-key in "
                     "a terminal and paste it."));
  }
  // Names where the key came from, so that a complaint about its text points to the right place
  // without quoting the key.
  std::string source = TrimSpace(keyFile).empty() ? "standard input" : "--key-file " + keyFile;
  if (Err e = cli::checkTokenText(key, source, "Give the key alone, on one line.")) return e;
  return key;
}

// Works in the order read, check the prefix, ask the server, save. A failure before the save
// leaves the stored sign-in untouched, so a mistyped key does not cost the user a working one.
Err runAuthUseKey(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& serverFlag,
                  const std::string& keyFile) {
  auto key = readAPIKeyInput(r, keyFile);
  if (!key) return key.error();
  // This local check catches a different kind of token before it is sent anywhere.
  if (!HasPrefix(*key, apiKeyPrefix)) {
    return Error("invalid_api_key", "that is not an API key (they start with " + std::string(apiKeyPrefix) + ")",
                 "Use the key printed by tw auth keys create. A browser login token is not an agent key.");
  }
  std::string server = TrimSpace(serverFlag);
  if (server.empty()) server = rpc::defaultServerAddr();
  // Holds the new key in memory for the trial session only. The session runs on this
  // configuration, not on the saved one, so the answer is about the new key and not the current
  // sign-in.
  cli::UserConfig probe;
  probe.ServerAddr = server;
  probe.Token = *key;
  // Declared outside the lambda because the subject and accounts are needed after the session has
  // closed.
  api::GetAuthStatusResponse status;
  Err err = cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        api::GetAuthStatusRequest req;
        auto resp = authCall<api::GetAuthStatusRequest, api::GetAuthStatusResponse>(
            s, "AuthService/GetAuthStatus", req, &api::AuthService::Stub::GetAuthStatus);
        if (!resp) return resp.error();
        status = *resp;
        return {};
      },
      probe);
  if (err) {
    // Only an Unauthenticated status means that the key itself was refused. Other failures, such
    // as an unreachable server, are returned as they are, so that the user is not told to replace
    // a good key.
    if (StatusCodeOf(err) == StatusCode::Unauthenticated) {
      return Error("invalid_api_key", "the server does not accept that key",
                   "It may be mistyped, revoked, or from another server (check --server). Ask the agent's owner for "
                   "a new one: tw auth keys create --agent <username>.");
    }
    return err;
  }
  // The subject ID comes from the server's answer and is saved with the key and the server it was
  // checked against. Success is reported only after this has worked.
  if (Err e = saveSignIn(r, server, *key, status.subject_id())) return e;
  // A subject may have no account, so the list is tested before its first entry is read. In that
  // case the account is reported as an empty string.
  std::string account = status.accounts().empty() ? "" : status.accounts(0);
  if (opts.JSONOutput()) {
    Json out = Json::object();  // keys in alphabetical order
    out["account"] = account;
    out["server_addr"] = server;
    out["subject_id"] = status.subject_id();
    return writeJSON(r, opts, out);
  }
  if (!opts.Quiet) {
    r.out() << "signed in as " << status.subject_id() << " (account " << account << "); key saved to "
            << configPathText(r) << "\n";
  }
  return {};
}

// Each Run keeps its own copy of r but only the pointer opts, which must therefore outlive the
// returned commands. The pointer is read when a command runs, so it sees option values set after
// this function has returned.
std::vector<std::unique_ptr<cli::Command>> authKeysCommands(const cli::Runner& r, cli::Options* opts) {
  auto keys = std::make_unique<cli::Command>("keys", "List, create and revoke an agent's API keys");
  keys->Long = kKeysLong;
  keys->Annotations[std::string(cli::kSchemaGroup)] = "true";
  // The group does no work of its own, so running it bare is answered by RequireSubcommand.
  keys->Run = cli::RequireSubcommand("auth keys");

  auto list = std::make_unique<cli::Command>("list", "List an agent's API keys (never their secrets)");
  list->Args = cli::NoArgs("tw auth keys list [--agent username]");
  list->Flags().String("agent", "", "", "the agent's account name; omit to list your own keys");
  cli::SendsText(list.get());
  list->Run = [r, opts](const Context& ctx, cli::Command& cmd, const std::vector<std::string>&) -> Err {
    return runAuthKeysList(ctx, r, *opts, cmd.Flags().GetString("agent"));
  };
  keys->AddCommand(std::move(list));

  auto create = std::make_unique<cli::Command>("create", "Create a new API key for yourself or an agent and print it once");
  create->Long = kCreateLong;
  create->Args = cli::NoArgs(
      "tw auth keys create [--agent username] [--name label] [--slice account/slice]... [--role "
      "reader|contributor|writer] [--expires duration] [--purpose text]");
  auto& cf = create->Flags();
  cf.String("agent", "", "", "the agent's account name; omit to create a key for yourself");
  cf.String("name", "", "", "a label for the key, up to 64 characters (default \"key\")");
  cf.StringArray("slice", "", {}, "limit key access to a slice (<account>/<slice>); repeatable");
  cf.String("role", "", "", "cap maximum role to reader, contributor, or writer");
  cf.String("expires", "", "", "key lifetime as a duration (e.g. 24h or 7d)");
  cf.String("purpose", "", "", "optional description recorded on the key for auditability");
  cli::SendsText(create.get());
  create->Run = [r, opts](const Context& ctx, cli::Command& cmd, const std::vector<std::string>&) -> Err {
    // The key is shown once: output options that cannot work fail first.
    if (Err e = cli::CheckCommandOutput(cmd, *opts)) return e;
    const auto& f = cmd.Flags();
    // Filled by position, so the order must match the fields of apiKeyCreateOptions: agent, name,
    // slices, role, expires, purpose. Five of them are strings, and swapping two would still
    // compile.
    apiKeyCreateOptions o{f.GetString("agent"), f.GetString("name"),    f.GetStringArray("slice"),
                          f.GetString("role"),  f.GetString("expires"), f.GetString("purpose")};
    return runAuthKeysCreate(ctx, r, *opts, o);
  };
  keys->AddCommand(std::move(create));

  auto revoke = std::make_unique<cli::Command>("revoke <key-id>", "Revoke an agent's API key at once");
  revoke->Args = cli::ExactArgs(1, "tw auth keys revoke <key-id> [--agent username]");
  revoke->Flags().String("agent", "", "", "the agent's account name; omit to revoke one of your own keys");
  cli::SendsText(revoke.get());
  revoke->Run = [r, opts](const Context& ctx, cli::Command& cmd, const std::vector<std::string>& args) -> Err {
    // Reading args[0] relies on the ExactArgs(1) rule set on this command.
    return runAuthKeysRevoke(ctx, r, *opts, cmd.Flags().GetString("agent"), args[0]);
  };
  keys->AddCommand(std::move(revoke));

  auto useKey = std::make_unique<cli::Command>("use-key", "Sign in with an API key an owner created for this agent");
  useKey->Long = kUseKeyLong;
  useKey->Args = cli::NoArgs("tw auth use-key [--server addr] [--key-file path]");
  useKey->Flags().String("server", "", rpc::defaultServerAddr(), "server gRPC address");
  useKey->Flags().String("key-file", "", "", "read the key from this file instead of stdin");
  useKey->Run = [r, opts](const Context& ctx, cli::Command& cmd, const std::vector<std::string>&) -> Err {
    const auto& f = cmd.Flags();
    // The flag has a default value, so Changed is passed along to tell an address the user typed
    // from one that was filled in.
    if (Err e = cli::checkServerFlag(r, f.GetString("server"), f.Changed("server"))) return e;
    return runAuthUseKey(ctx, r, *opts, cmd.Flags().GetString("server"), cmd.Flags().GetString("key-file"));
  };

  std::vector<std::unique_ptr<cli::Command>> out;
  out.push_back(std::move(keys));
  out.push_back(std::move(useKey));
  return out;
}

}  // namespace tw::auth
