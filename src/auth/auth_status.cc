// auth status, auth token and auth logout.
#include "auth/auth_status.h"

#include <sys/stat.h>

#include <cerrno>
#include <ostream>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "cli/session.h"
#include "cli/slice_records.h"
#include "rpc/call.h"

namespace tw::auth {
namespace {

// Reports, prints and clears the saved sign-in. probeAuthStatus reads the configuration, asks the
// server about it through getAuthStatus and turns the outcome into a record with a reason;
// runAuthStatus and probeAuthForContext build on that record. runAuthToken takes the stricter path
// through validatedAuthToken, where a rejected token is an error. runAuthLogout opens no session
// and just rewrites the configuration file.
Result<api::GetAuthStatusResponse> getAuthStatus(cli::Session& s) {
  api::GetAuthStatusRequest req;
  auto& stub = s.Client<api::AuthService>();
  return rpc::Call(s.Conn(), s.Ctx(), "AuthService/GetAuthStatus",
                   [&](grpc::ClientContext& c, api::GetAuthStatusResponse* out) -> grpc::Status {
                     return stub.GetAuthStatus(&c, req, out);
                   });
}

// The configuration the probe looks at: the environment sign-in, else the
// file; `missing` tells that there is no file.
Result<cli::UserConfig> probeConfig(const cli::Runner& r, bool* missing) {
  // A sign-in from the environment wins outright: the file is then not read, so a broken file does
  // no harm.
  auto env = cli::readEnvUserConfig(r);
  if (!env) return env.error();
  if (env->fromEnv) return env->config;
  auto path = cli::userConfigPath(r);
  if (!path) {
    *missing = true;
    return cli::UserConfig{};
  }
  auto text = ReadFile(*path);
  if (!text) {
    // An absent file means nobody has signed in, which the caller reports as a reason. Other read
    // failures, such as denied permission, stay errors.
    if (IsNotExist(text.error())) {
      *missing = true;
      return cli::UserConfig{};
    }
    return text.error();
  }
  auto doc = ParseJSON(*text);
  if (!doc) return Wrap(doc.error(), "reading " + *path);
  cli::UserConfig cfg;
  if (Err e = cli::DecodeUserConfig(*doc, &cfg)) return Wrap(e, "reading " + *path);
  if (Err e = cli::checkSavedToken(r, cfg)) return e;
  // A blank address skips the check and is returned as it is; probeAuthStatus then reports
  // invalid_config for an empty one instead of failing here.
  if (!TrimSpace(cfg.ServerAddr).empty()) {
    if (Err e = cli::checkSavedServerAddr(r, cfg)) return e;
  }
  return cfg;
}

// Builds the text for one account: acme with kind team and role owner gives "acme (team, owner)",
// and with no kind "acme (owner)".
std::string membershipText(const authMembershipOutput& m) {
  std::string inner = m.Kind + ", " + m.Role;
  // Leading and trailing commas and blanks go, so a missing part leaves no
  // stray separator.
  size_t b = inner.find_first_not_of(", ");
  // Both searches find nothing when kind and role are both empty, so testing b is enough. For
  // "team, " b is 0 and e is 3, which keeps four characters.
  size_t e = inner.find_last_not_of(", ");
  inner = b == std::string::npos ? std::string() : inner.substr(b, e - b + 1);
  return m.Account + " (" + inner + ")";
}

}  // namespace

Json authMembershipOutput::ToJSON() const {
  JSONObject o;
  o.Add("account", Account);
  o.AddOmitEmpty("kind", Kind);
  o.AddOmitEmpty("role", Role);
  return std::move(o).Build();
}

Json authSharedSliceOutput::ToJSON() const {
  JSONObject o;
  o.Add("slice", Slice);
  o.Add("role", Role);
  return std::move(o).Build();
}

// The keys are the names that JSONFields lists in the header, so a key added or renamed here must
// change there too. signed_in is added unconditionally, so a signed-out answer still states it.
Json authStatusOutput::ToJSON() const {
  JSONObject o;
  o.Add("signed_in", SignedIn);
  o.AddOmitEmpty("server_addr", ServerAddr);
  o.AddOmitEmpty("subject_id", SubjectID);
  o.AddOmitEmpty("accounts", Accounts);
  Json ms = Json::array();
  for (const auto& m : Memberships) ms.push_back(m.ToJSON());
  o.AddOmitEmpty("memberships", ms);
  Json shared = Json::array();
  for (const auto& s : SharedSlices) shared.push_back(s.ToJSON());
  o.AddOmitEmpty("shared_slices", shared);
  o.AddOmitEmpty("active_account", ActiveAccount);
  o.AddOmitEmpty("reason", Reason);
  return std::move(o).Build();
}

// Works in stages: configuration, session, then the server's answer. A configuration that cannot
// be read gives a blank record with the error; later stages keep the server address in the record.
std::pair<authStatusOutput, Err> probeAuthStatus(const Context& ctx, const cli::Runner& r) {
  authStatusOutput out;
  bool missing = false;
  auto cfg = probeConfig(r, &missing);
  if (!cfg) return {authStatusOutput{}, cfg.error()};
  if (missing) {
    out.Reason = "not_logged_in";
    return {out, Err()};
  }
  out.ServerAddr = cfg->ServerAddr;
  if (cfg->ServerAddr.empty() || cfg->Token.empty()) {
    out.Reason = "invalid_config";
    return {out, Err()};
  }
  // Set as the callback's first act, so that afterwards a session that never opened can be told
  // from a call that failed inside it.
  bool opened = false;
  Err callErr;
  Err err = cli::withConfigSession(
      r, ctx,
      [&](cli::Session& s) -> Err {
        opened = true;
        auto resp = getAuthStatus(s);
        // The call's error is kept aside and the callback reports success, so that the code below
        // can sort it by status code.
        if (!resp) {
          callErr = resp.error();
          return {};
        }
        out.SignedIn = true;
        out.SubjectID = resp->subject_id();
        out.Accounts.assign(resp->accounts().begin(), resp->accounts().end());
        for (const auto& m : resp->memberships()) out.Memberships.push_back({m.account(), m.kind(), m.role()});
        // The configured account is shown just when the server lists it among this subject's
        // accounts; otherwise ActiveAccount stays empty and is left out of the output.
        if (cli::containsFold(out.Accounts, cfg->ActiveAccount)) out.ActiveAccount = cfg->ActiveAccount;
        return {};
      },
      *cfg);
  if (!opened) {
    out.Reason = "server_unavailable";
    return {out, err};
  }
  if (callErr) {
    // A rejected token is an answer about the sign-in, so it goes back as a reason without an
    // error. Other failures leave the question open and carry their error along.
    if (StatusCodeOf(callErr) == StatusCode::Unauthenticated) {
      out.Reason = "invalid_token";
      return {out, Err()};
    }
    out.Reason = "auth_check_failed";
    return {out, callErr};
  }
  return {out, Err()};
}

cli::AuthProbeResult probeAuthForContext(const Context& ctx, const cli::Runner& r) {
  auto [out, err] = probeAuthStatus(ctx, r);
  cli::AuthProbeResult res;
  res.signedIn = out.SignedIn;
  res.serverAddr = out.ServerAddr;
  res.subjectID = out.SubjectID;
  res.accounts = out.Accounts;
  res.reason = out.Reason;
  res.err = err;
  return res;
}

// Opens a session of its own, apart from the one the probe used. An error inside the callback
// comes back through withSession, and the partly filled list is dropped.
Result<std::vector<authSharedSliceOutput>> sharedSlicesForStatus(const Context& ctx, const cli::Runner& r) {
  std::vector<authSharedSliceOutput> out;
  Err err = cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto shared = cli::listSharedSlices(s.Ctx(), s.Conn());
    if (!shared) return shared.error();
    for (const auto& sl : *shared) out.push_back({sl.Slice.Ref, sl.Role});
    return {};
  });
  if (err) return err;
  return out;
}

