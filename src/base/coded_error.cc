// Coded errors and server status errors.
#include "base/coded_error.h"

#include <array>

#include "base/terminal_text.h"

namespace tw {

std::string Error::Text() const {
  if (Hint.empty()) return Message;
  return Message + "\nhint: " + Hint;
}

std::string Error::TerminalText() const {
  // Only the message is escaped: the line break before the hint is added afterwards and stays a
  // real one.
  std::string message = MessageFromServer ? TerminalSafeLine(Message) : Message;
  if (Hint.empty()) return message;
  return message + "\nhint: " + Hint;
}

Err UserError(std::string code, std::string message, std::string hint) {
  return Error(std::move(code), std::move(message), std::move(hint));
}

std::optional<Error> AsError(const Err& err) {
  // An Error found here is copied with its own Cause; the walk below runs only without one.
  if (auto* e = err.As<Error>()) return *e;
  for (Err e = err; e; e = e.Unwrap()) {
    if (auto* u = dynamic_cast<const UserCodedError*>(e.node())) {
      auto f = u->UserError();
      Error out(f.code, f.message, f.hint);
      // The cause is the whole err, not the node e, so the wrappers around the coded error stay
      // reachable through Unwrap.
      out.Cause = err;
      return out;
    }
  }
  return std::nullopt;
}

std::string StatusCodeName(StatusCode code) {
  // Indexed by the numeric code, so the order must follow StatusCode: 5 gives NotFound, while 17
  // or -1 falls through to Code(17) or Code(-1).
  static constexpr std::array<const char*, 17> kNames = {
      "OK",          "Canceled",   "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
      "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
      "OutOfRange",  "Unimplemented", "Internal",       "Unavailable",     "DataLoss",         "Unauthenticated"};
  int n = static_cast<int>(code);
  if (n >= 0 && n < static_cast<int>(kNames.size())) return kNames[n];
  return "Code(" + std::to_string(n) + ")";
}

std::string StatusError::Text() const {
  return "rpc error: code = " + StatusCodeName(code) + " desc = " + message;
}

std::string StatusError::TerminalText() const {
  return "rpc error: code = " + StatusCodeName(code) + " desc = " + TerminalSafeLine(message);
}

const StatusError* StatusOf(const Err& err) { return err.As<StatusError>(); }

StatusCode StatusCodeOf(const Err& err) {
  auto* s = StatusOf(err);
  // OK also stands for an error without a status, so it does not prove that a call succeeded.
  return s ? s->code : StatusCode::OK;
}

std::string StatusMessageOrText(const Err& err) {
  auto* s = StatusOf(err);
  return s && !s->message.empty() ? s->message : err.Text();
}

}  // namespace tw
