/*
 * Checks the string helpers and oneLineSummary with fixed inputs and expected outputs. The cases
 * lean on the edges: Unicode spaces, invalid bytes, letters outside ASCII, texts of unequal length
 * and cuts at the length limit.
 */
#include "base/strings.h"

#include <algorithm>

#include <gtest/gtest.h>

#include "base/line_summary.h"

namespace tw {
namespace {

TEST(StringsTest, TrimSpace) {
  struct Case {
    const char* name;
    std::string in, want;
  } cases[] = {
      {"ascii", "  a b \t\n", "a b"},
      {"no-break space and ideographic space", "\u00a0x\u3000", "x"},
      {"only spaces", " \u2003 ", ""},
      {"keeps inner", "\u2028a\u00a0b\u2029", "a\u00a0b"},
      {"invalid trailing byte stays", "a\xff", "a\xff"},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, TrimSpace(c.in));
  }
}

TEST(StringsTest, CaseFolding) {
  EXPECT_EQ("acme-team", ToLowerUnicode("ACME-Team"));
  // The accented words reach mappings that plain letters do not: the Greek ones need the separate
  // offsets for capitals with tonos.
  EXPECT_EQ("ärger", ToLowerUnicode("ÄRGER"));
  EXPECT_EQ("σίγμα", ToLowerUnicode("ΣΊΓΜΑ"));
  EXPECT_EQ("ύδωρ", ToLowerUnicode("ΎΔΩΡ"));
  EXPECT_TRUE(EqualFold("Zorn", "zORN"));
  EXPECT_TRUE(EqualFold("ÉTÉ", "été"));
  EXPECT_FALSE(EqualFold("zorn", "zorm"));
  // The ASCII shortcut: only letters fold, lengths count, and a non-ASCII
  // rest still goes through the tables.
  EXPECT_FALSE(EqualFold("@", "`"));
  // These differ by 0x20 just as the two cases of a letter do, yet lie past 'z' once the bit is
  // set.
  EXPECT_FALSE(EqualFold("[x", "{x"));
  EXPECT_FALSE(EqualFold("Content-Length", "Content-Lengt"));
  EXPECT_TRUE(EqualFold("", ""));
  EXPECT_TRUE(EqualFold("Über-Zorn", "üBER-zorn"));
  EXPECT_TRUE(EqualFold("ab-Über", "AB-üBER"));
  // The lengths differ only after the first non-ASCII character, so the lower-casing path has to
  // notice it.
  EXPECT_FALSE(EqualFold("ab-Über", "AB-üBERx"));
}

TEST(StringsTest, SplitJoin) {
  EXPECT_EQ((std::vector<std::string>{"a", "", "b"}), Split("a,,b", ","));
  EXPECT_EQ((std::vector<std::string>{""}), Split("", ","));
  EXPECT_EQ("a, b", Join({"a", "b"}, ", "));
  EXPECT_TRUE(HasPrefix("cs_abc", "cs_"));
  EXPECT_TRUE(HasSuffix("x.json", ".json"));
  // A suffix longer than the text is simply no match.
  EXPECT_FALSE(HasSuffix("a", "abc"));
}

TEST(StringsTest, OneLineSummary) {
  std::string longText;
  for (int i = 0; i < 25; i++) longText += "abcdefghi\n";  // 250 bytes with breaks
  std::string s = oneLineSummary(longText);
  // The limit of 200 bytes includes the dots: 197 bytes of text and 3 of "...".
  EXPECT_EQ(s.size(), 200u);
  std::string flat = longText;
  std::replace(flat.begin(), flat.end(), '\n', ' ');
  EXPECT_EQ(s, flat.substr(0, 197) + "...");
  EXPECT_EQ(oneLineSummary("  a\nb  "), "a b");
  // Exactly 200 bytes still fit, so nothing is cut.
  EXPECT_EQ(oneLineSummary(std::string(200, 'x')), std::string(200, 'x'));
  // Never inside a character: "é" at bytes 196-197 is dropped whole.
  std::string accents = std::string(196, 'x') + "\xc3\xa9" + std::string(10, 'y');
  EXPECT_EQ(oneLineSummary(accents), std::string(196, 'x') + "...");
}

}  // namespace
}  // namespace tw
