/*
 * Runs the fork command against a state root in a temporary home, with the global mount step
 * swapped for a lambda, so no mount is made. The fixture writes one recorded workspace to disk:
 * record, manifests, its metadata folder and a first checkpoint. Each test then installs its own
 * step, which sees what the fork prepared and either fails or reports a mount that isn't there.
 * Both routes end in the fork's error path, so the tests check the error, the state left behind,
 * or the record as it stood when the step ran.
 */
#include <filesystem>
#include <optional>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"
#include "mount/checkpoint_commands.h"
#include "mount/env.h"
#include "mount/state.h"
#include "mountd/manifest_file.h"
#include "mountd/records.h"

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
    rec.DefinitionHash = "sdh_now";
    std::vector<lazyfs::BaseEntry> entries = {
        {"/alice/a", lazyfs::Kind::File, 0100644, 1, "sha256:" + std::string(64, 'a'), ""}};
    ASSERT_FALSE(MakeDirAll(mountd::StateDir(root_, kID), 0700));
    ASSERT_FALSE(mountd::WriteRecord(root_, rec));
    ASSERT_FALSE(mountd::WriteManifest(mountd::ManifestPath(root_, kID, "c1"), entries));
    // With manifests of these commits on disk, a fork onto either base copies the local one;
    // otherwise it would open a connection to list the commit.
    for (const char* older : {"c0", "c9"}) {
      ASSERT_FALSE(mountd::WriteManifest(mountd::ManifestPath(root_, kID, older), entries));
    }
    ASSERT_FALSE(writeLazyWorkspaceStateAt(rec.MountPath + "/.tw", rec, **lazyfs::NewManifest("c1", entries)));
    checkpointRecord cp;
    cp.CreatedAt = "2026-01-01T00:00:00Z";
    cp.BaseCommit = "c1";
    ASSERT_FALSE(writeExclusiveCheckpointFile(*checkpointDir(r_, kID), 1, cp));
    // The fork finds its source from this folder and resolves a relative target against it:
    // "../fork" becomes the "fork" folder directly under the home.
    r_.Dir = rec.MountPath;
  }
  // The step is a global, and the tests' lambdas capture their locals by reference, so one left
  // installed would dangle in the next test.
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
    // The second case returns success without mounting, so its error comes later, from opening the
    // workspace at the folder.
    forkMountStep = [&](const cli::Runner& r, const cli::Options& o, const Context& ctx, const std::string& slice,
                        const std::string& dir, const mountOptions& mo) {
      seenID = mo.workspaceID;
      EXPECT_TRUE(slice.empty());
      EXPECT_TRUE(o.Quiet);
      EXPECT_FALSE(o.JSONOutput());
      return c.step(r, o, ctx, slice, dir, mo);
    };
    cli::Options opts;
    // JSON is asked for here so that the step's check for no JSON output proves the fork stripped
    // it from the options passed on.
    opts.Format = "json";
    Err e = runFork(r_, opts, Context::Background(), "1", "../fork");
    ASSERT_TRUE(e) << c.name;
    EXPECT_TRUE(e.Text().starts_with(c.want)) << c.name << ": " << e.Text();
    EXPECT_EQ(seenID.size(), 16u) << c.name;
    EXPECT_EQ(stateFolders(), std::vector<std::string>{kID}) << c.name;
    EXPECT_EQ(out_.str(), "") << c.name;
  }
}

// The new workspace's record, written before the mount step, names the
// definition its manifest file was listed under.
TEST_F(ForkCleanup, TheNewRecordNamesTheDefinitionOfItsBase) {
  auto put = [&](const std::string& base, const std::string& hash, std::vector<std::string> paths) {
    checkpointRecord cp;
    cp.CreatedAt = "2026-01-01T00:00:00Z";
    cp.BaseCommit = base;
    cp.DefinitionHash = hash;
    cp.IncludedPaths = std::move(paths);
    // The number 2 is where numbering starts: the four calls below become checkpoints 2 to 5, in
    // order.
    ASSERT_FALSE(writeExclusiveCheckpointFile(*checkpointDir(r_, kID), 2, cp));
  };
  put("c0", "sdh_a", {"/alice/a"});
  put("c0", "sdh_b", {"/alice/b"});  // c0 listed again under another definition
  put("c1", "sdh_old", {"/alice/old"});
  put("c9", "", {});  // written before checkpoints kept a definition
  struct Case {
    std::string name;
    std::string checkpoint;
    std::string hash;
    std::vector<std::string> paths;
  } cases[] = {
      {"an older base", "2", "sdh_b", {"/alice/b"}},
      {"the newest on an older base", "3", "sdh_b", {"/alice/b"}},
      {"the source's own base", "4", "sdh_now", {"/alice"}},
      {"a checkpoint without a definition", "5", "sdh_now", {"/alice"}},
  };
  // Checkpoint 2 was taken under sdh_a, yet expects sdh_b: the search runs from the newest, passes
  // 5 (c9) and 4 (c1), and stops at 3, also on c0. Checkpoint 4 is on the source's own base, so
  // the record's sdh_now wins over its sdh_old.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::optional<mountd::Record> seen;
    forkMountStep = [&](const cli::Runner&, const cli::Options&, const Context&, const std::string&,
                        const std::string&, const mountOptions& mo) -> Err {
      // The record has to be read inside the step, because the error returned below makes the fork
      // delete the new state folder.
      auto rec = mountd::ReadRecord(root_, mo.workspaceID);
      if (rec) seen = *rec;
      return MakeError("stop here");
    };
    Err e = runFork(r_, cli::Options{}, Context::Background(), c.checkpoint, "../fork");
    ASSERT_TRUE(e);
    ASSERT_TRUE(seen);
    EXPECT_EQ(seen->DefinitionHash, c.hash);
    EXPECT_EQ(seen->IncludedPaths, c.paths);
  }
}

}  // namespace
}  // namespace tw::mount
