// The pure parts of doctor and onboard: the sign-in rules against an
// injected clock, the text form, and agent usernames from host names.
#include <gtest/gtest.h>

#include <sstream>

#include "diagnostics/doctor.h"
#include "diagnostics/onboard.h"

namespace tw::diagnostics {
namespace {

using namespace std::chrono_literals;

// The limit is strict: exactly 72 hours left is still ok, while one second less gives the warning.
// The last case has one hour left and also needs a username, which shows that the username hint
// replaces the renewal hint.
TEST(SignedInCheckTest, ExpiryAndUsername) {
  const SysTime now = SysTime(std::chrono::seconds(1'700'000'000));
  struct Case {
    std::string name;
    std::optional<SysTime> expiry;
    bool needsUsername;
    std::string status, hint;
  };
  const std::string soon = "The sign-in expires soon; run tw auth login to renew it.";
  const std::vector<Case> cases = {
      {"no expiry", std::nullopt, false, "ok", ""},
      {"73 hours", now + 73h, false, "ok", ""},
      {"exactly 72 hours", now + 72h, false, "ok", ""},
      {"a second under 72 hours", now + 72h - 1s, false, "warn", soon},
      {"71 hours", now + 71h, false, "warn", soon},
      {"needs a username wins", now + 1h, true, "warn", "Choose a username at http://web/ to create your account."},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    doctorCheck got = signedInCheck("user_x", {"x", "acme"}, c.needsUsername, "session token", c.expiry, now,
                                    "http://web/");
    EXPECT_EQ("auth", got.Name);
    EXPECT_EQ(c.status, got.Status);
    EXPECT_EQ(c.hint, got.Hint);
    // The wanted summary is put together with shortLocal, so the test passes in any time zone.
    std::string want = "signed in as user_x (accounts: x, acme) with session token";
    if (c.expiry) want += ", valid until " + shortLocal(*c.expiry);
    if (c.needsUsername) want += "; no personal account yet";
    EXPECT_EQ(want, got.Summary);
  }
  // With no accounts, the bracketed list is dropped rather than printed empty.
  EXPECT_EQ("signed in as s with token", signedInCheck("s", {}, false, "token", std::nullopt, now, "").Summary);
}

// The four rows cover the marks for ok, warn and skip, and the last one shows an escape byte and a
// newline coming out as visible text. A warning does not hold back the closing line.
TEST(DoctorTextTest, MarksHintsAndTheLastLine) {
  std::ostringstream out;
  writeDoctorText(true,
                  {{"version", "ok", "fine", ""},
                   {"auth", "warn", "careful", "do this"},
                   {"workspace", "skip", "not in a workspace", ""},
                   {"slice", "ok", "slice a/b is \x1b[31mred\nline", ""}},
                  out);
  EXPECT_EQ("\u2713 fine\n! careful\n    do this\n- not in a workspace\n\u2713 slice a/b is \\x1b[31mred\\nline\nno "
            "problems found\n",
            out.str());
  std::ostringstream failed;
  writeDoctorText(false, {{"server", "fail", "down", "check"}}, failed);
  EXPECT_EQ("\u2717 down\n    check\n", failed.str());
}

// The expected names show a host part cut at 16 characters, then stripped of outer dashes:
// "abcdefghijklmno-pqrs" is cut just after its dash, which then goes. Non-ASCII bytes and inner
// spaces vanish, and a host with nothing left gives only the prefix and suffix.
TEST(AgentUsernameTest, FromHostNames) {
  struct Case {
    std::string host, want;
  };
  const std::vector<Case> cases = {
      {"Build_Box.example.local", "agent-build-box-exampl-3f9a0c"},
      {"  laptop  ", "agent-laptop-3f9a0c"},
      {"", "agent-3f9a0c"},
      {"\xc3\xa9\xc3\xa9!!", "agent-3f9a0c"},
      {"--ci--runner--", "agent-ci--runner-3f9a0c"},
      {"abcdefghijklmno-pqrs", "agent-abcdefghijklmno-3f9a0c"},
      {"x.y", "agent-x-y-3f9a0c"},
      {"h\xc3\xb6st 1", "agent-hst1-3f9a0c"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host);
    auto got = agentUsernameFor(c.host, "3f9a0c");
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(c.want, *got);
  }
  auto fresh = generateAgentUsername();
  ASSERT_TRUE(fresh.ok());
  // Searching backwards from position 0 can match only at the start, so this is a prefix test.
  EXPECT_EQ(0u, fresh->rfind("agent-", 0));
}

}  // namespace
}  // namespace tw::diagnostics
