// The timing of the sign-in flows (device-flow polls and deadline,
// registration retries) and cancellation, run in process against the test
// server with a recording clock.
#include <filesystem>
#include <sstream>
#include <thread>

#include <gtest/gtest.h>

#include "auth/auth_login.h"
#include "auth/auth_register_agent.h"
#include "auth/pending_registration.h"
#include "base/coded_error.h"
#include "server/auth_model.h"
#include "server/test_server.h"

namespace tw::auth {
namespace {

using testserver::Fault;

// Runs the browser sign-in and the agent registration against an in-process server, with a pacer
// that records each wait and moves a fake clock instead of sleeping. A test scripts the server or
// adds faults, calls the flow with that pacer, then compares the recorded waits, the server's call
// journal and the files under a private home directory. The fake clock moves only through the
// pacer's sleep, so the expected waits are exact.
class FlowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    server_.model().AddUser({.username = "alice", .token = "tok-alice"});
    // Start returns an error value, so false means it came up. A fatal failure here keeps the test
    // body from running.
    ASSERT_FALSE(server_.Start());
    // Process id and test name keep parallel runs apart; clearing the directory first removes
    // leftovers of an earlier run that had the same id.
    home_ = std::filesystem::temp_directory_path() /
            ("tw-auth-flow-" + std::to_string(::getpid()) + "-" +
             ::testing::UnitTest::GetInstance()->current_test_info()->name());
    std::filesystem::remove_all(home_);
    std::filesystem::create_directories(home_);
    r_.Stdout = &out_;
    r_.Stderr = &err_;
    r_.Stdin = &in_;
    r_.Home = home_.string();
    r_.Env = std::map<std::string, std::string>{};
    // Whole seconds survive the trip through RFC 3339 text, so an expiry set 5 s ahead is read
    // back as exactly 5 s.
    now_ = std::chrono::floor<std::chrono::seconds>(Now());
    pacer_.now = [this] { return now_; };
    pacer_.sleep = [this](const Context& ctx, Duration d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d).count());
      now_ += d;
      // Reports a cancelled context as a real wait would, though no time passes here.
      return ctx.Error();
    };
  }
  void TearDown() override { std::filesystem::remove_all(home_); }

  testserver::AuthModel& auth() { return testserver::AuthModelOf(server_); }

  testserver::TestServer server_;
  std::filesystem::path home_;
  std::ostringstream out_, err_;
  std::istringstream in_;
  cli::Runner r_;
  cli::Options opts_;
  SysTime now_;
  Pacer pacer_;
  std::vector<int64_t> waits_;
};

TEST_F(FlowTest, PollPauseIsTheServersIntervalAndAtLeastOneSecond) {
  struct Case {
    int interval;
    int64_t wantMs;
  };
  // Zero and negative intervals are raised to 1000 ms, while 3 is used as it stands.
  for (const Case& c : {Case{0, 1000}, Case{-5, 1000}, Case{3, 3000}}) {
    SCOPED_TRACE(c.interval);
    // All cases share one fixture, so the waits and the server's script are reset before each.
    waits_.clear();
    auth().cliScript() = {};
    auth().cliScript().pollIntervalSeconds = c.interval;
    // The flow polls before it waits: approval on the third poll leaves two pauses between polls,
    // hence two equal entries below.
    auth().cliScript().approveOnPoll = 3;
    auth().cliScript().approveAs = "alice";
    Err e = runAuthLoginClerkBrowser(Context::Background(), r_, opts_, server_.address(), "http://127.0.0.1:1",
                                     pacer_);
    ASSERT_FALSE(e) << e.Text();
    EXPECT_EQ((std::vector<int64_t>{c.wantMs, c.wantMs}), waits_);
  }
}

TEST_F(FlowTest, TheDeadlineEndsTheWait) {
  auth().cliScript().pollIntervalSeconds = 3;
  // The session ends 5 s from the pacer's now: a full pause, a shortened
  // one, then the flow gives up without another poll.
  auth().cliScript().expiresAt = FormatRFC3339(now_ + std::chrono::seconds(5));
  Err e = runAuthLoginClerkBrowser(Context::Background(), r_, opts_, server_.address(), "", pacer_);
  auto coded = AsError(e);
  ASSERT_TRUE(coded) << e.Text();
  EXPECT_EQ("cli_login_expired", coded->Code);
  // Polls fall at 0 s and 3 s. Only 2 s remain after the second, so the next pause is cut from
  // 3000 to 2000 ms, and at 5 s the flow stops without a third poll.
  EXPECT_EQ((std::vector<int64_t>{3000, 2000}), waits_);
  EXPECT_EQ(2u, server_.journal().Count("AuthService/PollCliLogin"));
  EXPECT_FALSE(std::filesystem::exists(home_ / ".tarnwick" / "config.json"));
}