Err writeAuthStatus(const cli::Runner& r, const cli::Options& opts, const authStatusOutput& out) {
  // JSON is handled before Quiet, so --quiet silences the text form but not the JSON.
  if (opts.JSONOutput()) return writeJSON(r, opts, out.ToJSON());
  if (opts.Quiet) return {};
  std::ostream& w = r.out();
  if (out.SignedIn) {
    w << (out.SubjectID.empty() ? std::string("signed in") : "signed in as " + out.SubjectID) << "\n";
    w << "server: " << out.ServerAddr << "\n";
    if (!out.ActiveAccount.empty()) w << "active account: " << out.ActiveAccount << "\n";
    if (!out.Memberships.empty()) {
      std::vector<std::string> parts;
      for (const auto& m : out.Memberships) parts.push_back(membershipText(m));
      w << "accounts: " << Join(parts, ", ") << "\n";
    }
    if (!out.SharedSlices.empty()) {
      std::vector<std::string> parts;
      for (const auto& s : out.SharedSlices) parts.push_back(s.Slice + " (" + s.Role + ")");
      w << "shared with you: " << Join(parts, ", ") << "\n";
    }
    return {};
  }
  w << "not logged in\n";
  if (!out.ServerAddr.empty()) w << "server: " << out.ServerAddr << "\n";
  // The first line already says "not logged in", so that reason is not repeated. Others are shown
  // with blanks, so invalid_token reads "invalid token".
  if (!out.Reason.empty() && out.Reason != "not_logged_in") {
    std::string reason = out.Reason;
    for (char& c : reason) {
      if (c == '_') c = ' ';
    }
    w << "reason: " << reason << "\n";
  }
  return {};
}

