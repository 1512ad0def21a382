// The doorbell's rules, and a listener against the test server's doorbell.
#include "agentd/doorbell.h"

#include <gtest/gtest.h>

#include "agentd/daemon_testing.h"

namespace tw::agentd {
namespace {

using namespace std::chrono_literals;
using testing::Eventually;

TEST(DoorbellURL, Rules) {
  struct Case {
    const char* url;
    bool requireTLS;
    bool insecure;
    const char* want;  // the URL, or the error text
    bool ok;
  };
  // The rows cover the scheme mapping, trimming, the loopback exception and each refusal. The row
  // with requireTLS set shows that a loopback host is then refused too, with the same message as a
  // remote one.
  const Case cases[] = {
      {"https://bell.example.com/ring?x=1", false, false, "wss://bell.example.com/ring?x=1", true},
      {"http://127.0.0.1:80/r", false, false, "ws://127.0.0.1:80/r", true},
      {" ws://localhost:9/r ", false, false, "ws://localhost:9/r", true},
      {"ws://[::1]:9/r", false, false, "ws://[::1]:9/r", true},
      {"WSS://bell.example.com/r", false, false, "wss://bell.example.com/r", true},
      {"ftp://bell.example.com/r", false, false, "unsupported doorbell scheme \"ftp\"", false},
      {"ws:///r", false, false, "doorbell URL missing host", false},
      {"ws://127.0.0.1:9/r", true, false, "doorbell URL must use wss:// for non-loopback TLS target", false},
      {"ws://bell.example.com/r", false, false, "doorbell URL must use wss:// for non-loopback TLS target", false},
      {"ws://bell.example.com/r", false, true, "ws://bell.example.com/r", true},
      {"ws://bell.example.com/%zz", false, false, "invalid doorbell URL: ", false},
  };
  // Answers every name with an empty string, so that TW_INSECURE set on the machine running the
  // test cannot change the results.
  auto noEnv = [](const std::string&) { return std::string(); };
  for (const Case& c : cases) {
    auto r = NormalizeDoorbellURL(c.url, c.requireTLS, c.insecure, noEnv);
    if (c.ok) {
      ASSERT_TRUE(r) << c.url << ": " << r.error().Text();
      EXPECT_EQ(*r, c.want);
    } else {
      ASSERT_FALSE(r) << c.url;
      // Compares only the start of the text, because the parser's own message follows "invalid
      // doorbell URL: ".
      EXPECT_EQ(r.error().Text().rfind(c.want, 0), 0u) << r.error().Text();
    }
  }
  // TW_INSECURE (or TARNWICK_INSECURE) allows plaintext to another host.
  auto insecureEnv = [](const std::string& k) { return k == "TARNWICK_INSECURE" ? std::string(" Yes ") : ""; };
  EXPECT_TRUE(NormalizeDoorbellURL("ws://bell.example.com/r", false, false, insecureEnv));
  // The same environment does not help once TLS is required by the argument.
  EXPECT_FALSE(NormalizeDoorbellURL("ws://bell.example.com/r", true, false, insecureEnv));

  // The origin keeps the port and drops the path and query.
  EXPECT_EQ(OriginForDoorbell("wss://bell.example.com:8443/r?t=1"), "https://bell.example.com:8443");
  EXPECT_EQ(OriginForDoorbell("ws://127.0.0.1:9/r"), "http://127.0.0.1:9");
  EXPECT_EQ(OriginForDoorbell("::nope"), "https://localhost");

  for (const char* v : {"off", " OFF ", "Off"}) {
    EXPECT_TRUE(DoorbellDisabled([v](const std::string&) { return std::string(v); })) << v;
  }
  // Only "off" disables the doorbell; other values that look negative, such as "0" and "false",
  // leave it on.
  for (const char* v : {"", "on", "0", "false"}) {
    EXPECT_FALSE(DoorbellDisabled([v](const std::string&) { return std::string(v); })) << v;
  }
}

TEST(DoorbellBackoffTest, QuickFailuresDoubleAndALongConnectionResets) {
  Duration retry = 1s;
  std::vector<Duration> waits;
  // Feeds each next delay back in, as Doorbell::run does. The seventh wait is 60 s because
  // doubling 32 s passes the cap.
  for (int i = 0; i < 8; ++i) {
    auto b = NextDoorbellBackoff(retry, 100ms);
    waits.push_back(b.wait);
    retry = b.next;
  }
  EXPECT_EQ(waits, (std::vector<Duration>{1s, 2s, 4s, 8s, 16s, 32s, 60s, 60s}));
  // A connection that lasted 10 minutes is retried after 1 s; then 1, 2, 4.
  auto b = NextDoorbellBackoff(retry, 10min);
  EXPECT_EQ(b.wait, 1s);
  waits.clear();
  // The 1 s wait was checked above, so the following waits start from its double, 2 s.
  retry = b.next;
  for (int i = 0; i < 3; ++i) {
    auto q = NextDoorbellBackoff(retry, 100ms);
    waits.push_back(q.wait);
    retry = q.next;
  }
  EXPECT_EQ(waits, (std::vector<Duration>{2s, 4s, 8s}));
}

// Registers a daemon with the test server to obtain a real doorbell token, then lets each test
// open its own listener with that token or a wrong one.
class DoorbellLive : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env_.Start());
    // Register a daemon so that the server knows its doorbell token.
    auto d = env_.NewDaemon(std::make_shared<ManualClock>(), "bell");
    auto [ctx, cancel] = Context::Background().WithCancel();
    // ctx is copied into the lambda by name because structured bindings cannot be captured by
    // reference before C++20.
    std::thread t([&, ctx = ctx] { (void)d->ServeConnection(ctx, "bell", "ci", true); });
    // The record has to exist before the cancel, or the connection could end without having
    // registered the daemon.
    ASSERT_TRUE(Eventually([&] { return env_.Record("bell").is_object(); }));
    cancel();
    t.join();
    id_ = env_.Record("bell")["id"];
    // The lock is held until the token has been copied out of the entry that Find returns.
    std::lock_guard<std::mutex> lock(env_.agents().mu);
    token_ = env_.agents().Find(id_)->doorbellToken;
  }
  std::unique_ptr<Doorbell> Listen(const std::string& token) {
    // The clock is scaled by 0.01, so the 1 s retry takes 10 ms and the 75 s read limit 0.75 s.
    return std::make_unique<Doorbell>(
        Context::Background(), std::make_shared<ScaledClock>(0.01), "ws://" + env_.server.address() + "/agent/doorbell",
        token, false, [](const Context&) { return false; },
        [this](const std::string& line) {
          // The listener thread adds lines while the test reads them, hence the lock here and the
          // copy returned by Lines().
          std::lock_guard<std::mutex> lock(mu_);
          lines_.push_back(line);
        },
        [](const std::string&) { return std::string(); });
  }
  std::vector<std::string> Lines() {
    std::lock_guard<std::mutex> lock(mu_);
    return lines_;
  }

  testing::DaemonEnv env_;
  std::string id_, token_;
  std::mutex mu_;
  std::vector<std::string> lines_;
};

