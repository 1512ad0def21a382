// Deadlines through the binary: a command whose calls carry a deadline stops
// a call that the server holds longer, and the server sees the call end.
#include <chrono>
#include <ctime>
#include <thread>

#include "transport_e2e.h"

namespace tw::e2e {
namespace {

using std::chrono::milliseconds;

class DeadlineE2E : public TransportE2E {
 protected:
  // A fake xdg-open first on PATH, so no real browser starts.
  void FakeBrowser() {
    auto bin = MakeDir("fakebin");
    WriteFile(bin / "xdg-open", "#!/bin/sh\nexit 0\n");
    std::filesystem::permissions(bin / "xdg-open", std::filesystem::perms::owner_all);
    SetEnv("PATH", bin.string() + ":" + Env()["PATH"]);
  }

  static std::string rfc3339(std::chrono::system_clock::time_point t) {
    std::time_t tt = std::chrono::system_clock::to_time_t(t);
    std::tm tm{};
    gmtime_r(&tt, &tm);
    char buf[32];
    std::strftime(buf, sizeof buf, "%Y-%m-%dT%H:%M:%SZ", &tm);
    return buf;
  }
};

TEST_F(DeadlineE2E, LoginPollEndsAtTheSessionExpiryWhileTheServerStalls) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  FakeBrowser();
  // The sign-in session ends two to three seconds from now; the server would
  // hold the first poll for far longer.
  auto expiry = std::chrono::system_clock::now() + std::chrono::seconds(3);
  ASSERT_TRUE(s->Control("auth.cli_login", Json{{"expires_at", rfc3339(expiry)}}));
  testserver::Fault slow;
  slow.delay = milliseconds(20000);
  ASSERT_FALSE(s->ScriptFault("AuthService/PollCliLogin", slow));

  auto start = std::chrono::steady_clock::now();
  RunOptions opts;
  opts.timeout = std::chrono::seconds(15);
  opts.env["TW_TRACE"] = tracePath().string();
  RunResult r = Tw({"auth", "login", "--json"}, opts);
  auto took = std::chrono::steady_clock::now() - start;
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.out);
  // With machine output the sign-in prompts share standard error; the error
  // document follows them.
  size_t doc = r.err.find("{\n");
  ASSERT_NE(std::string::npos, doc) << r.Describe();
  EXPECT_EQ(0u, r.err.find("Open this URL on any device to sign in:\n")) << r.err;
  RunResult tail = r;
  tail.err = r.err.substr(doc);
  Json e = ErrorDoc(tail);
  EXPECT_EQ("cli_login_expired", e["code"]) << r.err;
  EXPECT_EQ("CLI login session expired", e["message"]);
  EXPECT_LT(took, std::chrono::seconds(10)) << "the stalled poll was not cut off";
  EXPECT_FALSE(std::filesystem::exists(home() / ".tarnwick" / "config.json"));
  // The trace shows the poll cut off by its deadline, not failed otherwise.
  auto lines = TraceLines();
  ASSERT_EQ(2u, lines.size()) << ReadFile(tracePath());
  EXPECT_EQ("/tarnwick.core.v1.AuthService/StartCliLogin", lines[0]["rpc"]);
  EXPECT_EQ("/tarnwick.core.v1.AuthService/PollCliLogin", lines[1]["rpc"]);
  EXPECT_EQ("DeadlineExceeded", lines[1]["code"]) << lines[1];

  // The server saw the poll end during its delay: the deadline travelled
  // with the call. Its journal entry lands once the server notices.
  std::vector<testserver::JournalEntry> polls;
  for (int i = 0; i < 100 && polls.empty(); i++) {
    polls = Calls(*s, "AuthService/PollCliLogin");
    if (polls.empty()) std::this_thread::sleep_for(milliseconds(50));
  }
  ASSERT_EQ(1u, polls.size());
  EXPECT_TRUE(polls[0].faulted);
  EXPECT_NE(grpc::StatusCode::OK, polls[0].code);
  EXPECT_LT(polls[0].durationMs, 10000);
}

}  // namespace
}  // namespace tw::e2e
