// Shared setup of the fs end-to-end tests: zorn is signed in through
// TW_TOKEN and owns the home slice zorn:home over /zorn; waits of the
// publish poll are shortened.
#ifndef TW_TESTS_E2E_HOMEFS_FS_E2E_H_
#define TW_TESTS_E2E_HOMEFS_FS_E2E_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "proto/core/v1/changeset.pb.h"
#include "server/content_model.h"

namespace tw::e2e {

class FsE2E : public TwTest {
 protected:
  void SetUp() override {
    StartServer();
    Seed(R"({"users": [{"username": "zorn", "token": "tok-z"},
                       {"username": "other", "token": "tok-o"},
                       {"id": "user_new", "token": "tok-new"}]})");
    SetEnv("TW_TOKEN", "tok-z");
    SetEnv("TW_TEST_WAIT_SCALE", "0");
  }

  testserver::ContentModel& Content() { return testserver::Content(server()); }
  // Files on the main line, any bytes, one mode: path -> content.
  std::string Put(const std::map<std::string, std::string>& files, uint32_t mode = 0100644) {
    std::map<std::string, std::optional<testserver::FileChange>> changes;
    for (const auto& [path, data] : files) changes[path] = testserver::FileChange{data, mode};
    return Content().Commit(changes);
  }
  void Behave(const Json& args) { Control("content.behaviour", args); }
  // The head's entry at a path, if any.
  std::optional<tarnwick::core::v1::TreeEntry> Entry(const std::string& path) {
    return Content().Entry(Content().Head(), path);
  }
  std::string HeadData(const std::string& path) {
    auto e = Entry(path);
    if (!e) return "<missing>";
    auto blob = Content().FindBlob(e->content_hash());
    return blob ? blob->data : "<no blob>";
  }

  size_t Calls(const char* method = "") { return server().journal().Count(method); }

  RunResult TwIn(const std::vector<std::string>& args, const std::string& stdinData) {
    RunOptions o;
    o.stdinData = stdinData;
    return Tw(args, o);
  }
  RunResult TwAt(const std::vector<std::string>& args, const std::filesystem::path& cwd) {
    RunOptions o;
    o.cwd = cwd;
    return Tw(args, o);
  }

  static void WriteText(const std::filesystem::path& p, const std::string& text, int mode = 0644) {
    std::filesystem::create_directories(p.parent_path());
    std::ofstream(p, std::ios::binary) << text;
    ::chmod(p.c_str(), static_cast<mode_t>(mode));
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_HOMEFS_FS_E2E_H_
