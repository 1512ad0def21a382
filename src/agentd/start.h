// agent start: its options, the host callbacks and child runners.
#ifndef TW_AGENTD_START_H_
#define TW_AGENTD_START_H_

#include <ostream>
#include <string>
#include <vector>

#include "agentd/clock.h"
#include "agentd/host.h"
#include "base/context.h"
#include "base/err.h"
#include "base/files.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/user_config.h"

namespace tw::agentd {

struct agentStartOptions {
  std::string Name{};
  std::string Runtime = "codex";
  bool RuntimeSet = false;
  bool Automation = false;
  bool CI = false;
  std::vector<std::string> Slices{};
  Duration IdleTimeout{0};
  bool Lazy = false;
  Duration DetachAfter = std::chrono::minutes(2);
  bool DetachSet = false;
};

// Refuses a daemon folder that is a link, not a folder or another user's
// (.tw-agent; for a conversation daemon also conversations and run-homes).
Err CheckDaemonFolders(const std::string& workDir, bool conversations);
// Refuses (agent_folder_in_sight, naming the processes) while a run of
// repository code that began before the folder `workDir` was listed to
// hide sees its state or workspaces (RunsSeeing).
Err RefuseWhileRunsSee(const std::string& workDir);
// Takes the folder's daemon lock (an exclusive flock on the .tw-agent
// folder, held through the descriptor returned): refused with
// agent_already_running while another daemon holds it.
Result<UniqueFd> LockDaemonFolder(const std::string& workDir);

Err runAgentStart(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const agentStartOptions& o);

HostCallbacks agentHost(const cli::UserConfig& id, const cli::Runner& r, const cli::Options& opts);
cli::Runner agentChildRunner(const cli::UserConfig& id, const cli::Runner& r, const std::string& dir,
                             const EnvMap* env, std::ostream* out);
Result<std::vector<std::string>> normalizeDaemonAllowedSlices(const std::vector<std::string>& values);

}  // namespace tw::agentd

#endif  // TW_AGENTD_START_H_
