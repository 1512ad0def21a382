#include "pathintent/glob_overlap.h"

#include <random>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tw::intents {
namespace {

TEST(GlobOverlapTest, PatternsOverlap) {
  struct ocase {
    std::string a, b;
    bool want;
  };
  const ocase cases[] = {
      {"/acme/pay", "/acme/pay/src/x", true},
      {"/acme/pay", "/acme/payroll", false},
      {"/acme/pay/", "/acme/pay", true},
      {"/acme/pay", "/acme/pay/src/*.txt", true},
      {"/acme/pay/*/x", "/acme/pay/lib/**", true},
      {"/acme/x/**", "/acme/y/*", false},
      {"/acme/pay/*.txt", "/acme/pay/*.md", false},
      {"/acme/pay/a*", "/acme/pay/*b", true},
      {"/acme/pay/a*c", "/acme/pay/*b", false},
      {"/acme/pay/[bc]x", "/acme/pay/[cd]x", true},
      {"/acme/pay/[ab]", "/acme/pay/[cd]", false},
      {"/acme/pay/[!a]", "/acme/pay/b", true},
      {"/acme/pay/[!a]", "/acme/pay/a", false},
      {"/acme/pay/[a-c]", "/acme/pay/[^abc]", false},
      {"/acme/pay/{src,lib}/**", "/acme/pay/lib/x", true},
      {"/acme/pay/{src,lib}/**", "/acme/pay/doc/x", false},
      // Only the first 32 brace variants count: 1/1 up to 6/2.
      {"/acme/pay/{1,2,3,4,5,6}/{1,2,3,4,5,6}", "/acme/pay/6/6", false},
      {"/acme/pay/{1,2,3,4,5,6}/{1,2,3,4,5,6}", "/acme/pay/6/2", true},
      // Nested groups count every choice of every group: the 48 variants of
      // this one stop before "d".
      {"/acme/{a,{b,{c,x,{b,{c,d}}}}}", "/acme/d", false},
      {"/acme/{a,{b,{c,x,{b,{c,d}}}}}", "/acme/x", true},
      // Segments are cut at every "/", inside a class too.
      {"/acme/pay/[a/]", "/acme/pay/a", false},
      {"/acme/**", "/acme", true},
      {"/acme/**", "/acme/pay/deep/*.go", true},
      {"/acme/**", "/other/x", false},
      {"/**", "/acme/pay/x", true},
      {"/acme/pay/[x", "/acme/pay/[x", true},
      {"/acme/pay/[x", "/acme/pay/?x", true},
      {"/acme/pay/[x", "/acme/pay/ax", false},
      {"/acme/pay/**/z/**", "/acme/pay/a/**/b", true},
      {"/acme/pay/**/*.go", "/acme/pay/*.md", false},
      {"/acme/pay/**/*.go", "/acme/pay/x.md", true},  // below the plain path
      {"/acme/pay/a/**/b", "/acme/pay/a/b", true},
      // Three stars alone are "**" to the matcher too.
      {"/acme/***", "/acme/pay/x", true},
      {"{a,***,2}", "e/a", true},
      {"/acme/***/b", "/acme/x/y/b", true},
      {"/acme/a***/b", "/acme/x/y/b", false},
      // Classes and "?" take one character as the matcher decodes it: a
      // UTF-8 sequence, or a byte that starts none (U+FFFD).
      {"/acme/[\xff]", "/acme/\xff", true},
      {"/acme/[\xfe]", "/acme/\xff", true},
      {"/acme/[\xc3\xa9]", "/acme/\xc3\xa9", true},
      {"/acme/[\xc3\xa9]", "/acme/\xc3\xa8", false},
      {"/acme/?", "/acme/\xc3\xa9", true},
      {"/acme/?x", "/acme/\xc3\xa9x", true},
      {"/acme/[!a]", "/acme/\xc3\xa9", true},
      // Two classes that share only characters past ASCII.
      {"/acme/[\xc3\xa0-\xc3\xbf]", "/acme/[\xc3\xa9]", true},
      {"/acme/[!\xc3\xa0-\xc3\xa9]", "/acme/[\xc3\xa0-\xc3\xaa]", true},
      {"/acme/[!\xc3\xa0-\xc3\xa4\xc3\xa6-\xc3\xbf]", "/acme/[\xc3\xa0-\xc3\xbf]", true},
      {"/acme/[\xc3\xa0-\xc3\xa9]", "/acme/[!\xc3\xa0-\xc3\xbf]", false},
      {"/acme/[\xc3\xa0-\xc3\xa9]", "/acme/[[:alpha:]]", false},
      {"", "/acme", false},
      {"/acme", "", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(PatternsOverlap(c.a, c.b), c.want) << c.a << " vs " << c.b;
    EXPECT_EQ(PatternsOverlap(c.b, c.a), c.want) << c.b << " vs " << c.a;
  }
}

TEST(GlobOverlapTest, MatchesPathAndOverlappingPaths) {
  struct mcase {
    std::string pattern, path;
    bool want;
  };
  const mcase cases[] = {
      {"/acme/pay", "/acme/pay", true},         {"/acme/pay", "/acme/pay/x/y", true},
      {"/acme/pay/", "/acme/pay/x", true},       {"/acme/pay", "/acme/payroll", false},
      {"/acme/pay/*.go", "/acme/pay/a.go", true}, {"/acme/pay/*.go", "/acme/pay/x/a.go", false},
      {"/acme/pay/**/*.go", "/acme/pay/a.go", true}, {"/acme/pay/**", "/acme/pay/x/y", true},
      {"/acme/[z-a]", "/acme/b", false},  // a matcher error is no match
      // The literal tail that every match ends with stops at any syntax.
      {"/acme/*.{md,go}", "/acme/x.go", true},   {"/acme/a[.]md", "/acme/a.md", true},
      {"/acme/*a,b", "/acme/xa,b", true},         {"/acme/*.md", "/acme/x.mdx", false},
      {"", "/acme", false},                       {"/acme", "", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MatchesPath(c.pattern, c.path), c.want) << c.pattern << " " << c.path;

  EXPECT_EQ(OverlappingPaths("/acme/pay/**", {"/acme/pay/b", "/acme/pay/a", "/acme/pay/b", "/acme/other"}),
            (std::vector<std::string>{"/acme/pay/a", "/acme/pay/b"}));
  // The literal lead of the pattern selects a range; paths that sort inside
  // it without matching, and matches next to it, are both handled.
  EXPECT_EQ(OverlappingPaths("/acme/pay", {"/acme/pay!", "/acme/pay/x", "/acme/pay", "/acme/pa", "/acme/pay0"}),
            (std::vector<std::string>{"/acme/pay", "/acme/pay/x"}));
  EXPECT_EQ(OverlappingPaths("/acme/p?y/x", {"/acme/pay/x", "/acme/poy/x", "/acme/pay/y", "/acmf/pay/x"}),
            (std::vector<std::string>{"/acme/pay/x", "/acme/poy/x"}));
  EXPECT_TRUE(OverlappingPaths("", {"/a"}).empty());
  EXPECT_TRUE(OverlappingPaths("/a", {}).empty());
}

// Brace expansion as repeated passes over the work list, each expanding
// the innermost group of every text: the slow form the fast one must equal.
std::vector<std::string> expandByPasses(const std::string& p, size_t limit) {
  std::vector<std::string> work{p};
  while (true) {
    std::vector<std::string> next;
    bool expandedAny = false;
    for (const auto& w : work) {
      size_t open = std::string::npos, close = std::string::npos;
      for (size_t i = 0; i < w.size(); i++) {
        if (w[i] == '{') open = i;
        if (w[i] == '}' && open != std::string::npos) {
          close = i;
          break;
        }
      }
      if (close == std::string::npos) {
        next.push_back(w);
        continue;
      }
      expandedAny = true;
      for (const auto& alt : Split(w.substr(open + 1, close - open - 1), ",")) {
        next.push_back(w.substr(0, open) + alt + w.substr(close + 1));
        if (next.size() == limit) return next;
      }
    }
    if (!expandedAny || next.size() >= limit) return next;
    work = std::move(next);
  }
}

TEST(GlobOverlapTest, ExpandBracesEqualsRepeatedPasses) {
  EXPECT_EQ(expandBraces("x{a,{b,c}}", 32), (std::vector<std::string>{"xa", "xb", "xa", "xc"}));
  EXPECT_EQ(expandBraces("a{}b", 32), (std::vector<std::string>{"ab"}));
  EXPECT_EQ(expandBraces("}{a,b", 32), (std::vector<std::string>{"}{a,b"}));
  std::mt19937 rng(7);
  const char alphabet[] = "{},{},ab";
  for (int n = 0; n < 20000; n++) {
    std::string p;
    size_t len = rng() % 16;
    for (size_t i = 0; i < len; i++) p += alphabet[rng() % 8];
    size_t limit = 1 + rng() % 8;
    ASSERT_EQ(expandBraces(p, limit), expandByPasses(p, limit)) << p << " limit " << limit;
  }
}

// Found by the glob fuzz target: a class opened on the byte 0xff (with
// braces inside it) matches the path "\xff", so the two overlap.
TEST(GlobOverlapTest, ClassOnInvalidByteOverlapsWhatItMatches) {
  const std::string pattern(
      "[\xff\x00\x01\x00\x00\"}{\xa8{$,d\x15\x7f"
      "cz\x00}{\x00\xcer\xfa\x82\xff\xfc\xbb\xa1\t\t\tQ\t\xff[]",
      38);
  const std::string path("\xff");
  ASSERT_TRUE(MatchesPath(pattern, path));
  EXPECT_TRUE(PatternsOverlap(pattern, path));
  EXPECT_TRUE(PatternsOverlap(path, pattern));
}

// Random patterns and paths over a small alphabet: overlap is symmetric, and
// a path that both patterns match proves that they overlap.
TEST(GlobOverlapTest, OverlapAgreesWithMatching) {
  std::mt19937 rng(11);
  const std::vector<std::string> globSegs = {"a", "b", "ab", "*", "a*", "*b", "?", "[ab]", "[!a]", "**", "{a,b}",
                                             "a?", "[a-b]*", "{a,*b}", "*[b]*"};
  const std::vector<std::string> pathSegs = {"a", "b", "ab", "ba", "aa", "bb", "abb"};
  auto pattern = [&] {
    std::string p = "/r";
    size_t n = 1 + rng() % 4;
    for (size_t i = 0; i < n; i++) p += "/" + globSegs[rng() % globSegs.size()];
    return p;
  };
  std::vector<std::string> paths;
  for (int n = 0; n < 400; n++) {
    std::string p = "/r";
    size_t k = 1 + rng() % 5;
    for (size_t i = 0; i < k; i++) p += "/" + pathSegs[rng() % pathSegs.size()];
    paths.push_back(p);
  }
  int proven = 0;
  for (int n = 0; n < 3000; n++) {
    std::string a = pattern(), b = pattern();
    bool ab = PatternsOverlap(a, b);
    ASSERT_EQ(ab, PatternsOverlap(b, a)) << a << " vs " << b;
    PathMatcher ma(a), mb(b);
    for (const auto& p : paths) {
      if (ma.Match(p) && mb.Match(p)) {
        ASSERT_TRUE(ab) << a << " and " << b << " both match " << p;
        proven++;
        break;
      }
    }
  }
  EXPECT_GT(proven, 300);
}

}  // namespace
}  // namespace tw::intents
