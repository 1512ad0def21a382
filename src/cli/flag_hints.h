// Unknown-flag errors made helpful: the coded error `invalid_flag` with
// suggestions drawn from the flags the addressed command really has.
#ifndef TW_CLI_FLAG_HINTS_H_
#define TW_CLI_FLAG_HINTS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"

namespace tw::cli {

class Command;

// Turns the parser's "unknown flag: --NAME…" and "unknown shorthand flag:
// 'X'…" errors into `invalid_flag` with a hint naming likely flags and the
// command's help; any other error comes back unchanged.
Err enhanceFlagError(Command* root, const std::vector<std::string>& args, const Err& err);

// The deepest command the arguments name (the root when none); stops at "--",
// skips flags, and stops at the first word that names no subcommand.
Command* findTargetCommandForArgs(Command* root, const std::vector<std::string>& args);

// Flag names the command accepts, from the command up to the root (each
// level's full flag set, then its persistent set, each by name); hidden flags
// and `help` left out; each name once.
std::vector<std::string> collectCommandFlagNames(const Command& cmd);

// "--limit", "--dry-run", … for a one-letter shorthand the user tried.
std::vector<std::string> suggestForShorthand(const Command& cmd, std::string_view letter);
// Up to two flags within edit distance 2 of an unknown long name.
std::vector<std::string> suggestForLongFlag(const Command& cmd, std::string_view name);

// Classic edit distance over bytes.
int levenshteinDistance(std::string_view a, std::string_view b);

}  // namespace tw::cli

#endif  // TW_CLI_FLAG_HINTS_H_
