/*
 * Runs the path rule over tables of accepted and refused paths, and checks the coded errors and
 * messages built from its faults. Each row of the main table goes through FindRepoPathFault and
 * CheckRepoPath, and through CheckReservedNames unless its form is at fault, so that the three
 * stay in agreement. Other tests cover the blanks TypedPath drops or keeps, the exact wording of
 * messages, and the shortening of long paths. The tests share no state and can run in any order.
 */
#include "base/repo_path.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(RepoPathRule, HostilePaths) {
  using F = RepoPathFault;
  struct Case {
    const char* name;
    std::string path;
    F fault;
  };
  // One on either side of kMaxPathComponentBytes, which is 255: the first passes and the second is
  // kTooLong.
  const std::string long255(255, 'a'), long256(256, 'a');
  // The row with a NUL gives its length, 9, because a std::string made from the bare literal would
  // stop at the NUL and test "/acme/a" instead.
  const Case cases[] = {
      {"plain", "/acme/app/src/main.c", F::kNone},
      {"relative", "acme/app/x", F::kNone},
      {"dotted names", "/acme/.github/.gitignore", F::kNone},
      {"git-like names", "/acme/.gitx/git~2/.tw.bak/tw", F::kNone},
      {"255 bytes", "/acme/" + long255, F::kNone},
      {"backslash in a name", "/acme/a\\b", F::kNone},
      {"backslashes around dots in a name", "/acme/a\\.b\\..c\\", F::kNone},
      {"backslash climbs where a checkout splits", "/acme/a\\..\\..\\x", F::kNotClean},
      {"backslash dot", "/acme/.\\x", F::kNotClean},
      {"empty", "", F::kEmpty},
      {"root", "/", F::kEmpty},
      {"doubled slash", "/acme//x", F::kNotClean},
      {"trailing slash", "/acme/x/", F::kNotClean},
      {"dot", "/acme/./x", F::kNotClean},
      {"dot dot", "/acme/dest/z/../../keep/important.txt", F::kNotClean},
      {"nul", std::string("/acme/a\0b", 9), F::kNotClean},
      {".tw", "/acme/app/.tw/x", F::kReservedTw},
      {".TW", "/acme/.TW", F::kReservedTw},
      {".tw. (trailing period)", "/acme/.tw./x", F::kReservedTw},
      {"tw~1", "/acme/TW~1/x", F::kReservedTw},
      {".git", "/alice/x/.git/config", F::kReservedGit},
      {".GIT", "/alice/.GIT/config", F::kReservedGit},
      {".Git", "a/.Git", F::kReservedGit},
      {".git.", "/alice/.git./config", F::kReservedGit},
      {".git space", "/alice/.git /config", F::kReservedGit},
      {".git. . (spaces and periods)", "/alice/.git. . /config", F::kReservedGit},
      {"git~1", "/alice/git~1/config", F::kReservedGit},
      {"GIT~1", "/alice/GIT~1", F::kReservedGit},
      {"alternate stream", "/alice/.git::$INDEX_ALLOCATION/x", F::kReservedGit},
      {"HFS zero-width joiner", "/alice/.g\u200Cit/config", F::kReservedGit},
      {"HFS byte order mark", "/alice/\uFEFF.git/hooks", F::kReservedGit},
      {"backslash separated", "/alice/x\\.git\\config", F::kReservedGit},
      {"256 bytes", "/acme/" + long256 + "/x", F::kTooLong},
      {"trailing blanks", "/acme/a /b\t/c\u00a0/d\u3000", F::kNone},
      {"not UTF-8", "/acme/caf\xe9.txt", F::kNotUTF8},
      {"cut character", "/acme/x\xe3\x80/y", F::kNotUTF8},
      {"first fault decides", "/acme/../.git", F::kNotClean},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Compared as integers, so that a failure prints the faults' positions in the enum.
    EXPECT_EQ(static_cast<int>(c.fault), static_cast<int>(FindRepoPathFault(c.path).fault));
    EXPECT_EQ(c.fault == F::kNone, !CheckRepoPath(c.path));
    // kNotClean rows are left out because such a path may also hold a reserved name:
    // "/acme/../.git" is kNotClean as a whole, yet CheckReservedNames refuses it.
    if (c.fault != F::kNotClean) {
      EXPECT_EQ(c.fault == F::kReservedTw || c.fault == F::kReservedGit, static_cast<bool>(CheckReservedNames(c.path)));
    }
  }
  // The names alone: a path's form is not looked at.
  EXPECT_TRUE(CheckReservedNames("/acme/../.git"));
  // Neither the empty component nor the ".." names anything reserved.
  EXPECT_FALSE(CheckReservedNames("/acme//x/../y"));
}

