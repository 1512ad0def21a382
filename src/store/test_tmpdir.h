// Test helpers for file times; the temporary folder is base's.
#ifndef TW_STORE_TEST_TMPDIR_H_
#define TW_STORE_TEST_TMPDIR_H_

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

#include "base/test_tmpdir.h"

namespace tw::store::testing {

using TempDir = tw::testing::TempDir;

// Sets a file's modification (and access) time to `age` before now.
inline void SetAge(const std::string& path, std::chrono::seconds age) {
  auto t = std::chrono::system_clock::now() - age;
  auto secs = std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
  struct timeval tv[2] = {{static_cast<time_t>(secs), 0}, {static_cast<time_t>(secs), 0}};
  ::lutimes(path.c_str(), tv);
}

// Seconds since the file's modification time.
inline long AgeSeconds(const std::string& path) {
  struct stat st;
  if (::lstat(path.c_str(), &st) != 0) return -1;
  return static_cast<long>(std::time(nullptr) - st.st_mtime);
}

}  // namespace tw::store::testing

#endif  // TW_STORE_TEST_TMPDIR_H_
