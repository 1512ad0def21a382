// The daemon's stream against the in-process test server: registration,
// the first reply, the online report, ends of the stream and reconnection,
// the heartbeat and the watchdog, with a manual clock.
#include "agentd/daemon.h"

#include <gtest/gtest.h>

#include <thread>

#include "agentd/daemon_testing.h"

namespace tw::agentd {
namespace {

using namespace std::chrono_literals;
using testing::Count;
using testing::DaemonEnv;
using testing::Eventually;

// Runs one daemon on its own thread against the in-process server of env_. Heartbeats, the
// watchdog and reconnection delays go by clock_, so they happen when a test moves that clock,
// while Eventually waits in real time for the threads to catch up. Tests watch the daemon from
// outside, through its two output streams and the server's record of it.
class DaemonStream : public ::testing::Test {
 protected:
  void SetUp() override { ASSERT_FALSE(env_.Start()); }
  // The thread has to be joined before the members go: it writes runErr_ and ended_, which are
  // destroyed before runner_, and destroying a joinable std::thread ends the process. Done here,
  // it also happens when an assertion leaves the test early.
  void TearDown() override { Stop(); }

  // Runs the daemon's connection loop until Stop.
  // The fixture keeps the daemon: it outlives its loop.
  void RunDaemon(std::unique_ptr<Daemon>& owned, const std::string& runtime = "automation", Duration idle = 0s) {
    daemon_ = std::move(owned);
    owned = nullptr;
    Daemon& d = *daemon_;
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    runner_ = std::thread([&d, ctx = ctx, runtime, idle, this] {
      Err e = d.Run(ctx, runtime, idle, true);
      // Stored before ended_ is raised, so a test that has seen ended_ true can read this plain
      // string without a lock.
      runErr_ = e.Text();
      ended_ = true;
    });
  }
  void Stop() {
    // Both checks let a test that never called RunDaemon pass through. Joining without cancelling
    // first would wait for as long as Run goes on.
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }
  Json Received(const std::string& id) { return env_.Control("agent.received", {{"daemon_id", id}}); }

