/*
 * Checks the unified diff, its compact form, the line counts and the edit scripts below them in
 * three ways: against exact texts, against a plainer build of the same result, and against each
 * other. Random tests draw from generators with fixed seeds, so a failing round comes back on the
 * next run as long as the order of the draws stays the same. A diff that is too large or too
 * varied to spell out goes through checkHunk, which rebuilds both files from it and compares its
 * totals with LineStats. BudgetGuard lowers the limits of the search so that small inputs take the
 * paths meant for large ones; results to compare with are computed before the guard is made.
 */
#include "diffutil/line_diff.h"

#include <sys/mman.h>
#include <unistd.h>

#include <random>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/strings.h"
#include "base/text.h"
#include "diffutil/compact.h"
#include "diffutil/testing.h"

namespace tw::diffutil {
namespace {

using testing::BudgetGuard;
using testing::numberedLines;
using testing::randomText;

// Mode, BlobID and Mapped keep their defaults, so the mode counts as unknown: headers then say
// 100644, and no mode change is shown against a side whose mode is known.
File present(std::string path, std::string data) { return File{std::move(path), true, std::move(data)}; }
File absent(std::string path) { return File{std::move(path), false, ""}; }
// Takes the file by value and returns it, so a case can wrap present() in place.
File withMode(File f, uint32_t mode) {
  f.Mode = mode;
  return f;
}

TEST(UnifiedFileDiffTest, WholeTexts) {
  // The two sides of the probe's edge: index 7999 is the last of the first 8000 bytes, index 8000
  // the first one past them. The second string needs 8001 bytes to have an index 8000 at all.
  std::string zeroAt7999(8000, 'x'), zeroAt8000(8001, 'x');
  zeroAt7999[7999] = '\0';
  zeroAt8000[8000] = '\0';
  struct Case {
    const char* name;
    File oldFile, newFile;
    std::string want;
  };
  // The texts are compared byte for byte, so a change in header order, quoting or hunk numbers
  // shows up here. Hunk ranges are those of the whole file and start at 1 even for a side with no
  // lines, as in "@@ -1,0 +1,2 @@" for a new file of two lines.
  const Case cases[] = {
      {"equal bytes give nothing", present("/acme/a", "x\n"), present("/acme/a", "x\n"), ""},
      {"new file of two lines", absent("/acme/a.txt"), present("/acme/a.txt", "one\ntwo\n"),
       "diff --git a/acme/a.txt b/acme/a.txt\n"
       "new file mode 100644\n"
       "--- /dev/null\n"
       "+++ b/acme/a.txt\n"
       "@@ -1,0 +1,2 @@\n"
       "+one\n"
       "+two\n"},
      {"deleted file", present("/acme/d", "a\nb\nc\n"), absent("/acme/d"),
       "diff --git a/acme/d b/acme/d\ndeleted file mode 100644\n--- a/acme/d\n+++ /dev/null\n@@ -1,3 +1,0 @@\n"
       "-a\n-b\n-c\n"},
      {"two absent sides give nothing", absent("/acme/n"), absent("/acme/n"), ""},
      // Git writes no hunk for an empty file; one of no lines breaks git
      // apply and patch.
      {"a new empty file", absent("/acme/e"), present("/acme/e", ""), "diff --git a/acme/e b/acme/e\nnew file mode 100644\n"},
      // With Git's index line, GNU patch deletes it.
      {"a deleted empty file", present("/acme/e", ""), absent("/acme/e"),
       "diff --git a/acme/e b/acme/e\ndeleted file mode 100644\nindex e69de29..0000000\n"},
      {"a new empty executable", absent("/acme/e"), withMode(present("/acme/e", ""), 0100755),
       "diff --git a/acme/e b/acme/e\nnew file mode 100755\n"},
      {"an empty file filled", present("/acme/e", ""), present("/acme/e", "a\n"),
       "diff --git a/acme/e b/acme/e\n--- a/acme/e\n+++ b/acme/e\n@@ -1,0 +1,1 @@\n+a\n"},
      {"a name with a TAB and a newline is quoted", present("/acme/a\tb\nc", "x\n"), present("/acme/a\tb\nc", "y\n"),
       "diff --git \"a/acme/a\\tb\\nc\" \"b/acme/a\\tb\\nc\"\n--- \"a/acme/a\\tb\\nc\"\n+++ \"b/acme/a\\tb\\nc\"\n"
       "@@ -1,1 +1,1 @@\n-x\n+y\n"},
      {"a name with quotes, a backslash, a space and other controls", absent("/acme/\"q\" \\ \x01\x7f\r"),
       present("/acme/\"q\" \\ \x01\x7f\r", "x\n"),
       "diff --git \"a/acme/\\\"q\\\" \\\\ \\001\\177\\r\" \"b/acme/\\\"q\\\" \\\\ \\001\\177\\r\"\n"
       "new file mode 100644\n--- /dev/null\n+++ \"b/acme/\\\"q\\\" \\\\ \\001\\177\\r\"\t\n@@ -1,0 +1,1 @@\n+x\n"},
      {"a binary file with a TAB in its name", absent("/acme/i\tj"), present("/acme/i\tj", std::string("\0", 1)),
       "diff --git \"a/acme/i\\tj\" \"b/acme/i\\tj\"\nnew file mode 100644\nindex 0000000..f76dd23\n"
       "Binary files /dev/null and \"b/acme/i\\tj\" differ\n"},
      {"UTF-8 bytes of a name stay as they are", present("/acme/caf\xc3\xa9", "x\n"), present("/acme/caf\xc3\xa9", "y\n"),
       "diff --git a/acme/caf\xc3\xa9 b/acme/caf\xc3\xa9\n--- a/acme/caf\xc3\xa9\n+++ b/acme/caf\xc3\xa9\n"
       "@@ -1,1 +1,1 @@\n-x\n+y\n"},
      // A block that repeats the line before it could sit on either side
      // of that line: Git puts it as far down as it goes.
      {"an added block sits below the line it repeats", present("/acme/c", "f {\n  a;\n}\nend\n"),
       present("/acme/c", "F {\n  a;\n}\ng {\n}\nend\n"),
       "diff --git a/acme/c b/acme/c\n--- a/acme/c\n+++ b/acme/c\n@@ -1,4 +1,6 @@\n-f {\n+F {\n   a;\n }\n+g {\n+}\n end\n"},
      {"a removed line slides down into the common end", present("/acme/c", "a\nx\nb\nb\nc\n"),
       present("/acme/c", "A\nx\nb\nc\n"),
       "diff --git a/acme/c b/acme/c\n--- a/acme/c\n+++ b/acme/c\n@@ -1,5 +1,4 @@\n-a\n+A\n x\n b\n-b\n c\n"},
      {"replaced line and an added last line without newline", present("/acme/f", "a\nb\nc\n"),
       present("/acme/f", "a\nB\nc\nd"),
       "diff --git a/acme/f b/acme/f\n--- a/acme/f\n+++ b/acme/f\n@@ -1,3 +1,4 @@\n a\n-b\n+B\n c\n+d\n"
       "\\ No newline at end of file\n"},
      {"carriage return kept; a missing final newline is a changed line", present("/acme/f", "a\r\nb"),
       present("/acme/f", "a\r\nb\n"),
       "diff --git a/acme/f b/acme/f\n--- a/acme/f\n+++ b/acme/f\n@@ -1,2 +1,2 @@\n a\r\n-b\n"
       "\\ No newline at end of file\n+b\n"},
      {"both last lines without newline", present("/acme/f", "a\nb"), present("/acme/f", "A\nb"),
       "diff --git a/acme/f b/acme/f\n--- a/acme/f\n+++ b/acme/f\n@@ -1,2 +1,2 @@\n-a\n+A\n b\n"
       "\\ No newline at end of file\n"},
      {"zero byte at 7999 is binary", present("/acme/bin", zeroAt7999), present("/acme/bin", "text\n"),
       "diff --git a/acme/bin b/acme/bin\nindex 9030703..8e27be7 100644\nBinary files a/acme/bin and b/acme/bin differ\n"},
      {"zero byte at 8000 is text", present("/acme/t", zeroAt8000), present("/acme/t", "x\n"),
       "diff --git a/acme/t b/acme/t\n--- a/acme/t\n+++ b/acme/t\n@@ -1,1 +1,1 @@\n-" + zeroAt8000 +
           "\n\\ No newline at end of file\n+x\n"},
      {"deleted binary file", present("/acme/img", std::string("\0\1", 2)), absent("/acme/img"),
       "diff --git a/acme/img b/acme/img\ndeleted file mode 100644\nindex bdc955b..0000000\n"
       "Binary files a/acme/img and /dev/null differ\n"},
      {"added binary file", absent("/acme/img"), present("/acme/img", std::string("\0", 1)),
       "diff --git a/acme/img b/acme/img\nnew file mode 100644\nindex 0000000..f76dd23\n"
       "Binary files /dev/null and b/acme/img differ\n"},
      {"only the execute bit changed", withMode(present("/acme/run", "x\n"), 0100644),
       withMode(present("/acme/run", "x\n"), 0100755), "diff --git a/acme/run b/acme/run\nold mode 100644\nnew mode 100755\n"},
      {"mode and content changed", withMode(present("/acme/run", "x\n"), 0100755),
       withMode(present("/acme/run", "y\n"), 0100644),
       "diff --git a/acme/run b/acme/run\nold mode 100755\nnew mode 100644\n--- a/acme/run\n+++ b/acme/run\n"
       "@@ -1,1 +1,1 @@\n-x\n+y\n"},
      {"a new executable", absent("/acme/run"), withMode(present("/acme/run", "x\n"), 0100755),
       "diff --git a/acme/run b/acme/run\nnew file mode 100755\n--- /dev/null\n+++ b/acme/run\n@@ -1,0 +1,1 @@\n+x\n"},
      {"a mode known on one side only shows nothing", present("/acme/a", "x\n"), withMode(present("/acme/a", "x\n"), 0100755),
       ""},
      {"two leading slashes keep one", present("//acme/x", "a\n"), present("//acme/x", "b\n"),
       "diff --git a//acme/x b//acme/x\n--- a//acme/x\n+++ b//acme/x\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"empty new path shows the old one", present("/acme/old", "a\n"), absent(""),
       "diff --git a/acme/old b/acme/old\ndeleted file mode 100644\n--- a/acme/old\n+++ /dev/null\n"
       "@@ -1,1 +1,0 @@\n-a\n"},
      {"bytes that are not UTF-8 stay as they are", present("/acme/u", "caf\xe9\n\x83\x5c\n"),
       present("/acme/u", "a\xff\xfe b\xc3\n\x83\x5c\n"),
       "diff --git a/acme/u b/acme/u\n--- a/acme/u\n+++ b/acme/u\n@@ -1,2 +1,2 @@\n-caf\xe9\n+a\xff\xfe b\xc3\n"
       " \x83\x5c\n"},
      {"a new symbolic link", absent("/acme/ln"), withMode(present("/acme/ln", "target/dir"), 0120000),
       "diff --git a/acme/ln b/acme/ln\nnew file mode 120000\n--- /dev/null\n+++ b/acme/ln\n@@ -1,0 +1,1 @@\n"
       "+target/dir\n\\ No newline at end of file\n"},
      // Git's index line with the link's mode: GNU patch then changes a
      // link's target.
      {"a link's target changes", withMode(present("/acme/ln", "one"), 0120000),
       withMode(present("/acme/ln", "two"), 0120000),
       "diff --git a/acme/ln b/acme/ln\nindex 43dd47e..64c5e58 120000\n--- a/acme/ln\n+++ b/acme/ln\n@@ -1,1 +1,1 @@\n"
       "-one\n\\ No newline at end of file\n+two\n\\ No newline at end of file\n"},
      {"a file replaced by a link shows as a deletion and a creation", withMode(present("/acme/x", "t\n"), 0100755),
       withMode(present("/acme/x", "t"), 0120000),
       "diff --git a/acme/x b/acme/x\ndeleted file mode 100755\n--- a/acme/x\n+++ /dev/null\n@@ -1,1 +1,0 @@\n-t\n"
       "diff --git a/acme/x b/acme/x\nnew file mode 120000\n--- /dev/null\n+++ b/acme/x\n@@ -1,0 +1,1 @@\n+t\n"
       "\\ No newline at end of file\n"},
      {"a name with a space ends with a TAB", present("/acme/add-with spaces.diff", "a\n"),
       present("/acme/add-with spaces.diff", "b\n"),
       "diff --git a/acme/add-with spaces.diff b/acme/add-with spaces.diff\n--- a/acme/add-with spaces.diff\t\n"
       "+++ b/acme/add-with spaces.diff\t\n@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"common prefix and suffix stay context", present("/acme/p", "1\n2\n3\n4\n5\n"), present("/acme/p", "1\n2\nX\n4\n5\n"),
       "diff --git a/acme/p b/acme/p\n--- a/acme/p\n+++ b/acme/p\n@@ -1,5 +1,5 @@\n 1\n 2\n-3\n+X\n 4\n 5\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, UnifiedFileDiff(c.oldFile, c.newFile));
  }
}

void checkHunk(const std::string& oldData, const std::string& newData, const std::string& diff);

// The changed lines of a diff's hunk.
LineCounts hunkCounts(const std::string& diff) {
  LineCounts n;
  // Counting waits for the "@@ " line because the "---" and "+++" header lines start with the same
  // characters as changed lines. Inside the hunk each file line carries a prefix, so a line of the
  // file that itself begins with "@@ " cannot be taken for a header.
  bool inHunk = false;
  for (const std::string& l : Split(diff, "\n")) {
    if (HasPrefix(l, "@@ ")) inHunk = true;
    else if (inHunk && HasPrefix(l, "+")) ++n.added;
    else if (inHunk && HasPrefix(l, "-")) ++n.removed;
  }
  return n;
}

TEST(UnifiedFileDiffTest, LargeDiffsAreExact) {
  struct Case {
    const char* name;
    std::string oldData, newData;
    LineCounts want;
  };
  // 501 lines replaced, one every 199, in a file of 100,000.
  std::string big, edited;
  // Edited lines are i = 100, 299, 498 and so on up to 100 + 199 * 500 = 99600, which makes 501.
  // The bound of 99700 leaves out the next one, 99799, and keeps a long unchanged end.
  for (int i = 0; i < 100000; ++i) {
    const std::string l = "line " + std::to_string(i) + "\n";
    big += l;
    edited += (i % 199 == 100 && i < 99700) ? "edited " + l : l;
  }
  // Two 3,000-line texts over an alphabet of 40 lines: a search with many
  // edits and many matches.
  std::mt19937 rng(3);
  // Drawn before any budget is lowered and used only after the table of cases, for the comparison
  // of the two searches at the end.
  std::string x = randomText(rng, 3000, 40), y = randomText(rng, 3000, 40);
  const Case cases[] = {
      {"no common line", numberedLines("old ", 1, 2000), numberedLines("new ", 1, 2000), {2000, 2000, false}},
      {"lengths far apart", numberedLines("old ", 1, 900), numberedLines("new ", 1, 2000), {2000, 900, false}},
      {"scattered edits in a large file", big, edited, {501, 501, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string diff = UnifiedFileDiff(present("/acme/big", c.oldData), present("/acme/big", c.newData));
    checkHunk(c.oldData, c.newData, diff);
    // The expected counts are checked twice, once read off the diff text and once from LineStats,
    // so that a diff and the counts shown beside it cannot drift apart.
    EXPECT_EQ(c.want, hunkCounts(diff));
    EXPECT_EQ(c.want, LineStats(c.oldData, c.newData));
  }
  // Over the table's budget the search's script is as short as the table's.
  LineCounts table = LineStats(x, y);
  {
    BudgetGuard budget(0);
    EXPECT_EQ(table, LineStats(x, y));
    checkHunk(x, y, UnifiedFileDiff(present("/p", x), present("/p", y)));
  }
}

TEST(UnifiedFileDiffTest, PastTheWorkBudgetTheScriptIsCorrectAndQuick) {
  // 20,000 lines with 4,000 of them replaced, scattered: far more search
  // than a budget of one step allows, so every step of the search is cut
  // short once it has gone its least number of rounds.
  std::string big, edited;
  std::mt19937 rng(29);
  // One value in five marks a line as edited, so about 4,000 of the 20,000 are. The exact number
  // is counted in replaced, as the test's lower bound depends on it.
  std::uniform_int_distribution<int> pick(0, 4);
  int replaced = 0;
  for (int i = 0; i < 20000; ++i) {
    const std::string l = "line " + std::to_string(i) + "\n";
    big += l;
    const bool edit = pick(rng) == 0;
    replaced += edit;
    edited += edit ? "edited " + l : l;
  }
  // The first argument limits the cells of the table, here to none, and the second the steps of
  // the search. The guard stays in force to the end of the test, so the small cases further down
  // run under the same limits.
  BudgetGuard budget(0, 1);
  const std::string diff = UnifiedFileDiff(present("/acme/big", big), present("/acme/big", edited));
  checkHunk(big, edited, diff);
  // Not always shortest, never shorter than the shortest.
  const LineCounts got = hunkCounts(diff);
  // Each edited line exists on the new side only, so no correct script adds fewer than replaced
  // lines. A search cut short may add more, by missing lines that could have been matched.
  EXPECT_GE(got.added, replaced);
  // Both texts have 20,000 lines, and a script with k common lines removes and adds 20,000 - k
  // each. The two counts are therefore equal even when the script is longer than it need be.
  EXPECT_EQ(got.added, got.removed);
  // LineStats has to report what the diff shows, also where the script is not the shortest; a
  // count from an exact search would differ here.
  EXPECT_EQ(got, LineStats(big, edited));
  // Small pieces stay exact: a swap needs a search, not a cut.
  const std::string a = "A\nB\nC\n", b = "C\nB\nA\n";
  // Of A B C and C B A only one line can be kept in order, so the shortest script removes two
  // lines and adds two.
  EXPECT_EQ((LineCounts{2, 2, false}), LineStats(a, b));
  checkHunk(a, b, UnifiedFileDiff(present("/f", a), present("/f", b)));
  // Lines that only one side holds need no search, however many.
  const std::string oldText = numberedLines("old ", 1, 50), newText = numberedLines("new ", 1, 60);
  EXPECT_EQ((LineCounts{60, 50, false}), LineStats(oldText, newText));
}

TEST(UnifiedFileDiffTest, MyersPathWhenTheTableIsOverBudget) {
  // Middles of 3 x 3 lines: 9 cells over a budget of 8.
  BudgetGuard budget(8);
  // Neither the first lines nor the last lines are equal, so nothing is trimmed and the middles
  // stay 3 by 3. X and Y are kept, which leaves one removal at the top and one addition at the
  // bottom.
  EXPECT_EQ("diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n-A\n X\n Y\n+B\n",
            UnifiedFileDiff(present("/f", "A\nX\nY\n"), present("/f", "X\nY\nB\n")));
  EXPECT_EQ("diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,3 +1,3 @@\n+C\n A\n B\n-C\n",
            UnifiedFileDiff(present("/f", "A\nB\nC\n"), present("/f", "C\nA\nB\n")));
  // The pair just above, now only counted: A and B are kept, and C moves from the end to the front
  // as one removal and one addition.
  EXPECT_EQ((LineCounts{1, 1, false}), LineStats("A\nB\nC\n", "C\nA\nB\n"));
  // Removals before additions within a replaced block.
  EXPECT_EQ("diff --git a/f b/f\n--- a/f\n+++ b/f\n@@ -1,4 +1,4 @@\n A\n-B\n-C\n+X\n+Y\n D\n",
            UnifiedFileDiff(present("/f", "A\nB\nC\nD\n"), present("/f", "A\nX\nY\nD\n")));
}

TEST(LineStatsTest, Counts) {
  struct Case {
    const char* name;
    std::string oldData, newData;
    LineCounts want;
  };
  // The newline is part of a line, so "b" and "b\n" differ and a missing final newline counts as
  // one removal and one addition. In the last case a and b are common, which leaves 5 - 2 = 3
  // changed lines on each side. A binary side sets both counts to 0 whatever the other side holds.
  const Case cases[] = {
      {"empty old side", "", "a\nb\nc\n", {3, 0, false}},
      {"second line differs", "a\nb\n", "a\nB\n", {1, 1, false}},
      {"equal", "a\nb\n", "a\nb\n", {0, 0, false}},
      {"missing final newline", "a\nb", "a\nb\n", {1, 1, false}},
      {"binary old side", std::string("a\0", 2), "a\n", {0, 0, true}},
      {"binary new side", "", std::string("\0", 1), {0, 0, true}},
      {"common lines in the middle", "x\na\ny\nb\nz\n", "p\na\nq\nb\nr\n", {3, 3, false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, LineStats(c.oldData, c.newData));
  }
}

// Counting from files read in blocks gives what counting the whole texts
// gives: random pairs with shared ends (partial lines at the cut included),
// middles above the size held whole, binary and absent sides.
TEST(LineStatsTest, FromFilesAsFromWholeTexts) {
  // An anonymous file in memory, so nothing is left on disk. The write leaves the file offset at
  // the end, which does no harm because the sides are read by position. The returned UniqueFd owns
  // the descriptor and has to outlive the reading.
  auto fileOf = [](const std::string& data) {
    int fd = ::memfd_create("side", MFD_CLOEXEC);
    // EXPECT and not ASSERT, because a failing ASSERT returns without a value and so cannot be
    // used in a lambda that returns one.
    EXPECT_GE(fd, 0);
    EXPECT_EQ(::write(fd, data.data(), data.size()), static_cast<ssize_t>(data.size()));
    return UniqueFd(fd);
  };
  auto both = [&](const std::string& a, const std::string& b) {
    UniqueFd fa = fileOf(a), fb = fileOf(b);
    Result<LineCounts> files = LineStatsOfSides({fa.get(), {}}, {fb.get(), {}});
    // The same pair with the old side given as bytes (fd -1) and the new side as a file. Counts
    // must not depend on where a side's bytes come from, so this result has to equal the one from
    // two files.
    Result<LineCounts> mixed = LineStatsOfSides({-1, a}, {fb.get(), {}});
    EXPECT_TRUE(files.ok() && mixed.ok());
    EXPECT_EQ(*files, *mixed);
    return *files;
  };
  std::mt19937 rng(7);
  for (int round = 0; round < 600; ++round) {
    SCOPED_TRACE(round);
    std::string a = randomText(rng, 30, 4), b = randomText(rng, 30, 4);
    // The cut may fall inside a line. The texts then share bytes past the last line they have in
    // common, and a reader that trims equal bytes has to step back to a line start. Every sixth
    // round shares both a beginning and an end.
    if (round % 2 == 0) b = a.substr(0, std::uniform_int_distribution<size_t>(0, a.size())(rng)) + b;
    if (round % 3 == 0) b += a.substr(std::uniform_int_distribution<size_t>(0, a.size())(rng));
    ASSERT_EQ(LineStats(a, b), both(a, b)) << GoQuote(a) << " / " << GoQuote(b);
  }
  // Middles of more than the bytes held whole: kept as line ids.
  const std::string big = numberedLines("line ", 1, 600000);
  ASSERT_GT(big.size(), kHeldMiddleBytes);
  std::string edited = big;
  edited.replace(edited.find("line 10\n"), 8, "LINE 10\nnew\n");
  edited.replace(edited.find("line 599990\n"), 12, "");
  // The last lines of big are 12 bytes long, so 40 bytes hold three whole lines and the last 4
  // bytes of the one before, "997\n". The common end in bytes thus starts in the middle of an old
  // line, and only three lines are really shared.
  const std::string rewritten = "head\n" + numberedLines("other ", 1, 500000) + big.substr(big.size() - 40);
  for (const auto& [a, b] : std::vector<std::pair<std::string, std::string>>{
           {big, edited}, {big, rewritten}, {big, ""}, {"", big}, {big, big}, {big + "x", big + "y"}}) {
    EXPECT_EQ(LineStats(a, b), both(a, b));
  }
  // A zero byte at the last probed index makes the pair binary although the other side is text;
  // one byte further on it is ordinary content. This is the same edge as for whole texts, here met
  // while reading in blocks.
  std::string zero = big;
  zero[7999] = '\0';
  EXPECT_EQ((LineCounts{0, 0, true}), both(zero, big));
  zero = big;
  zero[8000] = '\0';
  EXPECT_FALSE(both(zero, big).binary);
}

TEST(SplitLinesTest, Pieces) {
  using V = std::vector<std::string_view>;
  // Pieces keep their newline, so joined together they give back the text. An empty text has no
  // lines, and a final newline does not open another, empty one; the line counts and hunk ranges
  // rest on both rules.
  EXPECT_EQ(V{}, splitLines(""));
  EXPECT_EQ((V{"\n"}), splitLines("\n"));
  EXPECT_EQ((V{"a\n", "b\n"}), splitLines("a\nb\n"));
  EXPECT_EQ((V{"a\n", "b"}), splitLines("a\nb"));
  EXPECT_EQ((V{"\n", "\n", "x"}), splitLines("\n\nx"));
}

// The lines of a whole-file hunk, checked against both sides: " " and "-"
// lines give the old side's bytes, " " and "+" lines the new one's, a line
// followed by the no-newline marker without its newline.
void checkHunk(const std::string& oldData, const std::string& newData, const std::string& diff) {
  std::vector<std::string> lines = Split(diff, "\n");
  ASSERT_FALSE(lines.empty());
  lines.pop_back();  // after the final newline
  size_t at = 0;
  while (at < lines.size() && !HasPrefix(lines[at], "@@ ")) ++at;
  // A diff without a hunk fails here, so callers must not pass equal texts, for which the diff is
  // empty.
  ASSERT_LT(at, lines.size()) << diff;
  std::string oldSide, newSide;
  int64_t added = 0, removed = 0;
  for (size_t i = at + 1; i < lines.size(); ++i) {
    const std::string& l = lines[i];
    ASSERT_FALSE(l.empty());
    // A marker that belongs to a line is skipped together with that line at the end of the loop
    // body. One that is met here follows no line of the file.
    ASSERT_NE('\\', l[0]) << "a marker without its line";
    // Safe to tell by the whole text of the next line: a line of the file would start with a
    // space, "+" or "-", never with the backslash.
    const bool last = i + 1 < lines.size() && lines[i + 1] == "\\ No newline at end of file";
    std::string text = l.substr(1) + (last ? "" : "\n");
    // Testing for "not the other sign" sends context lines to both sides. For " a", "-b", "+B" the
    // old side becomes a, b and the new side a, B.
    if (l[0] != '+') oldSide += text;
    if (l[0] != '-') newSide += text;
    added += l[0] == '+';
    removed += l[0] == '-';
    if (last) ++i;
  }
  EXPECT_EQ(oldData, oldSide);
  EXPECT_EQ(newData, newSide);
  // The ranges are compared with the line counts of the inputs, not of the rebuilt sides, so a
  // wrong header is reported on its own.
  EXPECT_EQ(fmt::format("@@ -1,{} +1,{} @@", splitLines(oldData).size(), splitLines(newData).size()), lines[at]);
  EXPECT_EQ((LineCounts{added, removed, false}), LineStats(oldData, newData));
}

// One total is enough to compare two scripts of the same pair: added minus removed always equals
// the difference in line counts, so equal totals mean that both parts are equal too.
size_t changedLines(const std::string& diff) {
  size_t n = 0;
  bool inHunk = false;
  for (const std::string& l : Split(diff, "\n")) {
    if (HasPrefix(l, "@@ ")) inHunk = true;
    else if (inHunk && (HasPrefix(l, "+") || HasPrefix(l, "-"))) ++n;
  }
  return n;
}

TEST(UnifiedFileDiffTest, RandomPairs) {
  std::mt19937 rng(17);
  int viaMyers = 0;
  for (int round = 0; round < 1500; ++round) {
    SCOPED_TRACE(round);
    std::string a = randomText(rng, 30, 6), b = randomText(rng, 30, 6);
    // Every third round inserts a few lines in the middle of a, cut by bytes and so perhaps inside
    // a line. This gives long common ends with a small change between them, which two independent
    // texts seldom have.
    if (round % 3 == 0) b = a.substr(0, a.size() / 2) + randomText(rng, 4, 6) + a.substr(a.size() / 2);
    const std::string diff = UnifiedFileDiff(present("/p", a), present("/p", b));
    if (a == b) {
      EXPECT_EQ("", diff);
      continue;
    }
    checkHunk(a, b, diff);

    // Over a lowered budget the Myers search takes the middles; its script
    // is as short as the table's.
    std::vector<std::string_view> al = splitLines(a), bl = splitLines(b);
    // Both sides go through one interner: ids can be compared across the sides only when the same
    // table gave them out.
    LineInterner in;
    std::vector<uint32_t> ai = in.InternAll(al), bi = in.InternAll(bl);
    CommonEnds e = commonEnds(ai, bi);
    // The size of the table once the common ends are gone. With 10 and 12 lines, a prefix of 3 and
    // a suffix of 2, it is 5 * 7 = 35 cells.
    const int64_t cells = static_cast<int64_t>((al.size() - e.prefix - e.suffix) * (bl.size() - e.prefix - e.suffix));
    // No cells means that one middle is empty, and one cell means two single lines that differ, so
    // there is nothing to search for.
    if (cells < 2) continue;
    // One cell too few for this very pair, so the other search has to take over. The guard ends
    // with the round, which lets the next round compute its first diff under the normal budget.
    BudgetGuard budget(cells - 1);
    const std::string lowered = UnifiedFileDiff(present("/p", a), present("/p", b));
    ++viaMyers;
    checkHunk(a, b, lowered);
    EXPECT_EQ(changedLines(diff), changedLines(lowered));
  }
  // Keeps the comparison from passing without being made: if the texts or the trimming changed so
  // that hardly any round got this far, the test would fail here.
  EXPECT_GT(viaMyers, 50);
}

// Lines that share prefixes with each other, carriage returns, empty lines
// and a last line that may lack its newline: where a trim on bytes could go
// wrong.
std::string trickyText(std::mt19937& rng) {
  // "a\n" and "ba\n" end in the same two bytes yet are different lines, so a trim from the end
  // must not count the first as common. "a\n" and "ab\n" set the same trap from the front.
  static const char* const kLines[] = {"a\n", "ab\n", "b\n", "\n", "a\r\n", "ba\n", "abc\n"};
  static const char* const kLast[] = {"", "a", "ab", "b", "\r"};
  // The upper bounds are the last indexes of the two arrays, 6 for seven lines and 4 for five
  // endings, and have to change with them. With a count of 0 and the empty ending the text is
  // empty.
  std::uniform_int_distribution<int> count(0, 12), line(0, 6), last(0, 4);
  std::string out;
  for (int n = count(rng); n > 0; --n) out += kLines[line(rng)];
  return out + kLast[last(rng)];
}

// The whole-file hunk built the plain way: split, intern, trim whole lines as
// integers, then the middles.
std::string referenceHunk(const std::string& a, const std::string& b) {
  std::vector<std::string_view> al = splitLines(a), bl = splitLines(b);
  LineInterner in;
  std::vector<uint32_t> ai = in.InternAll(al), bi = in.InternAll(bl);
  const EditScript script = lineScript(ai, bi);
  std::string out = fmt::format("@@ -1,{} +1,{} @@\n", al.size(), bl.size());
  // i walks the old lines and j the new ones. A context line is written from the old side but
  // moves both; without the step of j the next addition would show a line that was already passed.
  size_t i = 0, j = 0;
  for (char op : script) {
    if (op == '+') {
      writeDiffLine(out, '+', bl[j++]);
    } else {
      writeDiffLine(out, op, al[i++]);
      if (op == ' ') ++j;
    }
  }
  return out;
}

TEST(UnifiedFileDiffTest, TrimmingOnBytesMatchesTrimmingWholeLines) {
  std::mt19937 rng(101);
  for (int round = 0; round < 4000; ++round) {
    SCOPED_TRACE(round);
    std::string a = trickyText(rng), b = trickyText(rng);
    if (round % 2 == 0) b = a.substr(0, std::uniform_int_distribution<size_t>(0, a.size())(rng)) + trickyText(rng);
    // Replaces the b made for even rounds rather than extending it, so every sixth round shares an
    // end only and not a beginning.
    if (round % 3 == 0) b = trickyText(rng) + a.substr(std::uniform_int_distribution<size_t>(0, a.size())(rng));
    const std::string diff = UnifiedFileDiff(present("/p", a), present("/p", b));
    // Equal texts give an empty diff, while referenceHunk would still write a hunk made of context
    // lines.
    if (a == b) continue;
    const std::string want = "diff --git a/p b/p\n--- a/p\n+++ b/p\n" + referenceHunk(a, b);
    ASSERT_EQ(want, diff) << "old: " << GoQuote(a) << " new: " << GoQuote(b);
  }
}

TEST(CompactFileDiffTest, SameAsCompactingTheWholeHunk) {
  std::mt19937 rng(8);
  std::uniform_int_distribution<int> coin(0, 5);
  for (int round = 0; round < 3000; ++round) {
    SCOPED_TRACE(round);
    std::string a = round % 2 ? trickyText(rng) : randomText(rng, 40, 5);
    std::string b = round % 2 ? trickyText(rng) : randomText(rng, 40, 5);
    if (round % 4 == 0) {
      // A long common prefix and suffix around a small change.
      const std::string around = numberedLines("shared ", 1, 30);
      a = around + a + around;
      b = around + b + around;
    }
    // Now and then the old text ends in bytes that are not UTF-8 and in a line without newline.
    if (coin(rng) == 0) a += "\xff\xfe";
    File oldFile{"/p", coin(rng) != 0, a}, newFile{"/p", coin(rng) != 0, b};
    const std::string whole = UnifiedFileDiff(oldFile, newFile);
    // From the whole hunk (-1) and no context at all (0) up to 100, which is more than the 30
    // shared lines around a change and so reaches past the ends of the file.
    for (int n : {-1, 0, 1, 2, 3, 7, 100}) {
      SCOPED_TRACE(n);
      ASSERT_EQ(compactUnifiedDiff(whole, n), CompactFileDiff(oldFile, newFile, n));
    }
  }
}

TEST(EditScriptTest, TableAndMyersAgreeInLength) {
  std::mt19937 rng(5);
  std::uniform_int_distribution<int> len(0, 60), pick(0, 4);
  for (int round = 0; round < 2000; ++round) {
    SCOPED_TRACE(round);
    std::vector<uint32_t> a(len(rng)), b(len(rng));
    // Only five different ids, so lines repeat often and many scripts of the same length exist.
    // That is why lengths are compared below and not the scripts themselves.
    for (auto& x : a) x = pick(rng);
    for (auto& x : b) x = pick(rng);
    EditScript table = lcsDiff(a, b);
    std::optional<EditScript> myers = myersDiff(a, b, diffWorkBudget);
    // The same lines as text, for the search that compares bytes.
    std::vector<std::string> texts = {"0\n", "1\n", "2\n", "3\n", "4\n"};
    std::vector<std::string_view> at, bt;
    for (uint32_t x : a) at.push_back(texts[x]);
    for (uint32_t x : b) bt.push_back(texts[x]);
    // Removing all of a and adding all of b takes a.size() + b.size() edits, so no pair needs more
    // than this limit and the search has to find a script.
    std::optional<EditScript> few = fewEditsScript(at, bt, static_cast<int64_t>(a.size() + b.size()));
    ASSERT_TRUE(few);
    auto edits = [](const EditScript& s) { return s.size() - static_cast<size_t>(std::count(s.begin(), s.end(), ' ')); };
    EXPECT_EQ(edits(table), edits(*myers));
    EXPECT_EQ(edits(table), edits(*few));
    if (edits(table) > 0) {
      // One edit below the minimum there must be no answer. Together with the check above this
      // shows that the script found is the shortest, not merely a valid one.
      EXPECT_EQ(std::nullopt, fewEditsScript(at, bt, static_cast<int64_t>(edits(table)) - 1));
    }
    // Each common line uses up one line of both sides and each edit one line of a single side.
    // With 5 and 7 lines and 4 edits that gives (12 - 4) / 2 = 4 common lines.
    EXPECT_EQ(static_cast<int64_t>(a.size() + b.size() - edits(table)) / 2, commonLineCount(a, b));
    // Both scripts turn a into b.
    for (const EditScript& s : {table, *myers, *few}) {
      // Replays the script: a space copies a line and moves both sides, "-" skips a line of a, and
      // anything else takes a line of b. At the end all of a must be used up and the result must
      // equal b.
      std::vector<uint32_t> got;
      size_t i = 0, j = 0;
      for (char op : s) {
        if (op == ' ') {
          ASSERT_EQ(a[i], b[j]);
          got.push_back(a[i++]);
          ++j;
        } else if (op == '-') {
          ++i;
        } else {
          got.push_back(b[j++]);
        }
      }
      EXPECT_EQ(a.size(), i);
      EXPECT_EQ(b, got);
    }
  }
}

TEST(LineInternerTest, IDsSurviveGrowth) {
  LineInterner in;
  std::vector<std::string> lines;
  // The first 3,000 lines are distinct and the other 2,000 repeat the earliest of them. All
  // strings are in place before the first is interned, so the vector does not move them later.
  for (int i = 0; i < 5000; ++i) lines.push_back("line " + std::to_string(i % 3000) + "\n");
  std::vector<uint32_t> first;
  for (const std::string& l : lines) first.push_back(in.Intern(l));
  EXPECT_EQ(3000u, in.size());
  for (size_t i = 0; i < lines.size(); ++i) {
    // Ids count up from 0 in the order of first sight, so line i has id i % 3000. Asking again
    // after all insertions must give the same id, and the id must give back the same text.
    ASSERT_EQ(static_cast<uint32_t>(i % 3000), first[i]);
    ASSERT_EQ(first[i], in.Intern(lines[i]));
    ASSERT_EQ(lines[i], in.Line(first[i]));
  }
}

TEST(EditScriptTest, WorkBudget) {
  std::vector<uint32_t> empty, three{1, 2, 3}, other{4, 5, 6}, swapped{3, 2, 1};
  // No search: empty sides, a side alone, or no line in common.
  EXPECT_EQ(EditScript(""), myersDiff(empty, empty, 0));
  EXPECT_EQ(EditScript("---"), myersDiff(three, empty, 0));
  EXPECT_EQ(EditScript("---+++"), myersDiff(three, other, 0));
  // A short search is never cut, whatever the budget.
  for (int64_t budget : {0, 1, 100}) {
    const EditScript s = myersDiff(three, swapped, budget);
    // 1 2 3 against 3 2 1 keeps one line, which leaves two removals and two additions. A script
    // cut short could have up to six edits.
    EXPECT_EQ(4, std::count(s.begin(), s.end(), '-') + std::count(s.begin(), s.end(), '+'));
  }
}

}  // namespace
// The counts of an added file taken piece by piece are LineStats' of the
// whole, wherever the pieces break.
TEST(AddedLineCounterTest, PiecesAgreeWithLineStats) {
  // The zero byte at index 9000 lies past the probed bytes, so this text still has its lines
  // counted.
  std::string late(9000, 'x');
  late += '\0';
  // Here the zero byte is at index 5 + 7990 = 7995, inside the probed bytes but after a newline.
  // The counter has then already seen a line and must still report 0 lines and binary.
  std::string early = "text\n" + std::string(7990, 'y') + std::string(1, '\0') + "\n";
  const std::string texts[] = {"", "\n", "a", "a\n", "a\nb", "a\nb\n\n", "\n\n\nend", early, late,
                               numberedLines("line ", 1, 3000)};
  for (const std::string& text : texts) {
    // In pieces of 4096 bytes the zero byte at 7995 falls into the second piece, so the position
    // has to carry over from one Add to the next. The last size hands over the whole text at once.
    // For the empty text Add is never called, which checks the counts of a fresh counter.
    for (size_t piece : {size_t{1}, size_t{3}, size_t{4096}, text.size() + 1}) {
      SCOPED_TRACE(text.substr(0, 20) + " in pieces of " + std::to_string(piece));
      addedLineCounter n;
      for (size_t at = 0; at < text.size(); at += piece) n.Add(std::string_view(text).substr(at, piece));
      EXPECT_EQ(LineStats("", text), n.Counts());
    }
  }
}

}  // namespace tw::diffutil
