/*
 * Checks the key helpers on plain values, without a server or the real clock. Durations run
 * through a table of accepted and refused texts, where refusals must carry a code, a message and a
 * hint. Key records are built from protobuf messages against a fixed instant, so expiry results do
 * not depend on the day of the run. The last tests cover the date form of timestamps and the
 * rewriting of status errors.
 */
#include "auth/api_keys.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "proto/core/v1/auth.pb.h"

namespace tw::auth {
namespace {

TEST(ParseAPIKeyDuration, Table) {
  struct Case {
    std::string in;
    int64_t want;        // seconds when ok
    std::string errMsg;  // message when refused
  };
  const std::string invalid = "invalid --expires duration ";
  // An empty errMsg marks a row that must succeed: 7d is 7 * 86400 = 604800. The signs differ by
  // form: -1d is an invalid day count, while -5m parses and then falls under the one-second
  // minimum. The twenty-digit count does not fit int64, so it is reported as invalid and not as
  // too many days.
  const Case kCases[] = {
      {"", 0, ""},
      {"   ", 0, ""},
      {"7d", 604800, ""},
      {"7D", 604800, ""},
      {"+7d", 604800, ""},
      {"7 d", 604800, ""},
      {" 1d ", 86400, ""},
      {"106751d", int64_t{106751} * 86400, ""},
      {"106752d", 0, "--expires duration \"106752d\" exceeds maximum allowed days (106751)"},
      {"0d", 0, invalid + "\"0d\""},
      {"-1d", 0, invalid + "\"-1d\""},
      {"1.5d", 0, invalid + "\"1.5d\""},
      {"d", 0, invalid + "\"d\""},
      {"99999999999999999999d", 0, invalid + "\"99999999999999999999d\""},
      {"24h", 86400, ""},
      {"90m", 5400, ""},
      {"1h30m", 5400, ""},
      {"1.5s", 1, ""},
      {"1s", 1, ""},
      {"999ms", 0, "key expiry duration must be at least 1s"},
      {"0", 0, "key expiry duration must be at least 1s"},
      {"-5m", 0, "key expiry duration must be at least 1s"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.in);
    auto got = parseAPIKeyDuration(c.in);
    if (c.errMsg.empty()) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(c.want, *got);
    } else {
      ASSERT_FALSE(got.ok());
      auto e = AsError(got.error());
      ASSERT_TRUE(e);
      EXPECT_EQ("invalid_duration", e->Code);
      EXPECT_EQ(c.errMsg, e->Message);
      EXPECT_FALSE(e->Hint.empty());
    }
  }
}

// None of these ends in d, so all reach the general duration parser. "10" fails for want of a
// unit, although a bare "0" in the table above parses.
TEST(ParseAPIKeyDuration, UnparsableDurationQuotesTheFault) {
  for (std::string in : {"24H", "abc", "10", "1x"}) {
    SCOPED_TRACE(in);
    auto got = parseAPIKeyDuration(in);
    ASSERT_FALSE(got.ok());
    auto e = AsError(got.error());
    ASSERT_TRUE(e);
    EXPECT_EQ("invalid_duration", e->Code);
    // A match at position 0 pins our own prefix and the quoted input, and leaves the parser's
    // wording after it free.
    EXPECT_EQ(0u, e->Message.rfind("invalid --expires duration \"" + in + "\": ", 0)) << e->Message;
    EXPECT_EQ("Use a positive duration or day count, such as 1h, 24h, or 7d.", e->Hint);
  }
}

TEST(APIKeyOutput, ActiveAndJSON) {
  SysTime now = *ParseRFC3339("2025-03-07T12:00:00Z");
  struct Case {
    const char* name;
    std::string expires, revoked;
    bool active;
  };
  // Seconds and fractions around noon show the strict comparison: expiry at the very instant is
  // already inactive. The offset row is 12:30 in UTC, half an hour ahead. A text that is no
  // timestamp leaves the key active.
  const Case kCases[] = {
      {"no expiry", "", "", true},
      {"future", "2025-03-07T12:00:01Z", "", true},
      {"at the instant", "2025-03-07T12:00:00Z", "", false},
      {"past with fraction", "2025-03-07T11:59:59.5Z", "", false},
      {"offset form in the future", "2025-03-07T13:30:00+01:00", "", true},
      {"unreadable expiry stays active", "next week", "", true},
      {"far future", "2999-01-01T00:00:00Z", "", true},
      {"just past by a fraction", "2025-03-07T11:59:59.999Z", "", false},
      {"revoked", "", "2025-03-01T00:00:00Z", false},
      {"revoked wins over future expiry", "2026-01-01T00:00:00Z", "2025-03-01T00:00:00Z", false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    tarnwick::core::v1::ApiKey key;
    key.set_id("key_1");
    key.set_expires_at(c.expires);
    key.set_revoked_at(c.revoked);
    EXPECT_EQ(c.active, apiKeyToOutput(&key, now).Active);
  }

  tarnwick::core::v1::ApiKey key;
  key.set_id("key_1");
  key.set_name("ci");
  key.set_created_at("2025-03-01T00:00:00Z");
  key.add_slices("acme/app");
  Json j = apiKeyToOutput(&key, now).ToJSON();
  // Comparing the whole text fixes the key order and shows that empty fields such as expires_at
  // are left out.
  EXPECT_EQ(R"({"id":"key_1","name":"ci","created_at":"2025-03-01T00:00:00Z","active":true,"slices":["acme/app"]})",
            j.dump());

  // A missing message still yields a complete record, active and with its three text keys blank.
  apiKeyOutput none = apiKeyToOutput(nullptr, now);
  EXPECT_TRUE(none.Active);
  EXPECT_EQ(R"({"id":"","name":"","created_at":"","active":true})", none.ToJSON().dump());
}

TEST(APIKeyDay, Forms) {
  // Two hours behind UTC, 23:30 is 01:30 on the next day, hence the 8th.
  EXPECT_EQ("2025-03-08", apiKeyDay("2025-03-07T23:30:00-02:00"));
  EXPECT_EQ("2025-03-07", apiKeyDay("2025-03-07T01:00:00.123456789Z"));
  EXPECT_EQ("2999-06-01", apiKeyDay("2999-06-01T00:00:00Z"));
  EXPECT_EQ("soon", apiKeyDay("soon"));
  // February has no 30th, so the text is unreadable and comes back whole instead of rolling over
  // into March.
  EXPECT_EQ("2025-02-30T00:00:00Z", apiKeyDay("2025-02-30T00:00:00Z"));
  EXPECT_EQ("", apiKeyDay(""));
}

TEST(AuthKeysError, OnlyNotFoundIsRewritten) {
  Err nf = StatusError(StatusCode::NotFound, "agent bob not found");
  auto e = AsError(authKeysError(nf));
  ASSERT_TRUE(e);
  EXPECT_EQ("agent_not_found", e->Code);
  EXPECT_EQ("agent bob not found", e->Message);
  Err pd = StatusError(StatusCode::PermissionDenied, "no");
  // AsError finds no coded error here, which shows that the status error was passed on instead of
  // being rewritten.
  EXPECT_FALSE(AsError(authKeysError(pd)));
  // No error in, no error out, so callers can wrap a result without testing it first.
  EXPECT_FALSE(authKeysError(Err()));
}

}  // namespace
}  // namespace tw::auth
