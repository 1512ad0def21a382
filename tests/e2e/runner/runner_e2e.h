// The fixture of the runner's end-to-end tests: alice (admin of acme) with
// the API_KEY secret, automations of /acme/tools whose bash jobs run on the
// label "box", and helpers to queue a run, run the runner and read the run.
#ifndef TW_TESTS_E2E_RUNNER_RUNNER_E2E_H_
#define TW_TESTS_E2E_RUNNER_RUNNER_E2E_H_

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "e2e/agent/agent_e2e.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {

inline constexpr const char* kSecretValue = "s3cr3t-value-42";

class RunnerE2E : public TwTest {
 protected:
  void SetUp() override {
    SetEnv("TW_TEST_WAIT_SCALE", "0");
    // Job folders of this test only: parallel tests' servers hand out the
    // same run ids.
    tmp_ = MakeDir("tmp");
    SetEnv("TMPDIR", tmp_.string());
    StartServer();
    Seed(R"({"users": [{"username": "alice", "token": "tok-alice"}, {"username": "bob", "token": "tok-bob"}],
             "accounts": [{"name": "acme", "kind": "organization",
                           "members": [{"username": "alice", "role": "admin"}, {"username": "bob", "role": "writer"}]}]})");
    Control("secret.put", {{"account", "acme"}, {"name", "API_KEY"}, {"value", kSecretValue}, {"paths", {"/acme"}}});
    SetEnv("TW_TOKEN", "tok-alice");
  }
  // Commits the automations file of /acme/tools with these automations
  // (YAML under "automations:") and the files of the folder.
  void Automations(const std::string& entries, std::map<std::string, std::string> files = {}) {
    files["/acme/tools/.tarnwick/automations.yaml"] = "version: 1\nautomations:\n" + entries;
    Commit(files);
  }
  // Queues a manual run and returns its id.
  std::string Queue(const std::string& id) {
    RunResult r = Tw({"automation", "run", id, "--account", "acme", "--yes", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    Json j = ParseOut(r.out);
    return j.value("id", std::string());
  }
  RunResult Runner(std::vector<std::string> extra = {}) {
    std::vector<std::string> args = {"agent", "runner", "--account", "acme", "--label", "box", "--once"};
    args.insert(args.end(), extra.begin(), extra.end());
    return Tw(args);
  }
  Json Show(const std::string& runID) {
    RunResult r = Tw({"automation", "show", runID, "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ParseOut(r.out);
  }
  std::string Logs(const std::string& runID) {
    RunResult r = Tw({"automation", "logs", runID});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return r.out;
  }
  std::string Base() { return "http://127.0.0.1:" + std::to_string(server().port()); }

  std::filesystem::path tmp_;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_RUNNER_RUNNER_E2E_H_
