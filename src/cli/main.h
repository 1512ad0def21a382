// Main: runs tw over the given arguments and streams, returns the exit code.
#ifndef TW_CLI_MAIN_H_
#define TW_CLI_MAIN_H_

#include <ostream>
#include <string>
#include <vector>

namespace tw::cli {

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tw::cli

#endif  // TW_CLI_MAIN_H_