  DaemonEnv env_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Daemon> daemon_;
  Context::CancelFunc cancel_;
  std::thread runner_;
  std::atomic<bool> ended_{false};
  std::string runErr_;
};

TEST_F(DaemonStream, RegistersAndPrintsTheOnlineLineOnce) {
  // Upper case has to count as well: allow_host_exec is expected to be false in the record. The
  // map is filled before the daemon's thread starts because Getenv reads it without a lock.
  env_.env["TARNWICK_CHECKS_REQUIRE_CONTAINER"] = "TRUE";
  auto d = env_.NewDaemon(clock_, "");
  d->Host.Version = "  ";
  // The reconnection below moves the manual clock in steps until the server
  // sees the new stream; however slow that is, the inbound watchdog must not
  // end the new stream before the clean end this test is after.
  d->timings.watchdogLimit = 24h;
  RunDaemon(d);
  ASSERT_TRUE(Eventually([&] { return env_.out.Text().find("online") != std::string::npos; }));
  Json rec = env_.Record(DefaultAgentName());
  ASSERT_TRUE(rec.is_object()) << env_.Control("agent.daemons", {});
  EXPECT_EQ(env_.out.Text(), "agent daemon " + rec["id"].get<std::string>() + " online\n");
  EXPECT_EQ(rec["runtime"], "automation");
  EXPECT_EQ(rec["version"], "dev");
  EXPECT_EQ(rec["allow_host_exec"], false);
  EXPECT_EQ(rec["instance_id"], daemon_->InstanceID);
  EXPECT_EQ(daemon_->CurrentDaemonID(), rec["id"]);

  // A stream that ends with a status is replaced after the reconnection
  // delay, under the same id, without a second online line.
  ASSERT_TRUE(env_.Control("agent.end_stream", {{"daemon_id", rec["id"]}, {"code", "unavailable"}}).is_object());
  ASSERT_TRUE(Eventually([&] { return env_.err.Text().find("reconnecting...") != std::string::npos; }));
  EXPECT_NE(env_.err.Text().find("agent stream disconnected: rpc error: code = Unavailable desc = ended by the test; "
                                 "reconnecting...\n"),
            std::string::npos)
      << env_.err.Text();
  // The reconnection delay runs on the manual clock: without these steps the second stream would
  // not come.
  ASSERT_TRUE(testing::AdvanceUntil(*clock_, [&] { return env_.Record(DefaultAgentName())["streams"] == 2; }));
  EXPECT_EQ(Count(env_.out.Text(), "online"), 1u);
  EXPECT_EQ(env_.Record(DefaultAgentName())["id"], rec["id"]);

  // A clean end by the server stops the daemon without error.
  ASSERT_TRUE(Eventually([&] { return env_.Record(DefaultAgentName())["state"] == "online"; }));
  // Without a code the stream ends cleanly, which stops Run; the code given above made it
  // reconnect.
  ASSERT_TRUE(env_.Control("agent.end_stream", {{"daemon_id", rec["id"]}}).is_object());
  ASSERT_TRUE(Eventually([&] { return ended_.load(); })) << env_.err.Text();
  EXPECT_EQ(runErr_, "");
}

TEST_F(DaemonStream, CheckConcurrencyFromTheEnvironment) {
  struct Case {
    const char* value;
    int want;
  };
  // Unset, zero, negative and non-numeric values come out as 0, while blanks round a number are
  // dropped, so " 4 " gives 4.
  for (const Case& c : {Case{nullptr, 0}, Case{"0", 0}, Case{"-3", 0}, Case{"abc", 0}, Case{" 4 ", 4}}) {
    std::map<std::string, std::string> env;
    if (c.value != nullptr) env["TARNWICK_CHECK_CONCURRENCY"] = c.value;
    auto slots = CheckSlotsFromEnv([&](const std::string& k) { return env.count(k) ? env[k] : ""; });
    EXPECT_EQ(slots ? slots->capacity : 0, c.want) << (c.value ? c.value : "unset");
    auto msg = RegisterDaemonMessage("n", "ci", "v1", "id", slots ? slots->capacity : 0, true, {"podman"});
    EXPECT_EQ(msg.register_().check_concurrency(), c.want);
    EXPECT_EQ(msg.register_().container_runtimes_size(), 1);
  }
}

TEST_F(DaemonStream, FirstReplyOtherThanRegisteredIsAProtocolError) {
  for (const char* reply : {"ping", "blank_id"}) {
    SCOPED_TRACE(reply);
    env_.Control("agent.behaviour", {{"first_reply", reply}});
    auto d = env_.NewDaemon(clock_, std::string("proto-") + reply);
    auto [ctx, cancel] = Context::Background().WithCancel();
    // Called directly instead of through Run, so that the coded error comes back to the test.
    Err e = d->ServeConnection(ctx, d->Name, "ci", true);
    cancel();
    auto coded = AsError(e);
    ASSERT_TRUE(coded) << e.Text();
    EXPECT_EQ(coded->Code, "agent_protocol_error");
    EXPECT_EQ(coded->Message, "server did not acknowledge agent daemon registration");
    EXPECT_EQ(coded->Hint, "Try restarting the daemon.");
    EXPECT_EQ(env_.out.Text(), "");
  }
}

TEST_F(DaemonStream, ReportOnlineFailureEndsTheStreamAndIsNeverRetried) {
  auto d = env_.NewDaemon(clock_, "report");
  auto calls = std::make_shared<std::atomic<int>>(0);
  d->Host.ReportOnline = [calls](const std::string&) -> Err {
    ++*calls;
    return MakeError("stdout closed");
  };
  RunDaemon(d);
  ASSERT_TRUE(Eventually([&] { return env_.err.Text().find("stdout closed; reconnecting") != std::string::npos; }));
  // The count proves something only once a second stream is online, because that is when a
  // repeated report would come.
  ASSERT_TRUE(testing::AdvanceUntil(*clock_, [&] { return env_.Record("report")["streams"] == 2 && env_.Record("report")["state"] == "online"; }));
  EXPECT_EQ(calls->load(), 1);
}

TEST_F(DaemonStream, FailedFirstDialNeverReportsOnline) {
  auto d = env_.NewDaemon(clock_, "late");
  auto dials = std::make_shared<std::atomic<int>>(0);
  d->Host.DialStream = [dials](const Context& ctx, const std::string& addr) -> Result<rpc::Conn> {
    // Only the first dial fails. The later one registers normally, yet stdout stays empty: after a
    // failed first attempt the online line is not made up for.
    if (++*dials == 1) return MakeError("connection refused");
    return rpc::dial(ctx, addr);
  };
  RunDaemon(d);
  ASSERT_TRUE(Eventually([&] { return env_.err.Text().find("connection refused; reconnecting") != std::string::npos; }));
  ASSERT_TRUE(testing::AdvanceUntil(*clock_, [&] { return env_.Record("late").is_object(); }));
  EXPECT_EQ(env_.out.Text(), "");
}

TEST_F(DaemonStream, HeartbeatEvery15SecondsAndPingsAnswered) {
  env_.Control("agent.behaviour", {{"ping_interval_ms", 0}});
  auto d = env_.NewDaemon(clock_, "hb");
  RunDaemon(d);
  ASSERT_TRUE(Eventually([&] { return env_.Record("hb").is_object(); }));
  std::string id = env_.Record("hb")["id"];
  // Counts the timer's heartbeats and the answers to pings together, since HandleServerMessage
  // answers a ping with the same kind of message.
  auto heartbeats = [&] {
    int n = 0;
    for (const auto& m : Received(id)) n += m.contains("heartbeat") ? 1 : 0;
    return n;
  };
  // Both tasks must be waiting before the clock moves. A heartbeat wait begun after the 14 s step
  // would be due at 29 s, and the step to 15 s would bring nothing.
  ASSERT_TRUE(clock_->AwaitWaiters(2));  // heartbeat and watchdog
  clock_->Advance(14s);
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(heartbeats(), 0);
  clock_->Advance(1s);
  ASSERT_TRUE(Eventually([&] { return heartbeats() == 1; }));
  // The clock stands still from here, so the second heartbeat can only be the answer to this ping.
  env_.Control("agent.send", {{"daemon_id", id}, {"message", {{"ping", Json::object()}}}});
  ASSERT_TRUE(Eventually([&] { return heartbeats() == 2; }));
}

TEST_F(DaemonStream, WatchdogCutsASilentStreamBetween50And60Seconds) {
  // The test relies on the server sending no pings of its own: each would count as a message and
  // put off the cut.
  env_.Control("agent.behaviour", {{"ping_interval_ms", 0}});
  auto d = env_.NewDaemon(clock_, "quiet");
  RunDaemon(d);
  ASSERT_TRUE(Eventually([&] { return env_.Record("quiet").is_object(); }));
  std::string id = env_.Record("quiet")["id"];
  auto heartbeats = [&] {
    int n = 0;
    for (const auto& m : Received(id)) n += m.contains("heartbeat") ? 1 : 0;
    return n;
  };
  // A server message every 40 s keeps the stream; the ping's answer shows
  // that it arrived.
  for (int i = 0; i < 3; ++i) {
    // Three rounds of four 10 s steps make 120 s, more than twice the 50 s limit, but no silence
    // within them is longer than 40 s.
    for (int s = 0; s < 4; ++s) {
      ASSERT_TRUE(clock_->AwaitWaiters(2));
      clock_->Advance(10s);
      std::this_thread::sleep_for(5ms);
    }
    int before = heartbeats();
    env_.Control("agent.send", {{"daemon_id", id}, {"message", {{"ping", Json::object()}}}});
    ASSERT_TRUE(Eventually([&] { return heartbeats() > before; }));
  }
  EXPECT_EQ(env_.err.Text().find("half-open"), std::string::npos);
  EXPECT_EQ(env_.Record("quiet")["streams"], 1);
  // Then silence: cut on the first tick more than 50 s after the last message.
  for (int s = 0; s < 7 && env_.err.Text().find("half-open") == std::string::npos; ++s) {
    ASSERT_TRUE(clock_->AwaitWaiters(2));
    clock_->Advance(10s);
    std::this_thread::sleep_for(20ms);
  }
  ASSERT_TRUE(Eventually([&] { return env_.err.Text().find("half-open") != std::string::npos; }));
  EXPECT_NE(env_.err.Text().find("assuming half-open stream, reconnecting\n"), std::string::npos);
  std::string line = env_.err.Text();
  auto at = line.find("no server message in ");
  ASSERT_NE(at, std::string::npos);
  // The prefix "no server message in " is 21 characters long, so this takes what lies between it
  // and the semicolon.
  std::string secs = line.substr(at + 21, line.find(';', at) - at - 21);
  // Ticks come every 10 s and the ping came on a tick: the first tick past
  // 50 s of silence is at 60 s.
  EXPECT_EQ(secs, "1m0s");
}

TEST(DaemonRules, InboundStale) {
  TimePoint t0 = tw::Clock::now();
  struct Case {
    TimePoint last;
    TimePoint now;
    Duration limit;
    bool want;
  };
  // In turn: no message yet is not stale; exactly 50 s is still in time; 51 s is stale; a clock
  // behind the last message is not; and a limit of 0 switches the check off.
  for (const Case& c : {Case{TimePoint{}, t0 + 100s, 50s, false}, Case{t0, t0 + 50s, 50s, false},
                        Case{t0, t0 + 51s, 50s, true}, Case{t0, t0 - 1s, 50s, false}, Case{t0, t0 + 100s, 0s, false}}) {
    EXPECT_EQ(InboundStale(c.last, c.now, c.limit), c.want);
  }
}

TEST(DaemonRules, ActivityAndIdle) {
  Daemon d(Context::Background(), HostCallbacks{});
  auto clock = std::make_shared<ManualClock>();
  d.clock = clock;
  EXPECT_FALSE(d.isIdle(clock->Now() + 1h, 30s));  // never active: not idle
  d.markActivity();
  // Ending work that never began must leave the count at 0. Were it to fall to -2, the beginWork
  // below would only raise it to -1 and a running turn might not keep the daemon alive.
  d.endWork();
  d.endWork();
  EXPECT_EQ(d.activeWork(), 0);
  d.beginWork();
  EXPECT_FALSE(d.isIdle(clock->Now() + 1h, 30s));  // a turn running keeps it alive
  d.endWork();
  // The clock has not moved, so the last activity is at Now(): 30 s later is exactly the limit and
  // not idle, 31 s is. A limit of 0 means never idle.
  EXPECT_FALSE(d.isIdle(clock->Now() + 30s, 30s));
  EXPECT_TRUE(d.isIdle(clock->Now() + 31s, 30s));
  EXPECT_FALSE(d.isIdle(clock->Now() + 31s, 0s));
  // The tick is the shorter of the two: 30 s for a 30 s limit, 60 s for one of 10 min.
  EXPECT_EQ(IdleTick(30s, 60s), 30s);
  EXPECT_EQ(IdleTick(10min, 60s), 60s);
}

TEST_F(DaemonStream, IdleMonitorStopsTheDaemon) {
  env_.Control("agent.behaviour", {{"ping_interval_ms", 0}});
  auto d = env_.NewDaemon(clock_, "idle");
  // The server stays silent while eleven minutes pass; the watchdog would otherwise end the stream
  // after the first.
  d->timings.watchdogLimit = 24h;
  RunDaemon(d, "automation", 10min);
  ASSERT_TRUE(Eventually([&] { return env_.Record("idle").is_object(); }));
  for (int i = 0; i < 10; ++i) {
    ASSERT_TRUE(clock_->AwaitWaiters(3));  // idle monitor, heartbeat, watchdog
    clock_->Advance(60s);
    std::this_thread::sleep_for(5ms);
  }
  // Ten steps of 60 s are exactly the 10 min limit, which has to be exceeded; the eleventh step
  // does it.
  EXPECT_FALSE(ended_.load());
  clock_->Advance(60s);
  ASSERT_TRUE(Eventually([&] { return ended_.load(); }));
  EXPECT_NE(env_.err.Text().find("no conversation activity for 10m0s; disconnecting and exiting (run 'tw agent start' "
                                 "to resume)\n"),
            std::string::npos);
  EXPECT_NE(env_.err.Text().find("agent daemon exited after idle timeout\n"), std::string::npos);
}

TEST(DaemonRules, AllowsSliceAndKeys) {
  Daemon d(Context::Background(), HostCallbacks{});
  // An empty list allows every slice; once it has entries, the whole key must match one of them,
  // whatever its case.
  EXPECT_TRUE(d.AllowsSlice("any", "thing"));
  d.AllowedSlices = {"acme/web"};
  EXPECT_TRUE(d.AllowsSlice("ACME", "web"));
  EXPECT_FALSE(d.AllowsSlice("acme", "web-2"));
  EXPECT_FALSE(d.AllowsSlice("", "web"));
  EXPECT_EQ(CanonicalSliceKey(" Acme_Corp ", "Web_App"), "acme-corp/web-app");
  EXPECT_EQ(CanonicalSliceKey("acme", " "), "");
  EXPECT_EQ(ResolvedAgentName("  "), DefaultAgentName());
  EXPECT_EQ(ResolvedAgentName(" box "), "box");
}

TEST(DaemonRules, RuntimeForName) {
  for (const char* ok : {"codex", " CODEX ", ""}) EXPECT_TRUE(RuntimeForName(ok, "v1")) << ok;
  // Matching ignores case and outer blanks, but the message repeats the name as given, hence the
  // two spaces after the colon.
  auto bad = RuntimeForName(" claude ", "v1");
  ASSERT_FALSE(bad);
  auto coded = AsError(bad.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ(coded->Code, "invalid_agent_runtime");
  EXPECT_EQ(coded->Message, "unsupported agent runtime:  claude ");
  EXPECT_EQ(bad.error().Text(), "unsupported agent runtime:  claude ");
}

TEST(DaemonRules, BlankTokenSendsNoAuthorization) {
  testserver::TestServer server;
  ASSERT_FALSE(server.Start());
  HostCallbacks h;
  h.ServerAddr = server.address();
  h.Token = "   ";
  Daemon d(Context::Background(), h);
  d.DetectContainerRuntime = [](const Context&) { return std::string(); };
  // The call has to fail and still reach the server, whose journal then shows whether a token came
  // with it.
  Err e = d.ServeConnection(Context::Background(), "x", "ci", true);
  EXPECT_TRUE(e);
  auto calls = server.journal().Entries("AgentService/Connect");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_FALSE(calls[0].TokenSent());
}

}  // namespace
}  // namespace tw::agentd
