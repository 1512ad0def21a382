// The fixture of end-to-end tests: runs the real tw binary with a fresh
// HOME and a clean environment, against the local test server.
//
//   class AuthE2E : public tw::e2e::TwTest {};
//   TEST_F(AuthE2E, StatusShowsUser) {
//     auto& server = StartServer();                 // sets TW_SERVER_ADDR
//     server.model().AddUser({.username = "alice", .token = "tok-alice"});
//     RunResult r = Tw({"auth", "status"});
//     EXPECT_EQ(r.exitCode, 0) << r.Describe();
//   }
#ifndef TW_TESTS_HARNESS_TW_FIXTURE_H_
#define TW_TESTS_HARNESS_TW_FIXTURE_H_

#include <sys/types.h>

#include <chrono>
#include <filesystem>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/build_paths.h"
#include "harness/paused_run.h"
#include "harness/process.h"
#include "harness/pty_session.h"
#include "harness/server_process.h"
#include "harness/temp_dir.h"
#include "server/test_server.h"

namespace tw::e2e {

// Members have defaults so that a designated initialiser names only the
// ones it sets.
struct RunOptions {
  EnvMap env{};                    // added to (and overriding) the test's environment
  std::filesystem::path cwd{};     // empty: the temporary HOME
  std::string stdinData{};
  std::chrono::milliseconds timeout{30000};
};

class TwTest : public ::testing::Test {
 protected:
  TwTest();
  ~TwTest() override;

  // The temporary HOME of this test (removed afterwards).
  const std::filesystem::path& home() const { return home_.path(); }
  // A fresh folder inside the test's temporary area, e.g. for a workspace.
  std::filesystem::path MakeDir(const std::string& name);

  // The environment every run gets: PATH, HOME, TW_DOWNLOAD_BASE (a closed
  // loopback port) and what SetEnv added.
  EnvMap Env() const;
  void SetEnv(const std::string& key, const std::string& value) { env_[key] = value; }
  void UnsetEnv(const std::string& key) { env_.erase(key); }

  // Runs build/tw with the arguments. A run that cannot start or that hits
  // its timeout fails the test (the result still holds what it printed).
  RunResult Tw(const std::vector<std::string>& args, const RunOptions& opts = {});
  // Starts build/tw on a pseudo-terminal; nullptr (and a failed test) when it
  // cannot start.
  std::unique_ptr<PtySession> TwPty(const std::vector<std::string>& args, const RunOptions& opts = {},
                                    PtySize size = {});
  // Starts build/tw stopped at a pause point (TW_TEST_PAUSE_AT, e.g.
  // "write:40") and waits until it gets there; nullptr (and a failed test)
  // when it ends or fails to start before that.
  std::unique_ptr<PausedRun> TwPaused(const std::vector<std::string>& args, const std::string& point,
                                      const RunOptions& opts = {});
  // The Command Tw would run, for tests that drive RunCommand themselves.
  Command TwCommand(const std::vector<std::string>& args, const RunOptions& opts = {}) const;

  // Starts an in-process test server (once per test) and points tw at it
  // through TW_SERVER_ADDR.
  testserver::TestServer& StartServer(testserver::ServerOptions opts = {});
  testserver::TestServer& server();

  // The JSON document in a run's output; null, and a failed test, when the
  // text is no JSON.
  static Json ParseOut(const std::string& text);
  // The JSON document a run printed on standard output; null, and a failed
  // test showing the run, when it printed something else.
  static Json ParseOut(const RunResult& r);
  // A control op on the in-process server; null, and a failed test, when it
  // fails.
  Json Control(const std::string& op, const Json& args = Json::object());
  // Seeds the in-process server from a JSON text; a refusal fails the test.
  void Seed(const char* json);
  // A commit on the main line holding these files (path -> content); its id.
  std::string Commit(const std::map<std::string, std::string>& files);
  // Signs in through $HOME/.tarnwick/config.json: the in-process server's
  // address, the token, an empty subject id, then what `extra` sets.
  void SignIn(const std::string& token, const Json& extra = Json::object());
  // Starts the server with alice (token "tok-alice") signed in through
  // config.json alone: TW_SERVER_ADDR is unset.
  void SignedIn();
  // Starts tw-testserver as a process and points tw at it; nullptr (and a
  // failed test) when it does not start.
  ServerProcess* StartServerProcess(const ServerProcessOptions& opts = {});

  // From here on tw runs as an unprivileged user: as root (whose
  // capabilities read every process and file) through setpriv as nobody,
  // the test's folders given to it before each run. False, with the
  // reason, where that cannot be done.
  bool RunAsUnprivileged(std::string* why);
  // The user tw runs as.
  uid_t TwUser() const;
  // Whether repository code that tw starts runs in namespaces of its own
  // here, as the user tw runs as (agent doctor's "repository code" check).
  bool TwIsolatesRepoCode();

 private:
  TempDir root_;
  TempDir home_;
  bool unprivileged_ = false;
  EnvMap env_;
  std::unique_ptr<testserver::TestServer> server_;
  std::unique_ptr<ServerProcess> process_;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_TW_FIXTURE_H_
