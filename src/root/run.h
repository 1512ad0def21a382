// The run sequence of one command line.
#ifndef TW_ROOT_RUN_H_
#define TW_ROOT_RUN_H_

#include <string>
#include <vector>

#include "base/context.h"
#include "cli/runner.h"

namespace tw::root {

// Applies -C, expands an alias, builds the root command, runs it and turns
// what fails into coded errors; then prunes the object cache.
Err Run(cli::Runner r, const Context& ctx, const std::vector<std::string>& args);

}  // namespace tw::root

#endif  // TW_ROOT_RUN_H_