TEST(RepoPathRule, TypedPaths) {
  // Leading blanks go only where a slash or backslash follows them: " /acme/a" loses its space, "
  // a" keeps it. U+00A0 and U+3000 count as blanks too.
  const std::pair<std::string, std::string> cases[] = {
      {"/acme/a ", "/acme/a "},       {" /acme/a", "/acme/a"},   {"\t\\acme", "\\acme"},
      {" a", " a"},                   {"a \t", "a \t"},        {" \u3000 ", ""},
      {"\u00a0/x\u00a0", "/x\u00a0"}, {"", ""},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(want, TypedPath(in)) << in;
}

TEST(RepoPathRule, ErrorsAreCodedAndNameThePath) {
  struct Case {
    const char* name;
    std::string path;
    std::string code, message;
  };
  // Messages are compared whole, so a change of wording in RepoPathError::Text must be made here
  // too.
  const Case cases[] = {
      {".tw", "/acme/app/.tw/x", "reserved_path", "path refers to reserved .tw metadata: /acme/app/.tw/x"},
      {".git", "/a/.git/config", "reserved_path", "path refers to reserved .git metadata: /a/.git/config"},
      {"folded .git named", "/a/.GIT./config", "reserved_path",
       "path refers to reserved .git metadata (.GIT.): /a/.GIT./config"},
      {"not clean", "/a/z/../b", "invalid_path", "path has an empty, . or .. component: /a/z/../b"},
      {"control characters escaped", "/a/\x1b[31m/../b", "invalid_path",
       "path has an empty, . or .. component: /a/\\x1b[31m/../b"},
      {"climb between backslashes", "/a/g/..\\..\\x", "invalid_path",
       "path has a name with . or .. between backslashes, which climbs out of its folder where a checkout splits "
       "names at backslashes (..\\..\\x): /a/g/..\\..\\x"},
      {"NUL named", std::string("src/a\0b", 7), "invalid_path", "path holds a NUL byte (\\x00): src/a\\x00b"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Err e = CheckRepoPath(c.path);
    auto coded = AsError(e);
    // ASSERT rather than EXPECT, because the lines below dereference the optional.
    ASSERT_TRUE(coded.has_value());
    EXPECT_EQ(c.code, coded->Code);
    EXPECT_EQ(c.message, coded->Message);
    EXPECT_FALSE(coded->Hint.empty());
  }
}

TEST(RepoPathRule, LongPathsAreCutInMessages) {
  std::string path = "/alice/" + std::string(5000, 'x') + "/end.txt";
  Err e = CheckRepoPath(path);
  ASSERT_TRUE(e);
  std::string text = e.Text();
  // The path itself shrinks to 156 bytes: 100 from the head, 3 dots, 40 from the tail and 13 for "
  // (5015 bytes)". The rest of the 300 leaves room for the wording around it.
  EXPECT_LT(text.size(), 300u) << text;
  EXPECT_NE(std::string::npos, text.find("component of 5000 bytes")) << text;
  EXPECT_NE(std::string::npos, text.find("/alice/xxx")) << text;
  EXPECT_NE(std::string::npos, text.find("xxx/end.txt (5015 bytes)")) << text;
  // A cut never splits a character.
  std::string wide = "/a/";
  // These two-byte characters start at odd offsets after the 3-byte prefix, so the head's cut at
  // byte 100 falls inside one and has to move back to 99.
  for (int i = 0; i < 300; i++) wide += "\xC3\xA9";
  EXPECT_EQ(std::string::npos, PathForMessage(wide).find("\\x")) << PathForMessage(wide);
}

}  // namespace
}  // namespace tw
