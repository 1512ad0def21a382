// A lazy workspace found again by its folder: through a link to it or the
// folder the link names; and a delete of it against a mount of it under way.
#include <sys/mount.h>
#include <unistd.h>

#include <cstring>
#include <thread>

#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

class WorkspacePathsE2E : public MountE2E {
 protected:
  Json readJSON(const fs::path& p) { return ParseJSON(readFile(p)).value(); }
};

// tw workspace delete while a mount of the same workspace is under way
// waits for it, then deletes the workspace it finds served; it pulled the
// state from under the mount, which then failed uncoded or served a
// workspace with no state. The mount is held up by the workspace's old
// server, still serving a second mount of it.
TEST_F(WorkspacePathsE2E, WorkspaceDeleteDuringAMountWaitsForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a mount needs root";
  SetEnv("TW_TEST_WAIT_SCALE", "0.05");
  for (bool force : {false, true}) {
    SCOPED_TRACE(force ? "--force" : "without --force");
    std::string mnt = mountHome(force ? "forced" : "kept");
    writeFile(fs::path(mnt) / "alice" / "new.txt", "kept\n");
    const std::string id = idOf(mnt);
    std::string other = MakeDir(force ? "other-forced" : "other-kept").string();
    ASSERT_EQ(::mount(mnt.c_str(), other.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 1);

    RunResult mounted, deleted;
    std::vector<std::string> del = {"workspace", "delete", mnt, "--json"};
    if (force) del.push_back("--force");
    std::thread tm([&] { mounted = Tw({"mount", mnt, "--json"}); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    std::thread td([&] { deleted = Tw(del); });
    std::this_thread::sleep_for(std::chrono::milliseconds(500));
    ASSERT_EQ(::umount2(other.c_str(), MNT_DETACH), 0) << std::strerror(errno);
    tm.join();
    td.join();
    EXPECT_EQ(mounted.exitCode, 0) << mounted.Describe();
    if (!force) {
      // The edit was read from the served workspace, and kept.
      EXPECT_EQ(deleted.exitCode, 1) << deleted.Describe();
      EXPECT_NE(deleted.err.find("\"local_edits\""), std::string::npos) << deleted.Describe();
      EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "new.txt"), "kept\n");
      EXPECT_TRUE(fs::exists(mountsRoot() / id / "mount.json"));
    } else {
      EXPECT_EQ(deleted.exitCode, 0) << deleted.Describe();
      EXPECT_FALSE(fs::exists(mountsRoot() / id));
      EXPECT_FALSE(mountd::IsMounted(mnt));
    }
  }
}

// A workspace recorded at a link to its folder is the workspace of the
// folder itself, and the reverse: every command that finds it by its path
// finds it under either name, and a mount under the other name re-attaches
// it instead of making a second workspace in the same folder.
TEST_F(WorkspacePathsE2E, AWorkspaceIsFoundThroughALinkAndThroughTheFolderItNames) {
  struct linkCase {
    const char* name;
    bool recordAtLink;
  };
  for (const linkCase& c : {linkCase{"recorded at the link", true}, linkCase{"recorded at the folder", false}}) {
    SCOPED_TRACE(c.name);
    std::string sub = c.recordAtLink ? "a" : "b";
    std::string real = mountDir("real-" + sub);
    fs::path linked = fs::path(real).parent_path() / ("linked-" + sub);
    fs::create_directory_symlink("real-" + sub, linked);
    const std::string recorded = c.recordAtLink ? linked.string() : real;
    const std::string other = c.recordAtLink ? real : linked.string();

    RunResult r = Tw({"mount", "alice:home", recorded});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    const std::string id = idOf(recorded);
    writeFile(fs::path(recorded) / "alice" / "mine.txt", "mine\n");

    r = Tw({"mount", "status", other, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseOut(r)["id"], id);
    EXPECT_EQ(ParseOut(r)["local_edits"], 1);
    // From inside, where the working folder is the folder the link names.
    r = TwIn(fs::path(other) / "alice", {"mount", "status", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseOut(r)["id"], id);
    r = Tw({"mount", "alice:home", other});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("already a mount point"), std::string::npos) << r.Describe();

    r = Tw({"unmount", other, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseOut(r)["id"], id);
    EXPECT_FALSE(mountd::IsMounted(real));

    r = Tw({"mount", "alice:home", other, "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseOut(r)["id"], id);
    EXPECT_EQ(readFile(fs::path(real) / "alice" / "mine.txt"), "mine\n");
    r = Tw({"mount", "list", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    size_t inFolder = 0;
    const Json list = ParseOut(r);
    for (const auto& w : list["workspaces"]) {
      const std::string p = w["mount_path"];
      if (p == real || p == linked.string()) inFolder++;
    }
    EXPECT_EQ(inFolder, 1u) << r.out;

    ASSERT_EQ(Tw({"unmount", recorded}).exitCode, 0);
    r = Tw({"mount", "discard", c.recordAtLink ? real : linked.string(), "--yes", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseOut(r)["id"], id);
    EXPECT_FALSE(fs::exists(mountsRoot() / id));
  }
}

// tw workspace delete names the workspace by either name too; found under
// neither, it would have been taken for a checkout and its files removed
// one by one through the mount.
TEST_F(WorkspacePathsE2E, WorkspaceDeleteThroughTheFolderALinkNames) {
  std::string real = mountDir("real");
  fs::path linked = fs::path(real).parent_path() / "linked";
  fs::create_directory_symlink("real", linked);
  ASSERT_EQ(Tw({"mount", "alice:home", linked.string()}).exitCode, 0);
  const std::string id = idOf(real);
  writeFile(fs::path(real) / "alice" / "mine.txt", "mine\n");
  RunResult r = Tw({"workspace", "delete", real, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("local_edits"), std::string::npos) << r.Describe();
  EXPECT_EQ(readFile(fs::path(real) / "alice" / "mine.txt"), "mine\n");
  r = Tw({"workspace", "delete", real, "--force", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["kind"], "lazy");
  EXPECT_FALSE(fs::exists(mountsRoot() / id));
  EXPECT_FALSE(mountd::IsMounted(real));
}

}  // namespace
}  // namespace tw::e2e
