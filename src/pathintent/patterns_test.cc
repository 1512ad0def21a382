/*
 * Checks the pattern and lifetime functions against tables of inputs with the expected value or
 * the exact error text. In the tables that carry an error column, an empty error means that the
 * call must succeed; otherwise the whole message is compared, so rewording one breaks a row here.
 * The tests share no state and can run in any order.
 */
#include "pathintent/patterns.h"

#include <gtest/gtest.h>

namespace tw::intents {
namespace {

using namespace std::chrono_literals;

// A filled err decides the branch and want is then ignored, as in the "/acme/[!]]x" row, which
// fills both.
struct normCase {
  std::string in, want, err;
};

TEST(PatternsTest, NormalizePattern) {
  // In "/acme/[a]]/{x,{y,z}}" the class ends at the first "]" and the second is an ordinary
  // character, while the brace depth goes to 2 and back to 0. The U+0085 row splits its literal
  // because a hex escape would otherwise take the following "b" as one more digit.
  const normCase cases[] = {
      {" \t/acme/pay/src/ \n", "/acme/pay/src/**", ""},
      {"/acme/pay/**/", "/acme/pay/**", ""},
      {"/acme//pay///x", "/acme/pay/x", ""},
      {"/acme/pay/x//", "/acme/pay/x/**", ""},
      {"/acme/[!]]x", "/acme/[!]]x", "invalid glob syntax in intent pattern \"/acme/[!]]x\""},
      {"/acme/[]]", "", "invalid glob syntax in intent pattern \"/acme/[]]\""},
      {"/acme/[a]]/{x,{y,z}}", "/acme/[a]]/{x,{y,z}}", ""},
      {"acme/pay", "", "intent pattern \"acme/pay\" must start with '/'"},
      {"/", "", "intent pattern cannot target root '/'"},
      {"////", "", "intent pattern cannot target root '/'"},
      {"   ", "", "intent pattern cannot be empty"},
      {"/acme/./x", "", "intent pattern \"/acme/./x\" cannot contain '.' or '..' traversal segments"},
      {" /acme/../x", "", "intent pattern \" /acme/../x\" cannot contain '.' or '..' traversal segments"},
      {"/acme/[x", "", "invalid glob syntax in intent pattern \"/acme/[x\""},
      {"/acme/{a,b", "", "invalid glob syntax in intent pattern \"/acme/{a,b\""},
      {"/acme/a}b", "", "invalid glob syntax in intent pattern \"/acme/a}b\""},
      {"/acme/[]", "", "invalid glob syntax in intent pattern \"/acme/[]\""},
      {"/acme/[!]", "", "invalid glob syntax in intent pattern \"/acme/[!]\""},
      {"/acme/a\tb", "", "intent pattern cannot contain control characters"},
      {"/acme/a\xc2\x85" "b", "", "intent pattern cannot contain control characters"},
      {"/acme/a\x7f", "", "intent pattern cannot contain control characters"},
      {"/acme/\xff", "", "intent pattern must be valid UTF-8"},
      {"/acme\\pay", "", "intent pattern cannot contain backslashes"},
      {"!/acme/pay", "", "intent pattern negation ('!') is not supported"},
  };
  for (const auto& c : cases) {
    auto got = NormalizePattern(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in << " gave " << *got;
      // The messages differ in what they quote: the traversal error shows the input with its
      // leading blank, while the one about the missing "/" shows the trimmed text.
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
}

// What the matcher cannot compile would match nothing: refused when
// declared, with the matcher's reason, the pattern cut to its ends.
TEST(PatternsTest, PatternsTheMatcherRefuses) {
  // a0 plus a1 to a1024 makes 1025 alternatives, one over the limit.
  std::string many = "/acme/x/{a0";
  for (int i = 1; i <= 1024; i++) many += ",a" + std::to_string(i);
  many += "}";
  // 201 levels are one more than the matcher takes. The braces balance, so validGlobSyntax passes
  // the text and the refusal comes from ValidateGlob.
  std::string nested = "/acme/x/" + std::string(201, '{') + "a" + std::string(201, '}');
  // Rebuilds the shortened form expected in the message: the first 100 bytes, the last 40 and the
  // full size. Both long patterns exceed the 160 bytes up to which a pattern is quoted whole; the
  // nested one has 411.
  auto shown = [](const std::string& p) {
    return p.substr(0, 100) + "..." + p.substr(p.size() - 40) + " (" + std::to_string(p.size()) + " bytes)";
  };
  const normCase cases[] = {
      {many, "", "invalid glob in intent pattern " + shown(many) + ": more than 1024 brace alternatives"},
      {nested, "", "invalid glob in intent pattern " + shown(nested) + ": braces nested more than 200 deep"},
      {"/acme/[z-a]", "", "invalid glob in intent pattern \"/acme/[z-a]\": reversed range z-a in character class"},
  };
  for (const auto& c : cases) {
    auto got = NormalizePattern(c.in);
    // Prints only the start, since one of these patterns runs to thousands of bytes.
    ASSERT_FALSE(got.ok()) << c.in.substr(0, 40);
    EXPECT_EQ(got.error().Text(), c.err);
  }
  // 1024 alternatives are still a pattern.
  std::string most = "/acme/x/{a0";
  // Stops at a1023, so with a0 there are exactly 1024. The closing brace is added in the call
  // below.
  for (int i = 1; i < 1024; i++) most += ",a" + std::to_string(i);
  EXPECT_TRUE(NormalizePattern(most + "}").ok());
}

TEST(PatternsTest, StaticPrefix) {
  // "/acme/a[b]/c" shows that a segment with a glob is dropped whole, and "acme/x?/y" that the
  // leading "/" is supplied.
  const std::pair<std::string, std::string> cases[] = {
      {"/acme/pay/src/**", "/acme/pay/src"}, {"/acme/pay", "/acme/pay"}, {"/*/x", ""},
      {"/acme/{a,b}/x", "/acme"},           {"/", ""},                   {"", ""},
      {"/acme/a[b]/c", "/acme"},            {"acme/x?/y", "/acme"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(StaticPrefix(in), want) << in;
}

TEST(PatternsTest, ValidateSlicePattern) {
  struct vcase {
    std::string pattern;
    std::vector<std::string> roots;
    std::string want, err;
  };
  // The roots are given in loose forms on purpose: "acme/pay/" must be made canonical before it
  // can contain anything, and a list that starts with "/" and "/acme/other" must still reach its
  // third entry. "/acme/payroll" shares its first bytes with "/acme/pay" but is another segment.
  // With no roots, "/acme" is one segment short, while "/acme/pay" is enough. The last row shows a
  // normalization error coming through unchanged.
  const vcase cases[] = {
      {"/acme/pay/src/**", {"/acme/pay"}, "/acme/pay/src/**", ""},
      {"/acme/pay/src/", {"acme/pay/"}, "/acme/pay/src/**", ""},
      // A backslash is a name character: "acme\pay" is one folder.
      {"/acme/pay/src/",
       {"acme\\pay/"},
       "",
       "intent pattern \"/acme/pay/src/\" prefix \"/acme/pay/src\" is outside slice included paths"},
      {"/acme/pay/src/**", {"/", "/acme/other", "/acme/pay/src"}, "/acme/pay/src/**", ""},
      {"/acme/pay/src/**",
       {"/acme/other"},
       "",
       "intent pattern \"/acme/pay/src/**\" prefix \"/acme/pay/src\" is outside slice included paths"},
      {"/acme/payroll/x", {"/acme/pay"}, "", "intent pattern \"/acme/payroll/x\" prefix \"/acme/payroll/x\" is "
                                             "outside slice included paths"},
      {"/acme/**",
       {},
       "",
       "intent pattern \"/acme/**\" prefix \"/acme\" is outside slice bounds: path must include account and slice "
       "segments: \"/acme\""},
      {"/acme/pay/*.go", {}, "/acme/pay/*.go", ""},
      {"/**/x", {"/acme/pay"}, "", "intent pattern \"/**/x\" must have a non-glob path prefix within the slice"},
      {"acme/x", {}, "", "intent pattern \"acme/x\" must start with '/'"},
  };
  for (const auto& c : cases) {
    auto got = ValidateSlicePattern(c.pattern, c.roots);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.pattern << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want);
    } else {
      ASSERT_FALSE(got.ok()) << c.pattern;
      EXPECT_EQ(got.error().Text(), c.err);
    }
  }
}

TEST(PatternsTest, ParseDuration) {
  struct dcase {
    std::string in;
    // Left as {} in the error rows, where it is not compared.
    Duration want;
    std::string err;
  };
  // The large values each stop at a different check. Twenty nines do not fit the day counter, so
  // the text is invalid. 106752 days fit the counter but not a Duration, whose nanoseconds end
  // within day 106752. 106751 days fit both, so they overflow only once 100000h is added, and
  // alone they reach the 7 day limit. "7d" equals that limit and passes; "7d1s" does not.
  const dcase cases[] = {
      {"2h", 2h, ""},
      {" 90m ", 90min, ""},
      {"1d", 24h, ""},
      {"2d12h", 60h, ""},
      {"1d30m", 24h + 30min, ""},
      {"7d", 168h, ""},
      {"168h", 168h, ""},
      {"500ms", 500ms, ""},
      {"7d1s", {}, "intent duration \"7d1s\" exceeds maximum 7d"},
      {"168h1s", {}, "intent duration \"168h1s\" exceeds maximum 7d"},
      {"-5m", {}, "intent duration \"-5m\" must be positive"},
      {"0s", {}, "intent duration \"0s\" must be positive"},
      {"", {}, "duration cannot be empty"},
      {"1.5d", {}, "invalid duration \"1.5d\""},
      {"d", {}, "invalid duration \"d\""},
      {"0d", {}, "invalid duration \"0d\""},
      {"1h1d", {}, "invalid duration \"1h1d\""},
      {"1d-1h", {}, "invalid duration \"1d-1h\""},
      {"1dx", {}, "invalid duration \"1dx\""},
      {"2x", {}, "invalid duration \"2x\": time: unknown unit \"x\" in duration \"2x\""},
      {"99999999999999999999d", {}, "invalid duration \"99999999999999999999d\""},
      {"106752d", {}, "duration \"106752d\" overflows"},
      // The day count fits, the sum with the rest does not.
      {"106751d100000h", {}, "duration \"106751d100000h\" overflows"},
      {"106751d", {}, "intent duration \"106751d\" exceeds maximum 7d"},
  };
  for (const auto& c : cases) {
    auto got = ParseDuration(c.in);
    if (c.err.empty()) {
      ASSERT_TRUE(got.ok()) << c.in << ": " << got.error().Text();
      EXPECT_EQ(*got, c.want) << c.in;
    } else {
      ASSERT_FALSE(got.ok()) << c.in;
      EXPECT_EQ(got.error().Text(), c.err) << c.in;
    }
  }
}

TEST(PatternsTest, FormatRemaining) {
  // The rows sit on both sides of each rounding step. 89s leaves 29s over the minute and stays
  // "1m", while 90s leaves 30s and becomes "2m". 24h59m30s rounds to 1500 minutes, which is one
  // day and 60 minutes, hence "1d1h"; 24h30m has no full hour after the day, so its minutes are
  // dropped. The largest Duration checks that rounding does not overflow.
  const std::pair<Duration, std::string> cases[] = {
      {0s, "expired"},
      {-5s, "expired"},
      {1ns, "1s"},
      {400ms, "1s"},
      {1499ms, "1s"},
      {1500ms, "2s"},  // halves away from zero
      {59600ms, "60s"},
      {60s, "1m"},
      {89s, "1m"},
      {90s, "2m"},
      {2h, "2h"},
      {2h + 29s, "2h"},
      {2h + 30s, "2h1m"},
      {26h + 40min, "1d2h"},
      {24h + 30min, "1d"},
      {24h + 59min + 30s, "1d1h"},
      {168h, "7d"},
      {Duration::max(), "106751d23h"},
  };
  // The count printed on failure is in nanoseconds.
  for (const auto& [in, want] : cases) EXPECT_EQ(FormatRemaining(in), want) << in.count();
}

}  // namespace
}  // namespace tw::intents
