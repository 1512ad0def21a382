// agent start's pieces that need no server: child runners, allowed slices,
// the detach delay and the poll timings.
#include "agentd/start.h"

#include <gtest/gtest.h>

#include "agentd/daemon.h"
#include "base/coded_error.h"

namespace tw::agentd {
namespace {

using namespace std::chrono_literals;

TEST(ChildRunner, MapRules) {
  cli::UserConfig id;
  // The spaces around both values are deliberate: the child must get them trimmed.
  id.ServerAddr = " 127.0.0.1:9 ";
  id.Token = " tok-daemon ";
  cli::Runner parent;
  parent.Home = "/home/daemon";
  // With a null buffer the stream drops what is written. The test needs only its address, to see
  // that the child writes to the stream it was given.
  std::ostream discard(nullptr);

  // No map: the signed-in server and token.
  cli::Runner c = agentChildRunner(id, parent, "/conv/a", nullptr, &discard);
  EXPECT_EQ(c.Getenv("TW_TOKEN"), "tok-daemon");
  EXPECT_EQ(c.Getenv("TW_SERVER_ADDR"), "127.0.0.1:9");
  EXPECT_EQ(c.Getenv("TARNWICK_SERVER_ADDR"), "127.0.0.1:9");
  EXPECT_EQ(c.Dir, "/conv/a");
  EXPECT_EQ(c.Home, "/home/daemon");
  EXPECT_EQ(c.Stdout, &discard);
  // The child's input is at its end from the start, so the first read fails instead of waiting.
  std::string line;
  EXPECT_FALSE(std::getline(c.in(), line));

  // A map: its token, never the signed-in one; its HOME moves the home.
  EnvMap env = {{"TW_TOKEN", "tok-child"}, {"HOME", " /runs/c1 "}, {"TW_SERVER_ADDR", "10.0.0.1:1"}};
  c = agentChildRunner(id, parent, "/conv/b", &env, &discard);
  EXPECT_EQ(c.Getenv("TW_TOKEN"), "tok-child");
  EXPECT_EQ(c.Getenv("TW_SERVER_ADDR"), "10.0.0.1:1");
  EXPECT_EQ(c.Home, "/runs/c1");

  // A map without a token: secret-bearing host variables read as empty.
  env = {{"HOME", " "}, {"FOO", "bar"}};
  // A blank HOME counts as none, so the parent's home stays. The signed-in token does not fill the
  // gap the map leaves.
  c = agentChildRunner(id, parent, "/conv/c", &env, &discard);
  EXPECT_EQ(c.Getenv("TW_TOKEN"), "");
  EXPECT_EQ(c.Home, "/home/daemon");
  EXPECT_EQ(c.Getenv("FOO"), "bar");
}

TEST(AllowedSlices, NormalisedWithoutRepeats) {
  // Lower case, a hyphen for the underscore and a slash for the colon turn the first two values
  // into the same acme-corp/web, which is kept once, in first place.
  auto s = normalizeDaemonAllowedSlices({"acme_corp:Web", "ACME-CORP/web", "acme/app"});
  ASSERT_TRUE(s) << s.error().Text();
  EXPECT_EQ(*s, (std::vector<std::string>{"acme-corp/web", "acme/app"}));
  // One bad value fails the whole list, even beside a valid one.
  auto bad = normalizeDaemonAllowedSlices({"acme/app", "nope"});
  ASSERT_FALSE(bad);
  EXPECT_EQ(AsError(bad.error())->Code, "invalid_slice_ref");
  EXPECT_TRUE(normalizeDaemonAllowedSlices({})->empty());
}

TEST(DetachAfter, Table) {
  struct Case {
    bool checksOnly, given;
    Duration value;
    const char* env;
    Duration want;
    const char* error;
  };
  // The value counts only when given: otherwise the variable decides, then the 2min default.
  // Without checksOnly the result is 0s, the variable is ignored, and a given 30s is an error
  // while a given 0s passes.
  const Case cases[] = {
      {true, true, -1s, nullptr, 0s, "--detach-after must not be negative"},
      {false, true, 0s, nullptr, 0s, nullptr},
      {true, true, 30s, nullptr, 30s, nullptr},
      {false, true, 30s, nullptr, 0s, "--detach-after works with --automation (or --ci) only"},
      {false, false, 0s, "5m", 0s, nullptr},
      {true, false, 0s, nullptr, 2min, nullptr},
      {true, false, 0s, " 90s ", 90s, nullptr},
      {true, false, 0s, "0", 0s, nullptr},
      {true, false, 0s, "soon", 0s, "TARNWICK_AGENT_DETACH_AFTER is not a duration: soon"},
      {true, false, 0s, "-1m", 0s, "TARNWICK_AGENT_DETACH_AFTER is not a duration: -1m"},
  };
  for (const Case& c : cases) {
    auto getenv = [&](const std::string& k) {
      return k == "TARNWICK_AGENT_DETACH_AFTER" && c.env ? std::string(c.env) : std::string();
    };
    auto r = DetachAfterFor(c.checksOnly, c.given, c.value, getenv);
    if (c.error) {
      ASSERT_FALSE(r);
      // A null here must end the test before the reads below go through it.
      auto coded = AsError(r.error());
      ASSERT_TRUE(coded);
      EXPECT_EQ(coded->Code, "invalid_args");
      EXPECT_EQ(coded->Message, c.error);
    } else {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

TEST(StandbyTimings, DelaysAndTicks) {
  // The argument is in milliseconds: 1000 is raised to the 5s floor, an hour is cut to 5min, 45000
  // passes unchanged, and 0 gives 30s.
  EXPECT_EQ(StandbyPollDelay(1000), 5s);
  EXPECT_EQ(StandbyPollDelay(3600000), 5min);
  EXPECT_EQ(StandbyPollDelay(0), 30s);
  EXPECT_EQ(StandbyPollDelay(45000), 45s);
  std::vector<Duration> fails;
  for (int i = 0; i < 6; ++i) fails.push_back(StandbyFailureDelay(i));
  // The delay doubles from 30s; the fifth would be 480s, so the 5min cap holds from there on.
  EXPECT_EQ(fails, (std::vector<Duration>{30s, 60s, 120s, 240s, 5min, 5min}));
  // Half of 4s is 2s; half of 2min is cut to 5s, and 1us is raised to 1ms.
  EXPECT_EQ(DetachTick(2min), 5s);
  EXPECT_EQ(DetachTick(4s), 2s);
  EXPECT_EQ(DetachTick(1us), 1ms);
  auto env = [](const char* v) { return [v](const std::string&) { return std::string(v); }; };
  // 5ms is a valid duration, yet it is refused just like a word that does not parse.
  EXPECT_FALSE(StandbyPollOverride(env("5ms")));
  EXPECT_FALSE(StandbyPollOverride(env("often")));
  EXPECT_EQ(StandbyPollOverride(env("2s")), Duration(2s));
}

}  // namespace
}  // namespace tw::agentd
