// What the root command attaches of the slices family: the `slice` group and
// the `secret` package in the admin help group, `tag` in the changesets group
// and the `feedback` package in the utility group.
#ifndef TW_SLICES_COMMANDS_H_
#define TW_SLICES_COMMANDS_H_

#include <memory>

#include "cli/app.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::slices {

// `slice` (alias `slices`) with every subcommand.
std::unique_ptr<cli::Command> sliceCommand(const cli::Runner& r, cli::Options* opts);
// `tag` with create and list.
std::unique_ptr<cli::Command> tagCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::slices

namespace tw::slices::secret {

// `secret` with ls, create, update, rm and env. Run functions copy `opts`
// when they run.
std::unique_ptr<cli::Command> NewCommand(cli::AppPtr app, cli::Options* opts);

}  // namespace tw::slices::secret

namespace tw::slices::feedback {

// `feedback [message]` with send, list and resolve.
std::unique_ptr<cli::Command> NewCommand(cli::AppPtr app, cli::Options* opts);

}  // namespace tw::slices::feedback

#endif  // TW_SLICES_COMMANDS_H_
