/*
 * Runs the glob matcher through its public calls and compares answers with fixed tables.
 * Well-formed patterns go through GlobMatch with a path and the expected answer; malformed ones go
 * through ValidateGlob, where text, byte offset and reason are checked. The remaining tests match
 * one compiled Glob several times, copy it, and feed it patterns that would make a naive
 * backtracking matcher run practically without end.
 */
#include "base/glob.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(GlobTest, Matches) {
  struct Case {
    const char* pattern;
    const char* path;
    bool want;
  } cases[] = {
      // Literals and single-segment wildcards.
      {"a.txt", "a.txt", true},
      {"a.txt", "b/a.txt", false},
      {"A.txt", "a.txt", false},
      {"*.go", "main.go", true},
      {"*.go", ".go", true},
      {"*.go", "cmd/main.go", false},
      {"*", "", true},
      {"a*b*c", "aXbYbZc", true},
      {"a*b*c", "aXbYbZ", false},
      {"a?c", "abc", true},
      {"a?c", "a/c", false},
      {"a?c", "ac", false},
      {"??", "é", false},
      {"?", "é", true},
      {"*é", "xxé", true},
      // Classes.
      {"[abc].txt", "b.txt", true},
      {"[abc].txt", "d.txt", false},
      {"[!abc].txt", "d.txt", true},
      {"[^abc].txt", "a.txt", false},
      {"[a-c]x", "bx", true},
      {"[]a]", "]", true},
      {"[!]a]", "b", true},
      {"[a\\]]", "]", true},
      {"[a-]", "-", true},
      {"[[:digit:]]*", "7up", true},
      {"[[:upper:][:digit:]]", "q", false},
      {"[é-ë]", "ê", true},
      {"a[/]b", "a/b", false},
      // Braces.
      {"*.{go,rs}", "x.rs", true},
      {"*.{go,rs}", "x.c", false},
      {"{a,b/c}/d", "b/c/d", true},
      {"x{,.bak}", "x", true},
      {"x{a,{b,c}}y", "xcy", true},
      {"a,b}", "a,b}", true},
      {"\\{a,b\\}", "{a,b}", true},
      {"\\{a,b\\}", "a", false},
      // Escapes.
      {"\\*", "*", true},
      {"\\*", "x", false},
      {"a\\ ", "a ", true},
      {"\\#x", "#x", true},
      // Globstar.
      {"**", "a/b/c", true},
      {"**/b", "b", true},
      {"**/b", "a/x/b", true},
      {"**/b", "a/bb", false},
      {"a/**/b", "a/b", true},
      {"a/**/b", "a/x/y/b", true},
      {"a/**/b", "ab", false},
      {"a/**", "a/x", true},
      {"a/**", "a/x/y", true},
      {"a/**", "a", false},
      {"a/**/**/b", "a/b", true},
      {"**/*.log", "x/y/z.log", true},
      {"**/*.log", "z.log", true},
      {"a**b", "aXXb", true},
      {"a**b", "a/b", false},
      {"x/**b", "x/yb", true},
      {"/acme/app/**", "/acme/app/src/a.go", true},
      {"acme/app/**/*.go", "acme/app/main.go", true},
      {"acme/app/**/*.go", "acme/lib/main.go", false},
  };
  for (const auto& c : cases) {
    // The rows share the same assertion lines, so the trace is what tells which pattern and path
    // failed.
    SCOPED_TRACE(std::string(c.pattern) + " ~ " + c.path);
    auto got = GlobMatch(c.pattern, c.path);
    // ASSERT stops the test here, because the next line dereferences the result and a failed one
    // holds no bool.
    ASSERT_TRUE(got.ok()) << got.error().Text();
    EXPECT_EQ(c.want, *got);
  }
}

