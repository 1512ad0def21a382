// A workspace whose slice changes under it: deleted, out of the user's
// reach, redefined, its name reused, or archived. Sync and status tell
// each apart from a slice with no files, change no file, fail and say what
// to do; the hint printed runs as written.
#include <sstream>

#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class SliceGoneE2E : public WorkspaceE2E {
 protected:
  // The tw command a hint names after "Run ", as arguments.
  static std::vector<std::string> HintCommand(const std::string& err) {
    size_t at = err.find("hint: Run tw ");
    if (at == std::string::npos) return {};
    std::string rest = err.substr(at + 13);
    for (const char* stop : {" (", " to ", " and ", ";", "\n"}) rest = rest.substr(0, rest.find(stop));
    std::vector<std::string> args;
    std::istringstream in(rest);
    for (std::string w; in >> w;) args.push_back(w);
    return args;
  }
};

TEST_F(SliceGoneE2E, ASyncUnderAChangedSliceChangesNothingAndSaysWhy) {
  Start();
  Err e = server().Seed(Json::parse(R"({"users": [{"username": "bob", "token": "tok-bob"}]})"));
  ASSERT_FALSE(e) << e.Text();
  RunOptions asBob;
  asBob.env["TW_TOKEN"] = "tok-bob";
  struct change {
    const char* name;
    std::vector<std::vector<std::string>> by;  // what alice runs
    bool bob;                                  // the workspace is bob's
    std::string message;
  };
  const std::vector<change> cases = {
      {"deleted", {{"slice", "delete", "acme:s1", "--yes"}}, false,
       "slice acme:s1 is gone for you: it was deleted, or your access to it was taken away; this workspace's files "
       "were left as they are"},
      {"unshared", {{"slice", "unshare", "acme:s2", "bob"}}, true,
       "slice acme:s2 is gone for you: it was deleted, or your access to it was taken away; this workspace's files "
       "were left as they are"},
      {"redefined", {{"slice", "update", "acme:s3", "--include", "/acme/other"}}, false,
       "slice acme:s3 now covers /acme/other, and this workspace was made for /acme/s3; its files were left as they "
       "are"},
      {"reused",
       {{"slice", "delete", "acme:s4", "--yes"}, {"slice", "create", "acme:s4", "--include", "/acme/s4"}},
       false,
       "slice acme:s4 is no longer the slice this workspace was made from: it was deleted and its name given to a "
       "new one; this workspace's files were left as they are"},
  };
  Commit({{"/acme/other/o.txt", File("o\n")}});
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string slice = "acme:s" + std::to_string(++n);
    std::string dir = "/acme/s" + std::to_string(n);
    Commit({{dir + "/f.txt", File("f\n")}});
    ASSERT_EQ(Tw({"slice", "create", slice, "--include", dir}).exitCode, 0);
    if (c.bob) {
      ASSERT_EQ(Tw({"slice", "share", slice, "bob"}).exitCode, 0);
    }
    fs::path ws = MakeDir(std::string("ws-") + c.name);
    RunOptions in = c.bob ? asBob : RunOptions();
    in.cwd = ws;
    RunResult r = Tw({"init", slice}, in);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    WriteText(ws / dir.substr(1) / "mine.txt", "mine\n");
    Commit({{dir + "/g.txt", File("g\n")}});  // the main line moves
    for (const auto& args : c.by) {
      RunResult done = Tw(args);
      ASSERT_EQ(done.exitCode, 0) << done.Describe();
    }

    auto tree = Tree(ws);
    std::string state = ReadText(ws / ".tw/state.json") + ReadText(ws / ".tw/slice.json");
    r = Tw({"sync"}, in);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err.substr(0, r.err.find('\n')), c.message);
    EXPECT_EQ(Tree(ws), tree);
    EXPECT_EQ(ReadText(ws / dir.substr(1) / "f.txt"), "f\n");
    EXPECT_EQ(ReadText(ws / ".tw/state.json") + ReadText(ws / ".tw/slice.json"), state);
    // tw status reads the slice too, and says the same, from a subfolder
    // too.
    RunOptions below = in;
    below.cwd = ws / dir.substr(1);
    RunResult st = Tw({"status"}, below);
    EXPECT_EQ(st.exitCode, 1) << st.Describe();
    EXPECT_EQ(st.err, r.err);
    // tw create reads the slice too, and says the same before it records
    // anything.
    RunResult made = Tw({"create", "-m", "keep"}, in);
    EXPECT_EQ(made.exitCode, 1) << made.Describe();
    EXPECT_EQ(made.err, r.err);
    EXPECT_EQ(ReadText(ws / ".tw/state.json") + ReadText(ws / ".tw/slice.json"), state);
    // Submitting with no changeset says the same, not to make one.
    RunResult sub = Tw({"submit"}, in);
    EXPECT_EQ(sub.exitCode, 1) << sub.Describe();
    EXPECT_EQ(sub.err, r.err);
    // Hydrating overwrites no edit, --force or not: the refusal names it.
    const fs::path f = ws / dir.substr(1) / "f.txt";
    WriteText(f, "edited\n");
    for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
             {"workspace", "hydrate", "--force", dir.substr(1) + "/f.txt"}, {"workspace", "hydrate", dir.substr(1)}}) {
      RunResult h = Tw(args, in);
      EXPECT_EQ(h.exitCode, 1) << h.Describe();
      EXPECT_EQ(h.err.substr(0, h.err.find('\n')),
                c.message + "; tw workspace hydrate overwrites none of your edits (" + dir.substr(1) + "/f.txt)");
      EXPECT_EQ(ReadText(f), "edited\n");
    }
    WriteText(f, "f\n");

    // The hint's command works as printed, from the subfolder too.
    std::vector<std::string> hint = HintCommand(r.err);
    ASSERT_FALSE(hint.empty()) << r.err;
    RunResult next = Tw(hint, below);
    EXPECT_EQ(next.exitCode, 0) << next.Describe();
    if (hint[0] == "init") {
      EXPECT_TRUE(fs::exists(ws.parent_path() / "new-workspace/.tw/slice.json")) << next.Describe();
      EXPECT_FALSE(fs::exists(below.cwd / ".." / "new-workspace"));
    }
    fs::remove_all(ws.parent_path() / "new-workspace");
  }
}

