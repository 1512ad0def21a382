// The upgrade command.
#ifndef TW_SELFUPDATE_UPGRADE_CMD_H_
#define TW_SELFUPDATE_UPGRADE_CMD_H_

#include <memory>

#include "cli/runner.h"

namespace tw::cli {
class Command;
struct Options;
}  // namespace tw::cli

namespace tw::selfupdate {

std::unique_ptr<cli::Command> upgradeCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::selfupdate

#endif  // TW_SELFUPDATE_UPGRADE_CMD_H_
