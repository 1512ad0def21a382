// Short runs of outside tools (tool_run.h).
#include "agentd/tool_run.h"

#include "base/process.h"

namespace tw::agentd {

ToolRun RunTool(const Context& ctx, const std::string& program, const std::vector<std::string>& args) {
  ProcessOptions o;
  o.argv = {program};
  o.argv.insert(o.argv.end(), args.begin(), args.end());
  o.out = Stdio::Pipe;
  o.err = Stdio::Stdout;
  o.newProcessGroup = true;
  auto res = RunProcess(o, ctx);
  if (!res) return {"", res.error()};
  // A tool that ran but exited non-zero still hands back what it printed, beside the error; only a
  // failed RunProcess leaves the output empty.
  return {res->out, res->ExitErr()};
}

}  // namespace tw::agentd
