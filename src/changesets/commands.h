// The cs command group: every command that works on one changeset, with its
// flags, argument rules and the step from flag parsing to the operation.
#ifndef TW_CHANGESETS_COMMANDS_H_
#define TW_CHANGESETS_COMMANDS_H_

#include <memory>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::changesets {

// The cs group (alias changeset), attached to the root once per run.
std::unique_ptr<cli::Command> changesetCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_COMMANDS_H_
