// A lazy workspace over a server tree that holds a .git folder: refused as a
// checkout refuses it, naming the path and who can rename it, and nothing is
// mounted; a sync onto a commit that adds one is refused the same way.
#include <string>
#include <vector>

#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

const char* kOwnersHint =
    "hint: The slice's owner must rename or remove it on the server (tw slice members alice:home lists who can); "
    "nothing in the workspace was written for it.\n";

TEST_F(MountE2E, AServerTreeHoldingGitIsNotMounted) {
  testserver::Content(server()).Commit({{"/alice/tool/.GIT/config", file("[core]\n\tfsmonitor = \"touch pwned\"\n")}});
  for (const std::vector<std::string>& args : {std::vector<std::string>{"mount", "alice:home"}, {"init", "--lazy", "alice:home"}}) {
    SCOPED_TRACE(args[0]);
    std::string mnt = mountDir(args[0]);
    std::vector<std::string> all = args;
    all.push_back(mnt);
    RunResult r = Tw(all);
    EXPECT_NE(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("the server's listing of alice:home holds a path this client will not write: path refers to "
                         "reserved .git metadata (.GIT): /alice/tool/.GIT\n" +
                         std::string(kOwnersHint)),
              std::string::npos)
        << r.err;
    EXPECT_EQ(r.err.find("full checkout"), std::string::npos) << r.err;
    EXPECT_FALSE(mountd::IsMounted(mnt));
    EXPECT_FALSE(fs::exists(fs::path(mnt) / "alice" / "tool" / ".GIT" / "config"));
  }
}

TEST_F(MountE2E, ASyncOntoATreeHoldingGitIsRefused) {
  std::string mnt = mountHome();
  const std::string base = record(mnt)["base_commit"];
  testserver::Content(server()).Commit({{"/alice/tool/.git/config", file("[core]\n")}});
  RunResult r = TwIn(mnt, {"sync"});
  EXPECT_NE(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("holds a path this client will not write: path refers to reserved .git metadata: "
                       "/alice/tool/.git\n" + std::string(kOwnersHint)),
            std::string::npos)
      << r.err;
  EXPECT_EQ(r.err.find("Choose a path"), std::string::npos) << r.err;
  EXPECT_EQ(record(mnt)["base_commit"], base);
  EXPECT_FALSE(fs::exists(fs::path(mnt) / "alice" / "tool"));
}

}  // namespace
}  // namespace tw::e2e