// Unclosed classes and braces are reported at their opening byte, not at the end of the pattern:
// "x{a,b" gives 1. In the last row ten pairs make 2^10 = 1024 alternatives, which is still
// allowed; the eleventh pair starts at byte 10 * 5 = 50 and would double that.
TEST(GlobTest, Malformed) {
  struct Case {
    const char* pattern;
    size_t offset;
    const char* text;
  } cases[] = {
      {"a[bc", 1, "malformed glob \"a[bc\": unclosed character class at byte 1"},
      {"[]", 0, "malformed glob \"[]\": unclosed character class at byte 0"},
      {"[a\\", 0, "malformed glob \"[a\\\\\": unclosed character class at byte 0"},
      {"x{a,b", 1, "malformed glob \"x{a,b\": unclosed brace at byte 1"},
      {"{a,{b}", 0, "malformed glob \"{a,{b}\": unclosed brace at byte 0"},
      {"ab\\", 2, "malformed glob \"ab\\\\\": trailing backslash at byte 2"},
      {"[z-a]", 1, "malformed glob \"[z-a]\": reversed range z-a in character class at byte 1"},
      {"[[:letters:]]", 1, "malformed glob \"[[:letters:]]\": unknown character class [:letters:] at byte 1"},
      {"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}", 50,
       "malformed glob \"{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}{a,b}\": more than 1024 brace "
       "alternatives at byte 50"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.pattern);
    Err e = ValidateGlob(c.pattern);
    ASSERT_TRUE(e);
    EXPECT_EQ(c.text, e.Text());
    // The typed node gives the offset as a number, so it is checked apart from the one printed in
    // the text.
    const auto* syntax = e.As<GlobSyntaxError>();
    ASSERT_NE(nullptr, syntax);
    EXPECT_EQ(c.offset, syntax->offset());
    EXPECT_FALSE(GlobMatch(c.pattern, "a").ok());
  }
  // Nesting is bounded before anything recurses that deep.
  std::string nested = "x" + std::string(100000, '{') + "a" + std::string(100000, '}');
  // The "x" takes byte 0 and the 200 permitted braces take bytes 1 to 200, so the first one too
  // many is at byte 201.
  Err deep = ValidateGlob(nested);
  ASSERT_TRUE(deep);
  EXPECT_EQ(201u, deep.As<GlobSyntaxError>()->offset());
  EXPECT_EQ("braces nested more than 200 deep", deep.As<GlobSyntaxError>()->reason());
  // Exactly 200 levels still compile, which pins the limit from the other side.
  EXPECT_TRUE(*GlobMatch(std::string(200, '{') + "a" + std::string(200, '}'), "a"));
  // An Err converts to true when it holds an error, so EXPECT_FALSE means the pattern is well
  // formed.
  EXPECT_FALSE(ValidateGlob("a,b}"));
  EXPECT_FALSE(ValidateGlob(""));
}

TEST(GlobTest, CompiledPatternIsReusable) {
  auto g = Glob::Compile("src/**/*_test.{cc,go}");
  ASSERT_TRUE(g.ok());
  EXPECT_EQ("src/**/*_test.{cc,go}", g->Pattern());
  EXPECT_TRUE(g->Match("src/a/b/x_test.cc"));
  EXPECT_TRUE(g->Match("src/x_test.go"));
  EXPECT_FALSE(g->Match("src/x_test.h"));
  Glob copy = *g;
  EXPECT_TRUE(copy.Match("src/y_test.cc"));
}

// Backtracking stays polynomial on patterns built to explode.
TEST(GlobTest, NoExponentialBacktracking) {
  // No time is measured: exponential backtracking would show as a test that does not finish. The
  // path has no "b", so each way of placing the stars has to fail.
  std::string path(200, 'a');
  EXPECT_FALSE(*GlobMatch("*a*a*a*a*a*a*a*a*a*a*b", path));
  std::string deep;
  for (int i = 0; i < 60; i++) deep += "a/";
  deep += "c";
  // The last segment is "c", so the final "b" cannot match however the globstars share out the
  // sixty "a" segments.
  EXPECT_FALSE(*GlobMatch("**/a/**/a/**/a/**/a/**/b", deep));
}

}  // namespace
}  // namespace tw
