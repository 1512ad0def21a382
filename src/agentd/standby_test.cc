// The standby loop with a scripted poll and a manual clock: failure
// back-off, poll delays, the poll-interval setting, refusal and the end of
// the context.
#include <gtest/gtest.h>

#include <deque>
#include <thread>

#include "agentd/daemon.h"
#include "agentd/daemon_testing.h"

namespace tw::agentd {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

// Runs the real Standby and TryDetach against scripted answers. No answer carries a doorbell
// address, so these tests cover polling without a doorbell.
class StandbyLoop : public ::testing::Test {
 protected:
  void SetUp() override {
    h_.Stderr = &err_.stream();
    d_ = std::make_unique<Daemon>(Context::Background(), h_);
    d_->clock = clock_;
    d_->DetachAfter = 2min;
    // Reads interval_ at each call, so a test can set it after SetUp and before Standby starts.
    d_->Getenv = [this](const std::string& k) { return k == "TARNWICK_AGENT_POLL_INTERVAL" ? interval_ : ""; };
    d_->StandbyPollFn = [this](const Context&) -> Result<v1::StandbyPollResponse> {
      std::lock_guard<std::mutex> lock(mu_);
      // The manual clock's time at each poll is the raw material for the gaps that RunStandby
      // returns.
      polls_.push_back(clock_->Now());
      // An exhausted script answers "nothing pending, no delay named", which keeps the loop going
      // at 30s. A script for RunStandby must therefore end in a pending answer or a refusal.
      if (script_.empty()) return v1::StandbyPollResponse();
      auto r = script_.front();
      script_.pop_front();
      return r;
    };
  }
  void Script(std::vector<Result<v1::StandbyPollResponse>> answers) {
    std::lock_guard<std::mutex> lock(mu_);
    for (auto& a : answers) script_.push_back(a);
  }
  static Result<v1::StandbyPollResponse> Fail(StatusCode c) { return Err(StatusError(c, "down")); }
  static Result<v1::StandbyPollResponse> Answer(int64_t pollAfterMs, bool pending = false) {
    v1::StandbyPollResponse r;
    r.set_poll_after_ms(pollAfterMs);
    r.set_pending(pending);
    return r;
  }
  // Runs Standby until it returns; the gaps between polls.
  std::vector<Duration> RunStandby(Err* out) {
    // Atomic because the standby thread sets it while this thread reads it between clock advances.
    std::atomic<bool> done{false};
    std::thread t([&] {
      *out = d_->Standby(ctx_);
      done = true;
    });
    // Standby blocks on the manual clock, so it needs its own thread while this one moves time
    // forward.
    EXPECT_TRUE(testing::AdvanceWaitsUntil(*clock_, [&] { return done.load(); }));
    // The join comes before the caller reads *out, which the other thread writes.
    t.join();
    std::lock_guard<std::mutex> lock(mu_);
    std::vector<Duration> gaps;
    // n polls give n-1 gaps. polls_ is not cleared, so a second run in one test would also count
    // the first run's polls.
    for (size_t i = 1; i < polls_.size(); ++i) gaps.push_back(polls_[i] - polls_[i - 1]);
    return gaps;
  }
  // A gap is the delay plus up to a tenth more (the clock moves only to the
  // end of the loop's wait).
  static void ExpectGap(Duration got, Duration delay) {
    EXPECT_GE(got, delay);
    EXPECT_LE(got, delay + delay / 10);
  }

