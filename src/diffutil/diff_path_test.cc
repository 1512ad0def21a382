/*
 * Checks the writer and the reader of header paths, first the writer alone against exact quoted
 * text, then both together by building a "diff --git" line from one name and reading that name
 * back. The last test feeds hand-written lines to the reader, for cases the round trip cannot
 * build: two different names, and lines that must yield nothing.
 */
#include "diffutil/diff_path.h"

#include <gtest/gtest.h>

namespace tw::diffutil {
namespace {

TEST(DiffHeaderPathTest, QuotedAsGitQuotes) {
  struct Case {
    const char* name;
    std::string path, want;
  };
  // The octal case passes its length, 8, which is the five bytes of "acme/" and three control
  // bytes.
  const Case cases[] = {
      {"plain", "acme/a.txt", "a/acme/a.txt"},
      {"blanks and UTF-8 stay", "acme/caf\xc3\xa9 x", "a/acme/caf\xc3\xa9 x"},
      {"TAB and newline", "acme/t\tn\n", "\"a/acme/t\\tn\\n\""},
      {"quote and backslash", "acme/\"q\\", "\"a/acme/\\\"q\\\\\""},
      {"other controls in octal", std::string("acme/\x01\x1f\x7f", 8), "\"a/acme/\\001\\037\\177\""},
      {"bell to carriage return", "\a\b\v\f\r", "\"a/\\a\\b\\v\\f\\r\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, diffHeaderPath("a/", c.path));
  }
}

TEST(DiffGitLinePathTest, ReadsWhatIsWritten) {
  // The names with blanks aim at the search for equal halves: "acme/a " puts two spaces between
  // the names, and only the split at the second one leaves the trailing blank on both sides.
  const std::string names[] = {"acme/a.txt",  "acme/x b/y",  "acme/a ",       "acme/ a",     "acme/t\tz",
                               "acme/n\nl",   "acme/q\"q",   "acme/b\\s",     "acme/\x01\x7f", "acme/caf\xc3\xa9",
                               "acme/x \"b/y", "acme/a b/ c", "acme/ends b/"};
  for (const std::string& n : names) {
    SCOPED_TRACE(n);
    const std::string line = "diff --git " + diffHeaderPath("a/", n) + " " + diffHeaderPath("b/", n);
    EXPECT_EQ(n, diffGitLinePath(line));
  }
}

TEST(DiffGitLinePathTest, Lines) {
  struct Case {
    const char* name;
    std::string line;
    std::optional<std::string> want;
  };
  // The bad escapes fail for different reasons: 9 is no octal digit, while \777 is well formed but
  // exceeds 255.
  const Case cases[] = {
      {"a rename: the new name", "diff --git a/acme/old b/acme/new", "acme/new"},
      {"a rename, names with \" b/\": after the last", "diff --git a/x b/y b/z", "z"},
      {"a plain old name and a quoted new one", "diff --git a/p \"b/q\\tr\"", "q\tr"},
      {"a quoted old name and a plain new one", "diff --git \"a/p\\tq\" b/r s", "r s"},
      {"no second name", "diff --git a/acme/x", std::nullopt},
      {"an unclosed quote", "diff --git \"a/x b/x", std::nullopt},
      {"a bad escape", "diff --git \"a/\\9\" \"b/\\9\"", std::nullopt},
      {"octal above a byte", "diff --git \"a/\\777\" \"b/\\777\"", std::nullopt},
      {"not a diff line", "--- a/x", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // The result is compared as an optional, so an unexpected empty one fails the case instead of
    // being dereferenced.
    EXPECT_EQ(c.want, diffGitLinePath(c.line));
  }
}

}  // namespace
}  // namespace tw::diffutil
