// Helpers the changeset and tree commands share: a command with its argument
// rule, the first argument, the description from a flag or a file, and a flag
// merged with its alias.
#ifndef TW_CHANGESETS_FLAGS_H_
#define TW_CHANGESETS_FLAGS_H_

#include <iosfwd>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"

namespace tw::changesets {

// A command with its use line, short help and argument rule; its arguments
// and flags are sent as text (cli::SendsText), all but --description-file.
std::unique_ptr<cli::Command> leaf(const char* use, const char* shortHelp, cli::Command::ArgsFunc rule);
// The first argument, or "" when there is none.
std::string arg0(const std::vector<std::string>& args);

// The description: the --description text, or the whole named file, or all of
// `in` for "-" (null `in`: no standard input). Both given is invalid_args; an
// unreadable file is description_unreadable, one that is not UTF-8
// invalid_argument. Bytes are returned unchanged.
Result<std::string> changesetDescriptionFlag(std::istream* in, const std::string& description,
                                             const std::string& file);

// The value of two flags naming one setting: the second when only it was given
// on the command line, else the first; both given with different values is
// invalid_args.
Result<std::string> reconcileTitleMessageFlags(const cli::Command& cmd, const std::string& firstName,
                                               const std::string& firstValue, const std::string& secondName,
                                               const std::string& secondValue);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_FLAGS_H_