  HostCallbacks h_;
  testing::SyncSink err_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  // Declared after err_, so the daemon is destroyed while the sink it writes to still exists.
  std::unique_ptr<Daemon> d_;
  Context ctx_ = Context::Background();
  std::string interval_;
  std::mutex mu_;
  std::deque<Result<v1::StandbyPollResponse>> script_;
  std::vector<TimePoint> polls_;
};

TEST_F(StandbyLoop, FailuresBackOffAndAQueuedCheckEndsIt) {
  // Six answers give five gaps, since the pending one returns without a wait. The third answer
  // succeeds and resets the failure count, so its gap follows the server's delay and not a third
  // back-off step.
  Script({Fail(StatusCode::Unavailable), Fail(StatusCode::Unavailable), Answer(1000), Answer(0),
          Answer(3600000), Answer(0, true)});
  Err err;
  auto gaps = RunStandby(&err);
  EXPECT_FALSE(err);
  ASSERT_EQ(gaps.size(), 5u);
  ExpectGap(gaps[0], 30s);
  ExpectGap(gaps[1], 60s);
  ExpectGap(gaps[2], 5s);    // 1 s asked: at least 5 s
  ExpectGap(gaps[3], 30s);   // none asked
  ExpectGap(gaps[4], 5min);  // an hour asked: at most 5 minutes
  std::string text = err_.Text();
  EXPECT_NE(text.find("idle for 2m0s: detached from the server; polling for queued checks (it connects again when one "
                      "is queued)\n"),
            std::string::npos);
  EXPECT_NE(text.find("standby poll failed: rpc error: code = Unavailable desc = down; trying again in 30s\n"),
            std::string::npos);
  EXPECT_NE(text.find("standby poll failed: rpc error: code = Unavailable desc = down; trying again in 1m0s\n"),
            std::string::npos);
  EXPECT_NE(text.find("a check is queued: connecting\n"), std::string::npos);
}

TEST_F(StandbyLoop, PollIntervalSettingWithoutDoorbell) {
  interval_ = "2s";
  // The server asks for a minute, yet the 2s setting decides. The first failure is not doubled,
  // which is why the first two gaps match.
  Script({Answer(60000), Fail(StatusCode::Internal), Fail(StatusCode::Internal), Fail(StatusCode::Internal),
          Answer(0, true)});
  Err err;
  auto gaps = RunStandby(&err);
  ASSERT_EQ(gaps.size(), 4u);
  ExpectGap(gaps[0], 2s);
  ExpectGap(gaps[1], 2s);
  ExpectGap(gaps[2], 4s);  // the second failure in a row
  ExpectGap(gaps[3], 8s);  // the third
}

TEST_F(StandbyLoop, RefusalConnectsAndIsRemembered) {
  for (StatusCode c : {StatusCode::FailedPrecondition, StatusCode::Unimplemented}) {
    // Both rounds share one daemon, so the flag left by the first must be cleared for the second
    // to prove anything.
    d_->StandbyUnsupported = false;
    Script({Fail(c)});
    Err err;
    RunStandby(&err);
    EXPECT_FALSE(err);
    EXPECT_TRUE(d_->StandbyUnsupported.load());
  }
  // One message per round: the log is not emptied between them.
  EXPECT_EQ(testing::Count(err_.Text(), "the server does not take detached checks daemons: connecting\n"), 2u);
}

TEST_F(StandbyLoop, EndOfTheContextEndsIt) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  ctx_ = ctx;
  // Silences the loop's messages, so the empty log below also shows that the cancellation wrote
  // nothing directly.
  d_->Quiet = true;
  // The init-capture is needed because C++17 does not let a lambda capture a structured binding by
  // name.
  std::thread stopper([&, cancel = cancel] {
    // Waits until Standby is asleep on the clock, so the cancel lands in the delay after the first
    // poll and not before it.
    EXPECT_TRUE(clock_->AwaitWaiters(1));
    cancel();
  });
  Err err = d_->Standby(ctx_);
  stopper.join();
  EXPECT_TRUE(err.Is(Canceled()));
  EXPECT_EQ(err_.Text(), "");
}

TEST_F(StandbyLoop, DetachDecision) {
  // Unimplemented: unsupported, said once; pending: stays connected.
  Script({Fail(StatusCode::Unimplemented), Answer(0, true), Fail(StatusCode::Unavailable)});
  // Set by hand to show that TryDetach clears it even when the server refuses.
  d_->DoorbellOpen = true;
  EXPECT_EQ(d_->TryDetach(Context::Background()), DetachOutcome::kUnsupported);
  EXPECT_FALSE(d_->DoorbellOpen.load());
  EXPECT_TRUE(d_->StandbyUnsupported.load());
  EXPECT_EQ(d_->TryDetach(Context::Background()), DetachOutcome::kStayConnected);
  // Unavailable is not a refusal: the daemon stays connected without a message and may try again
  // later.
  EXPECT_EQ(d_->TryDetach(Context::Background()), DetachOutcome::kStayConnected);
  // Idle, but no stream to send the request on: stays connected.
  EXPECT_EQ(d_->TryDetach(Context::Background()), DetachOutcome::kStayConnected);
  // The fourth call got as far as raising the flag, and the failed send had to take it down again.
  EXPECT_FALSE(d_->Detaching.load());
  EXPECT_EQ(testing::Count(err_.Text(), "the server does not take detached checks daemons; staying connected\n"), 1u);
}

}  // namespace
}  // namespace tw::agentd
