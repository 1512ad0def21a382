// Running a program to completion with a clean environment, given standard
// input, captured output and a hard timeout.
#ifndef TW_TESTS_HARNESS_PROCESS_H_
#define TW_TESTS_HARNESS_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include "base/result.h"

namespace tw::e2e {

using EnvMap = std::map<std::string, std::string>;

struct Command {
  std::filesystem::path program;
  std::vector<std::string> args;   // without the program name
  EnvMap env;                      // the child's whole environment
  std::filesystem::path cwd;       // empty: the test's own
  std::string stdinData;           // written to standard input, which is then closed
  std::chrono::milliseconds timeout{30000};
};

struct RunResult {
  int exitCode = -1;   // -1 when ended by a signal
  int signal = 0;      // the signal that ended it, if any
  bool timedOut = false;
  std::string out;     // standard output (in a pseudo-terminal: everything shown)
  std::string err;     // standard error
  // "exit 1 (timed out)\n--- stdout ---\n...\n--- stderr ---\n...", for
  // assertion messages.
  std::string Describe() const;
};

// Runs the command to its end. The child runs in a process group of its own;
// at the timeout the whole group is killed and the result says timedOut. An
// error only when the program could not be started.
Result<RunResult> RunCommand(const Command& cmd);

namespace internal {

// What a child gets on its standard streams: a descriptor to dup2 onto 0, 1
// and 2 (-1: /dev/null for 0, inherit for 1 and 2).
struct ChildStreams {
  int in = -1;
  int out = -1;
  int err = -1;
  bool controllingTerminal = false;  // in is a terminal: new session, make it ours
};

// Starts the program (fork and exec) and returns its pid; the exec error when
// it cannot be run. `env` nullopt: inherit the test's environment.
Result<pid_t> Spawn(const std::filesystem::path& program, const std::vector<std::string>& args,
                    const std::optional<EnvMap>& env, const std::filesystem::path& cwd, const ChildStreams& streams);
// Waits for the child until the deadline; nullopt when it is still running.
std::optional<int> WaitUntil(pid_t pid, std::chrono::steady_clock::time_point deadline);
// Fills exitCode/signal from a wait status.
void SetExit(RunResult& r, int status);
// Kills the child's process group (and the child) with SIGKILL and reaps it.
int KillAndReap(pid_t pid);

}  // namespace internal

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_PROCESS_H_
