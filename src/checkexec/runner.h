// The check runner: one resolved check run once, on the host through
// `sh -c` or in a container of the local runtime, its combined output in a
// capped log, its end turned into a RunResult.
#ifndef TW_CHECKEXEC_RUNNER_H_
#define TW_CHECKEXEC_RUNNER_H_

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include <sys/types.h>

#include <memory>

#include "base/context.h"
#include "base/repo_code.h"
#include "base/result.h"
#include "checks/plan.h"
#include "secretmask/masker.h"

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

// What a started check command leaves to clean up should this process end
// without doing so itself: the keeper of its processes and, in container
// mode, the container and its environment file.
struct RunStarted {
  pid_t keeper = -1;
  std::string runtime;    // the container runtime's program
  std::string container;  // the container's name
  std::string envFile;    // the environment file's path, if any
};

// What a caller adds to a run.
struct RunOptions {
  // Masks the check's output as it arrives, before the log is cut: a
  // secret that straddles a cut is still found.
  std::shared_ptr<const secretmask::Masker> masker;
  // A host check's HOME and TMPDIR. Without them the run makes its own
  // (tw-check-home-* in the temporary folder) and removes them after.
  const RunDirs* dirs = nullptr;
  // Told when the check command has started.
  std::function<void(const RunStarted&)> started;
};

// Runs the check inside the workspace root. An error means the check was
// refused or could not be set up (its definition, this machine); every
// outcome of an attempted run is a RunResult. A host check runs as
// repository code does (base/repo_code.h): no credential of this machine
// in its environment, a HOME and TMPDIR of its own, and nothing it starts
// outliving it.
Result<RunResult> Run(const Context& ctx, const std::string& root, const checks::CheckSpec& check,
                      const RunOptions& opts = {});

Result<RunResult> runHost(const Context& ctx, const std::string& root, const checks::CheckSpec& check,
                          Clock::duration timeout, const RunOptions& opts = {});
Result<RunResult> runContainer(const Context& ctx, const std::string& root, const checks::CheckSpec& check,
                               Clock::duration timeout, const RunOptions& opts = {});

// A program, its arguments, folder and whole environment; `repoCode`: a
// host check's command, run as repository code (RunAsRepoCode).
struct preparedCommand {
  std::vector<std::string> argv;
  std::string dir;
  std::vector<std::string> env;
  bool repoCode = false;
  // Repository code: the folders it may write besides its own (the tree
  // it checks, its HOME and TMPDIR), where the owner's home is read-only.
  std::vector<std::string> writable{};
  // Repository code: folders it reads and never changes, also inside a
  // writable one (a workspace's .tw, which capture reads back).
  std::vector<std::string> readOnly{};
};

// The summary of a run whose command killed the process that kept it.
inline constexpr const char* kKilledSupervisor = "the check killed its supervisor";
// The same when the command stopped that process (SIGSTOP), which was then
// killed after a grace period.
inline constexpr const char* kStoppedSupervisor = "the check stopped its supervisor";

// Runs the command contained (every process it starts ends with it) under
// the timeout, its output masked and in a capped log; `stop`, when given,
// runs after a timeout, a cancellation or a failed end. The wait delay is
// waits().waitDelay. `opts.started` gets `info` with the keeper's pid.
RunResult runCommand(const Context& ctx, const preparedCommand& cmd, Clock::duration timeout,
                     const std::function<void()>& stop, const RunOptions& opts = {}, RunStarted info = {});

// Each non-blank note as a "[tarnwick] " line in front of the log.
std::string withNotes(const std::vector<std::string>& notes, const std::string& log);
// Trimmed and cut at the first line feed.
std::string oneLine(std::string_view text);

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_RUNNER_H_
