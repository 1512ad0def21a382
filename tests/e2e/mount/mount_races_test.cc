// Lazy workspaces under concurrent commands and damaged state.
#include <thread>

#include "mount_fixture.h"

namespace tw::e2e {
namespace {

class MountRacesE2E : public MountE2E {
 protected:
  int mountsAt(const std::string& dir) {
    int n = 0;
    for (const auto& m : mountd::ParseMountInfo(readFile("/proc/self/mountinfo"))) {
      if (m.MountPoint == dir) ++n;
    }
    return n;
  }
  int recordsAt(const std::string& dir) {
    int n = 0;
    if (!fs::exists(mountsRoot())) return 0;
    for (const auto& e : fs::directory_iterator(mountsRoot())) {
      auto doc = ParseJSON(readFile(e.path() / "mount.json"));
      if (doc.ok() && (*doc)["mount_path"] == dir) ++n;
    }
    return n;
  }
};

// Two mounts of one new folder at once: one makes the workspace and serves
// it, the other finds it served; never two workspaces stacked on the folder.
TEST_F(MountRacesE2E, TwoMountsOfOneFolderAtOnce) {
  std::string mnt = mountDir("mnt");
  fs::remove(mnt);
  RunResult a, b;
  std::thread ta([&] { a = Tw({"mount", "alice:home", mnt, "--json"}); });
  std::thread tb([&] { b = Tw({"mount", "alice:home", mnt, "--json"}); });
  ta.join();
  tb.join();
  ASSERT_EQ((a.exitCode == 0) + (b.exitCode == 0), 1) << a.Describe() << b.Describe();
  const RunResult& refused = a.exitCode == 0 ? b : a;
  auto doc = ParseJSON(refused.err);
  ASSERT_TRUE(doc.ok()) << refused.Describe();
  EXPECT_EQ((*doc)["error"]["code"], "already_mounted");
  EXPECT_EQ(mountsAt(mnt), 1);
  EXPECT_EQ(recordsAt(mnt), 1);
  writeFile(fs::path(mnt) / "alice" / "new.txt", "new\n");
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  EXPECT_FALSE(mountd::IsMounted(mnt));
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "new.txt"), "new\n");
}

// Two data homes (two users of tw on one account, or the agent's run homes)
// that share a runtime folder, here XDG_RUNTIME_DIR: each home's workspaces
// are served, each by a supervisor of its own that reads its records and
// signs in as that home, and each ends with its last unmount.
TEST_F(MountRacesE2E, DataHomesSharingARuntimeFolder) {
  fs::path run = MakeDir("run");
  fs::permissions(run, fs::perms::owner_all);
  RunOptions first, second;
  first.env["XDG_RUNTIME_DIR"] = second.env["XDG_RUNTIME_DIR"] = run.string();
  second.env["HOME"] = MakeDir("home2").string();
  std::string a = mountDir("a"), b = mountDir("b");
  RunResult r = Tw({"mount", "alice:home", a}, first);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  r = Tw({"mount", "alice:home", b}, second);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(fs::path(a) / "alice" / "a.txt"), "hello\n");
  EXPECT_EQ(readFile(fs::path(b) / "alice" / "a.txt"), "hello\n");
  std::vector<int> pids;
  for (const auto& e : fs::directory_iterator(run)) {
    std::string name = e.path().filename().string();
    if (name.starts_with("tw-mountd-") && name.ends_with(".pid")) pids.push_back(std::atoi(readFile(e.path()).c_str()));
  }
  ASSERT_EQ(pids.size(), 2u);
  EXPECT_NE(pids[0], pids[1]);
  EXPECT_EQ(Tw({"unmount", b}, second).exitCode, 0);
  EXPECT_EQ(Tw({"unmount", a}, first).exitCode, 0);
  for (int pid : pids) EXPECT_TRUE(gone(pid));
}

// A folder reached through a linked folder (a home under a link, say): the
// kernel's mount table names the resolved path, and the workspace is still
// known as mounted there, so it is neither discarded nor deleted while served.
TEST_F(MountRacesE2E, AMountReachedThroughALinkedFolderIsKnownAsMounted) {
  fs::path real = MakeDir("real");
  fs::path linked = real.parent_path() / "linked";
  fs::create_directory_symlink(real, linked);
  std::string mnt = (linked / "mnt").string();
  mounted_.push_back((real / "mnt").string());
  RunResult r = Tw({"mount", "alice:home", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  ASSERT_TRUE(mountd::IsMounted((real / "mnt").string()));
  writeFile(fs::path(mnt) / "alice" / "kept.txt", "kept\n");
  EXPECT_TRUE(mountd::IsMounted(mnt));
  EXPECT_EQ(statusJSON(mnt)["mounted"], true);
  r = Tw({"mount", "discard", mnt, "--yes", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("still_mounted"), std::string::npos) << r.Describe();
  r = Tw({"mount", "alice:home", mnt, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("already_mounted"), std::string::npos) << r.Describe();
  r = Tw({"unmount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(mountd::IsMounted((real / "mnt").string()));
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "kept.txt"), "kept\n");
  EXPECT_EQ(Tw({"unmount", mnt}).exitCode, 0);
}

}  // namespace
}  // namespace tw::e2e