TEST_F(FlowTest, UnparsableExpiryGivesTenMinutes) {
  auth().cliScript().pollIntervalSeconds = 300;
  auth().cliScript().expiresAt = "tomorrow";
  Err e = runAuthLoginClerkBrowser(Context::Background(), r_, opts_, server_.address(), "", pacer_);
  EXPECT_EQ("cli_login_expired", AsError(e)->Code);
  // Two pauses of 300 s add up to the 600 s fallback, which shows where the deadline was put.
  EXPECT_EQ((std::vector<int64_t>{300000, 300000}), waits_);
}

registerAgentOptions botOptions(const std::string& server) {
  registerAgentOptions o;
  o.ServerAddr = server;
  o.Username = "build-bot";
  o.OwnerEmail = "owner@example.com";
  return o;
}

TEST_F(FlowTest, RegistrationRetriesTwoSecondsApart) {
  // The fault covers the first two calls and the third gets through, so there are two pauses.
  server_.faults().Add("AuthService/RegisterAgent", Fault{.code = grpc::StatusCode::UNAVAILABLE, .times = 2});
  auto out = registerAgent(Context::Background(), r_, opts_, botOptions(server_.address()), pacer_);
  ASSERT_TRUE(out.ok()) << out.error().Text();
  EXPECT_EQ((std::vector<int64_t>{2000, 2000}), waits_);
  // Retries within one run do not count as resuming an earlier one.
  EXPECT_FALSE(out->Resumed);
  EXPECT_EQ("", out_.str());  // onboard relies on nothing on standard output
  EXPECT_NE(std::string::npos, err_.str().find("registration attempt 2 did not complete ("));
  // Success must leave no pending registration behind, or a later run would take it up.
  EXPECT_FALSE(readPendingAgentRegistration(r_));
}

// A server that no attempt reached cannot have made the account: the error
// says so instead of "may or may not have been created".
TEST_F(FlowTest, AServerNeverReachedRegistersNothing) {
  int dials = 0;
  r_.Dial = [&](const Context&, const std::string&) -> Result<rpc::Conn> {
    ++dials;
    return Err(StatusError(StatusCode::Unavailable, "connection refused"));
  };
  auto out = registerAgent(Context::Background(), r_, opts_, botOptions("127.0.0.1:1"), pacer_);
  ASSERT_FALSE(out.ok());
  auto e = AsError(out.error());
  ASSERT_TRUE(e) << out.error().Text();
  EXPECT_EQ("server_unavailable", e->Code);
  // rfind with position 0 matches only at the start, so this is a prefix test.
  EXPECT_EQ(0u, e->Message.rfind("could not reach 127.0.0.1:1 to register the agent: ", 0)) << e->Message;
  EXPECT_EQ(0u, e->Hint.rfind("Nothing was registered.", 0)) << e->Hint;
  // Each of the three attempts dials afresh, and none gets as far as a call in the server's
  // journal.
  EXPECT_EQ(3, dials);
  EXPECT_EQ(0u, server_.journal().Count("AuthService/RegisterAgent"));
}

TEST_F(FlowTest, CancellationDuringAnAttemptKeepsTheResumeFile) {
  // A slow server: the attempt is in flight when the command is cancelled.
  server_.faults().Add("AuthService/RegisterAgent", Fault{.delay = std::chrono::milliseconds(3000)});
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([cancel = cancel] {
    // Much shorter than the server's 3000 ms delay, so the cancel lands while the call is waiting.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    cancel();
  });
  auto out = registerAgent(ctx, r_, opts_, botOptions(server_.address()), pacer_);
  // Joined before any assertion: a failed ASSERT returns at once, and destroying a thread that is
  // still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(out.ok());
  // Cancellation may surface as the context's own error or as a gRPC status, depending on which
  // layer notices it first.
  EXPECT_TRUE(out.error().Is(Canceled()) || StatusCodeOf(out.error()) == StatusCode::Canceled) << out.error().Text();
  auto pending = readPendingAgentRegistration(r_);
  ASSERT_TRUE(pending);
  EXPECT_EQ("build-bot", pending->Username);
}

}  // namespace
}  // namespace tw::auth