TEST_F(DoorbellLive, RingsWakeOnceAndReportsALostConnection) {
  auto bell = Listen(token_);
  bell->WaitReady(Context::Background(), 500s);  // 5 s of real time on the scaled clock
  ASSERT_TRUE(bell->IsConnected());
  // Can be checked without polling, because the listener says this line before it marks itself
  // connected.
  EXPECT_EQ(Lines(), std::vector<std::string>{"waiting on the doorbell: it rings when a check is queued"});
  auto rec = env_.Record("bell");
  // The listener connects over ws, so it sends an http origin.
  EXPECT_EQ(rec["doorbell_origins"][0], "http://" + env_.server.address());

  // Two rings before anyone looks give one wake-up.
  env_.Control("agent.ring", {{"daemon_id", id_}});
  env_.Control("agent.ring", {{"daemon_id", id_}});
  ASSERT_TRUE(Eventually([&] { return bell->woken().IsSet(); }));
  // Gives the second ring time to arrive. If it came after the first Take(), it would set the
  // signal again and the second Take() would succeed.
  std::this_thread::sleep_for(100ms);
  EXPECT_TRUE(bell->woken().Take());
  EXPECT_FALSE(bell->woken().Take());

  // The keep-alive pings reach the server (every 30 s, scaled to 0.3 s).
  ASSERT_TRUE(Eventually([&] { return env_.Record("bell")["doorbell_pings"] >= 1; }));

  env_.Control("agent.doorbell_drop", {{"daemon_id", id_}});
  ASSERT_TRUE(Eventually([&] { return bell->lost().IsSet(); }));
  EXPECT_FALSE(bell->IsConnected());
  // The failure line is written after lost() is set, so it has to be waited for separately.
  ASSERT_TRUE(Eventually([&] { return Lines().size() >= 2; }));
  // Only the beginning and end of the line are checked; the error text between them comes from the
  // network layer.
  EXPECT_EQ(Lines()[1].rfind("doorbell: ", 0), 0u) << Lines()[1];
  EXPECT_NE(Lines()[1].find("; polling every half minute until it is back"), std::string::npos);
  // It comes back (after 1 s, scaled) and says so after the reported failure.
  ASSERT_TRUE(Eventually([&] { return bell->IsConnected(); }));
  ASSERT_TRUE(Eventually([&] { return Lines().size() >= 3; }));
  EXPECT_EQ(Lines()[2], "waiting on the doorbell: it rings when a check is queued");
  bell->Stop();
}

TEST_F(DoorbellLive, AWrongTokenIsAFailureReportedOnce) {
  auto bell = Listen("not-a-token");
  // A failed first attempt also ends this wait, so it need not last the full timeout.
  bell->WaitReady(Context::Background(), 500s);  // 5 s of real time on the scaled clock
  EXPECT_FALSE(bell->IsConnected());
  // 300 ms is 30 s on the scaled clock. With waits of 1, 2, 4 and 8 s, attempts start at about 0,
  // 1, 3, 7 and 15 s, so there are several failures to report.
  std::this_thread::sleep_for(300ms);  // several attempts (1 s, 2 s, ... scaled)
  auto lines = Lines();
  // One line remains because the listener stays silent while the failure text is unchanged.
  ASSERT_EQ(lines.size(), 1u) << ::testing::PrintToString(lines);
  EXPECT_EQ(lines[0].rfind("doorbell: ", 0), 0u);
  bell->Stop();
}

}  // namespace
}  // namespace tw::agentd
