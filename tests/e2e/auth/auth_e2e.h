// Shared setup of the sign-in and identity end-to-end tests: a signed-in
// configuration, reading config.json back, a recording browser opener and the
// auth part of the in-process test server's model.
#ifndef TW_TESTS_E2E_AUTH_AUTH_E2E_H_
#define TW_TESTS_E2E_AUTH_AUTH_E2E_H_

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "server/auth_model.h"

namespace tw::e2e {

class AuthE2E : public TwTest {
 protected:
  // Starts the server with alice (token tok-alice) and waits no real time
  // between polls and retries.
  testserver::TestServer& StartWithAlice() {
    auto& s = StartServer();
    s.model().AddUser({.username = "alice", .token = "tok-alice", .displayName = "Alice"});
    SetEnv("TW_TEST_WAIT_SCALE", "0");
    return s;
  }
  testserver::AuthModel& auth() { return testserver::AuthModelOf(server()); }

  std::filesystem::path configPath() const { return home() / ".tarnwick" / "config.json"; }
  void WriteConfigText(const std::string& text) {
    std::filesystem::create_directories(configPath().parent_path());
    std::ofstream(configPath()) << text;
  }
  std::string ReadText(const std::filesystem::path& p) const {
    std::ifstream in(p);
    std::stringstream ss;
    ss << in.rdbuf();
    return ss.str();
  }
  Json ReadConfig() const {
    auto j = ParseJSON(ReadText(configPath()));
    return j ? *j : Json();
  }
  static int Mode(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }

  // Puts a fake xdg-open first on PATH that records its arguments; returns
  // the file it writes.
  std::filesystem::path FakeBrowser() {
    auto bin = MakeDir("fakebin");
    auto log = bin / "opened.txt";
    auto script = bin / "xdg-open";
    std::ofstream(script) << "#!/bin/sh\nprintf '%s\\n' \"$@\" >> '" << log.string() << "'\n";
    std::filesystem::permissions(script, std::filesystem::perms::owner_all);
    SetEnv("PATH", bin.string() + ":" + Env()["PATH"]);
    return log;
  }

  // The opener runs detached: wait a little for what it wrote.
  std::string WaitForText(const std::filesystem::path& p) const {
    for (int i = 0; i < 200; i++) {
      std::string t = ReadText(p);
      if (!t.empty()) return t;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return "";
  }

};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_AUTH_AUTH_E2E_H_
