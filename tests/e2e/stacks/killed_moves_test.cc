// tw create, tw submit and tw restack killed with SIGKILL at each step of
// their move (before the server's record, once the server recorded it, in
// the metadata commit): the next command, whichever it is, finishes what
// the server holds or starts again from what the workspace held, and the
// changeset, the tree and the files agree, with nothing lost or added twice.
#include "harness/paused_run.h"
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

class KilledMovesE2E : public StacksE2E {
 protected:
  static RunOptions In(const fs::path& dir) {
    RunOptions o;
    o.cwd = dir;
    return o;
  }
  // A new workspace of acme:app at the main line's head (the server started
  // once, holding a.txt and b.txt).
  fs::path Workspace(const std::string& name) {
    if (!started_) {
      Start();
      base_ = testserver::Content(server()).Commit(
          {{"/acme/app/a.txt", FileChange{"one\n"}}, {"/acme/app/b.txt", FileChange{"bee\n"}}});
      started_ = true;
    }
    fs::path ws = MakeDir(name);
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ws;
  }
  std::vector<std::string> Changed(const fs::path& ws) {
    RunResult r = TwIn(ws, {"status", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    std::vector<std::string> out;
    Json j = ParseJSON(r.out).value_or(Json::object());
    for (const auto& p : j["changed_paths"]) out.push_back(p);
    return out;
  }
  int Patchsets(const std::string& id) {
    auto lock = server().model().Acquire();
    const api::Changeset* cs = Changeset(id);
    return cs == nullptr ? -1 : cs->patchsets_size();
  }
  // The paths the changeset's current patchset changes.
  std::vector<std::string> EditPaths(const std::string& id) {
    auto lock = server().model().Acquire();
    std::vector<std::string> out;
    const api::Changeset* cs = Changeset(id);
    if (cs == nullptr) return out;
    for (const auto& p : cs->patchsets()) {
      if (p.id() != cs->current_patchset_id()) continue;
      for (const auto& e : p.file_edits()) out.push_back(e.path());
    }
    std::sort(out.begin(), out.end());
    return out;
  }
  std::string Current(const std::string& id) {
    auto lock = server().model().Acquire();
    const api::Changeset* cs = Changeset(id);
    return cs == nullptr ? "" : cs->current_patchset_id();
  }
  static void ExpectFinished(const RunResult& r) {
    EXPECT_NE(r.err.find("was interrupted while it moved this workspace; the move was finished"), std::string::npos)
        << r.err;
  }

  bool started_ = false;
};

// Killed once the server recorded the first patchset, before state.json
// names it: the next command (a status, another create, a modify or a sync
// with the main line moved) finishes the create, so the changeset is the
// workspace's, its edit is no uncaptured edit, and nothing is created twice.
TEST_F(KilledMovesE2E, ACreateKilledOnceRecordedIsFinishedByTheNextCommand) {
  struct next {
    const char* what;
    std::vector<std::string> tw;
  };
  for (const next& c : {next{"status", {"status"}}, next{"create", {"create", "-m", "B"}},
                        next{"modify", {"modify"}}, next{"sync", {"sync"}}}) {
    SCOPED_TRACE(c.what);
    fs::path ws = Workspace(std::string("ws-") + c.what);
    std::string title = std::string("A ") + c.what;
    WriteText(ws / "acme/app/a.txt", "ONE\n");
    auto run = TwPaused({"create", "-m", title}, "move-recorded:1", In(ws));
    ASSERT_TRUE(run);
    run->Kill();
    ASSERT_TRUE(fs::exists(ws / ".tw/operation.json"));
    std::string a = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset").changeset_id();
    ASSERT_FALSE(a.empty());
    ASSERT_EQ(Patchsets(a), 1);
    const std::string w = c.what;
    if (w == "sync") {
      // The main line moves (a tree's sync takes no uncaptured edit).
      testserver::Content(server()).Commit({{"/acme/app/main.txt", FileChange{"main\n"}}});
    } else {
      // The user edits on while the workspace is as the kill left it.
      WriteText(ws / "acme/app/b.txt", "BEE\n");
    }

    RunResult r = TwIn(ws, c.tw);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    ExpectFinished(r);
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    Json st = State(ws);
    std::string tree = Changeset(a)->stack_id();
    EXPECT_EQ(st["active_stack_id"], tree);
    EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "ONE\n");
    if (w == "sync") WriteText(ws / "acme/app/b.txt", "BEE\n");
    EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "BEE\n");
    if (w == "create") {
      // B stacks on A and holds b.txt alone; A keeps its one patchset.
      std::string b = st["current_changeset_id"];
      ASSERT_NE(b, a);
      EXPECT_EQ(Changeset(b)->parent_changeset_id(), a);
      ASSERT_EQ(Changeset(b)->patchsets_size(), 1);
      ASSERT_EQ(Changeset(b)->patchsets(0).file_edits_size(), 1);
      EXPECT_EQ(Changeset(b)->patchsets(0).file_edits(0).path(), "/acme/app/b.txt");
      EXPECT_EQ(Patchsets(a), 1);
      EXPECT_EQ(Tree(tree).entries_size(), 2);
      EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/b.txt"}));
    } else {
      EXPECT_EQ(st["current_changeset_id"], a);
      EXPECT_EQ(st["current_patchset_id"], Current(a));
      EXPECT_EQ(Tree(tree).entries_size(), 1);
      if (w == "status") {
        // What a create leaves: the root's own file and the edit since.
        EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/a.txt", "/acme/app/b.txt"}));
      }
      if (w == "sync") {
        EXPECT_EQ(ReadText(ws / "acme/app/main.txt"), "main\n");
      }
      if (w != "modify") {
        // The edit made since is captured as the next patchset.
        int before = Patchsets(a);
        r = TwIn(ws, {"modify"});
        ASSERT_EQ(r.exitCode, 0) << r.Describe();
        EXPECT_EQ(Patchsets(a), before + 1);
      }
      EXPECT_EQ(Patchsets(a), w == "sync" ? 3 : 2);  // a sync adds its own
      EXPECT_EQ(EditPaths(a), std::vector<std::string>({"/acme/app/a.txt", "/acme/app/b.txt"}));
    }
    // The main line moves again, and the next sync goes on from there.
    std::string head = testserver::Content(server()).Commit({{std::string("/acme/app/") + c.what + ".txt", FileChange{"later\n"}}});
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(State(ws)["base_commit_id"], head);
    EXPECT_EQ(ReadText(ws / "acme/app" / (w + ".txt")), "later\n");
    EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "ONE\n");
    EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "BEE\n");
  }
}

