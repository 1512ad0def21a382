// MergeUnion over three files: reads base, local and remote, merges them,
// writes the result and prints the merge's own time in milliseconds.
#include <chrono>
#include <fstream>
#include <iostream>
#include <sstream>

#include "folderconfig/merge_rules.h"

namespace {
std::string readAll(const char* path) {
  std::ifstream in(path, std::ios::binary);
  std::ostringstream s;
  s << in.rdbuf();
  return s.str();
}
}  // namespace

int main(int argc, char** argv) {
  if (argc != 5) {
    std::cerr << "usage: tw-bench-union BASE LOCAL REMOTE OUT\n";
    return 2;
  }
  std::string base = readAll(argv[1]), local = readAll(argv[2]), remote = readAll(argv[3]);
  auto start = std::chrono::steady_clock::now();
  std::string merged = tw::mergerules::MergeUnion(base, local, remote);
  auto ms = std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count();
  std::ofstream(argv[4], std::ios::binary) << merged;
  std::cout << ms << "\n";
  return 0;
}
