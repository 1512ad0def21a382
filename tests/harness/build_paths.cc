// Locating the build directory and its binaries.
#include "harness/build_paths.h"

#include <cstdlib>
#include <system_error>

namespace tw::e2e {

// Finds the build folder at run time, so that tests need no fixed path to the binaries they start.
std::filesystem::path BuildDir() {
  if (const char* dir = std::getenv("TW_BUILD_DIR"); dir != nullptr && *dir != '\0') return dir;
  std::error_code ec;
  std::filesystem::path exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return std::filesystem::current_path();
  for (auto dir = exe.parent_path(); !dir.empty(); dir = dir.parent_path()) {
    if (std::filesystem::exists(dir / "CMakeCache.txt", ec)) return dir;
    // The root is its own parent, so dir never becomes empty there and the loop would not end.
    if (dir == dir.root_path()) break;
  }
  return exe.parent_path();
}

std::filesystem::path TwBinary() { return BuildDir() / "tw"; }
std::filesystem::path TestServerBinary() { return BuildDir() / "tw-testserver"; }

}  // namespace tw::e2e
