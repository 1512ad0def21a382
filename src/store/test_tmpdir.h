// A temporary folder for tests, removed with everything in it.
#ifndef TW_STORE_TEST_TMPDIR_H_
#define TW_STORE_TEST_TMPDIR_H_

#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>

namespace tw::store::testing {

class TempDir {
 public:
  TempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-store-XXXXXX").string();
    path_ = ::mkdtemp(tmpl.data());
  }
  ~TempDir() {
    std::error_code ec;
    // Objects are 0400 in 0700 folders; make them removable first.
    for (auto it = std::filesystem::recursive_directory_iterator(path_, ec);
         it != std::filesystem::recursive_directory_iterator(); it.increment(ec)) {
      if (it->is_directory(ec)) ::chmod(it->path().c_str(), 0700);
    }
    std::filesystem::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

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