// A probe error is returned without writing the record. Reasons that come without an error, such
// as invalid_token, are printed, and the command then succeeds.
Err runAuthStatus(const Context& ctx, const cli::Runner& r, const cli::Options& opts) {
  auto [out, err] = probeAuthStatus(ctx, r);
  if (err) return err;
  if (out.SignedIn) {
    auto shared = sharedSlicesForStatus(ctx, r);
    if (shared) out.SharedSlices = *shared;  // a failure leaves the list empty
  }
  return writeAuthStatus(r, opts, out);
}

// Unlike probeAuthStatus, this fails unless the server accepts the token, so a caller holding a
// value knows the token was valid at the time of the call.
Result<std::pair<cli::UserConfig, std::string>> validatedAuthToken(const Context& ctx, const cli::Runner& r) {
  std::pair<cli::UserConfig, std::string> out;
  Err err = cli::withSession(r, ctx, [&](cli::Session& s) -> Err {
    auto resp = getAuthStatus(s);
    if (!resp) {
      // Rejection alone becomes invalid_token; a network or server failure passes through
      // unchanged, as it says nothing about the token.
      if (StatusCodeOf(resp.error()) != StatusCode::Unauthenticated) return resp.error();
      return Error("invalid_token", "saved auth token is invalid",
                   "The token may have expired or been revoked, or be for another server. Run tw auth status to "
                   "inspect the saved token; if it is invalid, run tw auth login (or tw auth register-agent for an "
                   "agent). tw doctor checks the whole setup.");
    }
    // The pair holds its own configuration, so it stays usable after the session is gone.
    out = {s.Config(), resp->subject_id()};
    return {};
  });
  if (err) return err;
  return out;
}

// The token is printed after the server has accepted it, so a script that captures the output does
// not pick up an expired one.
Err runAuthToken(const Context& ctx, const cli::Runner& r, const cli::Options& opts) {
  auto v = validatedAuthToken(ctx, r);
  if (!v) return v.error();
  const auto& [cfg, subject] = *v;
  if (opts.JSONOutput()) {
    JSONObject o;
    o.Add("token", cfg.Token);
    o.Add("server_addr", cfg.ServerAddr);
    o.AddOmitEmpty("subject_id", subject);
    return writeJSON(r, opts, std::move(o).Build());
  }
  r.out() << cfg.Token << "\n";  // also under --quiet: this is the result
  return {};
}

// Clears the token and subject id from the saved configuration. The other fields, the server
// address among them, are written back as they were read.
Err runAuthLogout(const cli::Runner& r, const cli::Options& opts) {
  auto path = cli::userConfigPath(r);
  if (!path) return path.error();
  auto cfg = cli::readPartialUserConfig(r);
  if (!cfg) return cfg.error();
  struct stat st;
  bool exists = ::stat(path->c_str(), &st) == 0;
  // errno is read straight after the failed stat, before another call can change it. ENOENT is no
  // error here: there is simply nothing to clear.
  if (!exists && errno != ENOENT) return Err(FileError("stat", *path, errno));
  bool wasSignedIn = !cfg->Token.empty() || !cfg->SubjectID.empty();
  // Without this test, logging out with no configuration file would create one.
  if (exists) {
    cli::UserConfig cleared = *cfg;
    cleared.Token.clear();
    cleared.SubjectID.clear();
    if (Err e = cli::writeUserConfig(r, cleared)) return e;
  }
  if (opts.JSONOutput()) {
    // Keys in alphabetical order.
    Json o = Json::object();
    o["config_path"] = *path;
    if (!cfg->ServerAddr.empty()) o["server_addr"] = cfg->ServerAddr;
    o["signed_in"] = false;
    o["was_signed_in"] = wasSignedIn;
    return writeJSON(r, opts, o);
  }
  if (opts.Quiet) return {};
  // Logging out twice is no error; the second run finds both fields empty and says so.
  r.out() << (wasSignedIn ? "logged out" : "already logged out") << "\n";
  if (!cfg->ServerAddr.empty()) r.out() << "server: " << cfg->ServerAddr << "\n";
  return {};
}

}  // namespace tw::auth
