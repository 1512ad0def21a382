/*
 * Checks the text helpers and the float formatting of base/number_format.h against fixed expected
 * results. The larger groups are tables of inputs and wanted outputs walked by one loop, with
 * SCOPED_TRACE naming the row that failed; the rest are single expectations. The tests share no
 * state, so they can run in any order. Many rows sit on a boundary, such as the last valid code
 * point beside the first one above it, so a changed limit shows up as a failed row.
 */
#include "base/text.h"

#include <cmath>

#include <gtest/gtest.h>

#include "base/number_format.h"

namespace tw {
namespace {

TEST(DecodeRune, Table) {
  struct Case {
    const char* name;
    // Many of these inputs are not valid UTF-8, so they are spelled as byte escapes.
    std::string in;
    char32_t rune;
    size_t size;
  };
  const Case cases[] = {
      {"empty", "", kRuneError, 0},
      {"ascii", "a", 'a', 1},
      {"two bytes", "é", 0xE9, 2},
      {"three bytes", "日", 0x65E5, 3},
      {"four bytes", "😀", 0x1F600, 4},
      {"encoded replacement is valid", "\xEF\xBF\xBD", kRuneError, 3},
      {"lone continuation", "\x80", kRuneError, 1},
      {"overlong two", "\xC0\xAF", kRuneError, 1},
      {"overlong three", "\xE0\x80\xAF", kRuneError, 1},
      {"surrogate", "\xED\xA0\x80", kRuneError, 1},
      {"above max", "\xF4\x90\x80\x80", kRuneError, 1},
      {"max", "\xF4\x8F\xBF\xBF", 0x10FFFF, 4},
      {"truncated", "\xE2\x82", kRuneError, 1},
      {"bad continuation", "\xE2\x28\xA1", kRuneError, 1},
      {"f5", "\xF5\x80\x80\x80", kRuneError, 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto d = DecodeRune(c.in);
    EXPECT_EQ(static_cast<uint32_t>(c.rune), static_cast<uint32_t>(d.rune));
    EXPECT_EQ(c.size, d.size);
  }
}

TEST(UTF8, ValidAndReplace) {
  EXPECT_TRUE(ValidUTF8("héllo 😀"));
  EXPECT_FALSE(ValidUTF8("a\xff"));
  EXPECT_FALSE(ValidUTF8("\xED\xA0\x80"));
  // The literal is split before the b because b is a hex digit and would be taken into the \xff
  // escape. The cut-off E2 82 becomes two U+FFFD here and a single one in ToValidUTF8.
  EXPECT_EQ("a\uFFFDb\uFFFD\uFFFD", ReplaceInvalidUTF8("a\xff" "b\xE2\x82"));
  EXPECT_EQ("a\uFFFDb\uFFFD", ToValidUTF8("a\xff" "b\xE2\x82"));
  // A valid U+FFFD ends a run; ASCII past the eight-byte fast path is checked too.
  EXPECT_EQ("\uFFFD\uFFFD\uFFFDx", ToValidUTF8("\xff\xfe\uFFFD\xC0\xC1x"));
  // Sixteen ASCII bytes fill two eight-byte steps, which leaves the bad byte to the slower path.
  EXPECT_EQ("0123456789abcdef\uFFFD", ToValidUTF8("0123456789abcdef\x80"));
  EXPECT_FALSE(ValidUTF8("0123456789abcdef\x80"));
  std::string s;
  AppendRune(s, 0x1F600);
  AppendRune(s, 0xD800);
  AppendRune(s, 'x');
  EXPECT_EQ("😀\uFFFDx", s);
}

TEST(GoQuote, Table) {
  struct Case {
    const char* name;
    // A std::string and not a C string: the nul row holds a zero byte, which would end the input
    // early.
    std::string in;
    const char* want;
  };
  const Case cases[] = {
      {"empty", "", R"("")"},
      {"plain", "abc def", R"("abc def")"},
      {"quote and backslash", "a\"b\\c", R"("a\"b\\c")"},
      {"named escapes", "\a\b\f\n\r\t\v", R"("\a\b\f\n\r\t\v")"},
      {"nul", std::string(1, '\0'), R"("\x00")"},
      {"escape char", "\x1b[0m", R"("\x1b[0m")"},
      {"del", "\x7f", R"("\x7f")"},
      {"invalid byte", "a\xff", R"("a\xff")"},
      {"truncated", "\xE2\x82", R"("\xe2\x82")"},
      {"printable non-ASCII kept", "héllo 日本 😀", "\"héllo 日本 😀\""},
      {"no-break space", "\u00A0", R"("\u00a0")"},
      {"next line", "\u0085", R"("\u0085")"},
      {"zero width space", "\u200B", R"("\u200b")"},
      {"byte order mark", "\uFEFF", R"("\ufeff")"},
      {"line separator", "\u2028", R"("\u2028")"},
      {"private use", "\uE000", R"("\ue000")"},
      {"unassigned", "\u0378", R"("\u0378")"},
      {"supplementary private use", "\U000F0000", R"("\U000f0000")"},
      {"encoded replacement prints", "\uFFFD", "\"\uFFFD\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, GoQuote(c.in));
  }
}

TEST(FieldsAndTrim, Table) {
  using V = std::vector<std::string>;
  EXPECT_EQ((V{"a", "b", "c"}), Fields("  a  b\tc\n"));
  EXPECT_EQ(V{}, Fields(" \t "));
  // These spaces take two and three bytes in UTF-8, so splitting has to go by rune and not by
  // byte.
  EXPECT_EQ((V{"x", "y"}), Fields("\u00A0x\u3000y\u00A0"));
  // An invalid byte is part of a field and is copied unchanged, not replaced.
  EXPECT_EQ((V{"a\xff"}), Fields(" a\xff "));
  EXPECT_EQ("b", TrimPrefix("ab", "a"));
  EXPECT_EQ("ab", TrimPrefix("ab", "b"));
  EXPECT_EQ("a", TrimSuffix("ab", "b"));
}

TEST(CaseASCII, Table) {
  EXPECT_TRUE(EqualFoldASCII("Main", "mAIN"));
  EXPECT_FALSE(EqualFoldASCII("main", "mains"));
  // '[' and '{' are 0x20 apart, just like the two cases of a letter, so folding by that bit alone
  // would wrongly make them equal.
  EXPECT_FALSE(EqualFoldASCII("a[", "A{"));
}

// The rows pin where the exponent form begins: 999999 and 0.0001 stay plain, while 1e6 and 1e-5 do
// not. The sum 0.1 + 0.2 needs all 17 digits to read back as the same double, and negative zero
// keeps its sign.
TEST(FormatFloat, ShortestG) {
  struct Case {
    double in;
    const char* want;
  };
  const Case cases[] = {
      {123456, "123456"},
      {999999, "999999"},
      {1e6, "1e+06"},
      {2e6, "2e+06"},
      {1234567, "1.234567e+06"},
      {1e-5, "1e-05"},
      {0.0001, "0.0001"},
      {0.00012345, "0.00012345"},
      {0.5, "0.5"},
      {0, "0"},
      {-0.0, "-0"},
      {100, "100"},
      {-42.25, "-42.25"},
      {1e21, "1e+21"},
      {1e100, "1e+100"},
      {1.5e-300, "1.5e-300"},
      {5e-324, "5e-324"},
      {0.1 + 0.2, "0.30000000000000004"},
      {12345.678, "12345.678"},
      {NAN, "NaN"},
      {INFINITY, "+Inf"},
      {-INFINITY, "-Inf"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(c.want, FormatFloatG(c.in));
  }
}

// The 'e' form pads the exponent to two digits, as in -1e-07, while the JSON form writes 1e-7.
TEST(FormatFloat, EAndF) {
  EXPECT_EQ("0e+00", FormatFloat(0, 'e'));
  EXPECT_EQ("1.2345e+03", FormatFloat(1234.5, 'e'));
  EXPECT_EQ("-1e-07", FormatFloat(-1e-7, 'e'));
  EXPECT_EQ("1000000000000000000000", FormatFloat(1e21, 'f'));
  EXPECT_EQ("0.0000001", FormatFloat(1e-7, 'f'));
  EXPECT_EQ("1.5", FormatFloat(1.5, 'f'));
  EXPECT_EQ("1e-7", FormatJSONFloat(1e-7));
  EXPECT_EQ("1.2e-10", FormatJSONFloat(1.2e-10));
  EXPECT_EQ("1e+21", FormatJSONFloat(1e21));
  EXPECT_EQ("1e-100", FormatJSONFloat(1e-100));
}

}  // namespace
}  // namespace tw