// A restack killed once the server replayed the tree (before any file
// moved, or half-way through them): the next command moves the workspace
// onto what the server holds, with nothing replayed twice, and the main
// line moving afterwards is synced as usual.
TEST_F(KilledMovesE2E, ARestackKilledOnceReplayedIsFollowedByTheNextCommand) {
  struct step {
    const char* point;
    std::vector<std::string> next;
  };
  int n = 0;
  for (const step& c : {step{"restack-answered:1", {"restack"}}, step{"restack-answered:1", {"status"}},
                        step{"restack-answered:1", {"sync"}}, step{"write:1", {"status"}},
                        step{"write:1", {"restack"}}}) {
    SCOPED_TRACE(std::string(c.point) + " then " + c.next[0]);
    std::string i = std::to_string(n++);
    fs::path ws = Workspace("ws" + i);
    WriteText(ws / ("acme/app/a" + i + ".txt"), "A\n");
    std::string a = ParseJSON(TwIn(ws, {"create", "-m", "A" + i, "--json"}).out).value_or(Json())["changeset_id"];
    WriteText(ws / ("acme/app/b" + i + ".txt"), "B\n");
    std::string b = ParseJSON(TwIn(ws, {"create", "-m", "B" + i, "--json"}).out).value_or(Json())["changeset_id"];
    ASSERT_FALSE(a.empty());
    ASSERT_FALSE(b.empty());
    // A gets a second patchset from another workspace.
    fs::path other = Workspace("other" + i);
    Json st = State(ws);
    st["current_changeset_id"] = a;
    st["current_patchset_id"] = Current(a);
    WriteText(other / ".tw/state.json", st.dump());
    WriteText(other / ("acme/app/a" + i + ".txt"), "A\n");
    WriteText(other / ("acme/app/d" + i + ".txt"), "from elsewhere\n");
    RunResult r = TwIn(other, {"modify", "--no-update-dependents"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();

    auto run = TwPaused({"restack"}, c.point, In(ws));
    ASSERT_TRUE(run);
    run->Kill();
    ASSERT_EQ(Patchsets(b), 2);
    r = TwIn(ws, c.next);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Patchsets(b), 2);
    if (c.next[0] != "status") {
      EXPECT_EQ(State(ws)["current_patchset_id"], Current(b));
      EXPECT_EQ(ReadText(ws / ("acme/app/d" + i + ".txt")), "from elsewhere\n");
    }
    EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/b" + i + ".txt"}));
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));

    std::string head = testserver::Content(server()).Commit({{"/acme/app/main" + i + ".txt", FileChange{"main\n"}}});
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(State(ws)["base_commit_id"], head);
    EXPECT_EQ(State(ws)["current_changeset_id"], b);
    EXPECT_EQ(State(ws)["current_patchset_id"], Current(b));
    EXPECT_EQ(ReadText(ws / ("acme/app/main" + i + ".txt")), "main\n");
    EXPECT_EQ(ReadText(ws / ("acme/app/d" + i + ".txt")), "from elsewhere\n");
    EXPECT_EQ(ReadText(ws / ("acme/app/b" + i + ".txt")), "B\n");
    EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/b" + i + ".txt"}));
  }
}

