// Argument checks attached to commands, and parsers for values many commands
// share (positive durations and counts, slugs, slice references, folders).
// Every failure is a coded error (base/coded_error.h) with a stable code.
#ifndef TW_CLI_VALIDATORS_H_
#define TW_CLI_VALIDATORS_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/result.h"
#include "cli/command.h"

namespace tw::cli {

// Argument-count checks. `usage` is the command's full usage line
// ("tw rpc list"), shown in the hint as "Usage: " + usage.
Command::ArgsFunc NoArgs(std::string usage);                 // unexpected_args
Command::ArgsFunc ExactArgs(int n, std::string usage);       // invalid_args
Command::ArgsFunc MaxArgs(int n, std::string usage);         // invalid_args
Command::ArgsFunc MinArgs(int n, std::string usage);         // invalid_args
Command::ArgsFunc RangeArgs(int min, int max, std::string usage);  // invalid_args

// The run function of a group command: prints the group's help, then fails
// with `missing_subcommand`. `name` is the group's path below the program
// name ("rpc", "slice secret").
Command::RunFunc RequireSubcommand(std::string name);

// "10s", "1h30m": trimmed, must be above zero; else `invalid_duration`.
Result<Duration> ParsePositiveDurationFlag(std::string_view flagName, std::string_view value);
// A decimal integer above zero; else `invalid_args`.
Result<int64_t> ParsePositiveIntArg(std::string_view name, std::string_view value);
// Lower case, '_' to '-', 1 to 63 of a-z, 0-9 and '-', no '-' at either end;
// else `invalid_slug` naming the label ("account", "slice").
Result<std::string> NormalizeSlug(std::string_view value, std::string_view label);

// An account and a slice slug, as the API's SliceRef carries them.
struct SliceRefParts {
  std::string account;
  std::string slice;
};
// "account:slice" or "account/slice"; else `invalid_slice_ref` or the slug
// errors.
Result<SliceRefParts> ParseSliceRef(std::string_view value);

// The canonical, rooted form of a repository path: backslashes as slashes,
// a leading slash, empty and "." segments dropped, ".." resolved. Plain
// errors: "path is empty", "path escapes root: %q", "path must include at
// least an account segment: %q".
Result<std::string> CanonicalRepositoryPath(std::string_view path);

// The canonical folder ("/acme/services") an argument names: an absolute
// argument as it is, else a folder of the workspace around the working
// directory. Errors: `invalid_argument`, `path_required`.
Result<std::string> WorkspaceFolder(const std::string& workingDir, const std::string& arg);

}  // namespace tw::cli

#endif  // TW_CLI_VALIDATORS_H_
