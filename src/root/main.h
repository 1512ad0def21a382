// Main: runs tw over the given arguments and streams, returns the exit code.
#ifndef TW_ROOT_MAIN_H_
#define TW_ROOT_MAIN_H_

#include <ostream>
#include <string>
#include <vector>

namespace tw::root {

int Main(const std::vector<std::string>& args, std::ostream& out, std::ostream& err);

}  // namespace tw::root

#endif  // TW_ROOT_MAIN_H_
