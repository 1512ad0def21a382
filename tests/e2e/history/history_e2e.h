// Shared setup of the history end-to-end tests: alice signed in through
// TW_TOKEN, the organisation acme with the slice app (/acme/app), a pinned
// clock, and commits with authors, messages and changesets.
#ifndef TW_TESTS_E2E_HISTORY_HISTORY_E2E_H_
#define TW_TESTS_E2E_HISTORY_HISTORY_E2E_H_

#include <chrono>
#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "server/content_model.h"
#include "server/model.h"

namespace tw::e2e {

using testserver::CommitInfo;
using testserver::FileChange;

// Gives history tests a running server with one signed-in user, and a way to write commits
// straight into its content model without going through tw. A test calls Start first, because
// content() and Commit work on the running server. It then builds commits from Changes and Info,
// and uses Short to predict the ids tw prints.
class HistoryE2E : public TwTest {
 protected:
  using Changes = std::map<std::string, std::optional<FileChange>>;

  // Call it before Commit or Tw: the seed makes alice an admin of acme, and the two variables give
  // later tw runs her sign-in and the base of the changeset links they print.
  testserver::TestServer& Start() {
    auto& s = StartServer();
    Err e = s.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})"));
    EXPECT_FALSE(e) << e.Text();
    // 2026-01-02T03:04:05Z
    s.model().SetClock([] { return std::chrono::system_clock::time_point(std::chrono::seconds(1767323045)); });
    SetEnv("TW_TOKEN", "tok-alice");
    SetEnv("TW_WEB_URL", "https://web.test");
    return s;
  }

  testserver::ContentModel& content() { return testserver::Content(server()); }
  std::string Commit(const Changes& changes, CommitInfo info = {}) { return content().Commit(changes, std::move(info)); }
  static CommitInfo Info(std::string author, std::string message, std::string changeset = "") {
    CommitInfo i;
    i.author = std::move(author);
    i.message = std::move(message);
    i.changesetID = std::move(changeset);
    return i;
  }
  static FileChange File(std::string data) { return FileChange{std::move(data)}; }
  // Skips the seven characters of "sha256:" and keeps the twelve digits tw prints; substr throws
  // if the id is shorter than seven characters.
  static std::string Short(const std::string& id) { return id.substr(7, 12); }

  static RunOptions In(const std::filesystem::path& dir) {
    RunOptions o;
    o.cwd = dir;
    return o;
  }

  // Lines 1..n, each "line <i>\n".
  static std::string Lines(int n) {
    std::string s;
    for (int i = 1; i <= n; i++) s += "line " + std::to_string(i) + "\n";
    return s;
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_HISTORY_HISTORY_E2E_H_
