// Where the build keeps the binaries that end-to-end tests run.
#ifndef TW_TESTS_HARNESS_BUILD_PATHS_H_
#define TW_TESTS_HARNESS_BUILD_PATHS_H_

#include <filesystem>

namespace tw::e2e {

// The build directory: $TW_BUILD_DIR (set by ctest), else the nearest parent
// of the running test binary that holds CMakeCache.txt.
std::filesystem::path BuildDir();
// build/tw and build/tw-testserver.
std::filesystem::path TwBinary();
std::filesystem::path TestServerBinary();

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_BUILD_PATHS_H_
