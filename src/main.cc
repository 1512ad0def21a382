// The entry point: hands the arguments to the frame and exits with its code.
#include <iostream>
#include <string>
#include <vector>

#include "root/main.h"

int main(int argc, char** argv) {
  std::vector<std::string> args(argv + 1, argv + argc);
  return tw::root::Main(args, std::cout, std::cerr);
}
