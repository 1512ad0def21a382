// The daemon management commands: agent status, rename, expose, unexpose
// and stop. They talk to the server's agent service only, never to a
// running daemon.
#ifndef TW_AGENTD_MANAGE_H_
#define TW_AGENTD_MANAGE_H_

#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tarnwick::core::v1 {
class AgentDaemon;
}

namespace tw::agentd {

// The JSON record of one daemon.
struct agentDaemonOutput {
  std::string ID, Name, Runtime, Status, LastSeenAt, DisplayName, Account;
  bool Mine = false;
  std::vector<std::string> CISlices;
  bool Manageable = false;
  std::vector<std::string> ExposedTo;
  Json ToJSON() const;
};

// A missing daemon gives a record with every field empty.
agentDaemonOutput agentDaemonToOutput(const tarnwick::core::v1::AgentDaemon* d);

// The daemon named by the text: an exact id first, else the one daemon whose
// display or registered name equals it ignoring case.
Result<tarnwick::core::v1::AgentDaemon> pickDaemon(const std::vector<tarnwick::core::v1::AgentDaemon>& daemons,
                                                   const std::string& text);

Err runAgentStatus(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& slice);
Err runAgentRename(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& daemon,
                   const std::string& name);
Err runAgentExpose(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& daemon,
                   const std::string& slice, bool expose);
Err runAgentStop(const cli::Runner& r, const cli::Options& opts);

}  // namespace tw::agentd

#endif  // TW_AGENTD_MANAGE_H_
