// The -U/--unified option.
#include "cli/diff_context.h"

#include "cli/command.h"

namespace tw::cli {

void AddDiffContextFlag(Command* cmd, int* target) {
  cmd->Flags().Int("unified", "U", 3, "unchanged lines of context around each change; a negative number shows the whole file",
                   target);
}

DiffContext DiffContextFromFlag(const Command* cmd, int value) {
  // Asks whether the flag was given, not what it holds, so an explicit -U 3 gives {3, true} and
  // not the zero value.
  if (cmd && cmd->Flags().Changed("unified")) return DiffContext{value, true};
  return DiffContext{};
}

}  // namespace tw::cli
