#include "diffutil/line_merge.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/process.h"
#include "diffutil/testing.h"

namespace tw::diffutil {
namespace {

using testing::BudgetGuard;
using testing::numberedLines;

TEST(MergeTextLinesTest, Cases) {
  const std::string five = "1\n2\n3\n4\n5\n";
  struct Case {
    const char* name;
    std::string base, local, remote;
    std::optional<std::string> want;
  };
  const Case cases[] = {
      {"both sides equal, both changed", "a\n", "b\n", "b\n", "b\n"},
      {"only remote changed, taken byte for byte", "a\n", "a\n", std::string("x\0y\r", 4), std::string("x\0y\r", 4)},
      {"only local changed", "a\nb\n", "", "a\nb\n", ""},
      {"edits of lines 2 and 4", five, "1\nB\n3\n4\n5\n", "1\n2\n3\nD\n5\n", "1\nB\n3\nD\n5\n"},
      {"edits of the adjacent lines 2 and 3", five, "1\nB\n3\n4\n5\n", "1\n2\nC\n4\n5\n", "1\nB\nC\n4\n5\n"},
      {"an append goes after the other side's replacement of the last line", five, "1\nX\n3\n4\n5\n9\n",
       "1\nX\n3\n4\nV\n", "1\nX\n3\n4\nV\n9\n"},
      {"the same edit on both sides is made once", five, "1\nX\n3\n4\n5\n", "1\nX\n3\nD\n5\n", "1\nX\n3\nD\n5\n"},
      {"a deletion against an edit of the same line", five, "1\n3\n4\n5\n", "1\nB\n3\n4\n5\n", std::nullopt},
      {"different lines appended at the end", "a\n", "a\nl\n", "a\nr\n", std::nullopt},
      {"the same lines appended at the end", "a\n", "a\nx\ny\n", "a\nx\ny\n", "a\nx\ny\n"},
      {"same lines appended, one side edits too", "a\nb\n", "A\nb\nx\n", "a\nb\nx\n", "A\nb\nx\n"},
      {"empty base, two different sides", "", "a\n", "b\n", std::nullopt},
      {"a final newline added while the first line changes", "a\nb\nc", "a\nb\nc\n", "A\nb\nc", "A\nb\nc\n"},
      {"line ends changed to CR LF collide with any line edit", "a\nb\n", "a\r\nb\r\n", "a\nB\n", std::nullopt},
      {"line ends changed to CR LF merge with an insertion at the start", "a\nb\n", "a\r\nb\r\n", "0\na\nb\n",
       "0\na\r\nb\r\n"},
      {"line ends changed to CR LF merge with an insertion at the end", "a\nb\n", "a\r\nb\r\n", "a\nb\nz\n",
       "a\r\nb\r\nz\n"},
      {"an insertion goes before the other side's replacement", "a\nb\nc\n", "a\nn\nb\nc\n", "a\nB\nc\n",
       "a\nn\nB\nc\n"},
      {"an insertion goes after the other side's replacement", "a\nb\nc\n", "a\nb\nn\nc\n", "a\nB\nc\n",
       "a\nB\nn\nc\n"},
      {"two different insertions at one place collide", "a\nb\n", "a\nx\nb\n", "a\ny\nb\n", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, MergeTextLines(c.base, c.local, c.remote));
  }
}

TEST(MergeTextLinesTest, ChangesOfOneSide) {
  LineInterner in;
  std::vector<uint32_t> base = in.InternAll(splitLines("a\nb\nc\nd\n"));
  std::vector<uint32_t> other = in.InternAll(splitLines("x\na\nc\nD\ny\n"));
  std::optional<EditScript> script = lineScript(base, other);
  ASSERT_TRUE(script);
  const uint32_t x = other[0], D = other[3], y = other[4];
  EXPECT_EQ((std::vector<lineChange>{{0, 0, {x}}, {1, 2, {}}, {3, 4, {D, y}}}), diffLineChanges(*script, other));
}

TEST(MergeTextLinesTest, UnrelatedLargeSidesCollideQuickly) {
  // Two unrelated 50,000-line sides: no table of 2.5e9 cells and no search
  // (no line is shared), each side replaces the whole base, and the caller
  // keeps a conflict.
  const std::string base = numberedLines("base ", 1, 50000), local = numberedLines("local ", 1, 50000),
                    remote = numberedLines("remote ", 1, 50000);
  auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(std::nullopt, MergeTextLines(base, local, remote));
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(20));
}

TEST(MergeTextLinesTest, EditsAtBothEndsNeedTheSearch) {
  // Local edits the first and the last line, so its middle against the base
  // is the whole file: 25e6 cells, far over the table budget. The search
  // merges it with remote's edit in the middle.
  auto text = [](const std::string& first, const std::string& mid, const std::string& last) {
    std::string out;
    for (int i = 1; i <= 5000; ++i) {
      out += i == 1 && !first.empty()      ? first
             : i == 2500 && !mid.empty()   ? mid
             : i == 5000 && !last.empty()  ? last
                                           : "line " + std::to_string(i) + "\n";
    }
    return out;
  };
  const std::string base = text("", "", ""), local = text("first\n", "", "last\n"), remote = text("", "middle\n", "");
  EXPECT_EQ(text("first\n", "middle\n", "last\n"), MergeTextLines(base, local, remote));

  // Local also moves a line, so its diff needs a search: with a budget too
  // small for the table or the search, no merge.
  std::string moved = local;
  moved.replace(moved.find("line 10\n"), 8, "");
  moved.insert(moved.find("line 20\n"), "line 10\n");
  BudgetGuard budget(9, 1);
  EXPECT_EQ(std::nullopt, MergeTextLines(base, moved, remote));
}

// Random files of distinct lines with edits of both sides at least two
// unchanged lines apart, merged here and by git merge-file.
struct sides {
  std::string base, local, remote;
};

sides randomEdits(std::mt19937& rng, int round, int lineCount = 0) {
  std::uniform_int_distribution<int> count(20, 150), kind(0, 3), extra(1, 3);
  const int n = lineCount > 0 ? lineCount : count(rng);
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back("r" + std::to_string(round) + " base " + std::to_string(i) + "\n");
  // Edit sites: each covers base line i (and i+1 for a two-line edit); sites
  // keep two unchanged lines between them.
  std::vector<std::pair<int, int>> sites;  // start, length
  for (int i = std::uniform_int_distribution<int>(0, 3)(rng); i < n;) {
    int len = kind(rng) == 0 ? 2 : 1;
    if (i + len > n) break;
    sites.emplace_back(i, len);
    i += len + 2 + std::uniform_int_distribution<int>(0, 6)(rng);
  }
  sides s;
  std::vector<int> owner(sites.size());
  for (auto& o : owner) o = std::uniform_int_distribution<int>(0, 1)(rng);
  int fresh = 0;
  auto render = [&](int side) {
    std::string out;
    size_t next = 0;
    for (int i = 0; i < n;) {
      if (next < sites.size() && sites[next].first == i) {
        auto [start, len] = sites[next];
        if (owner[next] == side) {
          std::string tag = (side ? "remote " : "local ") + std::to_string(fresh++);
          switch (kind(rng)) {
            case 0:  // replace
              for (int k = extra(rng); k > 0; --k) out += tag + " new " + std::to_string(k) + "\n";
              break;
            case 1:  // delete
              break;
            default:  // insert before, keep the lines
              for (int k = extra(rng); k > 0; --k) out += tag + " ins " + std::to_string(k) + "\n";
              for (int k = 0; k < len; ++k) out += lines[static_cast<size_t>(start + k)];
          }
        } else {
          for (int k = 0; k < len; ++k) out += lines[static_cast<size_t>(start + k)];
        }
        i += len;
        ++next;
        continue;
      }
      out += lines[static_cast<size_t>(i++)];
    }
    return out;
  };
  for (const auto& l : lines) s.base += l;
  s.local = render(0);
  s.remote = render(1);
  return s;
}

TEST(MergeTextLinesTest, AgreesWithGitMergeFile) {
  if (!LookPath("git").ok()) GTEST_SKIP() << "git is not installed";
  auto dir = std::filesystem::temp_directory_path() / ("tw-merge-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(12);
  int merged = 0;
  // The last round: a 50,000-line file with thousands of edits on each
  // side, far beyond the table's budget.
  for (int round = 0; round < 81; ++round) {
    SCOPED_TRACE(round);
    sides s = randomEdits(rng, round, round == 80 ? 50000 : 0);
    std::ofstream(dir / "base", std::ios::binary) << s.base;
    std::ofstream(dir / "local", std::ios::binary) << s.local;
    std::ofstream(dir / "remote", std::ios::binary) << s.remote;
    ProcessOptions opts;
    opts.argv = {"git", "merge-file", "-p", (dir / "local").string(), (dir / "base").string(),
                 (dir / "remote").string()};
    Result<ProcessResult> git = RunProcess(opts);
    ASSERT_TRUE(git.ok()) << git.error().Text();
    ASSERT_EQ(0, git->status.code) << "git found conflicts:\n" << git->out;
    std::optional<std::string> ours = MergeTextLines(s.base, s.local, s.remote);
    ASSERT_TRUE(ours) << "base:\n" << s.base << "local:\n" << s.local << "remote:\n" << s.remote;
    EXPECT_EQ(git->out, *ours);
    ++merged;
  }
  std::filesystem::remove_all(dir);
  EXPECT_EQ(81, merged);
}

}  // namespace
}  // namespace tw::diffutil
