// Flag helpers the changeset and tree commands share: the description from a
// flag or a file, and a flag merged with its alias.
#ifndef TW_CHANGESETS_FLAGS_H_
#define TW_CHANGESETS_FLAGS_H_

#include <iosfwd>
#include <string>

#include "base/result.h"

namespace tw::cli {
class Command;
}

namespace tw::changesets {

// The description: the --description text, or the whole named file, or all of
// `in` for "-" (null `in`: no standard input). Both given is invalid_args; an
// unreadable file is description_unreadable. Bytes are returned unchanged.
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
