// `tw import <source> --mount /acct/path`: brings a Git repository's
// history under a mount, by the server (streamed phases, reconnects) or,
// with --local, read with the local git and published in batches.
#ifndef TW_GITIMPORT_IMPORT_CMD_H_
#define TW_GITIMPORT_IMPORT_CMD_H_

#include <memory>
#include <string>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::gitimport {

std::unique_ptr<cli::Command> importCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_IMPORT_CMD_H_
