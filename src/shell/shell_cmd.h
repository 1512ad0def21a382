// `tw shell`: the command, how its scope and commit are chosen, and the
// adapter that hands the shell's changes to the home-slice file mutator.
#ifndef TW_SHELL_SHELL_CMD_H_
#define TW_SHELL_SHELL_CMD_H_

#include <map>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "rpc/conn.h"

namespace tarnwick::core::v1 {
class Slice;
class TreeEntry;
}  // namespace tarnwick::core::v1

namespace tw::shell {

std::unique_ptr<cli::Command> shellCommand(const cli::Runner& r, cli::Options* opts);

struct ShellScope {
  std::string root = "/";
  std::string label = "/";
  bool scoped = false;
  std::map<std::string, tarnwick::core::v1::TreeEntry> syntheticDirs;
  std::shared_ptr<tarnwick::core::v1::Slice> slice;  // null: none
};

// The four cases: --slice, the workspace's slice, the home slice, or the
// whole tree read-only. `ctx` carries the token.
Result<ShellScope> shellScope(const Context& ctx, const cli::Runner& r, const cli::UserConfig& cfg,
                              const rpc::Conn& conn, const std::string& sliceFlag);
// The slice's included roots when the slice was named or the scope is not
// scoped; none otherwise.
Result<std::vector<std::string>> shellProjectionRoots(const std::string& sliceFlag,
                                                      const tarnwick::core::v1::Slice* slice, bool scoped);

Err runShell(const Context& ctx, const cli::Runner& r, const std::string& commit, const std::string& slice,
             const cli::Options& opts);

}  // namespace tw::shell

#endif  // TW_SHELL_SHELL_CMD_H_
