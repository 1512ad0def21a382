/*
 * Covers check results from three sides: the text printed for them, the confined reading of
 * checks.yaml files from disk, and the capture path that runs checks and turns results into check
 * runs. The text and bundling tests work on literals, the disk and capture tests on a small
 * workspace in a temporary directory. For captures, .tw/slice.json names the account, slice and
 * included paths, and each .tarnwick/checks.yaml declares checks. A check's name is the path of
 * the directory holding .tarnwick plus its key in the file, so the key "where" under acme/app
 * becomes "acme/app/where".
 */
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>

#include <gtest/gtest.h>

#include "base/test_tmpdir.h"
#include "checkrun/capture.h"
#include "checkrun/workspace_checks.h"

namespace tw::checkrun {
namespace {

namespace fs = std::filesystem;

TEST(CheckText, Durations) {
  // The unit changes at 1000 ms: 999 stays in milliseconds, 1000 becomes "1.0s". There is no
  // minute form, so 61000 prints as "61.0s", and a negative duration prints as zero.
  for (auto [ms, want] : std::vector<std::pair<int64_t, const char*>>{
           {-5, "0ms"}, {0, "0ms"}, {999, "999ms"}, {1000, "1.0s"}, {1049, "1.0s"}, {61000, "61.0s"}, {2100, "2.1s"}}) {
    EXPECT_EQ(formatCheckDuration(ms), want) << ms;
  }
}

TEST(CheckText, ResultLines) {
  auto line = [](WorkspaceCheckResult r) {
    std::ostringstream out;
    printCICheckSummary(out, r);
    return out.str();
  };
  WorkspaceCheckResult failed{.Name = "acme/app/unit", .Status = "failed", .ExitCode = 1, .Summary = "exit 1",
                              .SetupMs = 2100, .RunMs = 1500};
  EXPECT_EQ(line(failed), "acme/app/unit: failed (setup 2.1s, run 1.5s, exit 1)\n");
  // A passed check leaves its summary out: "exit 0" is set here but absent from the line.
  WorkspaceCheckResult passed{.Name = "p", .Status = "passed", .Summary = "exit 0", .SetupMs = 2100, .RunMs = 10};
  EXPECT_EQ(line(passed), "p: passed (setup 2.1s, run 10ms)\n");
  // The cached flag takes precedence over SetupMs, which still holds 2100.
  passed.Cached = true;
  EXPECT_EQ(line(passed), "p: passed (setup cached, run 10ms)\n");
  WorkspaceCheckResult skipped{.Name = "s", .Status = "skipped", .Summary = "paths filter did not match changed paths"};
  EXPECT_EQ(line(skipped), "s: skipped (paths filter did not match changed paths)\n");
  skipped.Summary = "";
  EXPECT_EQ(line(skipped), "s: skipped\n");
  // SetupMs is zero here, so the setup part is dropped, while the run part stays even at 0ms.
  WorkspaceCheckResult planErr{.Name = "e", .Status = "errored", .ExitCode = -1, .Summary = "bad timeout"};
  EXPECT_EQ(line(planErr), "e: errored (run 0ms, bad timeout)\n");
  // OutOfSlice changes the printed status and supplies a fixed reason, although Status is plain
  // "skipped" and Summary is empty.
  WorkspaceCheckResult wide{.Name = "w", .Status = "skipped", .OutOfSlice = true};
  EXPECT_EQ(line(wide), "w: skipped-locally (requires files outside workspace slice; runs on the slice's CI daemon)\n");
  // Escape bytes sit in both the name and the summary, so both must be filtered before printing.
  // The test pins only that none remain, not what replaces them.
  WorkspaceCheckResult hostile{.Name = "a\x1b[2Jb", .Status = "failed", .Summary = "\x1b]0;t\x07"};
  EXPECT_EQ(line(hostile).find('\x1b'), std::string::npos);
}

TEST(DiskTreeReader, CandidatesAndConfinement) {
  workspaceDiskTreeReader two("/ws", {"/acme/app", "/acme/lib"});
  // Candidates come back relative to the workspace root, without the leading slash.
  EXPECT_EQ(two.candidateRelPaths("/acme/lib/.tarnwick/checks.yaml"),
            std::vector<std::string>{"acme/lib/.tarnwick/checks.yaml"});
  // Backslashes count as separators, and the leading slash is optional on input.
  EXPECT_EQ(two.candidateRelPaths("acme\\app\\.tarnwick\\checks.yaml"),
            std::vector<std::string>{"acme/app/.tarnwick/checks.yaml"});
  // Outside every included path, and the root's own file: nothing to read.
  EXPECT_TRUE(two.candidateRelPaths("/.tarnwick/checks.yaml").empty());
  EXPECT_TRUE(two.candidateRelPaths("/other/.tarnwick/checks.yaml").empty());
  // An empty list of included paths means the whole tree, so the root's own file, refused above,
  // is now a candidate.
  workspaceDiskTreeReader whole("/ws", {});
  EXPECT_EQ(whole.candidateRelPaths("/.tarnwick/checks.yaml"), std::vector<std::string>{".tarnwick/checks.yaml"});

  EXPECT_EQ(*workspaceDiskPath("/ws", "/a/../b"), "/ws/b");
  // Parent steps are resolved before the workspace root is prepended and stop at "/": both ".."
  // vanish and "etc/passwd" lands below /ws.
  EXPECT_EQ(*workspaceDiskPath("/ws", "../../etc/passwd"), "/ws/etc/passwd");
  EXPECT_EQ(cleanDiskLogicalPath(" a\\b/ "), "/a/b");

  // Reads go through the confined access: a link out of the workspace is
  // refused, a missing file is not found.
  testing::TempDir t;
  fs::create_directories(t / "ws/acme/app/.tarnwick");
  fs::create_directories(t / "elsewhere/.tarnwick");
  std::ofstream(t / "elsewhere/.tarnwick/checks.yaml") << "version: 1\n";
  // The link target holds a real checks.yaml, so a reader that followed the link would succeed.
  // The failure below therefore comes from confinement and not from an absent file.
  fs::create_directory_symlink(t / "elsewhere", t / "ws/acme/lib");
  std::ofstream(t / "ws/acme/app/.tarnwick/checks.yaml") << "version: 1\nchecks: {}\n";
  workspaceDiskTreeReader reader(t / "ws", {"/acme"});
  auto ok = reader.ReadFile(Context::Background(), "", "acme/app/.tarnwick/checks.yaml");
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "version: 1\nchecks: {}\n");
  auto missing = reader.ReadFile(Context::Background(), "", "acme/x/.tarnwick/checks.yaml");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Is(checks::ErrNotFound()));
  auto linked = reader.ReadFile(Context::Background(), "", "acme/lib/.tarnwick/checks.yaml");
  ASSERT_FALSE(linked);
  // The refusal must stay distinct from not found, or a caller could take a linked directory for
  // one without a checks file.
  EXPECT_FALSE(linked.error().Is(checks::ErrNotFound()));
  // The path is the one read successfully above, which leaves the cancelled context as the only
  // reason to fail.
  auto [done, cancel] = Context::Background().WithCancel();
  cancel();
  EXPECT_FALSE(reader.ReadFile(done, "", "acme/app/.tarnwick/checks.yaml"));
}

