// tw doctor.
#include "diagnostics/doctor.h"

#include <time.h>

#include <chrono>
#include <ostream>

#include <grpcpp/channel.h>

#include "auth/credentials.h"
#include "auth/requested_access.h"
#include "base/coded_error.h"
#include "base/files.h"
#include "base/http_client.h"
#include "base/ids.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/text.h"
#include "base/terminal_text.h"
#include "buildinfo/build_info.h"
#include "cli/command.h"
#include "cli/slice_records.h"
#include "cli/text_args.h"
#include "cli/user_config.h"
#include "cli/validators.h"
#include "cli/web_links.h"
#include "cli/workspace_access.h"
#include "diagnostics/commands.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/core/v1/repository.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "rpc/call.h"
#include "rpc/target_policy.h"
#include "selfupdate/release.h"
#include "workspace/base_index.h"
#include "workspace/metadata.h"
#include "wsmeta/metadata_commit.h"

namespace tw::diagnostics {
namespace {

namespace api = tarnwick::core::v1;
namespace health = grpc::health::v1;
using namespace std::chrono_literals;

// Each network step's own limit; TW_DOCTOR_STEP_LIMIT (a duration) shortens
// it for tests.
Clock::duration stepLimit(const cli::Runner& r) {
  std::string text = TrimSpace(r.Getenv("TW_DOCTOR_STEP_LIMIT"));
  if (!text.empty()) {
    auto d = ParseDuration(text);
    // Only a positive value under 10 seconds is taken: 2 seconds is used as it is, while zero, 30
    // seconds or text that does not parse falls through to the default.
    if (d && d->count() > 0 && *d < 10s) return std::chrono::duration_cast<Clock::duration>(*d);
  }
  return 10s;
}

// The status message of a failed call; the error's text when it carries
// no status.
std::string statusMessage(const Err& err) {
  if (const StatusError* s = StatusOf(err)) return s->message;
  return err.Text();
}

// Contributor counts as a write role because it can propose changesets; checkSlice adds a note
// that submitting needs more. A role not in this list, the empty one included, is treated as
// read-only.
bool isWriteRole(const std::string& role) {
  std::string r = ToLowerASCII(role);
  return r == "admin" || r == "owner" || r == "member" || r == "writer" || r == "contributor";
}

std::string strftimeLocal(SysTime t, const char* format) {
  // The cast drops the fraction of a second, which none of the formats used here print.
  time_t secs = std::chrono::system_clock::to_time_t(std::chrono::time_point_cast<std::chrono::seconds>(t));
  struct tm tm {};
  ::localtime_r(&secs, &tm);
  char buf[128];
  // strftime returns 0 when the text does not fit in the buffer, so a format that needs more than
  // 127 characters gives an empty string.
  size_t n = ::strftime(buf, sizeof buf, format, &tm);
  return std::string(buf, n);
}

// Runs the checks one after another and gathers their results. Each check appends to the shared
// list and hands back what later ones need: the config, the connection, the sign-in status or the
// workspace's slice name. useSignIn has to run before checkAuth, checkWorkspace and checkSlice,
// because they read the token it stores.
class doctor {
 public:
  explicit doctor(const cli::Runner& r) : r_(r), limit_(stepLimit(r)) {}

  // The sign-in the checks use: TW_TOKEN (or TW_TOKEN_FILE) when it is
  // set, as every command signs in with it, else the saved one.
  void useSignIn(const cli::UserConfig& cfg) {
    auto fromEnv = cli::envToken(r_);
    std::string env = fromEnv ? *fromEnv : std::string();
    // Set before the token is chosen, since the next line depends on it. The flag also steers the
    // wording of later messages, so that a user of TW_TOKEN is not told to mend the saved sign-in.
    fromEnv_ = !env.empty();
    token_ = fromEnv_ ? env : TrimSpace(cfg.Token);
  }

  // In the order the checks ran, which is also the order of the text and JSON output.
  std::vector<doctorCheck> checks;

