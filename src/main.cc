// The entry point: hands the arguments to the frame and exits with its code.
#include <unistd.h>

#include <iostream>
#include <string>
#include <vector>

#include "base/fd_stream.h"
#include "root/main.h"

int main(int argc, char** argv) {
  // Standard output keeps the reason of a failed write for the run's check.
  // The buffer lives to the end of the process: std::cout is flushed after
  // main returns.
  static auto* out = new tw::FdOutBuf(STDOUT_FILENO, ::isatty(STDOUT_FILENO) == 1, "/dev/stdout");
  std::cout.rdbuf(out);
  std::vector<std::string> args(argv + 1, argv + argc);
  return tw::root::Main(args, std::cout, std::cerr);
}
