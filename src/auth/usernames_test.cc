/*
 * Checks how usernames are brought to canonical form or refused, and that the reserved table
 * agrees with those rules. A table of inputs goes through Normalize, which runs NormalizeSyntax
 * and then the reserved lookup, so a case shows the first refusal reached. Two further tests call
 * NormalizeSyntax alone, to pin the order of its checks and its indifference to reserved names.
 * The last test walks ReservedGroups and feeds the entries back through NormalizeSyntax and
 * IsReserved.
 */
#include "auth/usernames.h"

#include <gtest/gtest.h>

namespace tw::auth::usernames {
namespace {

TEST(Usernames, Table) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;  // canonical name, or the refusal text
    bool ok;
  };
  const Case kCases[] = {
      {"trim lower underscore", "  My_Agent \t", "my-agent", true},
      {"leading underscore is an edge hyphen", "_agent", "username must not start or end with '-' or '_'", false},
      {"trailing hyphen", "agent-", "username must not start or end with '-' or '_'", false},
      {"lone hyphen fails for its edges", "-", "username must not start or end with '-' or '_'", false},
      {"empty", "   ", "username is required", false},
      {"63 letters", std::string(63, 'a'), std::string(63, 'a'), true},
      {"64 letters", std::string(64, 'a'), "username must be 63 characters or fewer", false},
      {"4 letters", "abcd", "abcd", true},
      {"3 letters", "abc", "username must be at least 4 characters", false},
      {"inner blank", "ab cd", "username may contain only letters, numbers, '-' or '_'", false},
      {"dot", "ab.cd", "username may contain only letters, numbers, '-' or '_'", false},
      {"accented letter", "caf\xC3\xA9s", "username may contain only letters, numbers, '-' or '_'", false},
      {"accented capital lowers but still refused", "CAF\xC3\x89S",
       "username may contain only letters, numbers, '-' or '_'", false},
      {"invalid byte", "abc\xFF", "username may contain only letters, numbers, '-' or '_'", false},
      {"consecutive hyphens", "a--b", "a--b", true},
      {"digits", "1234", "1234", true},
      {"kelvin sign folds to k", "\xE2\x84\xAA" "arl", "karl", true},
      {"reserved in capitals", "ADMIN", "username is reserved", false},
      {"reserved with underscore", "tarnwick_bot", "username is reserved", false},
      {"containing a reserved name is fine", "admin-helper", "admin-helper", true},
      {"brand", "GitHub", "username is reserved", false},
      {"public figure", "Elon_Musk", "username is reserved", false},
  };
  // A failed ASSERT leaves the whole test, so later cases do not run; the trace names the case
  // that failed.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    auto got = Normalize(c.in);
    if (c.ok) {
      ASSERT_TRUE(got.ok()) << got.error().Text();
      EXPECT_EQ(c.want, *got);
    } else {
      ASSERT_FALSE(got.ok());
      EXPECT_EQ(c.want, got.error().Text());
    }
  }
}

// The name breaks two rules, 64 bytes against a limit of 63 and letters outside the allowed set.
// The length refusal must win because NormalizeSyntax tests the size first.
TEST(Usernames, LengthIsTestedInBytesBeforeCharacters) {
  std::string name;
  for (int i = 0; i < 32; i++) name += "\xC3\xA9";  // 32 letters, 64 bytes
  auto got = NormalizeSyntax(name);
  ASSERT_FALSE(got.ok());
  EXPECT_EQ("username must be 63 characters or fewer", got.error().Text());
}

TEST(Usernames, SyntaxAloneIgnoresReservedSet) {
  auto got = NormalizeSyntax("Admin");
  ASSERT_TRUE(got.ok());
  EXPECT_EQ("admin", *got);
}

// The group sizes are pinned, so adding or removing a name means changing the count here too.
TEST(Usernames, ReservedTableShape) {
  const auto& g = ReservedGroups();
  ASSERT_EQ(4u, g.size());
  EXPECT_EQ("system and trust", g[0].label);
  EXPECT_EQ(25u, g[0].names.size());
  EXPECT_EQ("tarnwick", g[1].label);
  EXPECT_EQ(9u, g[1].names.size());
  EXPECT_EQ("well-known brands and platforms", g[2].label);
  EXPECT_EQ(50u, g[2].names.size());
  EXPECT_EQ("well-known public figures", g[3].label);
  EXPECT_EQ(36u, g[3].names.size());
  // Every entry is already canonical.
  for (const auto& group : g) {
    for (const auto& n : group.names) {
      // Normalize would refuse these names, hence NormalizeSyntax. An entry that is not canonical,
      // such as one with "_", could never match, because the lookup compares canonical text
      // exactly.
      auto canon = NormalizeSyntax(n);
      ASSERT_TRUE(canon.ok()) << n << ": " << canon.error().Text();
      EXPECT_EQ(n, *canon);
      EXPECT_TRUE(IsReserved(n));
    }
  }
}

}  // namespace
}  // namespace tw::auth::usernames
