// Coded-error plumbing: overrides, status table, error bodies, exit codes.
#include "cli/errors.h"

#include <cerrno>

#include "base/filepath.h"
#include "base/files.h"
#include "base/strings.h"
#include "base/temp_dir.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "cli/web_links.h"
#include "rpc/retry.h"

namespace tw::cli {
namespace {

// These codes tell of the call or the sign-in and not of the thing asked for, so an override
// listed for one of them is ignored.
bool neverOverridden(StatusCode c) {
  return c == StatusCode::Canceled || c == StatusCode::DeadlineExceeded || c == StatusCode::Unavailable ||
         c == StatusCode::Unauthenticated;
}

std::string lowerStatusName(StatusCode c) { return ToLowerASCII(StatusCodeName(c)); }

bool contains(const std::string& s, const char* part) { return s.find(part) != std::string::npos; }

// One table entry. The strings are literals and never null; an empty hint means there is none.
struct Row {
  const char* code;
  const char* message;
  const char* hint;
  bool retriable;
};

const Row* statusRow(StatusCode c) {
  // Built once and kept for the life of the program, so the returned pointers stay valid. Codes
  // without a row, such as OK and Unknown, give null, and callers must check for it.
  static const std::map<StatusCode, Row> kTable = {
      {StatusCode::Canceled, {"canceled", "request canceled", "", false}},
      {StatusCode::InvalidArgument, {"invalid_argument", "invalid argument", "", false}},
      {StatusCode::DeadlineExceeded, {"deadline_exceeded", "request timed out", "", true}},
      {StatusCode::NotFound, {"not_found", "not found", "", false}},
      {StatusCode::AlreadyExists, {"already_exists", "already exists", "", false}},
      {StatusCode::PermissionDenied, {"permission_denied", "permission denied", "", false}},
      {StatusCode::ResourceExhausted, {"resource_exhausted", "resource exhausted", "", false}},
      {StatusCode::FailedPrecondition, {"failed_precondition", "failed precondition", "", false}},
      {StatusCode::Aborted, {"aborted", "operation aborted", "", true}},
      {StatusCode::Unimplemented, {"unsupported", "this server does not support this operation", "Upgrade the server.", false}},
      {StatusCode::Unavailable, {"server_unavailable", "server unavailable", "", true}},
      {StatusCode::Unauthenticated, {"unauthenticated", "unauthenticated", "", false}},
  };
  auto it = kTable.find(c);
  return it == kTable.end() ? nullptr : &it->second;
}

// Copies only what the user may see; Cause and MessageFromServer stay behind.
ErrorBody toBody(const Error& e) {
  return ErrorBody{e.Code, e.Message, e.Hint, e.RemediationCommand, e.RemediationURL, e.Retriable};
}

// Splits off a domainHintedError, if any, into its cause and overrides.
Err unwrapDomain(const Err& err, DomainErrorOverrides* overrides) {
  // The overrides are written only when the wrapper is found; otherwise the caller's map stays as
  // it was, which is empty at both call sites.
  if (auto* d = err.As<domainHintedError>()) {
    *overrides = d->overrides;
    return d->cause;
  }
  return err;
}

}  // namespace

// Stores the overrides beside the error; they are applied later, when the error is classified or
// enhanced. No error stays no error.
Err WithDomainErrorHints(Err err, const DomainErrorOverrides& overrides) {
  if (!err) return {};
  // An error that already has a code has its final wording, so overrides are not attached to it.
  if (err.Has<Error>()) return err;
  domainHintedError d;
  d.cause = std::move(err);
  d.overrides = overrides;
  return Err(std::move(d));
}

// Replaces only the fields the override fills in: one with just a hint keeps the code and message
// of e. The status code picks the override, whatever e.Code says.
Error ApplyDomainErrorOverride(StatusCode code, const std::string& statusMessage,
                               const DomainErrorOverrides& overrides, Error e) {
  if (overrides.empty() || neverOverridden(code)) return e;
  auto it = overrides.find(code);
  if (it == overrides.end()) return e;
  const auto& o = it->second;
  if (!o.Code.empty()) e.Code = o.Code;
  if (!o.Message.empty()) {
    e.Message = o.Message;
    // The text is now the program's own, so the mark for server text has to go with the old
    // message.
    e.MessageFromServer = false;
  }
  // HintFn takes precedence over Hint and sees the server's original message, even when Message
  // has just replaced it. If it returns an empty string, the hint already in e stays and Hint is
  // not tried.
  std::string hint = o.HintFn ? o.HintFn(statusMessage) : o.Hint;
  if (!hint.empty()) e.Hint = hint;
  return e;
}

namespace {

// The status code is the general InvalidArgument, so the wording has to tell this case apart. The
// phrase must stay in step with the message the server sends.
bool ambiguousChangesetStatus(const StatusError& st) {
  return st.code == StatusCode::InvalidArgument && contains(st.message, " names several changesets");
}

}  // namespace

// Recognises both forms: the coded error made below and the raw status before it has been
// converted.
bool IsAmbiguousChangeset(const Err& err) {
  if (auto e = AsError(err); e && e->Code == "ambiguous_changeset") return true;
  const StatusError* st = StatusOf(err);
  return st && ambiguousChangesetStatus(*st);
}

std::optional<Error> grpcStatusCommandError(const Err& err, const StatusError& status) {
  // Has to come before the table lookup, whose InvalidArgument row would turn this into a plain
  // invalid_argument without the special hint.
  if (ambiguousChangesetStatus(status)) {
    Error e("ambiguous_changeset", status.message, kAmbiguousChangesetHint);
    e.MessageFromServer = true;
    e.Cause = err;
    return e;
  }
  const Row* row = statusRow(status.code);
  if (!row) return std::nullopt;
  // The server's message wins and the table's text fills in when it is empty: NotFound with no
  // message becomes "not found", marked as not from the server. The code, the hint and the
  // retriable mark come from the table.
  Error e(row->code, status.message.empty() ? row->message : status.message, row->hint);
  e.MessageFromServer = !status.message.empty();
  e.Retriable = row->retriable;
  e.Cause = err;
  return e;
}

// Turns a file error for a full disk or an exceeded quota into a coded disk_full error. Anything
// else passes through unchanged, including errors that already carry a code.
Err ExplainDiskFull(Err err) {
  if (!err || AsError(err)) return err;
  const FileError* f = err.As<FileError>();
  if (f == nullptr || (f->errnum() != ENOSPC && f->errnum() != EDQUOT)) return err;
  std::string where = f->path().empty() ? "a file system tw writes to" : "the file system that holds " + DirName(f->path());
  // The temporary folder holds spooled input, not the object cache:
  // pruning the cache cannot help there, room or another TMPDIR can.
  std::string tmp = SystemTempDir();
  while (tmp.size() > 1 && tmp.back() == '/') tmp.pop_back();
  // The trailing slashes were cut so that a TMPDIR of /tmp/ equals the folder /tmp of a file
  // /tmp/x. The comparison is with the file's direct folder only.
  bool inTemp = !f->path().empty() && !tmp.empty() && DirName(f->path()) == tmp;
  std::string hint = inTemp ? "Free space in " + tmp +
                                  ", or set TMPDIR to a folder with room, then run the command again."
                            : "Free space there, then run the command again; tw cache status shows how much tw's "
                              "object cache holds, and tw cache prune --max <size> makes it smaller.";
  // Reads err's text while it is still there; the next statement moves err into Cause, so the two
  // must keep this order.
  Error e("disk_full", where + " is full (" + err.Text() + "); nothing more could be written there", hint);
  e.Cause = std::move(err);
  return Err(std::move(e));
}

// Gives 0 for success, 2 for cancellation, 3 for sync conflicts, 4 for sign-in or user
// configuration trouble and 1 for everything else.
int ExitCodeForError(const Err& err) {
  if (!err) return 0;
  // Tested first, so a cancelled command exits with 2 even if its error also carries a code.
  if (err.Is(Canceled())) return 2;
  if (auto e = AsError(err)) {
    if (e->Code == "not_logged_in") return 4;
    if (e->Code == "sync_conflicts") return 3;
    if (e->Code == "unauthenticated") return 4;
    if (e->Code == "invalid_user_config") return 4;
  }
  // Also reached by coded errors whose code is not listed above, and by raw statuses that were
  // never converted.
  if (StatusCodeOf(err) == StatusCode::Unauthenticated) return 4;
  return 1;
}

// code, message and retriable are always written, so a reader can rely on them; the others appear
// only when filled.
Json ErrorBody::ToJSON() const {
  JSONObject o;
  o.Add("code", code);
  o.Add("message", message);
  o.AddOmitEmpty("hint", hint);
  o.AddOmitEmpty("remediation_command", remediation_command);
  o.AddOmitEmpty("remediation_url", remediation_url);
  o.Add("retriable", retriable);
  return std::move(o).Build();
}

Json ErrorResponse(const ErrorBody& body) {
  Json doc = Json::object();
  doc["error"] = body.ToJSON();
  return doc;
}

// Fills gaps only: a command or URL already set is kept. The two are decided separately, so
// permission_denied gets both while not_logged_in gets a command and no URL.
ErrorBody populateDefaultRemediation(ErrorBody b) {
  if (b.remediation_command.empty()) {
    if (b.code == "not_logged_in" || b.code == "unauthenticated") {
      b.remediation_command = "tw onboard --email <owner-email> --json";
    } else if (b.code == "sync_conflicts") {
      b.remediation_command = "tw sync";
    } else if (b.code == "not_in_workspace") {
      b.remediation_command = "tw init <account/slice>";
    } else if (b.code == "permission_denied") {
      b.remediation_command = "tw doctor";
    }
  }
  if (b.remediation_url.empty() && (b.code == "unauthenticated" || b.code == "permission_denied")) {
    b.remediation_url = claimsPageURL();
  }
  return b;
}

// Tries the most exact source first: a coded error, then the explanation for an unreachable
// server, then the status table, and last the words of the text. The form sets the fallback code
// and how statuses are named.
ErrorBody classifyErrorBody(const Err& err, ErrorForm form) {
  ErrorBody b;
  b.code = form == ErrorForm::kCommand ? "command_failed" : "error";
  // Without an error the body has the fallback code and an empty message.
  if (!err) return b;
  if (auto e = AsError(err)) return populateDefaultRemediation(toBody(*e));

  DomainErrorOverrides overrides;
  Err cause = unwrapDomain(err, &overrides);
  // Comes before the table, because Unavailable has a row there and the general wording would win.
  if (auto e = rpc::explainUnavailable(cause)) return populateDefaultRemediation(toBody(*e));
  // Unknown is passed over along with OK, since it says nothing about the cause; such errors go on
  // to the text search below.
  if (const StatusError* st = StatusOf(cause); st && st->code != StatusCode::OK && st->code != StatusCode::Unknown) {
    if (auto row = grpcStatusCommandError(cause, *st)) {
      Error e = ApplyDomainErrorOverride(st->code, st->message, overrides, *row);
      // Tools get the plain status name: Unimplemented is "unsupported" for a command but
      // "unimplemented" for a tool. Any overrides at all, even for another status, keep the code
      // from the table or the override.
      if (form == ErrorForm::kTool && overrides.empty()) e.Code = lowerStatusName(st->code);
      return populateDefaultRemediation(toBody(e));
    }
    // Reached by a status that has no row. A tool still gets the status name and message, while a
    // command goes on to the text search.
    if (form == ErrorForm::kTool) {
      b.code = lowerStatusName(st->code);
      b.message = st->message;
      return populateDefaultRemediation(b);
    }
  }
  std::string text = cause.Text();
  b.message = text;
  // The first match wins, so the order matters: a text with both "outside slice" and "conflict"
  // becomes outside_slice. Only "conflict" is matched in any letter case.
  if (contains(text, "not logged in")) {
    b.code = "not_logged_in";
    b.hint = "Run tw auth login or tw onboard --email <owner-email>.";
  } else if (contains(text, "not in a tarnwick workspace")) {
    b.code = "not_in_workspace";
    b.hint = "Run tw init <slice|account:slice>.";
  } else if (contains(text, "outside slice")) {
    b.code = "outside_slice";
  } else if (contains(text, "FailedPrecondition") || contains(ToLowerASCII(text), "conflict")) {
    b.code = "conflict";
  } else if (contains(text, "Unavailable") || contains(text, "DeadlineExceeded") || contains(text, "connection refused")) {
    b.code = "server_unavailable";
    b.retriable = true;
  }
  return populateDefaultRemediation(b);
}

// Unlike ErrorResponse, this is a flat object with no "error" around it, and retriable appears
// only when true. The keys are sorted at the end, so the order of the assignments does not show.
Json mcpToolError(const Err& err) {
  ErrorBody b = classifyErrorBody(err, ErrorForm::kTool);
  Json o = Json::object();
  o["code"] = b.code;
  o["message"] = b.message;
  if (!b.hint.empty()) o["hint"] = b.hint;
  if (!b.remediation_command.empty()) o["remediation_command"] = b.remediation_command;
  if (!b.remediation_url.empty()) o["remediation_url"] = b.remediation_url;
  if (b.retriable) o["retriable"] = true;
  return SortedKeys(o);
}

Error permissionDeniedCommandError(const Runner& r, const Err& err, const StatusError& status) {
  UserConfig cfg;
  // A configuration that cannot be read only costs the name in the message; the refusal is still
  // reported.
  if (auto c = readPartialUserConfig(r)) cfg = *c;
  std::string message = "permission denied";
  std::string subject = TrimSpace(cfg.SubjectID);
  if (!subject.empty()) message += " for " + subject;
  // The server's stock phrases are dropped because they would only repeat the opening. Other text
  // is appended, as in "permission denied for <subject>: <server message>".
  if (!status.message.empty() && status.message != "unauthorized" && status.message != "permission denied") {
    message += ": " + status.message;
  }
  std::string claims = claimsPageURL();
  Error e("permission_denied", message,
          "A private slice is open only to members of the account that owns it, and changing a slice needs write "
          "access. If the slice belongs to an agent you own, claim co-ownership at " +
              claims +
              " (signed in with the email the agent registered with); otherwise ask an owner of the account to "
              "share the slice with you (tw slice share <slice> <username>). tw doctor <account/slice> checks your "
              "access.");
  e.MessageFromServer = true;
  e.RemediationCommand = "tw doctor";
  e.RemediationURL = claims;
  e.Cause = err;
  return e;
}

// Tells three cases apart by where the token came from: the environment, the saved configuration,
// or nowhere. Each leads to a different remedy, so the order of the tests decides the advice
// given.
Error unauthenticatedCommandError(const Runner& r, const Err& err, const StatusError& status) {
  UserConfig cfg;
  if (auto c = readPartialUserConfig(r)) cfg = *c;
  Error e;
  e.Code = "unauthenticated";
  e.Cause = err;
  // TW_TOKEN is the sign-in every command sends when it is set: a refusal
  // is of that token, whatever is saved.
  if (auto env = readEnvUserConfig(r); env && env->fromEnv) {
    std::string server = env->config.ServerAddr.empty() ? "the server" : env->config.ServerAddr;
    std::string why = status.message.empty() ? "unauthenticated" : status.message;
    e.Message = "authentication failed: " + server + " did not accept the token in TW_TOKEN (" + why + ")";
    e.MessageFromServer = true;
    e.Hint =
        "The token may have expired or been revoked, or be for another server. Set TW_TOKEN to a valid token, or "
        "unset it to use the saved sign-in (tw auth login). tw doctor checks the whole setup.";
    e.RemediationCommand = "tw doctor";
    return e;
  }
  // A token of only blanks counts as none and leads to the advice on signing in.
  if (!TrimSpace(cfg.Token).empty()) {
    std::string server = cfg.ServerAddr.empty() ? "the server" : cfg.ServerAddr;
    std::string why = status.message.empty() ? "unauthenticated" : status.message;
    e.Message = "authentication failed: " + server + " did not accept the saved token (" + why + ")";
    e.MessageFromServer = true;
    e.Hint =
        "The token may have expired or been revoked, or be for another server. Run tw auth status to inspect the "
        "saved token; if it is invalid, run tw auth login (or tw auth register-agent for an agent). tw doctor "
        "checks the whole setup.";
    e.RemediationCommand = "tw auth status";
    return e;
  }
  std::string claims = claimsPageURL();
  // With no token there was nothing to refuse, so the server's message is not quoted and the text
  // explains that an account is needed.
  e.Message =
      "not signed in: this needs a signed-in account (a private slice is open only to members of the account that "
      "owns it)";
  e.Hint =
      "Sign in with tw auth login, or tw onboard --email <owner-email> (or tw auth join <token>) for an agent, then "
      "try again. If the slice belongs to an agent you own, claim co-ownership at " +
      claims + ". tw doctor checks the setup.";
  e.RemediationCommand = "tw onboard --email <owner-email> --json";
  e.RemediationURL = claims;
  return e;
}

// Turns a command's error into the form shown to the user. Compared with classifyErrorBody it can
// read the user's configuration through r, so refusals name the account or the token concerned.
Err enhanceCommandError(const Runner& r, const Err& err) {
  if (!err) return {};
  if (auto e = AsError(err)) return Err(*e);
  DomainErrorOverrides overrides;
  Err cause = unwrapDomain(err, &overrides);
  const StatusError* st = StatusOf(cause);
  // An error without a status comes back without its domain wrapper and is otherwise unchanged.
  if (!st || st->code == StatusCode::OK) return cause;
  Error coded;
  switch (st->code) {
    case StatusCode::PermissionDenied:
      coded = permissionDeniedCommandError(r, cause, *st);
      break;
    case StatusCode::Unavailable:
      if (auto e = rpc::explainUnavailable(cause)) return Err(*e);
      // Dereferencing is sound only because Unavailable has a row in the status table; if that row
      // is removed, this has to test the result as the default case does.
      coded = *grpcStatusCommandError(cause, *st);
      break;
    case StatusCode::Unauthenticated:
      coded = unauthenticatedCommandError(r, cause, *st);
      break;
    default: {
      auto row = grpcStatusCommandError(cause, *st);
      if (!row) return cause;
      coded = *row;
    }
  }
  // Applied last, over the specially built errors too: an override hint for PermissionDenied
  // replaces the long hint but leaves the remediation command and URL. For Unauthenticated it
  // changes nothing.
  return Err(ApplyDomainErrorOverride(st->code, st->message, overrides, coded));
}

}  // namespace tw::cli
