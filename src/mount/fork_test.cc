#include <filesystem>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "mount/checkpoint_commands.h"
#include "mount/env.h"
#include "mount/state.h"
#include "mountd/manifest_file.h"

namespace tw::mount {
namespace {

constexpr const char* kID = "00112233445566aa";

// A lazy workspace on disk (not mounted) with one checkpoint on its base.
class ForkCleanup : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Home = home_.path();
    r_.Env = std::map<std::string, std::string>{};
    r_.Stdout = &out_;
    r_.Stderr = &err_;
    root_ = *mountsRoot(r_);
    mountd::Record rec;
    rec.ID = kID;
    rec.Account = "alice";
    rec.Slice = "home";
    rec.MountPath = home_.path() + "/src";
    rec.ServerAddr = "127.0.0.1:1";
    rec.BaseCommit = "c1";
    rec.Files = 1;
    rec.IncludedPaths = {"/alice"};
    std::vector<lazyfs::BaseEntry> entries = {
        {"/alice/a", lazyfs::Kind::File, 0100644, 1, "sha256:" + std::string(64, 'a'), ""}};
    ASSERT_FALSE(MakeDirAll(mountd::StateDir(root_, kID), 0700));
    ASSERT_FALSE(mountd::WriteRecord(root_, rec));
    ASSERT_FALSE(mountd::WriteManifest(mountd::ManifestPath(root_, kID, "c1"), entries));
    ASSERT_FALSE(writeLazyWorkspaceStateAt(rec.MountPath + "/.tw", rec, **lazyfs::NewManifest("c1", entries)));
    checkpointRecord cp;
    cp.CreatedAt = "2026-01-01T00:00:00Z";
    cp.BaseCommit = "c1";
    ASSERT_FALSE(writeExclusiveCheckpointFile(*checkpointDir(r_, kID), 1, cp));
    r_.Dir = rec.MountPath;
  }
  void TearDown() override { forkMountStep = runMount; }

  std::vector<std::string> stateFolders() {
    std::vector<std::string> out;
    for (const auto& e : std::filesystem::directory_iterator(root_)) out.push_back(e.path().filename());
    return out;
  }

  tw::testing::TempDir home_;
  cli::Runner r_;
  std::ostringstream out_, err_;
  std::string root_;
};

TEST_F(ForkCleanup, ANewWorkspaceIsRemovedWhenTheForkFails) {
  struct Case {
    std::string name;
    forkMountFunc step;
    std::string want;
  } cases[] = {
      {"the mount step fails",
       [](auto&&...) -> Err { return MakeError("cannot mount here"); }, "cannot mount here"},
      {"the mounted folder is no workspace", [](auto&&...) -> Err { return {}; },
       "the fork mounted at " + home_.path() + "/fork but tw cannot open it: "},
  };
  for (const auto& c : cases) {
    std::string seenID;
    forkMountStep = [&](const cli::Runner& r, const cli::Options& o, const Context& ctx, const std::string& slice,
                        const std::string& dir, const mountOptions& mo) {
      seenID = mo.workspaceID;
      EXPECT_TRUE(slice.empty());
      EXPECT_TRUE(o.Quiet);
      EXPECT_FALSE(o.JSONOutput());
      return c.step(r, o, ctx, slice, dir, mo);
    };
    cli::Options opts;
    opts.Format = "json";
    Err e = runFork(r_, opts, Context::Background(), "1", "../fork");
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(e.Text().starts_with(c.want)) << c.name << ": " << e.Text();
    EXPECT_EQ(seenID.size(), 16u) << c.name;
    EXPECT_EQ(stateFolders(), std::vector<std::string>{kID}) << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;
  }
}

}  // namespace
}  // namespace tw::mount
