// tw switch, up, down, top and bottom through the real binary: the files a
// move writes and removes (modes, links, ignored and .git files, only what
// changed), contents read from the cache or the server and checked, the
// refusal of a dirty workspace before anything is touched, each command's
// choice of target, and the JSON record.
#include <sys/stat.h>

#include "base/strings.h"
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

class NavigationE2E : public StacksE2E {
 protected:
  // A checkout whose base ignores *.log, then A (a.txt changed) and B on it
  // (new.txt, an executable and a link). The workspace is left on B.
  fs::path Chain() {
    Start();
    base_ = testserver::Content(server()).Commit({{"/acme/app/a.txt", FileChange{"one\n"}},
                                                  {"/acme/app/b.txt", FileChange{"bee\n"}},
                                                  {"/acme/app/.gitignore", FileChange{"*.log\n"}}});
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    app_ = ws / "acme/app";
    WriteText(app_ / "a.txt", "ONE\n");
    a_ = Create(ws, {"-m", "A"});
    WriteText(app_ / "new.txt", "new\n");
    WriteText(app_ / "tool.sh", "#!/bin/sh\n");
    fs::permissions(app_ / "tool.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                    fs::perm_options::add);
    fs::create_symlink("a.txt", app_ / "inside");
    b_ = Create(ws, {"-m", "B"});
    tree_ = State(ws)["active_stack_id"];
    server().journal().Clear();
    return ws;
  }
  static int Mode(const fs::path& p) {
    struct stat st {};
    return ::lstat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 0777) : -1;
  }
  void DropObjectCache() { fs::remove_all(home() / ".cache/tarnwick"); }
  // Puts the workspace on the changeset as state.json sees it.
  void SetCurrent(const fs::path& ws, const std::string& id) {
    Json st = State(ws);
    st["current_changeset_id"] = id;
    st["current_patchset_id"] = id.empty() ? "" : Changeset(id)->current_patchset_id();
    WriteText(ws / ".tw/state.json", st.dump(2));
  }

  fs::path app_;
  std::string a_, b_, tree_;
};

