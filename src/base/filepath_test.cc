/*
 * Runs one table of paths through PathInside under different rules and compares the cleaned path,
 * or the refusal, with what each row expects. Some inputs appear under more than one rule, which
 * shows where a stricter rule changes the answer.
 */
#include "base/filepath.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

// The one rule "a path stays inside its folder", with the stricter forms
// callers ask for. "!" means refused.
TEST(PathInsideTest, JudgesEveryWayOut) {
  struct Case {
    const char* name;
    std::string in;
    InsideRule rule;
    std::string want;
  };
  const InsideRule plain{};
  const InsideRule noDotDot{.noDotDot = true};
  const InsideRule windows{.backslashSeparates = true};
  // With backslashes separating, a\..\b goes through depths 1, 0 and 1, so that rule alone lets it
  // pass and returns it uncleaned; adding noDotDot refuses it at its ".." segment.
  const Case cases[] = {
      {"empty", "", plain, "."},
      {"dot", ".", plain, "."},
      {"plain", "a/b", plain, "a/b"},
      {"cleaned", "a//./b/", plain, "a/b"},
      {"down and back", "a/../b", plain, "b"},
      {"back to the folder", "a/..", plain, "."},
      {"parent", "..", plain, "!"},
      {"climbs", "a/../../b", plain, "!"},
      {"absolute", "/a", plain, "!"},
      {"backslash is a name", "..\\x", plain, "..\\x"},
      {"backslash name kept", "c\\d/e", plain, "c\\d/e"},
      {"dotdot refused even when it comes back", "a/../b", noDotDot, "!"},
      {"dotdot name part is fine", "a..b/..c", noDotDot, "a..b/..c"},
      {"windows climb", "..\\x", windows, "!"},
      {"windows deep climb", "a\\..\\..\\x", windows, "!"},
      {"windows inside keeps backslashes", "a\\..\\b", windows, "a\\..\\b"},
      {"windows and no dotdot", "a\\..\\b", {.noDotDot = true, .backslashSeparates = true}, "!"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = PathInside(c.in, c.rule);
    if (c.want == "!") {
      // The path is streamed only when the check fails, which is when got holds one.
      EXPECT_FALSE(got.has_value()) << *got;
    } else {
      ASSERT_TRUE(got.has_value());
      EXPECT_EQ(c.want, *got);
    }
  }
}

}  // namespace
}  // namespace tw
