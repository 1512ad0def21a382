#include "diffutil/line_merge.h"

#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <set>

#include <gtest/gtest.h>

#include "base/process.h"
#include "base/strings.h"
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
      {"edits of the adjacent lines 2 and 3 collide", five, "1\nB\n3\n4\n5\n", "1\n2\nC\n4\n5\n", std::nullopt},
      {"edits of lines 2 and 4, one line apart, merge", five, "1\nB\n3\n4\n5\n", "1\n2\n3\nD\n5\n",
       "1\nB\n3\nD\n5\n"},
      {"an append after the other side's replacement of the last line collides", five, "1\nX\n3\n4\n5\n9\n",
       "1\nX\n3\n4\nV\n", std::nullopt},
      {"a replacement against an insertion below the replaced line collides", "#define U\n\nint x;\n",
       "#define D\n\nint x;\n", "#define U\n#define D\n\nint x;\n", std::nullopt},
      {"bytes that are not UTF-8 merge as lines", "caf\xe9\nb\nc\n", "CAF\xc9\nb\nc\n", "caf\xe9\nb\nC\xff\n",
       "CAF\xc9\nb\nC\xff\n"},
      {"the same edit of two lines on both sides, another edit on one", "a\nb\nc\nd\ne\n", "a\nB\nC\nd\nE\n",
       "a\nB\nC\nd\ne\n", "a\nB\nC\nd\nE\n"},
      {"the same edit on both sides is made once", five, "1\nX\n3\n4\n5\n", "1\nX\n3\nD\n5\n", "1\nX\n3\nD\n5\n"},
      {"a deletion against an edit of the same line", five, "1\n3\n4\n5\n", "1\nB\n3\n4\n5\n", std::nullopt},
      {"different lines appended at the end", "a\n", "a\nl\n", "a\nr\n", std::nullopt},
      {"the same lines appended at the end", "a\n", "a\nx\ny\n", "a\nx\ny\n", "a\nx\ny\n"},
      {"same lines appended, one side edits too", "a\nb\n", "A\nb\nx\n", "a\nb\nx\n", "A\nb\nx\n"},
      {"empty base, two different sides", "", "a\n", "b\n", std::nullopt},
      {"a final newline added while the first line changes", "a\nb\nc", "a\nb\nc\n", "A\nb\nc", "A\nb\nc\n"},
      {"line ends changed to CR LF collide with any line edit", "a\nb\n", "a\r\nb\r\n", "a\nB\n", std::nullopt},
      {"line ends changed to CR LF collide with an insertion at the start", "a\nb\n", "a\r\nb\r\n", "0\na\nb\n",
       std::nullopt},
      {"an insertion right before the other side's replacement collides", "a\nb\nc\n", "a\nn\nb\nc\n",
       "a\nB\nc\n", std::nullopt},
      {"an insertion right after the other side's replacement collides", "a\nb\nc\n", "a\nb\nn\nc\n",
       "a\nB\nc\n", std::nullopt},
      {"an insertion one line away from a replacement merges", "a\nb\nc\nd\n", "a\nb\nc\nn\nd\n",
       "a\nB\nc\nd\n", "a\nB\nc\nn\nd\n"},
      {"two different insertions at one place collide", "a\nb\n", "a\nx\nb\n", "a\ny\nb\n", std::nullopt},
      // Local's block could sit before or after the closing "}" it repeats:
      // Git puts it after, at remote's insertion.
      {"insertions that a repeated line lets slide to one place collide", "f {\n  a;\n}\nend\n",
       "F {\n  a;\n}\ng {\n}\nend\n", "f {\n  a;\n}\nh {\n}\nend\n", std::nullopt},
      {"a deletion slides down past a repeated line to the other side's edit", "x\n}\n}\ny\n", "x\n}\ny\n",
       "x\n}\n}\nY\n", std::nullopt},
      // Git's script keeps remote's second "}" and loses the first: the
      // sides collide over it (a shortest script keeps the first).
      {"lines of Git's script, not of a shortest one, collide", "//\n\n\n}\n}\n\n.p {\n  @media print {\n  }\n}\n",
       "//\n\n.v {\n  @include v;\n}\n\n.p {\n  @media print {\n  }\n}\n", "//\n//\n\n.v {\n  @include v;\n}\n}\n",
       std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, MergeTextLines(c.base, c.local, c.remote));
  }
}

