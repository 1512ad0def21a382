// Shared setup of the local check tests: alice signed in, the slice
// acme:app (/acme/app) with a checks file committed, a checkout of it, and
// a folder of stand-in programs put alone on PATH (sh, and for container
// runs a stand-in docker and podman that journal their calls).
#ifndef TW_TESTS_E2E_CHECKS_CHECKS_E2E_H_
#define TW_TESTS_E2E_CHECKS_CHECKS_E2E_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "server/content_model.h"
#include "server/model.h"

namespace tw::e2e {

namespace fs = std::filesystem;

class ChecksE2E : public TwTest {
 protected:
  // Seeds the server, commits the files and checks out acme:app (in a new
  // folder of the test's, or at `at`).
  fs::path Checkout(const std::map<std::string, std::string>& files, const fs::path& at = {}) {
    auto& s = StartServer();
    Err e = s.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})"));
    EXPECT_FALSE(e) << e.Text();
    SetEnv("TW_TOKEN", "tok-alice");
    std::map<std::string, std::optional<testserver::FileChange>> changes;
    for (const auto& [path, data] : files) changes[path] = testserver::FileChange{data};
    base_ = testserver::Content(s).Commit(changes, {});
    fs::path ws = at.empty() ? MakeDir("ws") : at;
    fs::create_directories(ws);
    RunResult r = Tw({"init", "acme:app"}, In(ws));
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    bin_ = MakeDir("bin");
    // The host tools checks use, and no container runtime unless a test
    // installs one.
    for (const char* tool : {"sh", "sleep", "touch", "cat", "ls"}) {
      fs::create_symlink(fs::path("/bin") / tool, bin_ / tool);
    }
    SetEnv("PATH", bin_.string());
    return ws;
  }

  static RunOptions In(const fs::path& dir) {
    RunOptions o;
    o.cwd = dir;
    return o;
  }
  static void Write(const fs::path& p, const std::string& text) {
    fs::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary | std::ios::trunc) << text;
  }
  static std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  // Run times vary: "run 12ms" and "run 1.5s" become "run T".
  static std::string StableTimes(const std::string& s) {
    static const std::regex re("run [0-9]+(ms|\\.[0-9]s)");
    return std::regex_replace(s, re, "run T");
  }

  // Puts the stand-in runtime on PATH under `name` (docker or podman); its
  // journal and control files live in runtimeDir().
  void InstallRuntime(const std::string& name) {
    fs::create_symlink(fs::path(TW_CHECKS_E2E_DIR) / "fake-runtime.py", bin_ / name);
    if (runtimeDir_.empty()) {
      runtimeDir_ = MakeDir("runtime");
      SetEnv("TW_FAKE_RUNTIME_DIR", runtimeDir_.string());
    }
  }
  const fs::path& runtimeDir() const { return runtimeDir_; }
  // The runtime's calls, oldest first.
  std::vector<Json> Journal() const {
    std::vector<Json> out;
    std::ifstream in(runtimeDir_ / "journal.jsonl");
    for (std::string line; std::getline(in, line);) out.push_back(Json::parse(line));
    return out;
  }

  std::string base_;
  fs::path bin_;
  fs::path runtimeDir_;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_CHECKS_CHECKS_E2E_H_
