// `tw import <source> --mount /acct/path`: brings a Git repository's
// history under a mount, by the server (streamed phases, reconnects) or,
// with --local, read with the local git and published in batches.
#ifndef TW_GITIMPORT_IMPORT_CMD_H_
#define TW_GITIMPORT_IMPORT_CMD_H_

#include <memory>
#include <string>

#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "rpc/conn.h"

namespace tw::gitimport {

std::unique_ptr<cli::Command> importCommand(const cli::Runner& r, cli::Options* opts);

// The account segment of a mount path; invalid_mount when the path is not
// an account and at least one more segment.
Result<std::string> importAccountFromMount(const std::string& mount);

// invalid_max_commits for a negative count or one above 32 bits.
Err checkMaxCommits(int64_t maxCommits);

// The runner's dialer, else a blocking dial with keepalive pings.
Result<rpc::Conn> dialImportStream(const Context& ctx, const cli::Runner& r, const std::string& addr);

// A Git id for lines: without "sha256:", at most 12 characters.
std::string shortGitID(const std::string& id);

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_IMPORT_CMD_H_
