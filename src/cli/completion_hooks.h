// The server side of argument completion: the workspace's active dependency
// tree and the signed-in user's slices.
#ifndef TW_CLI_COMPLETION_HOOKS_H_
#define TW_CLI_COMPLETION_HOOKS_H_

#include "cli/completion.h"
#include "cli/runner.h"

namespace tw::cli {

CompletionHooks serverCompletionHooks(const Runner& r);

}  // namespace tw::cli

#endif  // TW_CLI_COMPLETION_HOOKS_H_
