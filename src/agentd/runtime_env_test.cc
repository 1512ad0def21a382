// The environment of the daemon's children and the runtime's sandbox mode.
#include <gtest/gtest.h>

#include "agentd/runtime.h"

namespace tw::agentd {
namespace {

using Env = std::map<std::string, std::string>;

// The returned function holds its own copy of the map, so it stays usable after a temporary map
// from the call expression is gone. A missing key reads as an empty string, so these tests cannot
// tell an unset variable from an empty one.
std::function<std::string(const std::string&)> lookup(const Env& env) {
  return [env](const std::string& k) {
    auto it = env.find(k);
    return it == env.end() ? std::string() : it->second;
  };
}

// The cases fix the order of precedence: a recognised TARNWICK_CODEX_SANDBOX wins even over an
// enabled switch, an unrecognised value such as "open" leaves the choice to the switch, and with
// the switch off or unset the result is "workspace-write".
TEST(RuntimeEnv, SandboxMode) {
  struct Case {
    const char* name;
    Env env;
    std::string want;
  };
  const Case cases[] = {
      {"neither set", {}, "workspace-write"},
      {"read-only, any case and blanks", {{"TARNWICK_CODEX_SANDBOX", " Read-Only "}}, "read-only"},
      {"full access named", {{"TARNWICK_CODEX_SANDBOX", "danger-full-access"}}, "danger-full-access"},
      {"unknown falls through", {{"TARNWICK_CODEX_SANDBOX", "open"}, {"TW_CODEX_DANGER_FULL_ACCESS", " ON "}},
       "danger-full-access"},
      {"unknown with the switch off", {{"TARNWICK_CODEX_SANDBOX", "open"}, {"TW_CODEX_DANGER_FULL_ACCESS", "0"}},
       "workspace-write"},
      {"the switch as 1", {{"TW_CODEX_DANGER_FULL_ACCESS", "1"}}, "danger-full-access"},
      {"the switch as True", {{"TW_CODEX_DANGER_FULL_ACCESS", "True"}}, "danger-full-access"},
      {"the named mode wins", {{"TARNWICK_CODEX_SANDBOX", "read-only"}, {"TW_CODEX_DANGER_FULL_ACCESS", "1"}},
       "read-only"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CodexSandboxMode(lookup(c.env)), c.want);
  }
}

TEST(RuntimeEnv, SanitizedEnvironment) {
  // " tw_token =x" is withheld like TW_TOKEN, so names are compared trimmed and without case.
  // TARNWICK_TOKENS stays although it resembles a secret, "A=b=c" keeps its whole value, and
  // "NOEQUALS" is dropped in each case.
  const std::vector<std::string> host = {
      "PATH=/bin",  " tw_token =x", "TW_TOKEN=t",          "DATABASE_URL=pg",  "TARNWICK_TOKENS=keep",
      "NOEQUALS",   "CLERK_SECRET_KEY=c", "TW_SERVICE_PRIVATE_KEY_FILE=/k", "A=b=c", "TARNWICK_DOORBELL_SECRET=d",
      "TW_TOKEN_FILE=/home/u/token",
  };
  struct Case {
    const char* name;
    std::string allow;
    std::vector<std::string> want;
  };
  const Case cases[] = {
      {"token withheld", "", {"PATH=/bin", "TARNWICK_TOKENS=keep", "A=b=c"}},
      {"token allowed",
       " TRUE ",
       {"PATH=/bin", " tw_token =x", "TW_TOKEN=t", "TARNWICK_TOKENS=keep", "A=b=c", "TW_TOKEN_FILE=/home/u/token"}},
      {"allowance other than 1 or true", "yes", {"PATH=/bin", "TARNWICK_TOKENS=keep", "A=b=c"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The comparison is of ordered lists, so kept entries must stay in host order with their
    // original spelling and blanks.
    EXPECT_EQ(SanitizedRuntimeEnv(host, lookup({{"TW_AGENT_ALLOW_TW_TOKEN", c.allow}})), c.want);
  }
}

TEST(RuntimeEnv, MergeEnv) {
  const std::vector<std::string> host = {"A=1", "B=2", "C"};
  // The host's "B=2" gives way to the merged value, which goes after the kept host entries; the
  // added ones follow in key order, A2 before B. "C" has no equals sign and is dropped.
  EXPECT_EQ(MergeEnv(host, {{"B", "3"}, {"A2", "x"}}), (std::vector<std::string>{"A=1", "A2=x", "B=3"}));
  // With nothing to merge the list comes back unchanged, "C" included.
  EXPECT_EQ(MergeEnv(host, {}), host);
  // Keys are compared exactly.
  EXPECT_EQ(MergeEnv({"home=1", "HOME=2"}, {{"HOME", "3"}}), (std::vector<std::string>{"home=1", "HOME=3"}));
}

TEST(RuntimeEnv, ContextCarriesACopy) {
  Context base = Context::Background();
  EXPECT_FALSE(RuntimeEnvFrom(base));
  // An empty map counts as no environment at all.
  EXPECT_FALSE(RuntimeEnvFrom(WithRuntimeEnv(base, {})));
  Env vars = {{"HOME", "/h"}};
  Context ctx = WithRuntimeEnv(base, vars);
  // Changing the caller's map after the call must not reach the context, which still has to answer
  // "/h".
  vars["HOME"] = "/changed";
  auto got = RuntimeEnvFrom(ctx);
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, (Env{{"HOME", "/h"}}));
  // A derived context still carries it.
  auto [child, cancel] = ctx.WithCancel();
  EXPECT_TRUE(RuntimeEnvFrom(child));
}

}  // namespace
}  // namespace tw::agentd
