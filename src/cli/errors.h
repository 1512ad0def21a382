// Coded-error plumbing of the frame: domain overrides, server-status
// translation, the JSON error body and exit codes.
#ifndef TW_CLI_ERRORS_H_
#define TW_CLI_ERRORS_H_

#include <functional>
#include <map>
#include <optional>
#include <string>

#include "base/coded_error.h"
#include "base/json.h"

namespace tw::cli {

struct Runner;

// A per-status replacement of the coded error a server status produces.
// Empty members leave that part as it is.
struct DomainErrorOverride {
  std::string Code;
  std::string Message;
  std::string Hint;
  std::function<std::string(const std::string& statusMessage)> HintFn;
};
using DomainErrorOverrides = std::map<StatusCode, DomainErrorOverride>;

// Carries a command's overrides along with a server error.
struct domainHintedError : ErrorNode {
  Err cause;
  DomainErrorOverrides overrides;
  std::string Text() const override { return cause.Text(); }
  std::string TerminalText() const override { return cause.TerminalText(); }
  Err Unwrap() const override { return cause; }
};

Err WithDomainErrorHints(Err err, const DomainErrorOverrides& overrides);
Error ApplyDomainErrorOverride(StatusCode code, const std::string& statusMessage,
                               const DomainErrorOverrides& overrides, Error e);

// A changeset selector that names several changesets: the coded
// ambiguous_changeset, or the server's refusal of such a prefix (which lists
// them), which the status table turns into that code.
bool IsAmbiguousChangeset(const Err& err);
inline constexpr const char* kAmbiguousChangesetHint = "Give more digits of the changeset id.";

// The status table: a coded error for the status, or none.
std::optional<Error> grpcStatusCommandError(const Err& err, const StatusError& status);

int ExitCodeForError(const Err& err);

// A failure that a full disk caused (no space left, or the quota met) and
// no coded error explains, as the coded disk_full that names the folder
// whose file system is full and what frees space; any other error as it is.
Err ExplainDiskFull(Err err);

struct ErrorBody {
  std::string code;
  std::string message;
  std::string hint;
  std::string remediation_command;
  std::string remediation_url;
  bool retriable = false;

  Json ToJSON() const;
};

enum class ErrorForm { kCommand, kTool };
ErrorBody classifyErrorBody(const Err& err, ErrorForm form);
ErrorBody populateDefaultRemediation(ErrorBody body);
// The MCP tool form: code and message always, the rest only when set.
Json mcpToolError(const Err& err);
// {"error": body}
Json ErrorResponse(const ErrorBody& body);

// Turns a command's error into what the user sees: coded errors stay, server
// statuses become coded errors (permission denied, unavailable and
// unauthenticated get their own forms), then domain overrides apply.
Err enhanceCommandError(const Runner& r, const Err& err);
Error permissionDeniedCommandError(const Runner& r, const Err& err, const StatusError& status);
Error unauthenticatedCommandError(const Runner& r, const Err& err, const StatusError& status);

}  // namespace tw::cli

#endif  // TW_CLI_ERRORS_H_