// The slice changes after sync checked it and before it lists the files:
// the listing's not-found is no empty slice. Sync fails with the slice's
// error and every file stays; the hint runs as printed.
TEST_F(SliceGoneE2E, ASliceChangedDuringTheListingEmptiesNothing) {
  Start();
  Commit({{"/acme/other/o.txt", File("o\n")}});
  struct change {
    const char* name;
    std::vector<std::vector<std::string>> by;
    std::string message;
  };
  const std::vector<change> cases = {
      {"deleted", {{"slice", "delete", "acme:d1", "--yes"}},
       "slice acme:d1 is gone for you: it was deleted, or your access to it was taken away; this workspace's files "
       "were left as they are"},
      {"redefined", {{"slice", "update", "acme:d2", "--include", "/acme/other"}},
       "slice acme:d2 now covers /acme/other, and this workspace was made for /acme/d2; its files were left as they "
       "are"},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::string slice = "acme:d" + std::to_string(++n);
    std::string dir = "/acme/d" + std::to_string(n);
    Commit({{dir + "/a.txt", File("a\n")}});
    ASSERT_EQ(Tw({"slice", "create", slice, "--include", dir}).exitCode, 0);
    fs::path ws = MakeDir(std::string("wsd-") + c.name);
    ASSERT_EQ(TwIn(ws, {"init", slice}).exitCode, 0);
    Commit({{dir + "/c.txt", File("c\n")}});  // the main line moves
    auto tree = Tree(ws);
    std::string state = ReadText(ws / ".tw/state.json");
    RunOptions in;
    in.cwd = ws;
    auto run = TwPaused({"sync"}, "sync-list:1", in);
    ASSERT_TRUE(run);
    for (const auto& args : c.by) {
      RunResult done = Tw(args);
      ASSERT_EQ(done.exitCode, 0) << done.Describe();
    }
    run->Resume();
    RunResult r = run->Wait();
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find(c.message), std::string::npos) << r.err;
    EXPECT_EQ(Tree(ws), tree);
    EXPECT_EQ(ReadText(ws / dir.substr(1) / "a.txt"), "a\n");
    EXPECT_EQ(ReadText(ws / ".tw/state.json"), state);
    std::vector<std::string> hint = HintCommand(r.err);
    ASSERT_FALSE(hint.empty()) << r.err;
    in.cwd = ws / dir.substr(1);  // where the user stands
    RunResult next = Tw(hint, in);
    EXPECT_EQ(next.exitCode, 0) << next.Describe();
    if (hint[0] == "init") {
      EXPECT_TRUE(fs::exists(ws.parent_path() / "new-workspace/.tw/slice.json")) << next.Describe();
    }
    fs::remove_all(ws.parent_path() / "new-workspace");
  }
}

