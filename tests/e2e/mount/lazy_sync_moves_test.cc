// tw sync in a mounted lazy workspace, moves that change its folders: a
// folder the head removed while it holds a new local file.
#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

class LazySyncMovesE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    SetEnv("TW_READAHEAD", "off");
  }
  Json readJSON(const fs::path& p) { return ParseJSON(readFile(p)).value(); }
  std::string commit(const std::map<std::string, std::optional<FileChange>>& changes) {
    return testserver::Content(server()).Commit(changes);
  }
};

// The head removes the last file of a folder in which the user added one:
// the added file stays in its folder, readable and removable through the
// mount.
TEST_F(LazySyncMovesE2E, AFolderTheHeadEmptiedKeepsTheFileAddedToIt) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "bin" / "mine.sh", "mine\n");
  commit({{"/alice/bin/run.sh", std::nullopt}});
  RunResult r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["local_paths"], Json::array({"/alice/bin/mine.sh"}));
  EXPECT_EQ(readFile(a / "bin" / "mine.sh"), "mine\n");
  EXPECT_FALSE(fs::exists(a / "bin" / "run.sh"));
  ASSERT_TRUE(fs::remove(a / "bin" / "mine.sh"));
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["local_paths"], Json::array());
}

}  // namespace
}  // namespace tw::e2e
