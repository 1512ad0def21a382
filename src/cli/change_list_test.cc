/*
 * Checks diff parsing and change-list printing by comparing complete results, so a stray blank or
 * a wrong order fails as surely as a wrong count. The parser is driven by a table of paths and
 * diff text, with the expected records built by two small helpers. The printers write to a string
 * stream that is emptied between expectations. The last test joins both halves, from raw diff text
 * to the finished listing.
 */
#include "cli/change_list.h"

#include <sstream>

#include <gtest/gtest.h>

namespace tw::cli {
namespace {

// The counted flag has no default because zero counts alone are ambiguous: a file with no hunk and
// a counted file without changes differ only there. OldPath and the modes keep their defaults, and
// tests that need them set them afterwards.
pathChange pc(std::string path, std::string kind, int64_t added, int64_t removed, bool counted, bool binary = false) {
  pathChange c;
  c.Path = std::move(path);
  c.Kind = std::move(kind);
  c.Added = added;
  c.Removed = removed;
  c.Counted = counted;
  c.Binary = binary;
  return c;
}

// Takes the record by value and returns it, so it can wrap a pc call inside a table row.
pathChange withModes(pathChange c, uint32_t oldMode, uint32_t newMode) {
  c.OldMode = oldMode;
  c.NewMode = newMode;
  return c;
}

// Runs the parser over whole diffs. The cases pin down where counting starts and stops, how a path
// is taken from its header, and how caller paths merge with those of the diff.
TEST(ParseUnifiedDiffStatsTest, Table) {
  struct Case {
    const char* name;
    std::vector<std::string> paths;
    std::string diff;
    // In path order, whatever order the paths and diff sections have; "/acme/b" sorts before
    // "/acme/b " with its trailing blank.
    std::vector<pathChange> want;
  };
  // Two rows differ in how "--- " is read. After "@@ -1,2 +1,2 @@" two lines are due on each side,
  // so "--- removed dashes" and "-real" count as 2 removed. After "@@ -a +b @@" there are no
  // counts to rely on, so "--- x" is skipped as a file header and only "-a" counts.
  const Case cases[] = {
      {"nothing", {}, "", {}},
      {"caller paths only, seeded and rooted, blanks kept", {"/acme/b ", "", " ", "/acme/a", "acme/b"}, "",
       {pc("/acme/a", "modified", 0, 0, false), pc("/acme/b", "modified", 0, 0, false),
        pc("/acme/b ", "modified", 0, 0, false)}},
      {"counts inside hunks only, file headers not counted",
       {},
       "diff --git a/acme/x b/acme/x\nindex 1..2\n--- a/acme/x\n+++ b/acme/x\n@@ -1,3 +1,3 @@\n ctx\n-old\n+new\n+more\n",
       {pc("/acme/x", "modified", 2, 1, true)}},
      {"added and deleted kinds",
       {},
       "diff --git a/acme/n b/acme/n\nnew file mode 100644\n@@ -0,0 +1 @@\n+x\n"
       "diff --git a/acme/d b/acme/d\ndeleted file mode 100644\n@@ -1 +0,0 @@\n-x\n",
       {pc("/acme/d", "deleted", 0, 1, true), pc("/acme/n", "added", 1, 0, true)}},
      {"a mode change alone",
       {},
       "diff --git a/acme/run b/acme/run\nold mode 100644\nnew mode 100755\n",
       {withModes(pc("/acme/run", "modified", 0, 0, false), 0100644, 0100755)}},
      {"a file that became a link: one modified path, both modes",
       {},
       "diff --git a/acme/l b/acme/l\ndeleted file mode 100644\n--- a/acme/l\n+++ /dev/null\n@@ -1,1 +1,0 @@\n-t\n"
       "diff --git a/acme/l b/acme/l\nnew file mode 120000\n--- /dev/null\n+++ b/acme/l\n@@ -1,0 +1,1 @@\n+t\n"
       "\\ No newline at end of file\n",
       {withModes(pc("/acme/l", "modified", 1, 1, true), 0100644, 0120000)}},
      {"binary stays uncounted after a hunk header",
       {},
       "diff --git a/acme/img b/acme/img\nBinary files a/acme/img and b/acme/img differ\n@@ -1 +1 @@\n",
       {pc("/acme/img", "modified", 0, 0, false, true)}},
      {"too large is not counted",
       {},
       "diff --git a/acme/big b/acme/big\n@@ -1 +1 @@\n+a\nDiff too large to render: 10 MB\n+b\n",
       {pc("/acme/big", "modified", 1, 0, false)}},
      {"hunk lines count by the header's counts, whatever follows their marker",
       {},
       "diff --git a/acme/x b/acme/x\n--- a/acme/x\n+++ b/acme/x\n@@ -1,2 +1,2 @@\n--- removed dashes\n+++ added pluses\n"
       "-real\n+real\n\\ No newline at end of file\n",
       {pc("/acme/x", "modified", 2, 2, true)}},
      {"a hunk ends after its counted lines",
       {},
       "diff --git a/acme/x b/acme/x\n@@ -1,1 +1,1 @@\n-a\n+b\n+not in the hunk\n",
       {pc("/acme/x", "modified", 1, 1, true)}},
      {"a header without counts: prefixes decide",
       {},
       "diff --git a/acme/x b/acme/x\n@@ -a +b @@\n--- x\n-a\n+b\n",
       {pc("/acme/x", "modified", 1, 1, true)}},
      {"a name holding \" b/\" is split where both halves are equal",
       {"/acme/x b/y"},
       "diff --git a/acme/x b/y b/acme/x b/y\n--- a/acme/x b/y\t\n+++ b/acme/x b/y\t\n@@ -1 +1 @@\n-a\n+b\n",
       {pc("/acme/x b/y", "modified", 1, 1, true)}},
      {"a name ending with a blank keeps it",
       {"/acme/a "},
       "diff --git a/acme/a  b/acme/a \n--- a/acme/a \t\n+++ b/acme/a \t\n@@ -1 +1 @@\n-a\n+b\n",
       {pc("/acme/a ", "modified", 1, 1, true)}},
      {"quoted names: a TAB, a newline, a quote",
       {"/acme/t\tz", "/acme/n\nl", "/acme/q\"q"},
       "diff --git \"a/acme/t\\tz\" \"b/acme/t\\tz\"\n@@ -1 +1 @@\n-a\n+b\n"
       "diff --git \"a/acme/n\\nl\" \"b/acme/n\\nl\"\nnew file mode 100644\n@@ -0,0 +1 @@\n+x\n"
       "diff --git a/acme/q \"b/acme/q\\\"q\"\n@@ -1 +1 @@\n+x\n",
       {pc("/acme/n\nl", "added", 1, 0, true), pc("/acme/q\"q", "modified", 1, 0, true),
        pc("/acme/t\tz", "modified", 1, 1, true)}},
      {"an empty file made: no hunk, not counted",
       {"/acme/e"},
       "diff --git a/acme/e b/acme/e\nnew file mode 100644\n",
       {pc("/acme/e", "added", 0, 0, false)}},
      {"path after the last b/",
       {},
       "diff --git a/acme/x b/y b/acme/z\n@@ -1 +1 @@\n+x\n",
       {pc("/acme/z", "modified", 1, 0, true)}},
      {"header without b/ leaves no current record",
       {},
       "diff --git a/acme/x\n@@ -1 +1 @@\n+x\n",
       {}},
      {"sorted whatever the order, caller path merged",
       {"acme/z", "acme/m"},
       "diff --git a/acme/m b/acme/m\n@@ -1 +1 @@\n+x\ndiff --git a/acme/b b/acme/b\n@@ -1 +1 @@\n-y\n",
       {pc("/acme/b", "modified", 0, 1, true), pc("/acme/m", "modified", 1, 0, true),
        pc("/acme/z", "modified", 0, 0, false)}},
  };
  for (const auto& c : cases) {
    // Names the row in a failure message, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, parseUnifiedDiffStats(c.paths, c.diff));
  }
}

TEST(PathListTest, Printers) {
  // The sequences are spelled out instead of taken from the colour constants, so a change to a
  // constant shows up here.
  const std::string blue = "\x1b[34m", reset = "\x1b[0m";
  std::ostringstream out;
  printIndentedPaths(out, {"/a", "/b"}, "  - ");
  printIndentedPaths(out, {}, "  ");
  EXPECT_EQ("  - /a\n  - /b\n  none\n", out.str());

  // Clears the text written so far; otherwise the next expectation would also see the earlier
  // output.
  out.str("");
  printIndentedPathsColor(out, {"/a"}, "> ", true);
  printIndentedPathsColor(out, {}, "> ", true);
  EXPECT_EQ("> " + blue + "/a" + reset + "\n> none\n", out.str());

  out.str("");
  // An empty list writes nothing here, unlike the indented form with its "none" line, so the
  // expected text starts at "/a".
  printPathListColor(out, {}, true);
  printPathListColor(out, {"/a", "/b"}, false);
  printPathListColor(out, {"/c"}, true);
  EXPECT_EQ("/a\n/b\n" + blue + "/c" + reset + "\n", out.str());

  out.str("");
  printPathStatColor(out, {"/a", "/b"}, false);
  EXPECT_EQ("2 changed path(s)\n  /a\n  /b\n", out.str());
}

TEST(ChangeHeadlineTest, Totals) {
  EXPECT_EQ("0 changed path(s)", changeHeadline({}));
  // The 4 added lines belong to an uncounted record and are left out. Both totals are then zero
  // and the suffix disappears, while the record still counts as a path.
  EXPECT_EQ("2 changed path(s)", changeHeadline({pc("/a", "modified", 0, 0, true), pc("/b", "added", 4, 0, false)}));
  EXPECT_EQ("2 changed path(s), +3 -1",
            changeHeadline({pc("/a", "modified", 2, 1, true), pc("/b", "added", 1, 0, true)}));
  // One total above zero is enough to show both, so the zero side appears as "+0".
  EXPECT_EQ("1 changed path(s), +0 -2", changeHeadline({pc("/a", "deleted", 0, 2, true)}));
}

TEST(ChangeCountsTest, Column) {
  const std::string green = "\x1b[32m", red = "\x1b[31m", reset = "\x1b[0m";
  struct Case {
    const char* name;
    pathChange change;
    bool colour;
    std::string want;
  };
  // The binary row is uncounted too, yet must still say "binary". The last two rows both give an
  // empty column, one for want of changes and one for want of counting.
  const Case cases[] = {
      {"added only", pc("/a", "added", 10, 0, true), false, "+10"},
      {"removed only", pc("/a", "modified", 0, 3, true), false, "-3"},
      {"both", pc("/a", "modified", 2, 1, true), false, "+2 -1"},
      {"both coloured", pc("/a", "modified", 2, 1, true), true, green + "+2" + reset + " " + red + "-1" + reset},
      {"binary, never coloured", pc("/a", "modified", 0, 0, false, true), true, "binary"},
      {"counted without counts (mode change)", pc("/a", "modified", 0, 0, true), true, ""},
      {"not counted", pc("/a", "deleted", 0, 0, false), false, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, changeCounts(c.change, c.colour));
  }
}

// The kind column is 8 wide, from "modified", and the path column 22, from "/acme/old ->
// /acme/new". "/acme/a.txt" has 11 characters, so 13 blanks precede its "+10".
TEST(ChangeSummaryTest, Layout) {
  std::ostringstream out;
  pathChange renamed = pc("/acme/new", "renamed", 1, 0, true);
  // Without an old path the record would print as "/acme/new" alone, and the path column would
  // shrink with it.
  renamed.OldPath = "/acme/old";
  // The records are deliberately out of path order, as the printer must keep the order given.
  // Those without counts end right after the path, with no trailing blanks.
  printChangeSummary(out,
                     {pc("/acme/a.txt", "added", 10, 0, true), pc("/acme/gone", "deleted", 0, 0, false), renamed,
                      pc("/acme/img.png", "modified", 0, 0, false, true), pc("/acme/mode", "modified", 0, 0, true),
                      pc("/acme/m", "modified", 2, 3, true)},
                     "  ", false);
  EXPECT_EQ(
      "  added     /acme/a.txt             +10\n"
      "  deleted   /acme/gone\n"
      "  renamed   /acme/old -> /acme/new  +1\n"
      "  modified  /acme/img.png           binary\n"
      "  modified  /acme/mode\n"
      "  modified  /acme/m                 +2 -3\n",
      out.str());

  // Colour wraps the path after the gap is measured; the gap stays plain.
  out.str("");
  printChangeSummary(out, {renamed, pc("/acme/x", "modified", 0, 0, false)}, "", true);
  EXPECT_EQ("renamed   \x1b[34m/acme/old -> /acme/new\x1b[0m  \x1b[32m+1\x1b[0m\nmodified  \x1b[34m/acme/x\x1b[0m\n",
            out.str());
}

TEST(ChangeSummaryTest, WidthsCountCharactersAndPathsAreTerminalSafe) {
  std::ostringstream out;
  // The accented path has 15 characters but more bytes. The escape byte in the third path is shown
  // as four characters, which makes that path 17 wide. The first two therefore get 17 - 15 + 2 = 4
  // blanks; counting bytes, or measuring before escaping, would break the alignment.
  printChangeSummary(out,
                     {pc("/acme/caf\u00e9/\u00fcber", "added", 1, 0, true), pc("/acme/cafe/uber", "added", 2, 0, true),
                      pc("/acme/\x1b[2Jevil", "added", 3, 0, true)},
                     "", false);
  EXPECT_EQ(
      "added  /acme/caf\u00e9/\u00fcber    +1\n"
      "added  /acme/cafe/uber    +2\n"
      "added  /acme/\\x1b[2Jevil  +3\n",
      out.str());
}

// A very long path takes its counts right after it and widens no other
// line.
TEST(ChangeSummaryTest, ALongPathDoesNotWidenTheOthers) {
  std::ostringstream out;
  // At 306 characters this is far over the limit of 60, so the column is set by "/acme/bb" with 8.
  // "/acme/a" gets 3 blanks, and the long path just the minimum of 2.
  const std::string longPath = "/acme/" + std::string(300, 'x');
  printChangeSummary(out, {pc(longPath, "added", 1, 0, true), pc("/acme/a", "added", 2, 0, true),
                           pc("/acme/bb", "added", 3, 0, true)},
                     "", false);
  EXPECT_EQ("added  " + longPath + "  +1\n"
            "added  /acme/a   +2\n"
            "added  /acme/bb  +3\n",
            out.str());
}

TEST(UnifiedDiffStatTest, Forms) {
  std::ostringstream out;
  // With neither paths nor diff there are no records, which leads to the plain path list and its
  // "none" line.
  printUnifiedDiffStatColor(out, {}, "", false);
  EXPECT_EQ("0 changed path(s)\n  none\n", out.str());

  out.str("");
  // "acme/img" does not occur in the diff, yet it is listed, rooted and without counts, and is one
  // of the 3 paths. The totals add the two diff sections: 2 + 1 added, 0 + 1 removed.
  printUnifiedDiffStatColor(out, {"acme/img"},
                            "diff --git a/acme/readme.md b/acme/readme.md\nnew file mode 100644\n@@ -0,0 +1,2 @@\n+a\n+b\n"
                            "diff --git a/acme/src/main.go b/acme/src/main.go\n@@ -1 +1 @@\n-x\n+y\n",
                            false);
  EXPECT_EQ(
      "3 changed path(s), +3 -1\n"
      "  modified  /acme/img\n"
      "  added     /acme/readme.md    +2\n"
      "  modified  /acme/src/main.go  +1 -1\n",
      out.str());
}

}  // namespace
}  // namespace tw::cli
