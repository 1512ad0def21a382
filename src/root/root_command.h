// The root command: global flags, help groups, the pre-run hook and every
// family's commands.
#ifndef TW_ROOT_ROOT_COMMAND_H_
#define TW_ROOT_ROOT_COMMAND_H_

#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::root {

// Put in the run's context when an alias was expanded and the typed words
// hold no -C: a -C the parser then sees came from the alias, and the pre-run
// hook names the alias when it refuses it.
struct DirectoryFromAlias {
  std::string alias;
};

// Builds the whole command tree afresh for one run. `opts` is the process's
// single Options record, shared with every command.
std::unique_ptr<cli::Command> rootCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::root

#endif  // TW_ROOT_ROOT_COMMAND_H_
