// The `fs` group (alias `file`): read and change files of the signed-in
// user's home slice without a workspace.
#ifndef TW_HOMEFS_FS_CMD_H_
#define TW_HOMEFS_FS_CMD_H_

#include <memory>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::homefs {

std::unique_ptr<cli::Command> fsCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::homefs

#endif  // TW_HOMEFS_FS_CMD_H_
