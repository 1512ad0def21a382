// The -U/--unified option shared by the commands that show diffs.
#ifndef TW_CLI_DIFF_CONTEXT_H_
#define TW_CLI_DIFF_CONTEXT_H_

#include "cli/output.h"

namespace tw::cli {

class Command;

// Adds --unified/-U (default 3) to the command's own flags, bound to target.
void AddDiffContextFlag(Command* cmd, int* target);
// The value when --unified was given on the command line; else the zero
// DiffContext, whose Lines() is 3.
DiffContext DiffContextFromFlag(const Command* cmd, int value);

}  // namespace tw::cli

#endif  // TW_CLI_DIFF_CONTEXT_H_
