// Shared setup of the frame's end-to-end tests: a signed-in configuration,
// reading files back, and the JSON error document on standard error.
#ifndef TW_TESTS_E2E_FRAME_FRAME_E2E_H_
#define TW_TESTS_E2E_FRAME_FRAME_E2E_H_

#include <sys/stat.h>

#include <filesystem>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {

class FrameE2E : public TwTest {
 protected:
  FrameE2E() {
    // The claims page in error documents comes from the web base.
    SetEnv("TW_WEB_URL", "http://127.0.0.1:8082");
    SetEnv("TW_TEST_WAIT_SCALE", "0");
  }

  std::filesystem::path configPath() const { return home() / ".tarnwick" / "config.json"; }
  void WriteConfigText(const std::string& text) { WriteFile(configPath(), text); }
  // A file sign-in to the in-process test server, as alice's subject
  // unless `extra` names another.
  void SignIn(const std::string& token, Json extra = Json::object()) {
    extra.emplace("subject_id", "user_alice");
    TwTest::SignIn(token, extra);
  }
  Json ReadConfig() const {
    auto j = ParseJSON(ReadFile(configPath()));
    return j ? *j : Json();
  }
  static int Mode(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

  // The error member of the JSON error document on standard error; fails
  // the test when standard error holds anything else.
  static Json ErrorDoc(const RunResult& r) {
    auto j = ParseJSON(r.err);
    EXPECT_TRUE(j && j->is_object() && j->contains("error") && j->size() == 1) << r.Describe();
    return j && j->contains("error") ? (*j)["error"] : Json();
  }
  // The coded failure in text form: "message\nhint: hint\n" (no hint line
  // when the hint is empty) and the exit code.
  static void ExpectTextError(const RunResult& r, int exitCode, const std::string& message,
                              const std::string& hint) {
    EXPECT_EQ(exitCode, r.exitCode) << r.Describe();
    EXPECT_EQ(message + "\n" + (hint.empty() ? "" : "hint: " + hint + "\n"), r.err) << r.Describe();
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_FRAME_FRAME_E2E_H_
