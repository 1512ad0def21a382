/*
 * Checks compaction of diff text through whole examples, parsing of hunk headers, and general
 * properties over random diffs. The examples feed compactUnifiedDiff either handwritten text or
 * the output of UnifiedFileDiff and compare the complete result, so anything copied wrongly shows
 * up too. The random test states no expected text; it requires that a second pass changes nothing
 * and that the added and removed lines survive in order.
 */
#include "diffutil/compact.h"

#include <random>

#include <gtest/gtest.h>

#include "diffutil/line_diff.h"
#include "diffutil/testing.h"

namespace tw::diffutil {
namespace {

using testing::numberedLines;
using testing::randomText;

// The whole-file diff of a 20-line file ("l1".."l20") with the given lines
// replaced by upper-case ones.
std::string twentyLines(std::initializer_list<int> changed) {
  std::string oldData = numberedLines("l", 1, 20), newData;
  for (int i = 1; i <= 20; ++i) {
    bool hit = std::find(changed.begin(), changed.end(), i) != changed.end();
    newData += (hit ? "L" : "l") + std::to_string(i) + "\n";
  }
  return UnifiedFileDiff({"/f", true, oldData}, {"/f", true, newData});
}

// The file header lines in front of the hunk, which compaction must copy as they are.
const std::string kHead = "diff --git a/f b/f\n--- a/f\n+++ b/f\n";

TEST(CompactUnifiedDiffTest, WholeTexts) {
  struct Case {
    const char* name;
    std::string in;
    int context;
    std::string want;
  };
  // Where a hunk is declined, the wanted text is the input itself. New and deleted files fall
  // under this because one of their ranges starts at 0 rather than 1. In the two cases with two
  // changes, six unchanged lines are shared out as three lines of context to each side and the
  // spans touch; a seventh leaves a gap and splits the hunk. A hunk that is rewritten gets both
  // counts spelled out and a final newline, even if the input had neither.
  const Case cases[] = {
      {"one change, three lines of context", twentyLines({10}), 3,
       kHead + "@@ -7,7 +7,7 @@\n l7\n l8\n l9\n-l10\n+L10\n l11\n l12\n l13\n"},
      {"one change, no context", twentyLines({10}), 0, kHead + "@@ -10,1 +10,1 @@\n-l10\n+L10\n"},
      {"six unchanged lines between: one hunk", twentyLines({10, 17}), 3,
       kHead + "@@ -7,14 +7,14 @@\n l7\n l8\n l9\n-l10\n+L10\n l11\n l12\n l13\n l14\n l15\n l16\n-l17\n+L17\n l18\n"
               " l19\n l20\n"},
      {"seven unchanged lines between: two hunks", twentyLines({10, 18}), 3,
       kHead + "@@ -7,7 +7,7 @@\n l7\n l8\n l9\n-l10\n+L10\n l11\n l12\n l13\n"
               "@@ -15,6 +15,6 @@\n l15\n l16\n l17\n-l18\n+L18\n l19\n l20\n"},
      {"new file", UnifiedFileDiff({"/f", false, ""}, {"/f", true, "a\nb\n"}), 3,
       "diff --git a/f b/f\nnew file mode 100644\n--- /dev/null\n+++ b/f\n@@ -0,0 +1,2 @@\n+a\n+b\n"},
      {"deleted file", UnifiedFileDiff({"/f", true, "a\nb\n"}, {"/f", false, ""}), 0,
       "diff --git a/f b/f\ndeleted file mode 100644\n--- a/f\n+++ /dev/null\n@@ -1,2 +0,0 @@\n-a\n-b\n"},
      {"no change in the hunk", "@@ -1,0 +1,0 @@\n", 3, "@@ -1,0 +1,0 @@\n"},
      {"negative context keeps everything", twentyLines({10}), -1, twentyLines({10})},
      {"empty text", "", 3, ""},
      {"last line without newline gets one", "@@ -1,2 +1,2 @@\n a\n-b\n+c", 3, "@@ -1,2 +1,2 @@\n a\n-b\n+c\n"},
      {"a no-newline marker stays with its line", "@@ -1,4 +1,4 @@\n a\n b\n c\n-d\n\\ No newline at end of file\n+D\n", 0,
       "@@ -4,1 +4,1 @@\n-d\n\\ No newline at end of file\n+D\n"},
      {"a marker whose line is outside the span is left out with it", "@@ -1,3 +1,3 @@\n-a\n+A\n b\n c\n"
       "\\ No newline at end of file\n", 1, "@@ -1,2 +1,2 @@\n-a\n+A\n b\n"},
      {"a marker of a context line inside the span", "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n", 1,
       "@@ -1,2 +1,2 @@\n-a\n+A\n b\n\\ No newline at end of file\n"},
      {"a marker with no line before it declines", "@@ -1,1 +1,1 @@\n\\ x\n-a\n+b\n", 0,
       "@@ -1,1 +1,1 @@\n\\ x\n-a\n+b\n"},
      {"two markers in a row decline", "@@ -1,1 +1,1 @@\n-a\n\\ x\n\\ x\n+b\n", 0,
       "@@ -1,1 +1,1 @@\n-a\n\\ x\n\\ x\n+b\n"},
      {"counts that do not match decline", "@@ -1,3 +1,3 @@\n a\n-b\n+c\n", 0, "@@ -1,3 +1,3 @@\n a\n-b\n+c\n"},
      {"a hunk not starting at line 1 declines", "@@ -2,2 +2,2 @@\n a\n-b\n+c\n", 0, "@@ -2,2 +2,2 @@\n a\n-b\n+c\n"},
      {"an empty line inside the body declines", "@@ -1,2 +1,2 @@\n a\n\n-b\n+c\n", 0,
       "@@ -1,2 +1,2 @@\n a\n\n-b\n+c\n"},
      {"counts of 1 are written; a bare start means count 1", "@@ -1 +1 @@\n-a\n+b\n", 5, "@@ -1,1 +1,1 @@\n-a\n+b\n"},
      {"headers, binary and too-large lines are copied",
       "preamble\ndiff --git a/x b/x\nBinary files a/x and b/x differ\n"
       "diff --git a/y b/y\nDiff too large to render: a/y and b/y differ (1 -> 2 lines)\n",
       1,
       "preamble\ndiff --git a/x b/x\nBinary files a/x and b/x differ\n"
       "diff --git a/y b/y\nDiff too large to render: a/y and b/y differ (1 -> 2 lines)\n"},
      {"a file with several hunks is left as it was", "diff --git a/f b/f\n@@ -1,2 +1,2 @@\n-a\n+b\n c\n@@ -9,1 +9,1 @@\n-x\n+y\n", 0,
       "diff --git a/f b/f\n@@ -1,2 +1,2 @@\n-a\n+b\n c\n@@ -9,1 +9,1 @@\n-x\n+y\n"},
      {"each file's hunk is compacted",
       "diff --git a/a b/a\n@@ -1,3 +1,3 @@\n x\n-y\n+Y\n z\ndiff --git a/b b/b\n@@ -1,3 +1,3 @@\n-p\n+P\n q\n r\n", 0,
       "diff --git a/a b/a\n@@ -2,1 +2,1 @@\n-y\n+Y\ndiff --git a/b b/b\n@@ -1,1 +1,1 @@\n-p\n+P\n"},
      {"an added line only: the empty old range names the line before", "@@ -1,2 +1,3 @@\n a\n+n\n b\n", 0,
       "@@ -1,0 +2,1 @@\n+n\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, compactUnifiedDiff(c.in, c.context));
  }
}

TEST(ParseHunkHeaderTest, Forms) {
  struct Case {
    std::string line;
    hunkHeader want;
  };
  // An empty want means all zeros and not ok. Signs are accepted on each number, so a count of -1
  // parses here; it is the comparison with the body's line counts that rejects such a hunk later.
  // The value of twenty nines is refused because it does not fit in int64_t.
  const Case cases[] = {
      {"@@ -1,3 +1,4 @@\n", {1, 3, 1, 4, true}},
      {"@@ -7 +8 @@ func()", {7, 1, 8, 1, true}},
      {"@@ -+2,-1 +0,0 @@", {2, -1, 0, 0, true}},
      {"@@ -1,3 +1,4", {}},
      {"@@ -1,3+1,4 @@", {}},
      {"@@ -a,3 +1,4 @@", {}},
      {"@@ -1, +1,4 @@", {}},
      {"@@ -99999999999999999999 +1 @@", {}},
      {"@@ +1 -1 @@", {}},
      {"", {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    hunkHeader got = parseHunkHeader(c.line);
    // hunkHeader defines no equality operator, so the fields are compared one by one.
    EXPECT_EQ(c.want.ok, got.ok);
    EXPECT_EQ(c.want.oldStart, got.oldStart);
    EXPECT_EQ(c.want.oldCount, got.oldCount);
    EXPECT_EQ(c.want.newStart, got.newStart);
    EXPECT_EQ(c.want.newCount, got.newCount);
  }
  // The message names the part that failed and quotes its text; here the start 1 parses and the
  // count does not.
  EXPECT_EQ("invalid hunk range count \"x\"", parseHunkRange("1,x").error().Text());
}

TEST(CompactUnifiedDiffTest, RandomDiffsCompactOnceAndKeepTheirChanges) {
  // The fixed seed makes the generator produce the same sequence on every run, so a failing round
  // can be repeated.
  std::mt19937 rng(109);
  // Collects the lines with the given sign from inside hunks only. Without the inHunk flag, the
  // "--- a/f" and "+++ b/f" header lines would be taken for changes. Each line of the text must
  // end in a newline, since the walk steps to the position after the next one.
  auto changeLines = [](const std::string& diff, char sign) {
    std::vector<std::string> out;
    bool inHunk = false;
    size_t pos = 0;
    while (pos < diff.size()) {
      size_t nl = diff.find('\n', pos);
      std::string line = diff.substr(pos, nl - pos);
      pos = nl + 1;
      if (line.rfind("diff --git ", 0) == 0) inHunk = false;
      if (line.rfind("@@ ", 0) == 0) inHunk = true;
      else if (inHunk && !line.empty() && line[0] == sign) out.push_back(line);
    }
    return out;
  };
  for (int round = 0; round < 500; ++round) {
    SCOPED_TRACE(round);
    std::string diff;
    for (int f = 0; f < 3; ++f) {
      std::string a = randomText(rng, 40, 8), b = randomText(rng, 40, 8);
      // An empty text is passed as a file that does not exist, so additions and deletions can
      // occur among the modified files. Three files in one text also test that each hunk ends at
      // the next file header.
      diff += UnifiedFileDiff({"/f" + std::to_string(f), !a.empty(), a}, {"/f" + std::to_string(f), !b.empty(), b});
    }
    for (int n : {0, 1, 3, 10}) {
      SCOPED_TRACE(n);
      std::string once = compactUnifiedDiff(diff, n);
      // Compacted hunks must be stable: each is either declined or cut to the same spans again.
      EXPECT_EQ(once, compactUnifiedDiff(once, n));
      // Each change lies inside its own span, so only context may disappear. Comparing the lists
      // in order also catches lines that are duplicated or moved.
      EXPECT_EQ(changeLines(diff, '+'), changeLines(once, '+'));
      EXPECT_EQ(changeLines(diff, '-'), changeLines(once, '-'));
    }
  }
}

}  // namespace
}  // namespace tw::diffutil
