// A temporary directory removed with everything in it when the owner goes.
#ifndef TW_TESTS_HARNESS_TEMP_DIR_H_
#define TW_TESTS_HARNESS_TEMP_DIR_H_

#include <filesystem>
#include <string>

namespace tw::e2e {

class TempDir {
 public:
  // Made under $TMPDIR (or /tmp) with the prefix; aborts the test process
  // when it cannot be made, as nothing useful can follow.
  explicit TempDir(const std::string& prefix = "tw-e2e");
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::filesystem::path operator/(const std::filesystem::path& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes a file (and its parent folders) with the given contents.
void WriteFile(const std::filesystem::path& path, const std::string& contents);
// The whole file, or "" when it cannot be read.
std::string ReadFile(const std::filesystem::path& path);

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_TEMP_DIR_H_
