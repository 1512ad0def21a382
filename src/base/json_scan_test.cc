#include "base/json_scan.h"

#include <limits>

#include <gtest/gtest.h>

#include "base/json.h"

namespace tw {
namespace {

// The scanner takes a value exactly when the general parser does (it stops
// where it would fail), apart from what it leaves to that parser on purpose.
TEST(JSONScanner, SkipAgreesWithTheParser) {
  const char* cases[] = {
      "{}", "[]", "0", "-0", "12", "-12", "1.5", "1e3", "1E-3", "-0.0e+1", "true", "false", "null", "\"\"",
      "\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\"", "\"\\u00e9\\ud83d\\ude00\"", "\"\\u0000\"", " { \"a\" : [ 1 , {\"b\":null} ] } ",
      "[[[[[]]]]]", "{\"a\":{\"b\":{\"c\":[1,2,{\"d\":\"e\"}]}}}", "\"é\"",
      // Refused by both.
      "", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "-", "1.", ".5", "1e", "+1", "tru", "nul",
      "\"abc", "\"a\\x\"", "\"\\u12\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"a\x01\"", "{} {}",
      "[1 2]", "{\"a\":1 \"b\":2}", "NaN", "[1]x",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    JSONScanner sc(text);
    bool scanned = sc.skipValue() && sc.finish();
    EXPECT_EQ(scanned, ParseSortedJSON(text).ok());
  }
}

TEST(JSONScanner, ReadsStringsAsTheParserDoes) {
  const char* cases[] = {"\"plain\"", "\"q\\\"b\\\\s\\/\"", "\"\\b\\f\\n\\r\\t\"", "\"\\u00e9\\u4e2d\"",
                         "\"\\ud83d\\ude00 smile\"", "\"\\u0000nul\"", "\"ünï\""};
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    JSONScanner sc(text);
    std::string got;
    ASSERT_TRUE(sc.readString(&got));
    EXPECT_TRUE(sc.finish());
    EXPECT_EQ(got, ParseSortedJSON(text)->get<std::string>());
  }
}

TEST(JSONScanner, Integers) {
  struct Case {
    const char* text;
    bool ok;
    int64_t want;
  };
  const Case cases[] = {
      {"0", true, 0},
      {"-0", true, 0},
      {"42", true, 42},
      {"9223372036854775807", true, std::numeric_limits<int64_t>::max()},
      {"-9223372036854775808", true, std::numeric_limits<int64_t>::min()},
      {"9223372036854775808", false, 0},
      {"-9223372036854775809", false, 0},
      {"18446744073709551616", false, 0},
      {"1.0", false, 0},
      {"1e2", false, 0},
      {"007", false, 0},
      {"\"7\"", false, 0},
      {"null", false, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    JSONScanner sc(c.text);
    int64_t got = -1;
    bool ok = sc.readInt64(&got) && sc.finish();
    EXPECT_EQ(ok, c.ok);
    if (c.ok) {
      EXPECT_EQ(got, c.want);
    }
  }
}

TEST(JSONScanner, MembersAndWhatItLeavesToTheParser) {
  JSONScanner sc(" {\"a\": \"x\", \"b\" :{ }, \"c\":[1]} ");
  std::string key, value;
  ASSERT_TRUE(sc.beginObject());
  ASSERT_TRUE(sc.nextMember(&key));
  EXPECT_EQ(key, "a");
  ASSERT_TRUE(sc.readString(&value));
  EXPECT_EQ(value, "x");
  ASSERT_TRUE(sc.nextMember(&key));
  EXPECT_EQ(key, "b");
  ASSERT_TRUE(sc.beginObject());
  EXPECT_FALSE(sc.nextMember(&key));
  EXPECT_TRUE(sc.ok());
  ASSERT_TRUE(sc.nextMember(&key));
  EXPECT_EQ(key, "c");
  EXPECT_EQ(sc.peek(), '[');
  ASSERT_TRUE(sc.skipValue());
  EXPECT_FALSE(sc.nextMember(&key));
  EXPECT_TRUE(sc.finish());

  // The general parser replaces invalid UTF-8 and skips a byte-order mark;
  // the scanner takes neither.
  for (std::string text : {std::string("\"a\xff\""), std::string("\xEF\xBB\xBF{}")}) {
    JSONScanner bad(text);
    EXPECT_FALSE(bad.skipValue() && bad.finish());
  }
  // Too deep for the bounded skip: left to the parser.
  std::string deep(300, '[');
  deep += std::string(300, ']');
  JSONScanner nested(deep);
  EXPECT_FALSE(nested.skipValue());
}

}  // namespace
}  // namespace tw
