// What kind of credential a token is, and its expiry when it says.
#include "auth/credentials.h"

#include <gtest/gtest.h>

#include "auth/service_token.h"

namespace tw::auth {
namespace {

std::string threePart(const std::string& payload) { return "aGVhZA." + servicetoken::Base64URLEncode(payload) + ".c2ln"; }

TEST(DescribeTokenTest, KindsAndExpiry) {
  struct Case {
    std::string token, kind;
    int64_t exp;  // 0: none
  };
  const std::vector<Case> cases = {
      {"twk_0123abcd", "agent API key", 0},
      // The prefix decides before the shape: a key never expires locally.
      {"twk_a." + servicetoken::Base64URLEncode(R"({"exp":5})") + ".b", "agent API key", 0},
      {"twsess_9f8e", "CLI session token", 0},
      {threePart(R"({"exp":1700000000,"sub":"x"})"), "session token", 1700000000},
      {threePart(R"({"exp":1})"), "session token", 1},
      {threePart(R"({"exp":0})"), "token", 0},
      {threePart(R"({"exp":-5})"), "token", 0},
      {threePart(R"({"exp":1.5})"), "token", 0},
      {threePart(R"({"exp":"1700000000"})"), "token", 0},
      {threePart(R"({"sub":"x"})"), "token", 0},
      {threePart(R"([1700000000])"), "token", 0},
      {threePart("not json"), "token", 0},
      {threePart(R"({"exp":99999999999999999999})"), "token", 0},
      // Padding and the standard alphabet are not base64url without padding.
      {"a." + servicetoken::Base64URLEncode(R"({"exp":7})") + "==.b", "token", 0},
      {"a.eyJleHAiOjd9+/.b", "token", 0},
      {"a." + servicetoken::Base64URLEncode(R"({"exp":7})"), "token", 0},
      {"a." + servicetoken::Base64URLEncode(R"({"exp":7})") + ".b.c", "token", 0},
      {"tok-alice", "token", 0},
      {"", "token", 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.token);
    auto d = describeToken(c.token);
    EXPECT_EQ(c.kind, d.kind);
    if (c.exp == 0) {
      EXPECT_FALSE(d.expiry.has_value());
    } else {
      ASSERT_TRUE(d.expiry.has_value());
      EXPECT_EQ(SysTime(std::chrono::seconds(c.exp)), *d.expiry);
    }
  }
}

}  // namespace
}  // namespace tw::auth