// Modes merge beside the lines as Git merges them: one side's change of the
// execute bit is taken; a link on one side only never merges with content.
TEST(MergeFileModesTest, Cases) {
  constexpr uint32_t kFile = 0100644, kExec = 0100755, kLink = 0120000;
  struct modeCase {
    uint32_t base, local, remote;
    std::optional<uint32_t> want;
  };
  const modeCase cases[] = {
      {kFile, kFile, kFile, kFile},   {kFile, kExec, kFile, kExec}, {kFile, kFile, kExec, kExec},
      {kExec, kFile, kExec, kFile},   {kExec, kExec, kFile, kFile}, {kFile, kExec, kExec, kExec},
      {0, kExec, 0, kExec},           {0, 0, 0, kFile},             {kLink, kLink, kLink, kLink},
      {kFile, kLink, kFile, std::nullopt}, {kLink, kLink, kFile, std::nullopt}, {kFile, kExec, kLink, std::nullopt},
  };
  for (const modeCase& c : cases) {
    EXPECT_EQ(c.want, MergeFileModes(c.base, c.local, c.remote)) << std::oct << c.base << " " << c.local << " " << c.remote;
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

  // Local also moves a line, so its diff needs a search: with no budget for
  // the table or the search, the search still finds it and the sides merge.
  std::string moved = local;
  moved.replace(moved.find("line 10\n"), 8, "");
  moved.insert(moved.find("line 20\n"), "line 10\n");
  std::string want = moved;
  want.replace(want.find("line 2500\n"), 10, "middle\n");
  BudgetGuard budget(9, 1);
  EXPECT_EQ(want, MergeTextLines(base, moved, remote));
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

// Random edits of both sides close together: sites with no or one
// unchanged line between them, some edited by both sides (sometimes alike).
// Whether the sides merge, and what they merge to, agree with git
// merge-file.
sides closeEdits(std::mt19937& rng, int round) {
  std::uniform_int_distribution<int> count(8, 40), gap(0, 2), who(0, 5), kind(0, 2), extra(1, 2);
  const int n = count(rng);
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back("c" + std::to_string(round) + " base " + std::to_string(i) + "\n");
  sides s;
  for (const auto& l : lines) s.base += l;
  // Each site is one base line, edited by local (0), remote (1), both
  // differently (2), both alike (3), or left alone.
  std::vector<int> owner(static_cast<size_t>(n), -1);
  for (int i = gap(rng); i < n; i += 1 + gap(rng)) owner[static_cast<size_t>(i)] = who(rng) % 5;
  std::vector<int> kinds(static_cast<size_t>(n));
  for (auto& k : kinds) k = kind(rng);
  auto render = [&](int side) {
    std::string out;
    for (int i = 0; i < n; ++i) {
      const int o = owner[static_cast<size_t>(i)];
      const bool edits = o == side || o == 2 || o == 3;
      if (!edits) {
        out += lines[static_cast<size_t>(i)];
        continue;
      }
      const std::string tag = o == 3 ? "both " : (side ? "remote " : "local ");
      const std::string mark = tag + std::to_string(i);
      switch (kinds[static_cast<size_t>(i)]) {
        case 0: out += mark + " new\n"; break;                                    // replace
        case 1: break;                                                            // delete
        default: out += mark + " ins\n" + lines[static_cast<size_t>(i)]; break;  // insert before
      }
    }
    return out;
  };
  s.local = render(0);
  s.remote = render(1);
  return s;
}

TEST(MergeTextLinesTest, CloseEditsAgreeWithGitMergeFile) {
  if (!LookPath("git").ok()) GTEST_SKIP() << "git is not installed";
  auto dir = std::filesystem::temp_directory_path() / ("tw-merge-close-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(31);
  int merged = 0, collided = 0;
  for (int round = 0; round < 150; ++round) {
    SCOPED_TRACE(round);
    sides s = closeEdits(rng, round);
    std::ofstream(dir / "base", std::ios::binary) << s.base;
    std::ofstream(dir / "local", std::ios::binary) << s.local;
    std::ofstream(dir / "remote", std::ios::binary) << s.remote;
    ProcessOptions opts;
    opts.argv = {"git", "merge-file", "-p", (dir / "local").string(), (dir / "base").string(),
                 (dir / "remote").string()};
    Result<ProcessResult> git = RunProcess(opts);
    ASSERT_TRUE(git.ok()) << git.error().Text();
    std::optional<std::string> ours = MergeTextLines(s.base, s.local, s.remote);
    const std::string shown = "base:\n" + s.base + "local:\n" + s.local + "remote:\n" + s.remote;
    if (git->status.code == 0) {
      ASSERT_TRUE(ours) << shown << "git:\n" << git->out;
      EXPECT_EQ(git->out, *ours);
      ++merged;
    } else {
      EXPECT_EQ(std::nullopt, ours) << shown << "git:\n" << git->out;
      ++collided;
    }
  }
  std::filesystem::remove_all(dir);
  EXPECT_GT(merged, 10);
  EXPECT_GT(collided, 10);
}

// Code-like lines that repeat ("}", blank lines), so that a script has
// several places for its changes and equally short scripts differ.
const char* const kRepeatedLines[] = {"}\n", "\n", "{\n", "  x();\n", "  return;\n", "  }\n", "else {\n", "// -\n"};

std::vector<std::string> repeatedLinesBase(std::mt19937& rng, int n) {
  std::uniform_int_distribution<int> pick(0, 7), coin(0, 9);
  std::vector<std::string> lines;
  for (int i = 0; i < n; ++i) lines.push_back(coin(rng) < 6 ? kRepeatedLines[pick(rng)] : "line " + std::to_string(i) + "\n");
  return lines;
}

// `edits` random deletions, replacements and insertions of 1-3 lines, the
// new lines drawn from the repeated ones or unique.
std::string repeatedLinesEdit(std::mt19937& rng, std::vector<std::string> lines, int edits, const std::string& tag) {
  std::uniform_int_distribution<int> pick(0, 7), kind(0, 2), len(1, 3), coin(0, 1);
  for (int e = 0; e < edits; ++e) {
    const size_t at = std::uniform_int_distribution<size_t>(0, lines.size())(rng);
    const int k = kind(rng);
    if (k != 2 && at < lines.size()) lines.erase(lines.begin() + static_cast<ptrdiff_t>(at));
    if (k == 0) continue;
    for (int n = len(rng); n > 0; --n) {
      std::string line = coin(rng) ? kRepeatedLines[pick(rng)] : tag + " " + std::to_string(e) + "." + std::to_string(n) + "\n";
      lines.insert(lines.begin() + static_cast<ptrdiff_t>(at), line);
    }
  }
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

std::string joinLines(const std::vector<std::string>& lines) {
  std::string out;
  for (const auto& l : lines) out += l;
  return out;
}

// Whether the sides merge, and to what, as git merge-file says.
void expectSameAsGit(const std::filesystem::path& dir, const std::string& base, const std::string& local,
                     const std::string& remote, bool show, int& merged, int& collided) {
  std::ofstream(dir / "base", std::ios::binary) << base;
  std::ofstream(dir / "local", std::ios::binary) << local;
  std::ofstream(dir / "remote", std::ios::binary) << remote;
  ProcessOptions opts;
  opts.argv = {"git", "merge-file", "-p", (dir / "local").string(), (dir / "base").string(),
               (dir / "remote").string()};
  Result<ProcessResult> git = RunProcess(opts);
  ASSERT_TRUE(git.ok()) << git.error().Text();
  std::optional<std::string> ours = MergeTextLines(base, local, remote);
  const std::string shown = show ? "base:\n" + base + "local:\n" + local + "remote:\n" + remote : "(long texts)";
  if (git->status.code == 0) {
    ASSERT_TRUE(ours) << shown << "git:\n" << git->out;
    ASSERT_EQ(git->out, *ours) << shown;
    ++merged;
  } else {
    ASSERT_EQ(std::nullopt, ours) << shown << "git:\n" << git->out;
    ++collided;
  }
}

// Short texts of repeated lines edited at random on both sides: where the
// changes sit (slid down past repeated lines, or beside the other side's
// change) decides what collides.
TEST(MergeTextLinesTest, RepeatedLinesAgreeWithGitMergeFile) {
  if (!LookPath("git").ok()) GTEST_SKIP() << "git is not installed";
  auto dir = std::filesystem::temp_directory_path() / ("tw-merge-repeated-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(2024);
  int merged = 0, collided = 0;
  for (int round = 0; round < 400; ++round) {
    SCOPED_TRACE(round);
    const std::vector<std::string> base = repeatedLinesBase(rng, std::uniform_int_distribution<int>(5, 60)(rng));
    const int edits = std::uniform_int_distribution<int>(1, 4)(rng);
    const std::string local = repeatedLinesEdit(rng, base, edits, "local"),
                      remote = repeatedLinesEdit(rng, base, edits, "remote");
    expectSameAsGit(dir, joinLines(base), local, remote, true, merged, collided);
    if (HasFatalFailure()) break;
  }
  std::filesystem::remove_all(dir);
  EXPECT_GT(merged, 50);
  EXPECT_GT(collided, 50);
}

// Long texts rewritten in half their places, the rewrite's changes shared
// out between the sides in turn: they touch here and there, and Git's
// script (lines it leaves out of its search, the search's early ends past
// 256 rounds) differs from a shortest one enough to change what collides.
TEST(MergeTextLinesTest, HeavyRewritesSharedOutAgreeWithGitMergeFile) {
  if (!LookPath("git").ok()) GTEST_SKIP() << "git is not installed";
  auto dir = std::filesystem::temp_directory_path() / ("tw-merge-rewrite-" + std::to_string(getpid()));
  std::filesystem::create_directories(dir);
  std::mt19937 rng(3);
  int merged = 0, collided = 0;
  for (int round = 0; round < 8; ++round) {
    SCOPED_TRACE(round);
    const std::vector<std::string> base = repeatedLinesBase(rng, 3000);
    const std::string baseText = joinLines(base), rewrite = repeatedLinesEdit(rng, base, 1500, "new");
    LineInterner in;
    std::vector<std::string_view> baseLines = splitLines(baseText), rewriteLines = splitLines(rewrite);
    std::vector<uint32_t> baseIDs = in.InternAll(baseLines), rewriteIDs = in.InternAll(rewriteLines);
    std::vector<lineChange> changes = diffLineChanges(lineScript(baseIDs, rewriteIDs), rewriteIDs), even, odd;
    for (size_t k = 0; k < changes.size(); ++k) (k % 2 ? odd : even).push_back(changes[k]);
    auto text = [&](const std::vector<lineChange>& part) {
      const std::optional<std::vector<uint32_t>> lines = mergeLineChanges(baseIDs, part, {});
      std::string out;
      for (uint32_t id : lines.value()) out += in.Line(id);
      return out;
    };
    expectSameAsGit(dir, baseText, text(even), text(odd), false, merged, collided);
    if (HasFatalFailure()) break;
  }
  std::filesystem::remove_all(dir);
  EXPECT_GT(merged, 0);
  EXPECT_GT(collided, 0);
}

}  // namespace
}  // namespace tw::diffutil
