// A lazy workspace whose slice changes under it: deleted, out of the
// user's reach or its name reused (a redefinition it follows, as the
// checkpoint tests show). Sync and status tell each apart from a slice
// with no files, change nothing in the layer, fail and say what to do; the
// hint printed runs as written.
#include <sstream>

#include "base/shell_word.h"
#include "mount_fixture.h"

namespace tw::e2e {
namespace {

// The tw command a hint names after "Run ", as arguments.
std::vector<std::string> hintCommand(const std::string& err) {
  size_t at = err.find("hint: Run tw ");
  if (at == std::string::npos) return {};
  std::string rest = err.substr(at + 13);
  for (const char* stop : {" (", " to ", " and ", ";", "\n"}) rest = rest.substr(0, rest.find(stop));
  std::vector<std::string> args;
  std::istringstream in(rest);
  for (std::string w; in >> w;) args.push_back(w);
  return args;
}

TEST_F(MountE2E, ALazySyncUnderAChangedSliceChangesNothingAndSaysWhy) {
  testserver::UserSeed bob;
  bob.username = "bob";
  bob.token = "tok-bob";
  server().model().AddUser(bob);
  struct change {
    const char* name;
    std::vector<std::vector<std::string>> by;  // what alice runs
    bool bob;                                  // the workspace is bob's
    std::string message;
  };
  const std::vector<change> cases = {
      {"deleted", {{"slice", "delete", "alice:s1", "--yes"}}, false,
       "slice alice:s1 is gone for you: it was deleted, or your access to it was taken away; this workspace's files "
       "were left as they are"},
      {"unshared", {{"slice", "unshare", "alice:s2", "bob"}}, true,
       "slice alice:s2 is gone for you: it was deleted, or your access to it was taken away; this workspace's files "
       "were left as they are"},
      {"reused",
       {{"slice", "delete", "alice:s3", "--yes"}, {"slice", "create", "alice:s3", "--include", "/alice/s3"}},
       false,
       "slice alice:s3 is no longer the slice this workspace was made from: it was deleted and its name given to a "
       "new one; this workspace's files were left as they are"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string slice = "alice:s" + std::to_string(++n);
    std::string dir = "/alice/s" + std::to_string(n);
    testserver::Content(server()).Commit({{dir + "/f.txt", file("f\n")}});
    RunResult r = Tw({"slice", "create", slice, "--include", dir});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    RunOptions in;
    if (c.bob) {
      r = Tw({"slice", "share", slice, "bob"});
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
      in.env["TW_TOKEN"] = "tok-bob";
    }
    std::string mnt = mountDir(std::string("mnt-") + c.name);
    r = Tw({"mount", slice, mnt}, in);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    in.cwd = mnt;
    const fs::path d = fs::path(mnt) / dir.substr(1);
    writeFile(d / "mine.txt", "mine\n");
    // Read once, so its bytes are here once the server no longer serves them.
    ASSERT_EQ(readFile(d / "f.txt"), "f\n");
    testserver::Content(server()).Commit({{dir + "/g.txt", file("g\n")}});  // the main line moves
    for (const auto& args : c.by) {
      RunResult done = Tw(args);
      ASSERT_EQ(done.exitCode, 0) << done.Describe();
    }

    r = Tw({"sync"}, in);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    EXPECT_EQ(readFile(d / "f.txt"), "f\n");
    EXPECT_EQ(readFile(d / "mine.txt"), "mine\n");
    EXPECT_FALSE(fs::exists(d / "g.txt"));
    RunResult st = Tw({"status"}, in);
    EXPECT_EQ(st.exitCode, 1) << st.Describe();
    EXPECT_EQ(st.err, r.err);
    // Fetching says the same, though the file read above is in the cache.
    RunResult fetched = Tw({"fetch", d.string() + "/f.txt"}, in);
    EXPECT_EQ(fetched.exitCode, 1) << fetched.Describe();
    EXPECT_EQ(fetched.err, r.err);
    // The edits are still listed for the user to copy out.
    st = Tw({"status", "--local"}, in);
    EXPECT_EQ(st.exitCode, 0) << st.Describe();
    EXPECT_NE(st.out.find(dir + "/mine.txt"), std::string::npos) << st.out;

    // The hint's command works as printed.
    std::vector<std::string> hint = hintCommand(r.err);
    ASSERT_FALSE(hint.empty()) << r.err;
    RunResult next = Tw(hint, in);
    EXPECT_EQ(next.exitCode, 0) << next.Describe();
    fs::remove_all(fs::path(mnt).parent_path() / "new-workspace");
  }
}

// A redefinition the lazy sync follows, with an edit where the slice no
// longer reaches: no changeset of the slice can hold the edit, so the sync
// says so and points at a workspace of what the slice covers now; the
// hint runs as written and the edit stays.
TEST_F(MountE2E, ALazySyncUnderARedefinedSliceNamesTheEditsItCannotKeep) {
  testserver::Content(server()).Commit({{"/alice/rd1/f.txt", file("f\n")}, {"/alice/rd2/g.txt", file("g\n")}});
  RunResult r = Tw({"slice", "create", "alice:rd", "--include", "/alice/rd1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string mnt = mountDir("mnt-rd");
  r = Tw({"mount", "alice:rd", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  RunOptions in;
  in.cwd = mnt;
  const fs::path f = fs::path(mnt) / "alice/rd1/f.txt";
  writeFile(f, "mine\n");
  r = Tw({"slice", "update", "alice:rd", "--include", "/alice/rd2"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  testserver::Content(server()).Commit({{"/alice/rd2/h.txt", file("h\n")}});

  r = Tw({"sync"}, in);
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err,
            "slice alice:rd now covers /alice/rd2, and your edits to /alice/rd1/f.txt lie outside it: no changeset of "
            "it can hold them; this workspace's files were left as they are\nhint: Run tw init alice:rd " +
                ShellWord((fs::path(mnt).parent_path() / "new-workspace").string()) +
                " (or another new folder) to work on what it covers now, and copy out the edits you keep.\n");
  EXPECT_EQ(readFile(f), "mine\n");
  std::vector<std::string> hint = hintCommand(r.err);
  ASSERT_FALSE(hint.empty()) << r.err;
  in.cwd = fs::path(mnt) / "alice/rd1";  // the hint works from a subfolder too
  RunResult next = Tw(hint, in);
  EXPECT_EQ(next.exitCode, 0) << next.Describe();
  const fs::path made = fs::path(mnt).parent_path() / "new-workspace";
  EXPECT_EQ(readFile(made / "alice/rd2/h.txt"), "h\n");
  EXPECT_EQ(readFile(f), "mine\n");
  fs::remove_all(made);
}

// A slice renamed from elsewhere under a lazy workspace: its old name
// still names it, so the workspace goes on as before, the main line moving
// in between, and its changeset lands.
TEST_F(MountE2E, ARenamedSliceKeepsItsLazyWorkspaceGoing) {
  testserver::Content(server()).Commit({{"/alice/rn/f.txt", file("f\n")}});
  RunResult r = Tw({"slice", "create", "alice:rn", "--include", "/alice/rn"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string mnt = mountDir("mnt-rn");
  r = Tw({"mount", "alice:rn", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  RunOptions in;
  in.cwd = mnt;
  const fs::path d = fs::path(mnt) / "alice/rn";
  writeFile(d / "mine.txt", "mine\n");
  r = Tw({"slice", "rename", "alice:rn", "rn2"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  testserver::Content(server()).Commit({{"/alice/rn/g.txt", file("g\n")}});

  r = Tw({"status"}, in);
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("alice/rn/mine.txt"), std::string::npos) << r.out;
  r = Tw({"sync"}, in);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(d / "g.txt"), "g\n");
  EXPECT_EQ(readFile(d / "mine.txt"), "mine\n");
  r = Tw({"fetch"}, in);
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  r = Tw({"create", "-m", "mine", "--submit"}, in);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto& cm = testserver::Content(server());
  auto landed = cm.Entry(cm.Head(), "/alice/rn/mine.txt");
  ASSERT_TRUE(landed);
  EXPECT_EQ(cm.FindBlob(landed->content_hash())->data, "mine\n");
  r = Tw({"sync"}, in);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(d / "mine.txt"), "mine\n");
  r = Tw({"status"}, in);
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();
}

}  // namespace
}  // namespace tw::e2e
