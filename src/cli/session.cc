// Sessions: opening, closing, and account/slice/changeset resolution.
#include "cli/session.h"
#include "cli/home_slice.h"

#include "base/coded_error.h"
#include "base/strings.h"
#include "cli/model.h"
#include "cli/validators.h"
#include "cli/workspace_access.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"

#include <grpcpp/channel.h>

namespace tw::cli {
namespace v1 = tarnwick::core::v1;
namespace {

// Connects commands to the server and works out which account, slice or changeset they act on. The
// with... functions read the configuration, dial, build a Session around the connection and token,
// run the callback and close. Session methods mostly pass their stored state to free functions,
// which combine the user's text, the workspace files and server replies. Error codes steer this
// flow: "not_in_workspace", "no_account" and "account_required" are tested by callers to choose a
// fallback or a better message, so renaming one changes behaviour.
Err accountRequired() { return Err(Error("account_required", "account is required", "Run tw slice list <account>.")); }

// The stub is made straight from the channel, so this works for callers that hold a connection but
// no Session.
Result<v1::GetAuthStatusResponse> getAuthStatus(const Context& ctx, const rpc::Conn& conn) {
  auto stub = v1::AuthService::NewStub(conn.Channel());
  v1::GetAuthStatusRequest req;
  return rpc::Call(conn, ctx, "AuthService/GetAuthStatus",
                                              [&](grpc::ClientContext& c, v1::GetAuthStatusResponse* out) {
                                                return stub->GetAuthStatus(&c, req, out);
                                              });
}

// Success with an empty string means there is no usable active account, which is not an error:
// defaultSliceAccount then tries the personal one.
Result<std::string> activeAccount(const Context& ctx, const rpc::Conn* conn, const UserConfig& cfg) {
  std::string active = TrimSpace(cfg.ActiveAccount);
  // Answered before the connection is looked at, so an unset active account needs neither a
  // connection nor a request.
  if (active.empty()) return std::string();
  if (!conn || !conn->IsOpen()) return accountRequired();
  auto status = getAuthStatus(ctx, *conn);
  if (!status) return status.error();
  std::vector<std::string> accounts(status->accounts().begin(), status->accounts().end());
  // The configured account counts only while the server lists it for the signed-in subject. The
  // configured spelling is returned, not the server's.
  if (containsFold(accounts, active)) return active;
  return std::string();
}

// Code, message and hint fall back separately, so a caller can override one and keep the defaults
// for the rest.
Err missingSlice(const SliceResolveOptions& opts) {
  return Err(Error(firstNonEmpty({opts.MissingCode, "slice_required"}),
                   firstNonEmpty({opts.MissingMessage, "--slice is required outside a workspace"}),
                   firstNonEmpty({opts.MissingHint, "Pass --slice account/slice."})));
}

Result<SliceRef> workspaceSliceRef(const SliceResolveOptions& opts, const Runner& r) {
  auto ws = readWorkspaceConfig(r);
  if (!ws) {
    auto coded = AsError(ws.error());
    // A caller that sets its own MissingCode gets that error for every failed read of the
    // workspace config. Otherwise just "not_in_workspace" is turned into a missing slice, and
    // other failures keep their own error.
    if ((coded && coded->Code == "not_in_workspace") || !opts.MissingCode.empty()) return missingSlice(opts);
    return ws.error();
  }
  // A slice reference needs both halves, so a config with either one blank is handled as if no
  // slice were set.
  if (TrimSpace(ws->Account).empty() || TrimSpace(ws->Slice).empty()) return missingSlice(opts);
  SliceRef ref;
  ref.set_account(ws->Account);
  ref.set_slice(ws->Slice);
  return ref;
}

}  // namespace

Result<std::string> personalAccountSlug(const Context& ctx, const rpc::Conn& conn) {
  auto status = getAuthStatus(ctx, conn);
  if (!status) return status.error();
  // The first account in the reply is taken as the personal one, and only once a username has been
  // chosen. Until then the result is "no_account", which defaultSliceAccount looks for.
  if (status->accounts_size() > 0 && !status->needs_username()) return status->accounts(0);
  return Err(Error("no_account", "signed-in subject has no personal account yet",
                   "Run tw account choose-username <username> (or choose one in the web app) to create your "
                   "account."));
}

// The output is written only on success and must not be null. The account is settled first, so a
// subject without one gets the "no_account" error and no slice request is sent.
Err personalHomeSlice(const Context& ctx, const rpc::Conn& conn, v1::Slice* out) {
  auto account = personalAccountSlug(ctx, conn);
  if (!account) return account.error();
  auto stub = v1::SliceService::NewStub(conn.Channel());
  v1::ResolveSliceRequest req;
  req.mutable_ref()->set_account(*account);
  req.mutable_ref()->set_slice("home");
  auto resp = rpc::Call(conn, ctx, "SliceService/ResolveSlice",
                        [&](grpc::ClientContext& c, v1::Slice* o) { return stub->ResolveSlice(&c, req, o); });
  if (!resp) {
    StatusCode code = StatusCodeOf(resp.error());
    // A slice that is absent and one that may not be read give the same "no_home_slice" answer.
    // Other failures, such as a lost connection, are passed on unchanged.
    if (code == StatusCode::NotFound || code == StatusCode::PermissionDenied) {
      return Error("no_home_slice", "personal home slice was not found for " + *account,
                   "Choose a username in the web app to create your account.");
    }
    return resp.error();
  }
  *out = std::move(*resp);
  return {};
}

// Tries the configured active account first and the personal account second. A failed status
// request in the first step ends the search instead of falling through.
Result<std::string> defaultSliceAccount(const Context& ctx, const rpc::Conn* conn, const UserConfig& cfg) {
  // personalAccountSlug takes a reference and does not test it, so a null or closed connection has
  // to be stopped here.
  if (!conn || !conn->IsOpen()) return accountRequired();
  auto active = activeAccount(ctx, conn, cfg);
  if (!active) return active.error();
  if (!active->empty()) return active;
  auto personal = personalAccountSlug(ctx, *conn);
  if (!personal) {
    auto coded = AsError(personal.error());
    // Translated so that callers have one code to test for "no account could be found", whichever
    // step came up empty.
    if (coded && coded->Code == "no_account") return accountRequired();
    return personal.error();
  }
  return personal;
}

Result<SliceRef> resolveSliceRefInput(const Runner& r, const Context& ctx, const rpc::Conn* conn,
                                      const std::string& input, const UserConfig& cfg) {
  std::string text = TrimSpace(input);
  // A separator means the text names its own account, so "acme/web" is parsed without asking the
  // server. A bare "web" gets the default account: with "acme" active, the result is account acme,
  // slice web.
  if (text.find(':') != std::string::npos || text.find('/') != std::string::npos) {
    auto parts = ParseSliceRef(text);
    if (!parts) return parts.error();
    SliceRef ref;
    ref.set_account(parts->account);
    ref.set_slice(parts->slice);
    return ref;
  }
  // The name is checked before the account is looked up, so a malformed one fails without a
  // request.
  auto slug = NormalizeSlug(text, "slice");
  if (!slug) return slug.error();
  auto account = defaultSliceAccount(ctx, conn, cfg);
  if (!account) {
    auto coded = AsError(account.error());
    // Rebuilt to name the slice the user typed and to suggest the full form. Other errors pass
    // through as they are.
    if (coded && coded->Code == "account_required") {
      return Err(Error("account_required", "account is required for bare slice ref " + *slug,
                       "Use account:slice or run tw auth status to check the signed-in account."));
    }
    return account.error();
  }
  SliceRef ref;
  ref.set_account(*account);
  ref.set_slice(*slug);
  return ref;
}

Session::Session(Runner r, UserConfig cfg, rpc::Conn conn, Context callCtx)
    : r_(std::move(r)), cfg_(std::move(cfg)), conn_(std::move(conn)), callCtx_(std::move(callCtx)) {}

// Closing a connection cannot fail; nothing is lost by not looking.
Session::~Session() { (void)Close(); }

// Clients are dropped before the connection they were made from is closed. In a normal run this is
// called twice, by withConfigSession and again by the destructor, so it must stay harmless to
// repeat.
Err Session::Close() {
  clients_.clear();
  conn_.Close();
  return {};
}

// For contexts supplied from outside. The stored callCtx_ already carries the token when the
// session comes from withConfigSession.
Context Session::AuthCtx(const Context& ctx) const { return ctx.WithToken(cfg_.Token); }

Result<std::string> Session::DefaultAccount() { return defaultSliceAccount(callCtx_, &conn_, cfg_); }

Result<std::string> Session::ResolveAccount(const std::string& input) {
  // A given account is only normalised here; no request is made to see whether it exists.
  if (!TrimSpace(input).empty()) return NormalizeSlug(input, "account");
  return DefaultAccount();
}

Result<std::string> Session::ActiveAccount() { return activeAccount(callCtx_, &conn_, cfg_); }

Result<std::string> Session::PersonalAccountSlug() {
  // personalAccountSlug goes straight to a request, so a closed connection is turned into
  // "account_required" first.
  if (!conn_.IsOpen()) return accountRequired();
  return personalAccountSlug(callCtx_, conn_);
}

Result<SliceRef> Session::ResolveSliceRef(const std::string& input, bool fallbackToWorkspace) {
  SliceResolveOptions opts;
  opts.FallbackToWorkspace = fallbackToWorkspace;
  return ResolveSliceRefWithOptions(input, opts);
}

Result<SliceRef> Session::ResolveSliceRefWithOptions(const std::string& input, const SliceResolveOptions& opts) {
  std::string text = TrimSpace(input);
  // Empty text is special only when the fallback is on. Otherwise it goes through the same slug
  // check as other input.
  if (text.empty() && opts.FallbackToWorkspace) return workspaceSliceRef(opts, r_);
  return resolveSliceRefInput(r_, callCtx_, &conn_, text, cfg_);
}

// An empty optional means no slice applies, and is a success. Errors come only from text the user
// gave.
Result<std::optional<SliceRef>> Session::ResolveOptionalSliceRef(const std::string& input) {
  if (!TrimSpace(input).empty()) {
    auto ref = ResolveSliceRefWithOptions(input, {});
    if (!ref) return ref.error();
    return std::optional<SliceRef>(*ref);
  }
  auto ws = readWorkspaceConfig(r_);
  // A workspace config that cannot be read counts as no workspace here, unlike in
  // workspaceSliceRef, which can report the failure.
  if (!ws || TrimSpace(ws->Account).empty() || TrimSpace(ws->Slice).empty()) return std::optional<SliceRef>();
  SliceRef ref;
  ref.set_account(ws->Account);
  ref.set_slice(ws->Slice);
  return std::optional<SliceRef>(ref);
}

// Either output pointer may be null. The reference returned is the one worked out from the input,
// not one taken from the server's reply.
Err Session::ResolveSlice(const std::string& input, v1::Slice* slice, SliceRef* refOut) {
  auto ref = ResolveSliceRefWithOptions(input, {});
  if (!ref) return ref.error();
  v1::ResolveSliceRequest req;
  *req.mutable_ref() = *ref;
  auto& stub = Client<v1::SliceService>();
  auto resp = rpc::Call(conn_, callCtx_, "SliceService/ResolveSlice",
                                   [&](grpc::ClientContext& c, v1::Slice* out) { return stub.ResolveSlice(&c, req, out); });
  if (!resp) return resp.error();
  if (slice) *slice = *resp;
  if (refOut) *refOut = *ref;
  return {};
}

Result<ChangesetTarget> Session::ResolveChangesetTarget(const std::string& selector) {
  // The session's own configuration is passed along, so the user config is not read again.
  return resolveChangesetTargetWithConfig(r_, &cfg_, selector);
}

// The output must not be null and is left untouched when the call fails.
Err Session::GetChangeset(const std::string& changesetID, v1::Changeset* out) {
  v1::GetChangesetRequest req;
  req.set_changeset_id(changesetID);
  auto& stub = Client<v1::ChangesetService>();
  auto resp = rpc::Call(conn_, callCtx_, "ChangesetService/GetChangeset",
                                       [&](grpc::ClientContext& c, v1::Changeset* o) { return stub.GetChangeset(&c, req, o); });
  if (!resp) return resp.error();
  *out = *resp;
  return {};
}

// A null cfg means the user config is read here. With a selector a workspace is optional; without
// one it is required, since the current changeset is stored in its state.
Result<ChangesetTarget> resolveChangesetTargetWithConfig(const Runner& r, const UserConfig* cfg,
                                                         const std::string& selectorIn) {
  std::string selector = TrimSpace(selectorIn);
  ChangesetTarget t;
  if (!selector.empty()) {
    if (cfg) {
      t.Config = *cfg;
    } else {
      auto read = readUserConfig(r);
      if (!read) return read.error();
      t.Config = *read;
    }
    auto ws = readWorkspaceConfig(r);
    if (!ws) {
      auto coded = AsError(ws.error());
      // Being outside a workspace is acceptable when a selector was given, and leaves HasWorkspace
      // unset by this function. Any other read failure stops the command.
      if (!coded || coded->Code != "not_in_workspace") return ws.error();
    } else {
      auto st = readWorkspaceState(r);
      if (!st) return st.error();
      t.Workspace = *ws;
      t.State = *st;
      t.HasWorkspace = true;
      t.UsingWorkspaceCurrent = selector == st->CurrentChangesetID ||
                                model::ChangesetSelectorMatches(selector, st->CurrentChangesetID);
    }
    // The trimmed selector is kept even when it matched the current changeset; it is not replaced
    // by the id from the workspace state.
    t.ChangesetID = selector;
    return t;
  }
  if (cfg) {
    auto ws = readWorkspaceConfig(r);
    if (!ws) return ws.error();
    auto st = readWorkspaceState(r);
    if (!st) return st.error();
    t.Config = *cfg;
    t.Workspace = *ws;
    t.State = *st;
  } else {
    auto local = loadLocalState(r);
    if (!local) return local.error();
    t.Config = local->config;
    t.Workspace = local->workspace;
    t.State = local->state;
  }
  // A workspace with no current changeset cannot supply a target, so this fails before the target
  // is marked as coming from the workspace.
  if (t.State.CurrentChangesetID.empty()) {
    return Err(Error("no_current_changeset", "no current changeset in workspace",
                     "Run tw cs create first or pass a changeset id."));
  }
  t.HasWorkspace = true;
  t.UsingWorkspaceCurrent = true;
  t.ChangesetID = t.State.CurrentChangesetID;
  return t;
}

// Address and token come from the same configuration, so the token goes with the server it was
// stored for. A failed dial returns before the callback runs.
Err withConfigSession(const Runner& r, const Context& ctx, const SessionFunc& fn, const UserConfig& cfg) {
  auto conn = r.dialServer(ctx, cfg.ServerAddr);
  if (!conn) return conn.error();
  Session s(r, cfg, *conn, ctx.WithToken(cfg.Token));
  // The session lives only for this call, so the callback must not keep a reference to it.
  Err e = fn(s);
  // The callback's result is what the command reports; closing the
  // connection reports nothing of its own.
  (void)s.Close();
  return e;
}

Err withSession(const Runner& r, const Context& ctx, const SessionFunc& fn) {
  auto cfg = readUserConfig(r);
  if (!cfg) return cfg.error();
  return withConfigSession(r, ctx, fn, *cfg);
}

Err withSliceSessionOpts(const Runner& r, const Context& ctx, const std::string& sliceInput,
                         const std::function<Err(Session&, const SliceRef&)>& fn, const SliceResolveOptions& opts) {
  std::optional<SliceRef> settled;
  // Settled before anything is dialled, so a missing slice is reported without reading the user
  // config or opening a connection.
  if (TrimSpace(sliceInput).empty() && opts.FallbackToWorkspace) {
    auto ref = workspaceSliceRef(opts, r);
    if (!ref) return ref.error();
    settled = *ref;
  }
  return withSession(r, ctx, [&](Session& s) -> Err {
    SliceRef ref;
    if (settled) {
      ref = *settled;
    } else {
      // Reached only with text given or the fallback off, so the workspace is not consulted a
      // second time.
      auto resolved = s.ResolveSliceRefWithOptions(sliceInput, opts);
      if (!resolved) return resolved.error();
      ref = *resolved;
    }
    return fn(s, ref);
  });
}

Err withChangesetSession(const Runner& r, const Context& ctx, const std::string& selector,
                         const std::function<Err(Session&, const ChangesetTarget&)>& fn) {
  // Resolved before dialling, so a bad target costs no connection. The null config makes the
  // resolver read the user config, and that same copy then opens the session.
  auto target = resolveChangesetTargetWithConfig(r, nullptr, selector);
  if (!target) return target.error();
  return withConfigSession(r, ctx, [&](Session& s) { return fn(s, *target); }, target->Config);
}

}  // namespace tw::cli
