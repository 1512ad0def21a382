// The history family's commands for the root: log, show, diff and ci, and
// blame.
#ifndef TW_HISTORY_COMMANDS_H_
#define TW_HISTORY_COMMANDS_H_

#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "base/result.h"
#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::history {

// log, show, diff, ci, in that order.
std::vector<std::unique_ptr<cli::Command>> historyCommands(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<cli::Command> blameCommand(const cli::Runner& r, cli::Options* opts);

std::unique_ptr<cli::Command> logCommand(const cli::Runner& r, cli::Options* opts);

// The --lines window of blame; start 0 means none.
struct blameWindow {
  int64_t start = 0;
  int64_t end = 0;
};
Result<blameWindow> parseBlameLines(const std::string& input);

}  // namespace tw::history

#endif  // TW_HISTORY_COMMANDS_H_