TEST_F(NavigationE2E, MovesWriteTheTargetSnapshotAndKeepWhatIsNotTracked) {
  fs::path ws = Chain();
  WriteText(app_ / "debug.log", "kept\n");
  WriteText(ws / ".git/HEAD", "ref\n");
  WriteText(ws / ".tw/conflicts.json", R"({"conflicts": []})");
  // A file both moves leave as it is keeps its timestamp.
  fs::last_write_time(app_ / "b.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto bTime = fs::last_write_time(app_ / "b.txt");

  RunResult r = TwIn(ws, {"down"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "active: " + Handle(a_) + "\n");
  for (const char* gone : {"new.txt", "tool.sh", "inside"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(app_ / gone))) << gone;
  }
  EXPECT_EQ(ReadText(app_ / "a.txt"), "ONE\n");
  EXPECT_EQ(ReadText(app_ / "debug.log"), "kept\n");
  EXPECT_EQ(ReadText(ws / ".git/HEAD"), "ref\n");
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
  Json st = State(ws);
  EXPECT_EQ(st["current_changeset_id"], a_);
  EXPECT_EQ(st["current_patchset_id"], Changeset(a_)->current_patchset_id());
  EXPECT_EQ(st["active_stack_id"], tree_);

  // Back up, from the server this time: every content is read and checked.
  DropObjectCache();
  server().journal().Clear();
  r = TwIn(ws, {"up", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json expect = Json::object();
  expect["changeset_id"] = b_;
  expect["patchset_id"] = Changeset(b_)->current_patchset_id();
  expect["patchset_number"] = 1;
  expect["dependency_id"] = tree_;
  EXPECT_EQ(r.out, expect.dump(2) + "\n");
  EXPECT_GE(Calls("BlobService/ReadBlobStream"), 2u);
  EXPECT_EQ(ReadText(app_ / "new.txt"), "new\n");
  EXPECT_EQ(Mode(app_ / "tool.sh"), 0755);
  EXPECT_EQ(Mode(app_ / "new.txt"), 0644);
  EXPECT_TRUE(fs::is_symlink(app_ / "inside"));
  EXPECT_EQ(fs::read_symlink(app_ / "inside"), "a.txt");
  EXPECT_EQ(fs::last_write_time(app_ / "b.txt"), bTime);

  // With the contents cached, a move makes no read.
  server().journal().Clear();
  ASSERT_EQ(TwIn(ws, {"bottom"}).exitCode, 0);
  ASSERT_EQ(TwIn(ws, {"top"}).exitCode, 0);
  EXPECT_EQ(Calls("BlobService/ReadBlobStream"), 0u);
  EXPECT_EQ(ReadText(app_ / "new.txt"), "new\n");
}

// A changeset that removes a file of the base: the entries below it hold the
// file, the entries from it on do not, and the workspace moves between them
// in every direction; a removed file put back counts as a local change.
TEST_F(NavigationE2E, ABaseFileRemovedOnThePathComesBackBelowIt) {
  fs::path ws = Chain();
  fs::remove(app_ / "b.txt");
  WriteText(app_ / "deep/er/c.txt", "c\n");
  std::string c = Create(ws, {"-m", "C"});
  struct Step {
    std::vector<std::string> args;
    std::string at;
    bool hasB, hasC, hasNew;
  };
  const std::vector<Step> steps = {
      {{"down"}, b_, true, false, true},         {{"down"}, a_, true, false, false},
      {{"top"}, c, false, true, true},           {{"bottom"}, a_, true, false, false},
      {{"switch", Handle(c)}, c, false, true, true}, {{"switch", Handle(c)}, c, false, true, true},
      {{"down", "2"}, a_, true, false, false},   {{"up"}, b_, true, false, true},
  };
  for (const auto& step : steps) {
    SCOPED_TRACE(step.args[0] + " to " + step.at);
    RunResult r = TwIn(ws, step.args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(State(ws)["current_changeset_id"], step.at);
    EXPECT_EQ(fs::exists(app_ / "b.txt"), step.hasB);
    if (step.hasB) {
      EXPECT_EQ(ReadText(app_ / "b.txt"), "bee\n");
    }
    EXPECT_EQ(fs::exists(app_ / "deep/er/c.txt"), step.hasC);
    EXPECT_EQ(fs::exists(app_ / "new.txt"), step.hasNew);
    EXPECT_EQ(ReadText(app_ / "a.txt"), "ONE\n");
  }
  ASSERT_EQ(TwIn(ws, {"top"}).exitCode, 0);
  WriteText(app_ / "b.txt", "bee\n");
  RunResult r = TwIn(ws, {"down"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')), "workspace has local changes not captured in the active entry");
  EXPECT_EQ(State(ws)["current_changeset_id"], c);
  fs::remove(app_ / "b.txt");
  ASSERT_EQ(TwIn(ws, {"down"}).exitCode, 0);
  EXPECT_EQ(ReadText(app_ / "b.txt"), "bee\n");
}

TEST_F(NavigationE2E, ACorruptContentFailsAndStateKeepsTheOldEntry) {
  fs::path ws = Chain();
  ASSERT_EQ(TwIn(ws, {"down"}).exitCode, 0);
  DropObjectCache();
  Control("content.corrupt_blob", {{"content_hash", testserver::ContentModel::ContentHash("new\n")}});
  RunResult r = TwIn(ws, {"up", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("snapshot content hash mismatch for /acme/app/new.txt"), std::string::npos) << r.err;
  EXPECT_FALSE(fs::exists(app_ / "new.txt"));
  EXPECT_EQ(State(ws)["current_changeset_id"], a_);
}

// Objects are not synced to disk when stored, so a crash can leave one
// short: a move never writes such an object into the workspace; it reads
// the content from the server and repairs the object.
TEST_F(NavigationE2E, ADamagedCachedObjectIsReadAgainNotWritten) {
  fs::path ws = Chain();
  ASSERT_EQ(TwIn(ws, {"down"}).exitCode, 0);
  std::string d = testserver::ContentModel::ContentHash("new\n").substr(7);
  fs::path obj = home() / ".cache/tarnwick/objects/sha256" / d.substr(0, 2) / d.substr(2, 2) / d;
  ASSERT_TRUE(fs::exists(obj));
  fs::permissions(obj, fs::perms::owner_read | fs::perms::owner_write);
  WriteText(obj, "ne");
  server().journal().Clear();
  RunResult r = TwIn(ws, {"up"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(app_ / "new.txt"), "new\n");
  EXPECT_EQ(ReadText(obj), "new\n");
  EXPECT_EQ(Calls("BlobService/ReadBlobStream"), 1u);
  EXPECT_EQ(State(ws)["current_changeset_id"], b_);
}

TEST_F(NavigationE2E, ADirtyWorkspaceIsRefusedBeforeAnyFileIsTouched) {
  fs::path ws = Chain();
  struct Case {
    std::string current;  // "B" or "" (no changeset recorded)
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {"B", {"down"},
       "workspace has local changes not captured in the active entry\nhint: Run tw modify before switching "
       "entries.\n"},
      {"B", {"switch", "B"},
       "workspace has local changes not captured in the active entry\nhint: Run tw modify before switching "
       "entries.\n"},
      {"", {"up"},
       "workspace has uncommitted local changes\nhint: Create a changeset or discard local edits before switching "
       "entries.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + " from " + c.current);
    SetCurrent(ws, c.current == "B" ? b_ : "");
    WriteText(app_ / "a.txt", "LOCAL\n");
    std::vector<std::string> args = c.args;
    if (args.size() > 1) args[1] = Handle(b_);
    Json before = State(ws);
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
    EXPECT_EQ(ReadText(app_ / "a.txt"), "LOCAL\n");
    EXPECT_TRUE(fs::exists(app_ / "new.txt"));
    EXPECT_EQ(State(ws), before);
    WriteText(app_ / "a.txt", "ONE\n");
  }
}

TEST_F(NavigationE2E, EachCommandsChoiceOfTarget) {
  fs::path ws = Chain();
  // C is B's sibling under A.
  ASSERT_EQ(TwIn(ws, {"down"}).exitCode, 0);
  WriteText(app_ / "c.txt", "c\n");
  std::string c = Create(ws, {"-m", "C"});
  ASSERT_EQ(TwIn(ws, {"switch", Handle(b_)}).exitCode, 0);
  fs::remove(app_ / "c.txt");

  struct Case {
    std::string from;  // A, B, C or "" (no changeset)
    std::vector<std::string> args;
    std::string to;    // the entry reached, or the error's first line
  };
  const std::vector<Case> cases = {
      {"A", {"up"}, "active changeset has multiple dependents"},
      {"A", {"top"}, "dependency path has multiple dependents"},
      {"B", {"up"}, "active changeset has no dependents"},
      {"B", {"top"}, "B"},  // a leaf is its own top
      {"B", {"down", "5"}, "A"},
      {"B", {"down"}, "A"},
      {"A", {"down"}, "A"},
      {"B", {"bottom"}, "A"},
      {"B", {"up", "C"}, "C"},  // any entry, not only a dependent
      {"A", {"switch", "C"}, "C"},
      {"", {"up"}, "A"},  // the roots are the children of nothing
      {"", {"top"}, "dependency path has multiple dependents"},
      {"", {"down"}, "active changeset not found"},
      {"A", {"switch", "cs_ffff"}, "changeset not found"},
  };
  auto idOf = [&](const std::string& n) { return n == "A" ? a_ : n == "B" ? b_ : n == "C" ? c : std::string(); };
  for (const auto& cs : cases) {
    SCOPED_TRACE(Join(cs.args, " "));
    std::string label = cs.from + " " + cs.args[0] + (cs.args.size() > 1 ? " " + cs.args[1] : "");
    SCOPED_TRACE(label);
    // The files of the starting entry, then the state naming it.
    if (!cs.from.empty()) {
      ASSERT_EQ(TwIn(ws, {"switch", idOf(cs.from)}).exitCode, 0);
    } else {
      ASSERT_EQ(TwIn(ws, {"bottom"}).exitCode, 0);
      // No changeset recorded: the files must be the base's.
      WriteText(app_ / "a.txt", "one\n");
      SetCurrent(ws, "");
    }
    std::vector<std::string> args = cs.args;
    if (args.size() > 1 && idOf(args[1]) != "") args[1] = Handle(idOf(args[1]));
    RunResult r = TwIn(ws, args);
    std::string want = idOf(cs.to);
    if (!want.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.Describe();
      EXPECT_EQ(State(ws)["current_changeset_id"], want);
    } else {
      EXPECT_EQ(r.exitCode, 1);
      EXPECT_EQ(r.err.substr(0, r.err.find('\n')), cs.to);
    }
  }
}

TEST_F(NavigationE2E, ArgumentsAndStateErrors) {
  fs::path ws = Chain();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  const std::vector<Case> cases = {
      {{"down", "0"}, "invalid steps 0\nhint: Use a positive integer.\n"},
      {{"down", "two"}, "invalid steps two\nhint: Use a positive integer.\n"},
      {{"top", "extra"}, "unexpected arguments: extra\nhint: Usage: tw top\n"},
      {{"switch"}, "expected 1 argument(s), got 0\nhint: Usage: tw switch <changeset>\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0]);
    RunResult r = TwIn(ws, c.args);
    EXPECT_EQ(r.exitCode, 1);
    EXPECT_EQ(r.err, c.err);
  }
  EXPECT_EQ(server().journal().Count(), 0u);

  fs::remove(ws / ".tw/state.json");
  RunResult r = TwIn(ws, {"bottom"});
  EXPECT_EQ(r.err, "no active dependency tree in workspace\nhint: Run tw create first.\n");
  WriteText(ws / ".tw/state.json", R"({"current_changeset_id": ")" + a_ + R"("})");
  r = TwIn(ws, {"top", "--json"});
  EXPECT_EQ(Code(r), "unsupported_workspace_state");
}

// A workspace on no tree (a new checkout) reaches an open tree on its base
// by a changeset of it or by the tree's id; edits of its own stop it first.
TEST_F(NavigationE2E, AWorkspaceOnNoTreeSwitchesToAnOpenTree) {
  Chain();
  fs::path ws = MakeDir("ws2");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
  fs::path app = ws / "acme/app";

  WriteText(app / "b.txt", "mine\n");
  RunResult r = TwIn(ws, {"switch", Handle(a_)});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "workspace has uncommitted local changes\nhint: Create a changeset or discard local edits before "
                   "switching entries.\n");
  EXPECT_EQ(ReadText(app / "a.txt"), "one\n");
  WriteText(app / "b.txt", "bee\n");

  r = TwIn(ws, {"switch", Handle(a_)});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(app / "a.txt"), "ONE\n");
  EXPECT_FALSE(fs::exists(app / "new.txt"));
  EXPECT_EQ(State(ws)["active_stack_id"], tree_);
  EXPECT_EQ(State(ws)["current_changeset_id"], a_);
  r = TwIn(ws, {"status", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();

  fs::path ws3 = MakeDir("ws3");
  ASSERT_EQ(TwIn(ws3, {"init", "acme:app"}).exitCode, 0);
  r = TwIn(ws3, {"switch", tree_});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws3 / "acme/app/new.txt"), "new\n");
  EXPECT_EQ(State(ws3)["current_changeset_id"], b_);
  // Nothing to reach: the refusal of a workspace without a tree.
  fs::path ws4 = MakeDir("ws4");
  ASSERT_EQ(TwIn(ws4, {"init", "acme:app"}).exitCode, 0);
  r = TwIn(ws4, {"switch", "cs_nope"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "no active dependency tree in workspace\nhint: Run tw create first.\n");
}

TEST_F(NavigationE2E, LoopsAndUnknownParentsEndEveryWalk) {
  fs::path ws = Chain();
  auto put = [&](const std::string& parentOfA) {
    Json tree = Json::parse(R"({"id": "stk_odd", "authoring_slice": {"account": "acme", "slice": "app"},
      "status": "open", "root_entry_id": "cs_bbbb000000000001", "entries": [
        {"changeset_id": "cs_bbbb000000000001", "changeset": {"id": "cs_bbbb000000000001", "status": "draft"}},
        {"changeset_id": "cs_bbbb000000000002", "changeset": {"id": "cs_bbbb000000000002", "status": "draft"}}]})");
    tree["entries"][0]["parent_changeset_id"] = parentOfA;
    tree["entries"][1]["parent_changeset_id"] = "cs_bbbb000000000001";
    Control("changeset.put_stack", tree);
  };
  Json st = State(ws);
  st["active_stack_id"] = "stk_odd";
  st["current_changeset_id"] = "cs_bbbb000000000001";
  WriteText(ws / ".tw/state.json", st.dump(2));
  put("cs_bbbb000000000002");
  for (const char* cmd : {"top", "down", "up", "bottom"}) {
    SCOPED_TRACE(cmd);
    RunResult r = TwIn(ws, {cmd, "--json"}, RunOptions{.timeout = std::chrono::milliseconds(10000)});
    EXPECT_EQ(Code(r), "dependency_tree_loop") << r.Describe();
  }
  // An unknown parent ends a walk where it is: down stays put.
  put("cs_cccc000000000009");
  RunResult r = TwIn(ws, {"down", "3", "--json"});
  EXPECT_EQ(Code(r), "workspace_dirty") << r.Describe();
}

}  // namespace
}  // namespace tw::e2e
