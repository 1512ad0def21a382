// `tw agent runner`: the loop that claims queued runs_on jobs and runs them.
#ifndef TW_RUNNER_RUNNER_CMD_H_
#define TW_RUNNER_RUNNER_CMD_H_

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::runner {

struct RunnerOptions {
  std::string account{};
  std::string daemonID{};
  std::vector<std::string> labels{};
  std::chrono::nanoseconds pollInterval = std::chrono::seconds(5);
  bool once = false;
  std::string serverURL{};
};

// The shortest wait between empty claims.
inline constexpr std::chrono::milliseconds kMinPollInterval{250};

// The base of the runner's requests: --server-url as given (less trailing
// "/"), else the HTTP address of the signed-in server.
std::string runnerBaseURL(const std::string& serverURL, const std::string& serverAddr, bool insecure);

// What the runner and `agent doctor` say where jobs cannot be kept from
// this user's files (no user namespaces): the warning and a hint.
std::string NoIsolationWarning(const std::string& account);

Err runAgentRunner(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const RunnerOptions& o);

// The `runner` subcommand of the agent group.
std::unique_ptr<cli::Command> agentRunnerCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::runner

#endif  // TW_RUNNER_RUNNER_CMD_H_
