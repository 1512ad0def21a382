/*
 * Drives the JSON scanner over short texts in its two uses. Built from the text alone, it answers
 * with bools and refuses strings the general parser would repair; built with
 * JSONStrings::kReplace, its calls return an Err that tests true on a fault, and strings are
 * repaired on the way. A scanner moves forward through its text, so the calls must follow the
 * order of the values in it, and finish or ExpectEnd then checks that nothing more follows. Where
 * scanner and parser should agree, the expected result comes from ParseSortedJSON and not from a
 * table.
 */
#include "base/json_scan.h"

#include <limits>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "base/text.h"

namespace tw {
namespace {

// The scanner takes a value exactly when the general parser does (it stops
// where it would fail), apart from what it leaves to that parser on purpose.
TEST(JSONScanner, SkipAgreesWithTheParser) {
  // No row states its expected answer, since the parser gives it at run time; the grouping below
  // only helps the reader. A new text can be added without deciding whether it is valid.
  const char* cases[] = {
      "{}", "[]", "0", "-0", "12", "-12", "1.5", "1e3", "1E-3", "-0.0e+1", "true", "false", "null", "\"\"",
      "\"a\\\"b\\\\c\\/\\b\\f\\n\\r\\t\"", "\"\\u00e9\\ud83d\\ude00\"", "\"\\u0000\"", " { \"a\" : [ 1 , {\"b\":null} ] } ",
      "[[[[[]]]]]", "{\"a\":{\"b\":{\"c\":[1,2,{\"d\":\"e\"}]}}}", "\"é\"",
      // Refused by both.
      "", "{", "}", "[1,]", "{\"a\":1,}", "{\"a\" 1}", "{a:1}", "01", "-", "1.", ".5", "1e", "+1", "tru", "nul",
      "\"abc", "\"a\\x\"", "\"\\u12\"", "\"\\ud83d\"", "\"\\ude00\"", "\"\\ud83d\\u0041\"", "\"a\x01\"", "{} {}",
      "[1 2]", "{\"a\":1 \"b\":2}", "NaN", "[1]x",
      // Too large for a double: refused by both; too small is zero.
      "1e400", "-1.5E309", "[184467E4073709551615]", "1e-400", "123456789012345678901234567890",
  };
  for (const char* text : cases) {
    SCOPED_TRACE(text);
    JSONScanner sc(text);
    // The skip takes one value, so texts such as "{} {}" and "[1]x" need finish to be refused:
    // their first value is whole by itself.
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
  // The limits of int64_t are taken and the next number beyond either is refused.
  // 18446744073709551616 is 2^64, which wraps to 0 in 64-bit arithmetic, so a check made only
  // after the digits are added up would miss it. 1.0 and 1e2 are whole in value but refused for
  // their form.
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
    // No accepted row wants -1, so a call that returns true without storing a number is caught.
    int64_t got = -1;
    // Only the pair has to refuse: for "007" the test leaves open whether readInt64 fails or stops
    // after the first digit and finish fails.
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
  // False means either the end of the object or a fault, and ok() tells them apart. Here the empty
  // inner object has ended, so the next nextMember goes on in the outer one and finds "c".
  EXPECT_FALSE(sc.nextMember(&key));
  EXPECT_TRUE(sc.ok());
  ASSERT_TRUE(sc.nextMember(&key));
  EXPECT_EQ(key, "c");
  // peek consumes nothing: the skipValue after it still takes the whole array.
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
  // The brackets balance, so depth alone can be the reason for the refusal.
  deep += std::string(300, ']');
  JSONScanner nested(deep);
  EXPECT_FALSE(nested.skipValue());
}

// The decoder's faults name what was expected and where.
TEST(JSONScanner, DecoderErrorsSayWhere) {
  struct Case {
    const char* name;
    std::string text;
    const char* want;
  };
  // Offsets count bytes from 0, with blanks passed first: in {"a" 1} the name ends at 3, the blank
  // is 4 and the fault is at 5. A bad literal is placed at its start, a bad escape at the
  // character after the backslash. The 10001st '[' stands at 10000, and its fault is given just
  // past it.
  const Case cases[] = {
      {"end of input", R"({"a":1)", "invalid JSON: unexpected end of input"},
      {"no colon", R"({"a" 1})", "invalid JSON at offset 5: expected ':'"},
      {"comma before close", R"({"a":1,})", "invalid JSON at offset 7: expected a member name"},
      {"bare key", "{a:1}", "invalid JSON at offset 1: expected a member name"},
      {"array separator", "[1 2]", "invalid JSON at offset 3: expected ',' or ']'"},
      {"object separator", R"({"a":1 "b":2})", "invalid JSON at offset 7: expected ',' or '}'"},
      {"array trailing comma", "[1,]", "invalid JSON at offset 3: expected a number"},
      {"bad escape", R"("a\x")", "invalid JSON at offset 3: invalid escape in string"},
      {"short unicode escape", R"("\u12")", "invalid JSON at offset 3: invalid \\u escape"},
      {"control byte", "\"a\x01\"", "invalid JSON at offset 2: control character in string"},
      {"bad literal", "nul", "invalid JSON at offset 0: invalid literal"},
      {"bad boolean", "tru", "invalid JSON at offset 0: expected true or false"},
      {"fraction without digits", "1.x", "invalid JSON at offset 2: expected a digit after '.'"},
      {"exponent without digits", "[1e]", "invalid JSON at offset 3: expected a digit in the exponent"},
      {"too deep", std::string(10001, '[') + std::string(10001, ']'), "invalid JSON at offset 10001: nested too deeply"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSONScanner sc(c.text, JSONStrings::kReplace);
    Err err = sc.SkipValue();
    ASSERT_TRUE(err);
    EXPECT_EQ(err.Text(), c.want);
  }
  // Nesting up to the bound is skipped whole, without the thread's stack.
  std::string deep = std::string(10000, '[') + std::string(10000, ']');
  JSONScanner sc(deep, JSONStrings::kReplace);
  EXPECT_FALSE(sc.SkipValue());
  EXPECT_FALSE(sc.ExpectEnd());
}

// What the fast path leaves to the general parser, the decoder reads as a
// standard decoder does.
TEST(JSONScanner, DecoderReplacesInvalidText) {
  struct Case {
    const char* name;
    std::string text;
    std::string want;
    bool exact;  // the fast path takes it too
  };
  // EF BF BD is U+FFFD. A high surrogate without its partner is replaced alone, and the escape
  // after it is still read, giving "A". The pair combines to 0x10000 + (0x3D << 10) + 0x200 =
  // U+1F600. The literal before "A" is split because A is a hex digit and would join the \xBD
  // escape.
  const Case cases[] = {
      {"invalid byte", "\"a\xff b\"", "a\xEF\xBF\xBD b", false},
      {"valid multibyte", "\"\xC3\xA9t\xC3\xA9\"", "\xC3\xA9t\xC3\xA9", true},
      {"lone high surrogate", R"("\ud83dx")", "\xEF\xBF\xBDx", false},
      {"high surrogate before another escape", R"("\ud83d\u0041")", "\xEF\xBF\xBD" "A", false},
      {"lone low surrogate", R"("\ude00")", "\xEF\xBF\xBD", false},
      {"pair", R"("\ud83d\ude00")", "\xF0\x9F\x98\x80", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    JSONScanner sc(c.text, JSONStrings::kReplace);
    std::string got;
    ASSERT_FALSE(sc.String(got));
    EXPECT_EQ(got, c.want);
    EXPECT_FALSE(sc.ExpectEnd());

    // The fast path takes none of the faulty ones, so the general parser
    // decides them.
    JSONScanner exact(c.text);
    std::string exactGot;
    EXPECT_EQ(exact.readString(&exactGot) && exact.finish(), c.exact);
    if (c.exact) {
      EXPECT_EQ(exactGot, c.want);
    }
  }
  // A view holds only text a copy would not have changed.
  JSONScanner view("\"a\xff\"", JSONStrings::kReplace);
  std::string_view got;
  // A view has no room for a repaired text, so this is refused even with kReplace, where String
  // turns such a byte into U+FFFD.
  EXPECT_FALSE(view.readStringView(&got));
}

TEST(JSONScanner, DecoderMembersAndNumbers) {
  JSONScanner sc(R"( {"Size": 12, "kind": 255, "skip": {"x": [1, "y", null]}, "flag": true, "big": 256} )",
                 JSONStrings::kReplace);
  ASSERT_FALSE(sc.BeginObject());
  std::string key;
  bool more = false;
  int64_t size = 0;
  uint64_t kind = 0;
  bool flag = false;
  ASSERT_FALSE(sc.NextKey(key, more));
  ASSERT_TRUE(more);
  // Names match without regard to case, in either direction: "Size" with "size" here, "kind" with
  // "Kind" below. Length still counts, as "skip" does not match "skips".
  EXPECT_TRUE(FieldMatch(key, "size"));
  ASSERT_FALSE(sc.Int64(size));
  EXPECT_EQ(size, 12);
  ASSERT_FALSE(sc.NextKey(key, more));
  EXPECT_TRUE(FieldMatch(key, "Kind"));
  // The bound is inclusive: 255 passes here and 256 is refused further down.
  ASSERT_FALSE(sc.Uint64(kind, 255));
  EXPECT_EQ(kind, 255u);
  ASSERT_FALSE(sc.NextKey(key, more));
  EXPECT_FALSE(FieldMatch(key, "skips"));
  ASSERT_FALSE(sc.SkipValue());
  ASSERT_FALSE(sc.NextKey(key, more));
  ASSERT_FALSE(sc.Bool(flag));
  EXPECT_TRUE(flag);
  ASSERT_FALSE(sc.NextKey(key, more));
  Err err = sc.Uint64(kind, 255);
  ASSERT_TRUE(err);
  EXPECT_EQ(err.Text(), "invalid JSON: number 256 is out of range for an unsigned integer up to 255");
  // The number out of range was consumed, so its fault does not stop the scan: NextKey reaches the
  // closing brace, reported by more = false and not by an Err.
  ASSERT_FALSE(sc.NextKey(key, more));
  EXPECT_FALSE(more);
  EXPECT_FALSE(sc.ExpectEnd());

  // The last text is one above the int64_t maximum. 1e3 equals 1000 but is refused for its form,
  // and the message quotes each number as written.
  for (const char* text : {"1.5", "1e3", "9223372036854775808"}) {
    SCOPED_TRACE(text);
    JSONScanner num(text, JSONStrings::kReplace);
    int64_t v = 0;
    Err e = num.Int64(v);
    ASSERT_TRUE(e);
    EXPECT_EQ(e.Text(), fmt::format("invalid JSON: number {} is not a 64-bit integer", text));
  }
}

}  // namespace
}  // namespace tw