  void checkVersion(const Context& ctx);
  // Sets usable to false only when a config file exists but cannot be read or decoded. A missing
  // file or a bad server address leaves it true.
  cli::UserConfig checkConfig(bool* usable);
  // An empty result means there is no server to ask; the later checks then get a null connection
  // and skip their remote part.
  std::optional<rpc::Conn> checkServer(const Context& ctx, const cli::UserConfig& cfg);
  // Empty when there is no token, when the token has expired, or when the server could not confirm
  // it.
  std::optional<api::GetAuthStatusResponse> checkAuth(const Context& ctx, const rpc::Conn* conn,
                                                      const cli::UserConfig& cfg);
  // Gives "account/slice" as soon as the workspace config has been read, even if a later part of
  // the check fails, and an empty string otherwise.
  std::string checkWorkspace(const Context& ctx, const rpc::Conn* conn);
  void checkSlice(const Context& ctx, bool usable, const rpc::Conn* conn, const api::GetAuthStatusResponse* auth,
                  const std::string& ref);

 private:
  void add(std::string name, std::string status, std::string summary, std::string hint = {}) {
    checks.push_back({std::move(name), std::move(status), std::move(summary), std::move(hint)});
  }
  // The address to probe: the saved one, else the default.
  std::string doctorServer(const cli::UserConfig& cfg) const {
    std::string addr = TrimSpace(cfg.ServerAddr);
    return addr.empty() ? rpc::defaultServerAddr(r_.envLookup()) : addr;
  }
  // A call context with the step's limit and the sign-in's token, when
  // there is one.
  std::pair<Context, Context::CancelFunc> callCtx(const Context& ctx) const {
    // The caller must call the returned cancel function when its calls are done. The time limit
    // starts here, not at the first call made with the context.
    auto [c, cancel] = ctx.WithTimeout(limit_);
    // Without a token the call goes out anonymously, which is enough for public slices.
    if (!token_.empty()) c = c.WithToken(token_);
    return {c, cancel};
  }
  // "the saved agent API key", "the agent API key in TW_TOKEN".
  std::string whose(const std::string& kind) const {
    return fromEnv_ ? "the " + kind + " in TW_TOKEN" : "the saved " + kind;
  }
  // The way to a sign-in that works, for the one in use.
  std::string signInAgain() const {
    return fromEnv_ ? "Set TW_TOKEN to a valid token, or unset it to use the saved sign-in (tw auth login)."
                    : "Sign in again with tw auth login.";
  }
  // A slice the signed-in agent asked for at registration, still waiting
  // for its owner: said as such instead of "does not exist".
  bool addPendingAccess(const std::string& name, const api::GetAuthStatusResponse* authResp);