TEST(Capture, BundlesWhatRanAndLeavesTheRest) {
  std::vector<WorkspaceCheckResult> results = {
      {.Name = "acme/app/skip", .Status = "skipped", .Summary = "paths filter did not match changed paths"},
      {.Name = "acme/app/box", .Status = "errored", .ExitCode = -1, .Summary = "no container runtime found",
       .Unrunnable = true},
      {.Name = "acme/app/wide", .Status = "skipped", .Summary = "requires files outside workspace slice",
       .OutOfSlice = true},
      {.Name = "acme/app/unit", .Status = "failed", .ExitCode = 2, .Summary = "exit 2", .Log = "bad \xff output\n"},
  };
  // Status alone does not decide the split: "skip" and "wide" are both skipped, but OutOfSlice
  // keeps "wide" out of the bundle, as Unrunnable does for "box". Both lists keep the input order.
  auto [bundled, left] = bundleWorkspaceResults(results);
  ASSERT_EQ(bundled.size(), 2u);
  EXPECT_EQ(bundled[0].name(), "acme/app/skip");
  EXPECT_EQ(bundled[1].name(), "acme/app/unit");
  EXPECT_EQ(bundled[1].exit_code(), 2);
  // The byte 0xff is not valid UTF-8 and arrives as U+FFFD, the three bytes ef bf bd.
  EXPECT_EQ(bundled[1].log(), "bad \xef\xbf\xbd output\n");
  ASSERT_EQ(left.size(), 2u);
  EXPECT_EQ(left[0].Name, "acme/app/box");
  EXPECT_EQ(left[1].Name, "acme/app/wide");
  std::ostringstream out;
  printCaptureCheckSummary(out, bundled[1]);
  // A summary of spaces alone counts as none, so the line ends without empty parentheses.
  bundled[0].set_summary("  ");
  printCaptureCheckSummary(out, bundled[0]);
  EXPECT_EQ(out.str(), "check acme/app/unit: failed (exit 2)\ncheck acme/app/skip: skipped\n");
}

