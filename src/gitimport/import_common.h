// What the server-side import (import_cmd.cc) and the local import
// (local_import.cc) share, below both so that the command calls the local
// import and never the other way: the mount and its default slice, the
// commit limit, the stream dial, the JSON output and short ids.
#ifndef TW_GITIMPORT_IMPORT_COMMON_H_
#define TW_GITIMPORT_IMPORT_COMMON_H_

#include <cstdint>
#include <ostream>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "rpc/conn.h"

namespace tarnwick::core::v1 {
class ImportGitRepositoryResponse;
}

namespace tw::gitimport {

inline constexpr std::string_view kMountHint = "Use --mount /account/path, for example --mount /zorn/tarnwick.";

// The account segment of a mount path; invalid_mount when the path is not
// an account and at least one more segment.
Result<std::string> importAccountFromMount(const std::string& mount);

// The canonical mount: missing_mount for an empty one, invalid_mount for
// one without an account and a folder, and the repository path rule (no .tw
// or .git component, no name over 255 bytes).
Result<std::string> canonicalImportMount(const std::string& mount);

// invalid_max_commits for a negative count or one above 32 bits.
Err checkMaxCommits(int64_t maxCommits);

// The runner's dialer, else a blocking dial with keepalive pings.
Result<rpc::Conn> dialImportStream(const Context& ctx, const cli::Runner& r, const std::string& addr);

// The response as the command's JSON output.
Err writeImportJSON(std::ostream& w, const cli::Options& opts, const tarnwick::core::v1::ImportGitRepositoryResponse& r);

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_IMPORT_COMMON_H_
