// The `intent` group: declare, list and clear advisory path intents on a
// slice (filed under the changesets help group).
#ifndef TW_INTENTS_INTENT_CMD_H_
#define TW_INTENTS_INTENT_CMD_H_

#include <memory>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::intents {

std::unique_ptr<cli::Command> intentCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::intents

#endif  // TW_INTENTS_INTENT_CMD_H_
