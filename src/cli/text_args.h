// What a user types that a command sends to the server in a text field (an
// id, a name, a folder, a message) must be UTF-8: protobuf will not carry
// anything else. Checked before any call, naming the flag or argument.
#ifndef TW_CLI_TEXT_ARGS_H_
#define TW_CLI_TEXT_ARGS_H_

#include <string>
#include <string_view>
#include <vector>

#include "base/err.h"
#include "cli/command.h"

namespace tw::cli {

// None for UTF-8 text; else `invalid_argument` "<name> is not valid UTF-8",
// where `name` is the flag as written ("--automation") or an argument's
// placeholder ("<run-id>").
Err RequireUTF8(std::string_view name, std::string_view value);

// Marks a command that sends its arguments as text: after its argument
// check, every positional argument and every string flag given to it (its
// own and its groups', not the global ones) must pass RequireUTF8, except
// the flags (by name, "output") and placeholders ("[dir]") in `local`, which
// stay on this machine (paths, files to read). Call after setting Args.
void SendsText(Command* cmd, std::vector<std::string> local = {});

}  // namespace tw::cli

#endif  // TW_CLI_TEXT_ARGS_H_
