// tw sync in a mounted lazy workspace, moves that change its folders: a
// folder the head removed while it holds a new local file, and a slice
// redefined on the server, which the workspace follows (binding and record
// alike) with the local edits kept.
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
  void redefine(const std::string& slice, const std::vector<std::string>& paths) {
    std::vector<std::string> args = {"slice", "update", "alice:" + slice};
    for (const auto& p : paths) args.insert(args.end(), {"--include", p});
    RunResult r = Tw(args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
  }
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

// A slice widened after the mount: the next sync brings the new folder in
// instead of refusing its paths as outside the slice, on both roads (the
// moving sync, and the general one taken when the state names another base
// than the layer's).
TEST_F(LazySyncMovesE2E, AWidenedSliceComesInWithTheNextSync) {
  for (bool general : {false, true}) {
    SCOPED_TRACE(general ? "general road" : "moving sync");
    std::string name = general ? "code2" : "code1";
    server().model().PutSlice({.account = "alice", .name = name, .includedPaths = {"/alice/src"}});
    std::string mnt = mountDir(name);
    ASSERT_EQ(Tw({"mount", "alice:" + name, mnt}).exitCode, 0);
    fs::path a = fs::path(mnt) / "alice";
    fs::path tw = fs::path(mnt) / ".tw";
    std::string first = record(mnt)["base_commit"];
    ASSERT_FALSE(fs::exists(a / "bin"));
    writeFile(a / "src" / "main.go", "package main // mine\n");

    redefine(name, {"/alice/src", "/alice/bin"});
    std::string head = commit({{"/alice/src/util.go", file("package util // " + name + "\n")}});
    if (general) {
      Json st = readJSON(tw / "state.json");
      st["base_commit_id"] = first;
      writeFile(tw / "state.json", st.dump(2));
    }
    RunResult r = TwIn(mnt, {"sync", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json out = ParseOut(r);
    EXPECT_EQ(out["status"], "synced");
    EXPECT_EQ(out["new_base_commit_id"], head);

    EXPECT_EQ(readFile(a / "bin" / "run.sh"), "#!/bin/sh\necho hi\n");
    EXPECT_EQ(readFile(a / "src" / "util.go"), "package util // " + name + "\n");
    EXPECT_EQ(readFile(a / "src" / "main.go"), "package main // mine\n");
    Json rec = record(mnt);
    Json bound = readJSON(tw / "slice.json");
    EXPECT_EQ(rec["included_paths"], Json::array({"/alice/src", "/alice/bin"}));
    EXPECT_EQ(bound["included_paths"], rec["included_paths"]);
    EXPECT_EQ(bound["definition_hash"], rec["definition_hash"]);
    EXPECT_EQ(bound["base_commit_id"], head);
    EXPECT_EQ(readJSON(tw / "state.json")["base_commit_id"], head);

    // The new folder is the workspace's own: an edit in it is listed, and
    // the workspace stands on the head.
    writeFile(a / "bin" / "run.sh", "#!/bin/sh\necho mine\n");
    r = TwIn(mnt, {"sync", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    out = ParseOut(r);
    EXPECT_EQ(out["status"], "up_to_date");
    EXPECT_EQ(out["local_paths"], Json::array({"/alice/bin/run.sh", "/alice/src/main.go"}));
  }
}

// A slice narrowed while the workspace holds an edit in the folder it
// dropped: the sync moves onto the narrower base and the binding keeps that
// folder for as long as an edit lies under it, so the edit is still listed
// and read; once it is gone the next sync drops the folder.
TEST_F(LazySyncMovesE2E, ANarrowedSliceKeepsAFolderThatHoldsALocalEdit) {
  server().model().PutSlice({.account = "alice", .name = "code", .includedPaths = {"/alice/src", "/alice/bin"}});
  std::string mnt = mountDir("code");
  ASSERT_EQ(Tw({"mount", "alice:code", mnt}).exitCode, 0);
  fs::path a = fs::path(mnt) / "alice";
  fs::path tw = fs::path(mnt) / ".tw";
  writeFile(a / "bin" / "mine.sh", "mine\n");

  redefine("code", {"/alice/src"});
  commit({{"/alice/src/util.go", file("package util // narrow\n")}});
  RunResult r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["local_paths"], Json::array({"/alice/bin/mine.sh"}));
  EXPECT_EQ(record(mnt)["included_paths"], Json::array({"/alice/src"}));
  Json bound = readJSON(tw / "slice.json");
  EXPECT_EQ(bound["included_paths"], Json::array({"/alice/src", "/alice/bin"}));
  EXPECT_EQ(bound["definition_hash"], record(mnt)["definition_hash"]);
  EXPECT_EQ(readFile(a / "bin" / "mine.sh"), "mine\n");
  EXPECT_FALSE(fs::exists(a / "bin" / "run.sh"));

  r = TwIn(mnt, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("/alice/bin/mine.sh"), std::string::npos) << r.out;
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["local_paths"], Json::array({"/alice/bin/mine.sh"}));

  fs::remove(a / "bin" / "mine.sh");
  commit({{"/alice/src/util.go", file("package util // later\n")}});
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readJSON(tw / "slice.json")["included_paths"], Json::array({"/alice/src"}));
  r = TwIn(mnt, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["status"], "up_to_date");
}

}  // namespace
}  // namespace tw::e2e
