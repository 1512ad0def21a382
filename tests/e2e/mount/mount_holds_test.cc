// What a lazy workspace's commands and its supervisor hold on to: folders
// kept busy, locks, and state that other commands or processes change.
#include <unistd.h>

#include <climits>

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

}  // namespace
}  // namespace tw::e2e
