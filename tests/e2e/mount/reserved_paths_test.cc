// A lazy workspace over a server tree that holds a .git folder: refused as a
// checkout refuses it, naming the path, and nothing is mounted.
#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

TEST_F(MountE2E, AServerTreeHoldingGitIsNotMounted) {
  testserver::Content(server()).Commit({{"/alice/tool/.GIT/config", file("[core]\n\tfsmonitor = \"touch pwned\"\n")}});
  std::string mnt = mountDir("mnt");
  RunResult r = Tw({"mount", "alice:home", mnt});
  EXPECT_NE(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("path refers to reserved .git metadata (.GIT): /alice/tool/.GIT"), std::string::npos) << r.err;
  EXPECT_FALSE(mountd::IsMounted(mnt));
  EXPECT_FALSE(fs::exists(fs::path(mnt) / "alice" / "tool" / ".GIT" / "config"));
}

}  // namespace
}  // namespace tw::e2e
