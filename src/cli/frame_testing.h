// Helpers for the frame's unit tests: a temporary folder, an environment
// variable set for one scope, and a runner with its home in a folder.
#ifndef TW_CLI_FRAME_TESTING_H_
#define TW_CLI_FRAME_TESTING_H_

#include <stdlib.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <string>

#include "cli/runner.h"

namespace tw::cli::testing {

// A folder under $TMPDIR removed with its contents when the owner goes.
class ScopedTempDir {
 public:
  ScopedTempDir() {
    std::string tmpl = (std::filesystem::temp_directory_path() / "tw-frame-XXXXXX").string();
    if (::mkdtemp(tmpl.data()) == nullptr) std::abort();
    // Resolve symbolic links (macOS /tmp) so paths compare as the program sees them.
    path_ = std::filesystem::canonical(tmpl).string();
  }
  ~ScopedTempDir() {
    std::error_code ec;
    std::filesystem::permissions(path_, std::filesystem::perms::owner_all, ec);
    std::filesystem::remove_all(path_, ec);
  }
  ScopedTempDir(const ScopedTempDir&) = delete;
  ScopedTempDir& operator=(const ScopedTempDir&) = delete;

  const std::string& path() const { return path_; }
  std::string operator/(const std::string& rel) const { return path_ + "/" + rel; }

 private:
  std::string path_;
};

// Sets (or with nullopt unsets) a process variable; restores it afterwards.
class ScopedEnv {
 public:
  ScopedEnv(std::string name, std::optional<std::string> value) : name_(std::move(name)) {
    if (const char* old = ::getenv(name_.c_str())) old_ = old;
    if (value) {
      ::setenv(name_.c_str(), value->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ~ScopedEnv() {
    if (old_) {
      ::setenv(name_.c_str(), old_->c_str(), 1);
    } else {
      ::unsetenv(name_.c_str());
    }
  }
  ScopedEnv(const ScopedEnv&) = delete;
  ScopedEnv& operator=(const ScopedEnv&) = delete;

 private:
  std::string name_;
  std::optional<std::string> old_;
};

inline void WriteTextFile(const std::string& path, const std::string& text) {
  std::filesystem::create_directories(std::filesystem::path(path).parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << text;
}

inline std::string ReadTextFile(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// A runner whose home and directory are `home`, with a child runner's map:
// the sign-in variables and address overrides read only from `env` (empty
// unless given), so tests do not depend on the process environment.
inline Runner RunnerWithHome(const std::string& home, std::map<std::string, std::string> env = {}) {
  for (const char* name : {"TW_TOKEN", "TW_SERVER_ADDR", "TARNWICK_GRPC_ADDR", "TARNWICK_SERVER_ADDR"}) {
    env.emplace(name, "");
  }
  Runner r;
  r.Home = home;
  r.Dir = home;
  r.Env = std::move(env);
  return r;
}

}  // namespace tw::cli::testing

#endif  // TW_CLI_FRAME_TESTING_H_