// A host check of a capture, a conversation's (a child runner) or a
// person's, runs with a HOME of its own, neither the run home (which holds
// the conversation's sign-in) nor the process's, and with no token; the
// child runner's other variables stand in for the process's.
TEST(Capture, ChecksRunWithAHomeOfTheirOwnAndWithoutAToken) {
  testing::TempDir t;
  fs::create_directories(t / "ws/.tw");
  fs::create_directories(t / "ws/acme/app/.tarnwick");
  fs::create_directories(t / "run-home");
  std::ofstream(t / "ws/.tw/slice.json") << R"({"account": "acme", "slice": "app", "included_paths": ["/acme/app"]})";
  std::ofstream(t / "ws/acme/app/.tarnwick/checks.yaml") << R"(version: 1
checks:
  where:
    run: 'echo "home=$HOME token=${TW_TOKEN:-none} data=$XDG_DATA_HOME"'
  own:
    run: 'echo "home=$HOME"'
    env:
      HOME: /chosen
)";
  wsmeta::WorkspaceConfig binding;
  binding.IncludedPaths = std::vector<std::string>{"/acme/app"};
  cli::Options opts;
  opts.Quiet = true;
  // Captures once and returns each run's log by check name. The lambda returns a value, where
  // ASSERT macros cannot be used, hence the EXPECT followed by a plain test of the result.
  auto logsOf = [&](const cli::Runner& r) {
    auto runs = captureBundledCheckRuns(r, Context::Background(), opts, binding, {"/acme/app/main.c"});
    EXPECT_TRUE(runs) << runs.error().Text();
    std::map<std::string, std::string> logs;
    if (runs) {
      for (const auto& run : *runs) logs[run.name()] = run.log();
    }
    return logs;
  };
  cli::Runner child;
  child.Dir = t / "ws";
  child.Env = std::map<std::string, std::string>{{"HOME", (t / "run-home")},
                                                 {"XDG_DATA_HOME", (t / "run-home/.local/share")},
                                                 {"TW_TOKEN", "twk_child_key"}};
  auto logs = logsOf(child);
  std::string tmp = std::filesystem::temp_directory_path().string();
  // The rest of the directory name differs from run to run, so the output is checked as this
  // prefix plus the known ending.
  std::string want = "home=" + tmp + "/tw-check-home-";
  EXPECT_EQ(logs["acme/app/where"].rfind(want, 0), 0u) << logs["acme/app/where"];
  EXPECT_NE(logs["acme/app/where"].find("/home token=none data=" + (t / "run-home/.local/share") + "\n"),
            std::string::npos)
      << logs["acme/app/where"];
  EXPECT_EQ(logs["acme/app/own"], "home=/chosen\n");  // a check's own env wins
  // Without an Env the runner falls back on the process's variables, whose XDG_DATA_HOME the test
  // does not know, so only the HOME prefix is compared.
  cli::Runner plain;
  plain.Dir = t / "ws";
  EXPECT_EQ(logsOf(plain)["acme/app/own"], "home=/chosen\n");
  EXPECT_EQ(logsOf(plain)["acme/app/where"].rfind(want, 0), 0u) << logsOf(plain)["acme/app/where"];
}



TEST(Capture, RequiredChecksFromTheWorkspaceFiles) {
  testing::TempDir t;
  fs::create_directories(t / "ws/.tw");
  fs::create_directories(t / "ws/acme/app/.tarnwick");
  std::ofstream(t / "ws/.tw/slice.json")
      << R"({"account": "acme", "slice": "app", "included_paths": ["/acme/app"]})";
  std::ofstream(t / "ws/acme/app/.tarnwick/checks.yaml") << R"(version: 1
checks:
  gate:
    run: true
    required: true
  optional:
    run: true
  docs:
    run: true
    required: true
    paths: ['docs/**']
)";
  cli::Runner r;
  r.Dir = t / "ws";
  v1::Changeset cs;
  // A changeset without patchsets has no changed paths to match, so nothing is required.
  EXPECT_TRUE(workspaceRequiredChecksForChangeset(r, Context::Background(), cs).empty());
  auto* ps = cs.add_patchsets();
  ps->set_id("ps_1");
  // This path lies outside docs/, so "docs" is left out although it is marked required; "optional"
  // is left out for lacking the mark.
  ps->add_changed_paths("/acme/app/src/main.c");
  // A required check is listed under two names, with and without the account, so a lookup by
  // either one finds it.
  EXPECT_EQ(workspaceRequiredChecksForChangeset(r, Context::Background(), cs),
            (std::set<std::string>{"acme/app/gate", "app/gate"}));
  r.Dir = t.path();  // outside a workspace: nothing, no error
  EXPECT_TRUE(workspaceRequiredChecksForChangeset(r, Context::Background(), cs).empty());
}

}  // namespace
}  // namespace tw::checkrun
