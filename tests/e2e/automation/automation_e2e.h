// The fixture of the automation commands' end-to-end tests: the test server
// with alice (admin of acme), bob (reader of acme) and an agent, the
// automation files on the main line, and helpers for runs and workspaces.
#ifndef TW_TESTS_E2E_AUTOMATION_AUTOMATION_E2E_H_
#define TW_TESTS_E2E_AUTOMATION_AUTOMATION_E2E_H_

#include <filesystem>
#include <fstream>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {

class AutomationE2E : public TwTest {
 protected:
  void SetUp() override {
    SetEnv("TW_TEST_WAIT_SCALE", "0");
    StartServer();
    Seed(R"({"users": [{"username": "alice", "token": "tok-alice"}, {"username": "bob", "token": "tok-bob"},
                       {"username": "robo", "kind": "agent", "token": "tok-robo"}],
             "accounts": [{"name": "acme", "kind": "organization",
                           "members": [{"username": "alice", "role": "admin"}, {"username": "bob", "role": "reader"},
                                       {"username": "robo", "role": "admin"}]}],
             "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme"]}]})");
    SetEnv("TW_TOKEN", "tok-alice");
  }
  // A run made on the server directly, in acme.
  std::string PutRun(Json run) {
    run["account"] = "acme";
    if (!run.contains("automation_id")) run["automation_id"] = "deploy";
    return Control("automation.run.put", run).value("id", std::string());
  }
  // The coded error of a --json run.
  static Json ErrorOf(const RunResult& r) {
    auto j = ParseJSON(r.err);
    EXPECT_TRUE(j.ok()) << r.Describe();
    return j && j->contains("error") ? (*j)["error"] : Json();
  }
  RunResult Auto(std::vector<std::string> args, const std::filesystem::path& cwd = {}, const std::string& in = "") {
    args.insert(args.begin(), "automation");
    RunOptions o;
    o.cwd = cwd;
    o.stdinData = in;
    return Tw(args, o);
  }
  // A hand-made workspace with these included paths; its files lie under
  // <root>/<account>/, where the folders asked for are made.
  std::filesystem::path Workspace(const std::string& name, const std::string& account,
                                  const std::vector<std::string>& included,
                                  const std::vector<std::string>& folders = {}) {
    std::filesystem::path root = MakeDir(name);
    std::filesystem::create_directories(root / ".tw");
    std::ofstream(root / ".tw" / "slice.json")
        << Json{{"account", account}, {"slice", "app"}, {"included_paths", included}}.dump(2);
    for (const auto& f : folders) std::filesystem::create_directories(root / account / f);
    return root;
  }
  size_t Calls(const std::string& method) { return server().journal().Entries(method).size(); }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_AUTOMATION_AUTOMATION_E2E_H_
