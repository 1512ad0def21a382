// The check runner: one resolved check run once, on the host through
// `sh -c` or in a container of the local runtime, its combined output in a
// capped log, its end turned into a RunResult.
#ifndef TW_CHECKEXEC_RUNNER_H_
#define TW_CHECKEXEC_RUNNER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "checks/plan.h"

namespace tw::checkexec {

// The outcome of one run.
struct RunResult {
  std::string Status;  // "passed", "failed" or "errored"
  int32_t ExitCode = 0;  // -1 for every errored outcome
  std::string Summary;
  std::string Log;
  int64_t SetupMs = 0;
  bool Cached = false;
  int64_t RunMs = 0;
  // Not attempted: no usable container runtime.
  bool Unrunnable = false;
};

// A check whose Timeout is zero runs for at most this long.
inline constexpr std::chrono::minutes kDefaultCheckTimeout{10};

// Runs the check inside the workspace root. An error means the check was
// refused or could not be set up (its definition, this machine); every
// outcome of an attempted run is a RunResult.
Result<RunResult> Run(const Context& ctx, const std::string& root, const checks::CheckSpec& check);

Result<RunResult> runHost(const Context& ctx, const std::string& root, const checks::CheckSpec& check,
                          Clock::duration timeout);
Result<RunResult> runContainer(const Context& ctx, const std::string& root, const checks::CheckSpec& check,
                               Clock::duration timeout);

// A program, its arguments, folder and whole environment.
struct preparedCommand {
  std::vector<std::string> argv;
  std::string dir;
  std::vector<std::string> env;
};

// Runs the command in a group of its own under the timeout, its output in a
// capped log; `stop`, when given, runs after a timeout, a cancellation or a
// failed end. The wait delay is waits().waitDelay.
RunResult runCommand(const Context& ctx, const preparedCommand& cmd, Clock::duration timeout,
                     const std::function<void()>& stop);

// Each non-blank note as a "[tarnwick] " line in front of the log.
std::string withNotes(const std::vector<std::string>& notes, const std::string& log);
// Trimmed and cut at the first line feed.
std::string oneLine(std::string_view text);

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_RUNNER_H_
