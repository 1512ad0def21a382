// What the root command attaches of the diagnostics and onboarding family:
// doctor and skill (utility group), onboard (admin group).
#ifndef TW_DIAGNOSTICS_COMMANDS_H_
#define TW_DIAGNOSTICS_COMMANDS_H_

#include <memory>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::diagnostics {

std::unique_ptr<cli::Command> doctorCommand(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<cli::Command> onboardCommand(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<cli::Command> skillCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::diagnostics

#endif  // TW_DIAGNOSTICS_COMMANDS_H_
