/*
 * Runs agent guide discovery and the daemon's folder guard on real temporary trees, through a
 * Runner whose Dir names the folder under test.
 */
#include "workspace/init_cmd.h"

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "store/test_tmpdir.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

void put(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  // The temporary stream closes at the end of this statement, so the data is written before the
  // tested code looks.
  std::ofstream(p) << data;
}

TEST(AgentGuidesTest, IncludedPathsFirstThenTheRoot) {
  store::testing::TempDir tmp;
  fs::path root = tmp.path();
  put(root / "acme/app/AGENTS.md", "a");
  put(root / "AGENTS.md", "root");
  fs::create_directories(root / "acme/app/CLAUDE.md");  // a folder is no guide
  put(root / "acme/lib/GEMINI.md", "g");
  // Duplicates are judged by path, not by target, so CLAUDE.md is listed beside the AGENTS.md it
  // points to.
  fs::create_symlink("AGENTS.md", root / "CLAUDE.md");  // followed
  cli::Runner r;
  r.Dir = root.string();
  // "/" reduces to an empty folder and is skipped, so the root still comes last; the repeated
  // /acme/app adds no second entry.
  EXPECT_EQ((std::vector<std::string>{"acme/app/AGENTS.md", "acme/lib/GEMINI.md", "AGENTS.md", "CLAUDE.md"}),
            discoverWorkspaceAgentGuides(r, {" /acme/app", "/acme/lib", "/", "/acme/app"}));
}

TEST(AgentDirGuardTest, OnlyDaemonFoldersAndHiddenEntries) {
  store::testing::TempDir tmp;
  fs::path dir = fs::path(tmp.path()) / "agent";
  fs::create_directories(dir / "conversations");
  fs::create_directories(dir / "run-homes");
  fs::create_directories(dir / ".cache");
  cli::Runner r;
  r.Dir = dir.string();
  EXPECT_FALSE(requireAgentWorkspaceDir(r));
  put(dir / "notes.txt", "x");
  // With two strays the guard names notes.txt, because it sorts the names before checking them.
  put(dir / "zz", "x");
  auto coded = AsError(requireAgentWorkspaceDir(r));
  ASSERT_TRUE(coded);
  EXPECT_EQ("agent_workspace_not_empty", coded->Code);
  EXPECT_EQ("agent workspace directory has unexpected contents: notes.txt", coded->Message);
  EXPECT_EQ("Move or remove " + (dir / "notes.txt").string() +
                " (an agent daemon's folder holds only its conversations/, run-homes/ and hidden entries), or start "
                "the daemon in an empty directory.",
            coded->Hint);

  // c1 holds only a hidden entry, which the name check would accept, so the refusal comes from the
  // workspace lookup before it.
  fs::create_directories(dir / "conversations/c1/.tw");
  put(dir / "conversations/c1/.tw/slice.json", "{}");
  r.Dir = (dir / "conversations/c1").string();
  coded = AsError(requireAgentWorkspaceDir(r));
  ASSERT_TRUE(coded);
  EXPECT_EQ("already_in_workspace", coded->Code);
  EXPECT_EQ("Start the agent daemon in its own directory, outside any workspace.", coded->Hint);
}

}  // namespace
}  // namespace tw::workspace