// On an archived slice each command that would record edits says so and
// how to write again; the hint runs as printed, and then each works. A
// sync without a changeset only reads, and goes on.
TEST_F(SliceGoneE2E, AnArchivedSliceSaysHowToWriteAgain) {
  Start();
  Commit({{"/acme/app/a.txt", File("a\n")}});
  fs::path ws1 = MakeDir("ws1"), ws2 = MakeDir("ws2");
  ASSERT_EQ(TwIn(ws1, {"init", "acme:app"}).exitCode, 0);
  ASSERT_EQ(TwIn(ws2, {"init", "acme:app"}).exitCode, 0);
  WriteText(ws1 / "acme/app/mine.txt", "mine\n");
  ASSERT_EQ(TwIn(ws1, {"create", "-m", "mine"}).exitCode, 0);
  ASSERT_EQ(Tw({"slice", "archive", "acme:app"}).exitCode, 0);
  Commit({{"/acme/app/b.txt", File("b\n")}});
  WriteText(ws1 / "acme/app/mine.txt", "mine\nmore\n");
  WriteText(ws2 / "acme/app/two.txt", "two\n");
  struct Case {
    fs::path ws;
    std::vector<std::string> args;
    const char* command;
  };
  const std::vector<Case> cases = {
      {ws1, {"modify"}, "tw modify"},
      {ws1, {"sync"}, "tw sync"},
      {ws2, {"create", "-m", "two"}, "tw create --message <title>"},
  };
  std::vector<std::string> hint;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.command);
    auto tree = Tree(c.ws);
    RunResult r = TwIn(c.ws, c.args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err, std::string("slice acme:app is archived, which makes it read-only: ") + c.command +
                         " would record your edits on it; nothing was changed, and your files were left as they "
                         "are\nhint: Run tw slice unarchive acme:app (an admin of acme can), then run " + c.command +
                         " again.\n");
    EXPECT_EQ(Tree(c.ws), tree);
    hint = HintCommand(r.err);
  }
  RunResult r = TwIn(ws2, {"sync"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws2 / "acme/app/b.txt"), "b\n");

  ASSERT_EQ(hint, (std::vector<std::string>{"slice", "unarchive", "acme:app"}));
  r = Tw(hint);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string("again: ") + c.command);
    r = TwIn(c.ws, c.args);
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
  }
}

// A slice renamed from elsewhere: its old name still names it, so the
// workspace made under that name goes on as before, the main line moving
// in between, and a new workspace takes the new name.
TEST_F(SliceGoneE2E, ARenamedSliceKeepsItsWorkspacesGoing) {
  Start();
  Commit({{"/acme/ren/f.txt", File("f\n")}});
  ASSERT_EQ(Tw({"slice", "create", "acme:ren", "--include", "/acme/ren"}).exitCode, 0);
  fs::path ws = MakeDir("ws"), other = MakeDir("other");
  ASSERT_EQ(TwIn(ws, {"init", "acme:ren"}).exitCode, 0);
  ASSERT_EQ(TwIn(other, {"init", "acme:ren"}).exitCode, 0);
  WriteText(ws / "acme/ren/mine.txt", "mine\n");

  RunResult r = Tw({"slice", "rename", "acme:ren", "ren2"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Commit({{"/acme/ren/g.txt", File("g\n")}});

  r = TwIn(ws, {"status"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("acme/ren/mine.txt"), std::string::npos) << r.out;
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/ren/g.txt"), "g\n");
  EXPECT_EQ(ReadText(ws / "acme/ren/mine.txt"), "mine\n");
  r = TwIn(ws, {"create", "-m", "mine", "--submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(content().FindBlob(content().Entry(content().Head(), "/acme/ren/mine.txt")->content_hash())->data,
            "mine\n");
  r = TwIn(ws, {"status"});
  EXPECT_NE(r.out.find("status: clean"), std::string::npos) << r.Describe();

  r = TwIn(other, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(other / "acme/ren/mine.txt"), "mine\n");
  fs::path fresh = MakeDir("fresh");
  r = TwIn(fresh, {"init", "acme:ren2"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(fresh / "acme/ren/mine.txt"), "mine\n");
  EXPECT_EQ(ReadJSON(fresh / ".tw/slice.json")["slice"], "ren2");
}

// An archived slice is read-only: a changeset of it takes no new patchset
// and does not land, and tw says so.
TEST_F(SliceGoneE2E, AnArchivedSliceTakesNoChanges) {
  Start();
  Commit({{"/acme/app/a.txt", File("a\n")}});
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
  WriteText(ws / "acme/app/mine.txt", "mine\n");
  ASSERT_EQ(TwIn(ws, {"create", "-m", "mine"}).exitCode, 0);
  ASSERT_EQ(Tw({"slice", "archive", "acme:app"}).exitCode, 0);
  WriteText(ws / "acme/app/mine.txt", "mine\nmore\n");
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{{"modify"}, {"submit"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("slice acme:app is archived"), std::string::npos) << r.err;
  }
  EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "mine\nmore\n");
}

}  // namespace
}  // namespace tw::e2e
