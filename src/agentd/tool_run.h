// Short runs of outside tools for the agent doctor and the service
// installer.
#ifndef TW_AGENTD_TOOL_RUN_H_
#define TW_AGENTD_TOOL_RUN_H_

#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"

namespace tw::agentd {

struct ToolRun {
  std::string output;  // standard output and error together
  Err err;             // a start failure or a non-zero exit
};

// Runs the program in a process group of its own: when the context ends it,
// its children go too and reading stops, even if one held the output open.
ToolRun RunTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args);

}  // namespace tw::agentd

#endif  // TW_AGENTD_TOOL_RUN_H_
