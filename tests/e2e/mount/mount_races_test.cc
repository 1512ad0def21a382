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

}  // namespace
}  // namespace tw::e2e