  cli::Runner r_;
  Clock::duration limit_;
  // Empty means not signed in; it is also empty until useSignIn has run.
  std::string token_;
  bool fromEnv_ = false;
};

// Records ok or warn but never fail, so being offline or behind a release does not by itself make
// the command return an error.
void doctor::checkVersion(const Context& ctx) {
  const std::string own = cliVersionInfo().version;
  std::string base = selfupdate::DownloadBase();
  HttpClientOptions o;
  o.timeout = limit_;
  HttpClient client(o);
  auto [c, cancel] = ctx.WithTimeout(limit_);
  auto latest = selfupdate::LatestReleaseTag(c, client, base);
  cancel();
  if (!latest) {
    add("version", "warn", fmt::format("tw {}; could not look up the latest release: {}", own, latest.error().Text()),
        "Check your network; tw upgrade --check tries again.");
    return;
  }
  if (selfupdate::NewerVersion(*latest, own)) {
    // Tested before the pre-release case: a version that does not parse as a release is taken for
    // a source build, and for that the latest release is only mentioned, with no advice to
    // upgrade.
    if (!selfupdate::ParseVersion(own)) {
      add("version", "ok", fmt::format("tw {} (a source build); the latest release is {}", own, *latest));
    } else if (selfupdate::IsPreRelease(*latest)) {
      // Installed only when asked for by name, so nothing to act on.
      add("version", "ok", fmt::format("tw {}; the latest release {} is a pre-release", own, *latest));
    } else {
      add("version", "warn", fmt::format("tw {}; {} is available", own, *latest), "Run tw upgrade.");
    }
    return;
  }
  add("version", "ok", fmt::format("tw {} is the latest release", own));
}

// Tells three situations apart: no file, which is normal before the first sign-in; a file that
// cannot be used; and a readable file whose server address may still be wrong or at odds with
// TW_SERVER_ADDR.
cli::UserConfig doctor::checkConfig(bool* usable) {
  *usable = true;
  auto pathOr = cli::userConfigPath(r_);
  std::string path = pathOr ? *pathOr : "~/.tarnwick/config.json";
  // When the path itself cannot be worked out, a "no such file" error is made up here, so the code
  // below handles it just like a missing config.
  Result<std::string> text = pathOr ? ReadFile(path) : Result<std::string>(SysError("open", path, ENOENT));
  // An address no command can dial, from a variable or the file, is a
  // failure here as it is for them.
  auto addressFailure = [&](const Err& e) {
    auto coded = AsError(e);
    add("config", "fail", coded ? coded->Message : e.Text(), coded ? coded->Hint : "");
  };
  if (!text && IsNotExist(text.error())) {
    // TW_SERVER_ADDR is checked even without a file, because it can then decide the default
    // address that commands use.
    if (Err e = cli::checkEnvServerAddr(r_)) {
      addressFailure(e);
      return {};
    }
    add("config", "ok", "config: none yet at " + path + "; tw uses " + rpc::defaultServerAddr(r_.envLookup()));
    return {};
  }
  cli::UserConfig cfg;
  // One error variable carries the first failure of reading, parsing or decoding, so all three end
  // in the same message.
  Err err = text ? Err() : text.error();
  if (!err) {
    auto doc = ParseJSON(*text);
    err = doc ? cli::DecodeUserConfig(*doc, &cfg) : doc.error();
  }
  // The empty config returned here lets the remaining checks go on with the default server, and
  // usable tells checkSlice that the saved sign-in is unknown rather than absent.
  if (err) {
    *usable = false;
    add("config", "fail", "config " + path + " cannot be read: " + err.Text(),
        "Fix or delete the file, then sign in again with tw auth login.");
    return {};
  }
  if (Err e = cli::checkEnvServerAddr(r_)) {
    addressFailure(e);
    // The decoded config is still returned after an address failure, so its token and address
    // remain available to the later checks.
    return cfg;
  }
  if (Err e = cli::checkSavedServerAddr(r_, cfg)) {
    addressFailure(e);
    return cfg;
  }
  std::string env = TrimSpace(r_.Getenv("TW_SERVER_ADDR"));
  // Only a warning, because the saved address wins over the variable. With nothing saved there is
  // no conflict, and the variable simply applies.
  if (!env.empty() && !cfg.ServerAddr.empty() && env != cfg.ServerAddr) {
    add("config", "warn",
        "config " + path + ": signed in to " + cfg.ServerAddr + ", but TW_SERVER_ADDR is " + env,
        "Commands use the server you signed in to. To use " + env + ", sign in to it: tw auth login --server " + env +
            ".");
  } else {
    add("config", "ok", "config " + path);
  }
  return cfg;
}

// Works in three stages: a plain TCP probe, the dial, then a health call. Each has its own limit,
// so with the default of 10 seconds a bad server can take about 30 in all, but the message tells
// which stage failed. On success the caller owns the connection.
std::optional<rpc::Conn> doctor::checkServer(const Context& ctx, const cli::UserConfig& cfg) {
  const std::string addr = doctorServer(cfg);
  const std::string reachHint = "Check the address (tw auth login --server <addr>) and your network.";
  if (std::string problem = rpc::ServerAddressProblem(addr); !problem.empty()) {
    // The config check names the address's source and the mend.
    add("server", "skip", fmt::format("server {} not checked: {}", addr, problem));
    return std::nullopt;
  }
  // Either the runner's or the context's insecure setting is enough.
  auto target = rpc::resolveDialTargetPolicy(addr, r_.Insecure || ctx.Insecure(), r_.envLookup());
  std::string host, port;
  // An address that does not split has no port, so 443 is assumed. The brackets of a bare IPv6
  // address are removed for the probe: "[::1]" becomes host "::1" with port "443".
  if (!SplitHostPort(target.target, host, port)) {
    host = target.target;
    if (HasPrefix(host, "[") && HasSuffix(host, "]")) host = host.substr(1, host.size() - 2);
    port = "443";
  }
  if (Err e = ProbeTCP(ctx, host, port, limit_)) {
    add("server", "fail", fmt::format("server {} cannot be reached: {}", addr, e.Text()), reachHint);
    return std::nullopt;
  }
  auto [dialCtx, dialCancel] = ctx.WithTimeout(limit_);
  auto conn = r_.dialServer(dialCtx, addr);
  dialCancel();
  if (!conn) {
    add("server", "fail", fmt::format("server {}: {}", addr, conn.error().Text()), reachHint);
    return std::nullopt;
  }
  // A fresh limit, so time spent on the probe and the dial is not taken from the health call.
  auto [c, cancel] = ctx.WithTimeout(limit_);
  auto stub = health::Health::NewStub(conn->Channel());
  health::HealthCheckRequest req;
  // Timed around the health call alone; the probe and the dial are not part of the reported
  // figure.
  auto start = Clock::now();
  auto resp = rpc::Call(*conn, c, "/grpc.health.v1.Health/Check",
                        [&](grpc::ClientContext& cc, health::HealthCheckResponse* out) {
                          return stub->Check(&cc, req, out);
                        });
  // Rounded to the nearest millisecond, so 12.6 ms is shown as 13 ms.
  auto took = std::chrono::round<std::chrono::milliseconds>(Clock::now() - start);
  cancel();
  if (!resp) {
    // The connection is not handed out on this path, so it is closed here.
    conn->Close();
    add("server", "fail", fmt::format("server {} did not answer: {}", addr, statusMessage(resp.error())),
        "Check your network and the address. TW_TLS=1 forces TLS for addresses not on port 443.");
    return std::nullopt;
  }
  std::string tookText = FormatDuration(std::chrono::duration_cast<Duration>(took));
  // A server that answers but is not serving gets a warning and its connection is still returned,
  // so the remaining checks can try it.
  if (resp->status() == health::HealthCheckResponse::SERVING) {
    add("server", "ok", fmt::format("server {} answered in {}", addr, tookText));
  } else {
    add("server", "warn",
        fmt::format("server {} answered in {} but is {}", addr, tookText,
                    health::HealthCheckResponse::ServingStatus_Name(resp->status())),
        "Try again shortly.");
  }
  return std::move(*conn);
}

// Goes from what can be told locally to what needs the server: whether there is a token, whether
// it has expired, then whether the server accepts it.
std::optional<api::GetAuthStatusResponse> doctor::checkAuth(const Context& ctx, const rpc::Conn* conn,
                                                             const cli::UserConfig& cfg) {
  const std::string& token = token_;
  auto finish = [&](doctorCheck c) { checks.push_back(std::move(c)); };
  if (token.empty()) {
    add("auth", "warn", "not signed in; public slices work without it",
        "Sign in with tw auth login, or tw auth register-agent for an agent.");
    return std::nullopt;
  }
  auto desc = auth::describeToken(token);
  // Read once, so the expiry test here and the one in signedInCheck judge against the same moment.
  SysTime now = Now();
  // Comes before the connection test, so an expired token is reported as a failure even when the
  // server is down, and is not sent.
  if (desc.expiry && *desc.expiry < now) {
    finish({"auth", "fail", whose(desc.kind) + " expired " + rfc1123Local(*desc.expiry), signInAgain()});
    return std::nullopt;
  }
  if (conn == nullptr) {
    finish({"auth", "skip", "sign-in not checked: the server did not answer", ""});
    return std::nullopt;
  }
  auto [c, cancel] = callCtx(ctx);
  auto stub = api::AuthService::NewStub(conn->Channel());
  api::GetAuthStatusRequest req;
  auto resp = rpc::Call(*conn, c, "AuthService/GetAuthStatus",
                        [&](grpc::ClientContext& cc, api::GetAuthStatusResponse* out) {
                          return stub->GetAuthStatus(&cc, req, out);
                        });
  cancel();
  if (!resp) {
    // Only this status means that the server refused the token. Other errors, such as a timeout,
    // say nothing about the sign-in, so they get the advice to try again.
    if (StatusCodeOf(resp.error()) == StatusCode::Unauthenticated) {
      finish({"auth", "fail", (fromEnv_ ? doctorServer(cfg) : cfg.ServerAddr) + " did not accept " + whose(desc.kind),
              fromEnv_ ? "It may have expired or been revoked, or be for another server. " + signInAgain()
                       : "It may have expired or been revoked, or be for another server. Sign in again with tw auth "
                         "login (or tw auth register-agent for an agent)."});
    } else {
      finish({"auth", "fail", "could not check the sign-in: " + statusMessage(resp.error()),
              "Try again; tw auth status shows the same check."});
    }
    return std::nullopt;
  }
  auto web = cli::webResourceURL("/");
  std::vector<std::string> accounts(resp->accounts().begin(), resp->accounts().end());
  // Which sign-in this is: the one in TW_TOKEN is not the saved one.
  finish(signedInCheck(resp->subject_id(), accounts, resp->needs_username(),
                       fromEnv_ ? desc.kind + " from TW_TOKEN" : desc.kind, desc.expiry, now,
                       web ? *web : std::string()));
  return std::move(*resp);
}

// Reads the workspace's local files in turn and stops at the first one that fails, so there is one
// workspace line in the output. The server is asked only at the end, and only to tell whether the
// base is behind.
std::string doctor::checkWorkspace(const Context& ctx, const rpc::Conn* conn) {
  auto root = cli::workspaceRoot(r_);
  if (!root) {
    add("workspace", "skip", "not in a workspace");
    return "";
  }
  // A metadata file the commands cannot read fails here with their message
  // and their way past it: one message, one hint.
  auto unreadable = [&](const Err& e) {
    auto coded = AsError(e);
    add("workspace", "fail", "workspace " + *root + " cannot be read: " + (coded ? coded->Message : e.Text()),
        coded && !coded->Hint.empty() ? coded->Hint : "Run tw init <account/slice> in a new directory.");
  };
  auto wc = cli::readWorkspaceConfig(r_);
  if (!wc) {
    unreadable(wc.error());
    return "";
  }
  const std::string name = wc->Account + "/" + wc->Slice;
  std::string summary = fmt::format("workspace {} at {}", name, *root);
  auto st = cli::readWorkspaceState(r_);
  if (!st) {
    unreadable(st.error());
    return name;
  }
  // The index, like the operation record after it, is read only to prove that it can be read; the
  // contents are not used.
  if (auto snap = workspace::BaseSnapshotIndex::Read(*root); !snap) {
    unreadable(snap.error());
    return name;
  }
  if (auto rec = wsmeta::readOperationRecord(*root); !rec) {
    unreadable(rec.error());
    return name;
  }
  auto conflicts = workspace::readWorkspaceConflictState(r_);
  if (!conflicts) {
    unreadable(conflicts.error());
    return name;
  }
  // The second part of the result is the flag for unresolved conflicts. It ends the check before
  // the comparison with the latest commit.
  if (conflicts->second) {
    add("workspace", "warn", summary + " has unresolved sync conflicts",
        "Resolve the conflicted files, then run tw modify.");
    return name;
  }
  std::string base = st->BaseCommitID;
  // The base in the workspace state comes first; the one in the config fills in when the state has
  // none.
  if (base.empty()) base = wc->BaseCommitID;
  if (conn != nullptr && !base.empty()) {
    auto [c, cancel] = callCtx(ctx);
    auto stub = api::RepositoryService::NewStub(conn->Channel());
    api::GetRefRequest req;
    req.set_ref_name("refs/global/main");
    auto ref = rpc::Call(*conn, c, "RepositoryService/GetRef", [&](grpc::ClientContext& cc, api::Ref* out) {
      return stub->GetRef(&cc, req, out);
    });
    cancel();
    // A failed lookup is left out of the report: the local files are in order, so the workspace
    // stays ok. Being behind the latest commit adds a remark to the summary but does not change
    // the status either.
    if (ref && !ref->commit_id().empty() && ref->commit_id() != base) {
      summary += fmt::format(" (based on {}; the latest is {}, tw sync updates it)", ShortCommitID(base),
                             ShortCommitID(ref->commit_id()));
    }
  }
  add("workspace", "ok", summary);
  return name;
}

// Resolves the slice on the server first, which shows whether it can be read, and then works out
// from memberships or shares whether it can be changed. An empty reference, meaning no argument
// and no workspace, adds no line at all.
void doctor::checkSlice(const Context& ctx, bool usable, const rpc::Conn* conn,
                        const api::GetAuthStatusResponse* authResp, const std::string& ref) {
  if (ref.empty()) return;
  if (conn == nullptr) {
    add("slice", "skip", "slice " + ref + " not checked: the server did not answer");
    return;
  }
  // The server answered; what is missing is the sign-in in the file.
  if (!usable && !fromEnv_) {
    add("slice", "skip", "slice " + ref + " not checked: the saved config cannot be read");
    return;
  }
  // Starts as an error, so a bare name with no account to complete it is reported as not being a
  // slice reference.
  Result<cli::SliceRefParts> parsed = MakeError("not a slice reference");
  if (ref.find(':') != std::string::npos || ref.find('/') != std::string::npos) {
    parsed = cli::ParseSliceRef(ref);
  } else if (authResp != nullptr && authResp->accounts_size() > 0) {
    // A bare name is looked up in the first account of the sign-in: "docs" with accounts "x" and
    // "acme" becomes "x/docs".
    parsed = cli::ParseSliceRef(authResp->accounts(0) + "/" + ref);
  }
  if (!parsed) {
    add("slice", "fail", "slice " + ref + ": not a slice reference", "Pass account/slice, such as tarnwick/tarnwick.");
    return;
  }
  const std::string& account = parsed->account;
  const std::string name = account + "/" + parsed->slice;
  auto [c, cancel] = callCtx(ctx);
  // Cancels on every way out of the function. The context has to stay alive until the end because
  // listSharedSlices uses it too, so both calls share a single step limit.
  struct release {
    Context::CancelFunc fn;
    ~release() { fn(); }
  } releaseLimit{cancel};
  auto stub = api::SliceService::NewStub(conn->Channel());
  api::ResolveSliceRequest req;
  req.mutable_ref()->set_account(account);
  req.mutable_ref()->set_slice(parsed->slice);
  auto slice = rpc::Call(*conn, c, "SliceService/ResolveSlice", [&](grpc::ClientContext& cc, api::Slice* out) {
    return stub->ResolveSlice(&cc, req, out);
  });
  if (!slice) {
    switch (StatusCodeOf(slice.error())) {
      case StatusCode::NotFound:
        // A pending request is looked for under both NotFound and PermissionDenied, since the
        // server may answer either way for a slice the agent cannot see yet. When it adds its own
        // line, the general message is dropped.
        if (addPendingAccess(name, authResp)) break;
        add("slice", "fail", "slice " + name + " does not exist",
            "Check the name; tw slice list " + account + " lists the account's slices you can see.");
        break;
      case StatusCode::PermissionDenied: {
        if (addPendingAccess(name, authResp)) break;
        // The verb goes with the subject, giving "user_x is not a member" or "you are not a
        // member".
        std::string who = authResp != nullptr && !authResp->subject_id().empty() ? authResp->subject_id() + " is"
                                                                                  : "you are";
        add("slice", "fail",
            fmt::format("slice {} is private and {} not a member of {}, and it is not shared with you", name, who,
                        account),
            "If " + account + " is an agent you own, claim co-ownership at " + cli::claimsPageURL() +
                " (signed in with the email the agent registered with); otherwise ask its owner to share it with "
                "you: tw slice share " + name + " <your-username>.");
        break;
      }
      case StatusCode::Unauthenticated:
        // The same status has two causes: a token that was sent and refused, or no token at all.
        // The advice differs for each.
        if (!token_.empty()) {
          add("slice", "fail",
              "slice " + name + " is private and " + (fromEnv_ ? "the sign-in in TW_TOKEN" : "the saved sign-in") +
                  " was not accepted",
              signInAgain());
        } else {
          add("slice", "fail", "slice " + name + " is private and you are not signed in",
              "Sign in with tw auth login (or tw auth register-agent for an agent) as a member of " + account + ".");
        }
        break;
      default:
        add("slice", "fail", "slice " + name + ": " + statusMessage(slice.error()),
            "Try again; tw slice info " + name + " runs the same lookup.");
    }
    return;
  }
  std::string visibility = TrimSpace(slice->definition().visibility());
  // An unset visibility is reported as private, the stricter reading.
  if (visibility.empty()) visibility = "private";
  std::string summary = fmt::format("slice {} is {}", name, visibility);

  std::string memberRole;
  if (authResp != nullptr) {
    for (const auto& m : authResp->memberships()) {
      // Account names are compared without regard to ASCII case. If several memberships match, the
      // last one decides.
      if (EqualFoldASCII(m.account(), account)) memberRole = m.role();
    }
  }
  std::string sharedRole;
  // Shares are fetched only when no membership role was found, which saves a call for members. If
  // the fetch fails, the role stays empty and the check goes on without it.
  if (memberRole.empty() && authResp != nullptr) {
    auto shared = cli::listSharedSlices(c, *conn);
    if (shared) {
      for (const auto& s : *shared) {
        // The reference may be written with a colon or a slash, so both "acme:docs" and
        // "acme/docs" match.
        if (s.Slice.Ref == account + ":" + parsed->slice || s.Slice.Ref == name) sharedRole = s.Role;
      }
    }
  }
  const char* contributorNote = " (can propose changesets; writer needed to submit)";
  // At most one of the two roles is set, because the shared one is looked up only when the member
  // one is empty. The order of these branches therefore does not decide between them.
  if (!sharedRole.empty()) {
    summary += "; it is shared with you as " + sharedRole;
    if (!isWriteRole(sharedRole)) {
      add("slice", "warn", summary + ", so you can read it but not change it",
          "Ask an admin of the slice for the writer role (tw slice share).");
    } else {
      add("slice", "ok", summary + (ToLowerASCII(sharedRole) == "contributor" ? contributorNote : ""));
    }
  } else if (!memberRole.empty()) {
    summary += "; you are " + memberRole + " of " + account;
    if (!isWriteRole(memberRole)) {
      add("slice", "warn", summary + ", so you can read it but not change it",
          "Ask an owner of " + account + " for the writer role.");
    } else {
      add("slice", "ok", summary + (ToLowerASCII(memberRole) == "contributor" ? contributorNote : ""));
    }
  } else if (authResp != nullptr) {
    // Signed in but with neither role: the lookup succeeded, so the slice can be read, and write
    // access is what is lacking.
    add("slice", "ok", summary + "; you can read it, but changesets from it need write access in " + account);
  } else {
    // There is no sign-in status here, either because there is no token or because checkAuth could
    // not confirm it.
    add("slice", "ok", summary + "; sign in to change it");
  }
}

// Returns true when it has added the slice line, and the caller must then not add another. The
// saved request counts only if it was made by the subject now signed in and names this slice;
// otherwise a request left from another sign-in would be shown.
bool doctor::addPendingAccess(const std::string& name, const api::GetAuthStatusResponse* authResp) {
  auto asked = auth::readRequestedAccess(r_);
  if (!asked || authResp == nullptr || asked->SubjectID != authResp->subject_id() ||
      !EqualFoldASCII(asked->Slice, name)) {
    return false;
  }
  // Recorded as a failure, since the slice cannot be used until the owner approves.
  add("slice", "fail",
      "slice " + name + ": your request for " + asked->Role + " access is pending its owner's approval",
      "The owner (" + asked->OwnerEmail + ") grants it by claiming this agent at " + cli::claimsPageURL() +
          "; then tw doctor " + name + " shows the access.");
  return true;
}

}  // namespace

Json doctorCheck::ToJSON() const {
  JSONObject o;
  o.Add("name", Name);
  o.Add("status", Status);
  o.Add("summary", Summary);
  // The hint key is left out when there is no advice, so readers of the JSON must not expect it in
  // each check.
  o.AddOmitEmpty("hint", Hint);
  return std::move(o).Build();
}

Json doctorOutput::ToJSON() const {
  Json list = Json::array();
  for (const auto& c : Checks) list.push_back(c.ToJSON());
  JSONObject o;
  o.Add("ok", OK);
  o.Add("checks", std::move(list));
  return std::move(o).Build();
}

std::string rfc1123Local(SysTime t) { return strftimeLocal(t, "%a, %d %b %Y %H:%M:%S %Z"); }
std::string shortLocal(SysTime t) { return strftimeLocal(t, "%Y-%m-%d %H:%M"); }

// Takes the current time as an argument and makes no calls, so the result depends only on its
// inputs and the local time zone.
doctorCheck signedInCheck(const std::string& subject, const std::vector<std::string>& accounts, bool needsUsername,
                          const std::string& kind, std::optional<SysTime> expiry, SysTime now,
                          const std::string& webHome) {
  std::string summary = "signed in as " + subject;
  if (!accounts.empty()) summary += " (accounts: " + Join(accounts, ", ") + ")";
  summary += " with " + kind;
  if (expiry) summary += ", valid until " + shortLocal(*expiry);
  // Decided before the expiry test, so a sign-in with one hour left that also lacks a username
  // gets the username hint; its end time is still in the summary.
  if (needsUsername) {
    return {"auth", "warn", summary + "; no personal account yet",
            "Choose a username at " + webHome + " to create your account."};
  }
  // Strictly less than 72 hours: exactly 72 is ok, and 71:59:59 is a warning.
  if (expiry && *expiry - now < std::chrono::hours(72)) {
    return {"auth", "warn", summary, "The sign-in expires soon; run tw auth login to renew it."};
  }
  return {"auth", "ok", summary, ""};
}

void writeDoctorText(bool ok, const std::vector<doctorCheck>& checks, std::ostream& out) {
  for (const auto& c : checks) {
    // A status other than ok, warn or fail, such as skip, gets the dash.
    const char* mark = c.Status == "ok" ? "\u2713" : c.Status == "warn" ? "!" : c.Status == "fail" ? "\u2717" : "-";
    // Summaries carry names and messages from the server.
    out << mark << " " << TerminalSafeLine(c.Summary) << "\n";
    if (!c.Hint.empty()) out << "    " << TerminalSafeLine(c.Hint) << "\n";
  }
  // The flag comes from the caller and reflects failures only, so this line can follow warnings
  // and skipped checks.
  if (ok) out << "no problems found\n";
}

// Runs all the checks even when early ones fail, so one run shows as much as possible. The results
// are written before the error is returned, so a failing run still prints its report.
Err runDoctor(const Context& ctx, const std::string& slice, const cli::Runner& r, const cli::Options& opts) {
  doctor d(r);
  d.checkVersion(ctx);
  bool usable = true;
  cli::UserConfig cfg = d.checkConfig(&usable);
  // The config must be loaded first, as its token is the fallback when TW_TOKEN gives none.
  d.useSignIn(cfg);
  std::optional<rpc::Conn> conn = d.checkServer(ctx, cfg);
  // Points into the local connection, which has to outlive the checks below; null stands for a
  // server that could not be used.
  const rpc::Conn* connPtr = conn ? &*conn : nullptr;
  auto authResp = d.checkAuth(ctx, connPtr, cfg);
  std::string ref = TrimSpace(slice);
  // Run even when a slice was named, because the workspace gets its own line. Its slice name is
  // used only when the argument is empty.
  std::string workspaceSlice = d.checkWorkspace(ctx, connPtr);
  if (ref.empty()) ref = workspaceSlice;
  d.checkSlice(ctx, usable, connPtr, authResp ? &*authResp : nullptr, ref);

  size_t failed = 0;
  // The comparison adds 1 or 0, so warnings and skipped checks do not count as problems.
  for (const auto& c : d.checks) failed += c.Status == "fail";
  doctorOutput out{failed == 0, d.checks};
  // JSON is written even with the quiet option, which silences only the text form.
  if (opts.JSONOutput()) {
    if (Err e = cli::WriteJSONOutput(r.out(), opts, out.ToJSON())) return e;
  } else if (!opts.Quiet) {
    writeDoctorText(out.OK, out.Checks, r.out());
  }
  if (failed > 0) {
    return UserError("doctor_found_problems",
                     fmt::format("tw doctor found {} {}", failed, failed == 1 ? "problem" : "problems"));
  }
  return {};
}

std::unique_ptr<cli::Command> doctorCommand(const cli::Runner& r, cli::Options* opts) {
  auto cmd = std::make_unique<cli::Command>("doctor [account/slice]",
                                            "Check version, config, server, sign-in, workspace and slice access");
  cmd->Long =
      "Check what tw needs to work, and say what to do about anything wrong: whether a newer tw is released, the "
      "saved config, whether the server answers, whether the saved sign-in is accepted, the workspace, and whether "
      "you can read a slice (the one named, else the workspace's).";
  cmd->Args = cli::MaxArgs(1, "tw doctor [account/slice]");
  cli::SendsText(cmd.get());
  cmd->Run = [r, opts](const Context& ctx, cli::Command&, const std::vector<std::string>& args) -> Err {
    // The options are read through the pointer when the command runs, not when it is built, so
    // values set in between are seen. The object behind the pointer must outlive the command,
    // whereas the runner is captured by copy.
    cli::Options o = *opts;
    return runDoctor(ctx, args.empty() ? std::string() : args[0], r, o);
  };
  return cmd;
}

}  // namespace tw::diagnostics
