// The top-level dependency-tree commands, attached to the root once per run
// in the changesets help group, before the cs group.
#ifndef TW_STACKS_COMMANDS_H_
#define TW_STACKS_COMMANDS_H_

#include <memory>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::stacks {

// create, modify, submit, stack, deps, update-dependents (restack),
// switch, up, down, top, bottom, move, reorder, insert and detach, in help
// order.
std::vector<std::unique_ptr<cli::Command>> stackCommands(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::stacks

#endif  // TW_STACKS_COMMANDS_H_
