// What a lazy workspace's commands and its supervisor hold on to: folders
// kept busy, locks, and state that other commands or processes change.
#include <unistd.h>

#include <climits>
#include <thread>

#include "mount_fixture.h"

namespace tw::e2e {
namespace {

class MountHoldsE2E : public MountE2E {
 protected:
  static std::string linkOf(const fs::path& p) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
  }
};

// The supervisor is started from wherever `tw mount` ran; it works from
// "/" so that it keeps no folder busy, and holds none of the caller's
// descriptors. A data home given relative to that folder still works.
TEST_F(MountHoldsE2E, SupervisorKeepsNoFolderOfTheCaller) {
  fs::path caller = MakeDir("caller");
  RunOptions o;
  o.cwd = caller;
  o.env["XDG_DATA_HOME"] = "data";
  std::string mnt = mountDir("mnt");
  RunResult r = Tw({"mount", "alice:home", mnt}, o);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(fs::exists(caller / "data" / "tarnwick" / "mounts"));
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "hello\n");
  int pid = supervisorPid();
  ASSERT_GT(pid, 0);
  fs::path proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(linkOf(proc / "cwd"), "/");
  // Its own state (under the data home) aside, nothing of the caller's.
  std::string data = (caller / "data").string() + "/";
  for (const auto& fd : fs::directory_iterator(proc / "fd")) {
    std::string target = linkOf(fd.path());
    if (target.starts_with(data)) continue;
    EXPECT_FALSE(target.starts_with(caller.string())) << fd.path() << " -> " << target;
  }
  r = Tw({"unmount", mnt}, o);
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(mountd::IsMounted(mnt));
}

// Two mounts at once of one folder, one through a link to it: the second
// waits for the first and finds the folder served (already_mounted), instead
// of racing past its checks while the first is listing, which can stack two
// workspaces on the folder.
TEST_F(MountHoldsE2E, MountsThroughALinkAndTheFolderWaitForEachOther) {
  std::string real = mountDir("real");
  fs::path linked = fs::path(real).parent_path() / "linked";
  fs::create_directory_symlink(real, linked);
  // Both listings are slow: the two commands overlap.
  testserver::Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  slow.times = 2;
  server().faults().Add("RepositoryService/Checkout", slow);
  RunResult a, b;
  std::thread ta([&] { a = Tw({"mount", "alice:home", linked.string(), "--json"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread tb([&] { b = Tw({"mount", "alice:home", real, "--json"}); });
  ta.join();
  tb.join();
  ASSERT_EQ((a.exitCode == 0) + (b.exitCode == 0), 1) << a.Describe() << b.Describe();
  const RunResult& refused = a.exitCode == 0 ? b : a;
  auto doc = ParseJSON(refused.err);
  ASSERT_TRUE(doc.ok()) << refused.Describe();
  EXPECT_EQ((*doc)["error"]["code"], "already_mounted") << refused.Describe();
  int mounts = 0;
  for (const auto& m : mountd::ParseMountInfo(readFile("/proc/self/mountinfo"))) {
    if (m.MountPoint == real) ++mounts;
  }
  EXPECT_EQ(mounts, 1);
  EXPECT_EQ(readFile(fs::path(real) / "alice" / "a.txt"), "hello\n");
}

}  // namespace
}  // namespace tw::e2e