// A submission killed once the changeset landed, before the workspace
// moved onto the landing: the next command finds it landed (never
// submitting it again), and the workspace goes on from the landed commit.
TEST_F(KilledMovesE2E, ASubmitKilledOnceLandedIsFollowedByTheNextCommand) {
  int n = 0;
  for (const std::vector<std::string>& next :
       {std::vector<std::string>{"status"}, {"submit"}, {"sync"}, {"create", "-m", "next"}}) {
    SCOPED_TRACE(next[0]);
    std::string i = std::to_string(n++);
    fs::path ws = Workspace("ws" + i);
    WriteText(ws / ("acme/app/a" + i + ".txt"), "A\n");
    std::string a = ParseJSON(TwIn(ws, {"create", "-m", "A" + i, "--json"}).out).value_or(Json())["changeset_id"];
    ASSERT_FALSE(a.empty());
    server().journal().Clear();
    auto run = TwPaused({"submit"}, "landed:1", In(ws));
    ASSERT_TRUE(run);
    run->Kill();
    std::string landed = Changeset(a)->commit_id();
    ASSERT_FALSE(landed.empty());
    if (next[0] == "create") WriteText(ws / ("acme/app/n" + i + ".txt"), "N\n");

    RunResult r = TwIn(ws, next);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 1u);
    std::vector<std::string> own;
    if (next[0] == "create") own.push_back("/acme/app/n" + i + ".txt");
    EXPECT_EQ(Changed(ws), own);
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    if (next[0] == "create") {
      // The new changeset holds the new file alone, on the landed commit.
      std::string c = State(ws)["current_changeset_id"];
      ASSERT_NE(c, a);
      ASSERT_EQ(Changeset(c)->patchsets_size(), 1);
      ASSERT_EQ(Changeset(c)->patchsets(0).file_edits_size(), 1);
      EXPECT_EQ(Changeset(c)->patchsets(0).file_edits(0).path(), "/acme/app/n" + i + ".txt");
      EXPECT_EQ(State(ws)["base_commit_id"], landed);
    }

    std::string head = testserver::Content(server()).Commit({{"/acme/app/main" + i + ".txt", FileChange{"main\n"}}});
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(State(ws)["base_commit_id"], head);
    EXPECT_EQ(ReadText(ws / ("acme/app/a" + i + ".txt")), "A\n");
    EXPECT_EQ(ReadText(ws / ("acme/app/main" + i + ".txt")), "main\n");
    EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 1u);
    EXPECT_EQ(Changed(ws), own);
  }
}

}  // namespace
}  // namespace tw::e2e
