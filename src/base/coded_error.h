// The coded user error and the server status error: the two error kinds that
// the frame turns into error documents and exit codes.
#ifndef TW_BASE_CODED_ERROR_H_
#define TW_BASE_CODED_ERROR_H_

#include <optional>
#include <string>

#include "base/err.h"

namespace tw {

// A failure the user or a script should understand: a stable snake_case code,
// a message and an optional hint saying what to do next.
struct Error : ErrorNode {
  std::string Code;
  std::string Message;
  std::string Hint;
  std::string RemediationCommand;
  std::string RemediationURL;
  bool Retriable = false;
  // Message holds a server's words (a status's message, alone or inside a
  // sentence of tw's): a terminal shows it on one line, its line breaks
  // escaped; the JSON error document keeps it as it is.
  bool MessageFromServer = false;
  Err Cause;

  Error() = default;
  Error(std::string code, std::string message, std::string hint = {})
      : Code(std::move(code)), Message(std::move(message)), Hint(std::move(hint)) {}

  // The message, then "\nhint: " and the hint when there is one.
  std::string Text() const override;
  std::string TerminalText() const override;
  Err Unwrap() const override { return Cause; }
};

// Errors of packages outside the command-line layer that still report a code,
// a message and a hint implement this, so the frame treats them as coded.
class UserCodedError {
 public:
  virtual ~UserCodedError() = default;
  struct Fields {
    std::string code, message, hint;
  };
  virtual Fields UserError() const = 0;
};

// An Error with the three fields and nothing else.
Err UserError(std::string code, std::string message, std::string hint = {});

// A copy of the first coded error in the chain; a UserCodedError counts, with
// the whole error as its cause.
std::optional<Error> AsError(const Err& err);

// gRPC status codes, numbered as on the wire.
enum class StatusCode {
  OK = 0,
  Canceled = 1,
  Unknown = 2,
  InvalidArgument = 3,
  DeadlineExceeded = 4,
  NotFound = 5,
  AlreadyExists = 6,
  PermissionDenied = 7,
  ResourceExhausted = 8,
  FailedPrecondition = 9,
  Aborted = 10,
  OutOfRange = 11,
  Unimplemented = 12,
  Internal = 13,
  Unavailable = 14,
  DataLoss = 15,
  Unauthenticated = 16,
};

// "NotFound", "PermissionDenied", … ("Code(N)" for numbers out of range).
std::string StatusCodeName(StatusCode code);

// A failed server call: its status code and message.
struct StatusError : ErrorNode {
  StatusCode code = StatusCode::Unknown;
  std::string message;
  Err cause;  // a local failure behind the status, if any

  StatusError() = default;
  StatusError(StatusCode c, std::string m, Err cause = {}) : code(c), message(std::move(m)), cause(std::move(cause)) {}
  // "rpc error: code = NotFound desc = message".
  std::string Text() const override;
  // The same on one line: the message's line breaks escaped.
  std::string TerminalText() const override;
  Err Unwrap() const override { return cause; }
};

// The server status in the chain, if any.
const StatusError* StatusOf(const Err& err);
// The status code in the chain; OK when there is none.
StatusCode StatusCodeOf(const Err& err);
// The server status's message when the chain holds one (what the server
// said, without the code around it), else the error's text.
std::string StatusMessageOrText(const Err& err);

}  // namespace tw

#endif  // TW_BASE_CODED_ERROR_H_
