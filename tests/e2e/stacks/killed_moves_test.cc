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

// Killed as the server is asked for the first patchset (not yet sent) or
// once it answered (recorded, the answer not kept): the next command asks
// the server and finishes the create or puts it back, so the workspace
// names the changeset exactly when the server recorded it, and the edits
// end in one changeset, never two.
TEST_F(KilledMovesE2E, ACreateKilledWhileTheServerIsAskedAgreesWithTheServer) {
  struct next {
    const char* what;
    std::vector<std::string> tw;
  };
  int n = 0;
  for (const char* point : {"move-sending:1", "move-answered:1"}) {
    const bool recorded = std::string(point) == "move-answered:1";
    for (const next& c : {next{"status", {"status"}}, next{"create", {"create", "-m", "B"}},
                          next{"modify", {"modify"}}, next{"sync", {"sync"}}}) {
      SCOPED_TRACE(std::string(point) + " then " + c.what);
      const std::string w = c.what;
      fs::path ws = Workspace("asked" + std::to_string(n++));
      WriteText(ws / "acme/app/a.txt", "ONE\n");
      auto run = TwPaused({"create", "-m", "A"}, point, In(ws));
      ASSERT_TRUE(run);
      run->Kill();
      ASSERT_TRUE(fs::exists(ws / ".tw/operation.json"));
      std::string a = ReadJSON(ws / ".tw/create-pending.json")["changeset_id"];
      ASSERT_FALSE(a.empty());
      ASSERT_EQ(Patchsets(a), recorded ? 1 : 0);
      if (w == "sync") {
        testserver::Content(server()).Commit({{"/acme/app/main" + std::to_string(n) + ".txt", FileChange{"main\n"}}});
      } else if (w != "status") {
        WriteText(ws / "acme/app/b.txt", "BEE\n");
      }

      RunResult r = TwIn(ws, c.tw);
      EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
      Json st = State(ws);
      if (recorded) {
        ASSERT_EQ(r.exitCode, 0) << r.Describe();
        ExpectFinished(r);
        EXPECT_FALSE(fs::exists(ws / ".tw/create-pending.json"));
        EXPECT_EQ(st["active_stack_id"], Changeset(a)->stack_id());
        EXPECT_EQ(Patchsets(a), w == "modify" ? 2 : (w == "sync" ? 2 : 1));
        if (w == "create") {
          // B goes on A with b.txt alone.
          std::string b = st["current_changeset_id"];
          ASSERT_NE(b, a);
          EXPECT_EQ(Changeset(b)->parent_changeset_id(), a);
          EXPECT_EQ(EditPaths(b), std::vector<std::string>({"/acme/app/b.txt"}));
        } else {
          EXPECT_EQ(st["current_changeset_id"], a);
          EXPECT_EQ(st["current_patchset_id"], Current(a));
        }
        EXPECT_EQ(Tree(Changeset(a)->stack_id()).entries_size(), w == "create" ? 2 : 1);
      } else {
        // Nothing was recorded: the workspace is as before the create, and
        // the create runs again into the changeset it had added.
        EXPECT_EQ(st.value("current_changeset_id", ""), w == "create" ? a : "");
        if (w == "modify") {
          EXPECT_EQ(r.exitCode, 1) << r.Describe();
        } else {
          ASSERT_EQ(r.exitCode, 0) << r.Describe();
        }
        if (w != "create") {
          r = TwIn(ws, {"create", "-m", "A"});
          ASSERT_EQ(r.exitCode, 0) << r.Describe();
        }
        std::string made = State(ws)["current_changeset_id"];
        if (w == "sync") {
          // The main line moved under the empty changeset's tree: it is
          // abandoned, and the edits go into one new changeset.
          EXPECT_EQ(Changeset(a)->status(), "abandoned");
          ASSERT_NE(made, a);
        } else {
          EXPECT_EQ(made, a);
        }
        EXPECT_EQ(Patchsets(made), 1);
        std::vector<std::string> paths{"/acme/app/a.txt"};
        if (w == "create" || w == "modify") paths.push_back("/acme/app/b.txt");
        EXPECT_EQ(EditPaths(made), paths);
      }
      EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "ONE\n");
      // The main line moves again, and the next sync goes on from there.
      std::string head = testserver::Content(server()).Commit({{"/acme/app/later" + std::to_string(n) + ".txt", FileChange{"later\n"}}});
      r = TwIn(ws, {"sync"});
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
      EXPECT_EQ(State(ws)["base_commit_id"], head);
      EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "ONE\n");
      EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    }
  }
}

// A create whose first patchset the server recorded while its answer was
// lost. When the server can be asked, the create says the server holds
// the edits and names tw status, which shows the workspace naming the
// changeset. When it cannot be asked either, the record of the move stays
// (the files as they are) and every command says so until the server
// answers; then tw status, as the hint says, finishes the create.
TEST_F(KilledMovesE2E, ACreateWhoseAnswerIsLostAgreesWithTheServer) {
  int n = 0;
  for (bool unreachable : {false, true}) {
    SCOPED_TRACE(unreachable ? "the server unreachable after" : "the server asked after");
    fs::path ws = Workspace("lost" + std::to_string(n++));
    WriteText(ws / "acme/app/a.txt", "ONE\n");
    auto run = TwPaused({"create", "-m", "A", "--json"}, "move-sending:1", In(ws));
    ASSERT_TRUE(run);
    ASSERT_TRUE(run->WaitPaused()) << run->Err();
    server().faults().Add("ChangesetService/UpdateChangeset",
                          testserver::Fault{.code = grpc::StatusCode::UNAVAILABLE, .loseAnswer = true});
    if (unreachable) {
      server().faults().Add("ChangesetService/GetChangeset",
                            testserver::Fault{.code = grpc::StatusCode::UNAVAILABLE, .times = testserver::Fault::kAlways});
    }
    run->Resume();
    RunResult r = run->Wait();
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    // Standard error starts with the pause hook's line.
    r.err = r.err.substr(r.err.find('\n') + 1);
    std::string a = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset").changeset_id();
    ASSERT_EQ(Patchsets(a), 1);
    Json err = ParseJSON(r.err).value_or(Json())["error"];
    if (unreachable) {
      EXPECT_EQ(err["code"], "operation_interrupted") << r.err;
      EXPECT_EQ(err["hint"], "Run tw status once the server answers: it finishes the move, or puts the files "
                             "back, first.") << r.err;
      // Nothing is decided while the server cannot be asked: status shows
      // the interrupted command and the way on.
      for (int again = 0; again < 2; again++) {
        EXPECT_TRUE(fs::exists(ws / ".tw/operation.json"));
        r = TwIn(ws, {"status"});
        EXPECT_NE(r.out.find("interrupted: tw create"), std::string::npos) << r.Describe();
        EXPECT_NE(r.out.find("hint: Run tw status once the cause is fixed"), std::string::npos) << r.out;
      }
      EXPECT_EQ(State(ws).value("current_changeset_id", ""), "");
      server().faults().Clear();
    } else {
      EXPECT_EQ(err["code"], "create_incomplete") << r.err;
      EXPECT_NE(err["message"].get<std::string>().find("and the server recorded its edits"), std::string::npos)
          << r.err;
      EXPECT_EQ(err["hint"], "Run tw status: it finishes the create first when it is not finished yet, and names "
                             "the changeset as the workspace's own.") << r.err;
    }
    r = TwIn(ws, {"status"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    if (unreachable) ExpectFinished(r);
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    EXPECT_FALSE(fs::exists(ws / ".tw/create-pending.json"));
    EXPECT_EQ(State(ws)["current_changeset_id"], a);
    EXPECT_EQ(State(ws)["current_patchset_id"], Current(a));
    EXPECT_EQ(Patchsets(a), 1);
    EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "ONE\n");
    // The workspace goes on: an edit is the next patchset, the main line syncs.
    WriteText(ws / "acme/app/b.txt", "BEE\n");
    r = TwIn(ws, {"modify"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Patchsets(a), 2);
    std::string head = testserver::Content(server()).Commit(
        {{"/acme/app/lost" + std::to_string(n) + ".txt", FileChange{"later\n"}}});
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(State(ws)["base_commit_id"], head);
    EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "ONE\n");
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

// tw restack --continue killed at each step: as the resolution is asked
// for, once the server recorded it, before the state names it, once the
// server replayed the dependents, and while the files move onto the next
// conflict. The next commands, as their hints lead, end where an unkilled
// continue ends: the resolution recorded once, the workspace on the next
// conflicting changeset with its markers, and the work going on from there.
TEST_F(KilledMovesE2E, ARestackContinueKilledAtEachStepIsFollowedByTheNextCommands) {
  struct step {
    const char* point;
    std::vector<std::vector<std::string>> next;
  };
  int n = 0;
  for (const step& c :
       {step{"move-sending:1", {{"restack", "--continue"}}}, step{"move-answered:1", {{"status"}, {"restack"}}},
        step{"move-recorded:1", {{"restack", "--continue"}, {"restack"}}}, step{"restack-answered:1", {{"restack"}}},
        step{"restack-answered:1", {{"status"}, {"restack"}}}, step{"write:1", {{"status"}}}}) {
    SCOPED_TRACE(c.point + std::string(" then ") + c.next[0][0]);
    std::string i = std::to_string(n++);
    fs::path ws = Workspace("cont" + i);
    fs::path app = ws / "acme/app";
    WriteText(app / ("a" + i + ".txt"), "A\n");
    std::string a = ParseJSON(TwIn(ws, {"create", "-m", "A", "--json"}).out).value_or(Json())["changeset_id"];
    WriteText(app / "b.txt", "B\n");
    std::string b = ParseJSON(TwIn(ws, {"create", "-m", "B", "--json"}).out).value_or(Json())["changeset_id"];
    WriteText(app / "b.txt", "C\n");
    std::string cc = ParseJSON(TwIn(ws, {"create", "-m", "C", "--json"}).out).value_or(Json())["changeset_id"];
    ASSERT_FALSE(a.empty() || b.empty() || cc.empty());
    // A changes b.txt too; the replay stops at B.
    ASSERT_EQ(TwIn(ws, {"switch", a}).exitCode, 0);
    WriteText(app / "b.txt", "A's b\n");
    ASSERT_EQ(TwIn(ws, {"modify", "--no-update-dependents"}).exitCode, 0);
    RunResult r = TwIn(ws, {"restack"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    ASSERT_EQ(State(ws)["current_changeset_id"], b);
    WriteText(app / "b.txt", "merged\n");
    int bHad = Patchsets(b), cHad = Patchsets(cc);

    auto run = TwPaused({"restack", "--continue"}, c.point, In(ws));
    ASSERT_TRUE(run);
    run->Kill();
    for (const auto& next : c.next) {
      r = TwIn(ws, next);
      if (next[0] == "restack" && next.size() == 2 && std::string(c.point) == "move-recorded:1") {
        // Finished first: nothing is left to continue, and the hint says
        // what is.
        EXPECT_EQ(r.exitCode, 1) << r.Describe();
        EXPECT_NE(r.err.find("no unresolved conflicts to continue from"), std::string::npos) << r.err;
        EXPECT_NE(r.err.find("Run tw restack to update dependent changesets."), std::string::npos) << r.err;
        continue;
      }
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
    }
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    // B's resolution once, C replayed onto it and stopped at its conflict.
    EXPECT_EQ(Patchsets(b), bHad + 1);
    EXPECT_EQ(EditPaths(b), std::vector<std::string>({"/acme/app/b.txt"}));
    EXPECT_EQ(Patchsets(cc), cHad + 1);
    Json st = State(ws);
    EXPECT_EQ(st["current_changeset_id"], cc);
    EXPECT_EQ(st["current_patchset_id"], Current(cc));
    Json conflicts = ReadJSON(ws / ".tw/conflicts.json");
    EXPECT_EQ(conflicts["changeset_id"], cc);
    EXPECT_EQ(conflicts["patchset_id"], Current(cc));
    EXPECT_NE(ReadText(app / "b.txt").find("<<<<<<<"), std::string::npos);

    // C resolved; the main line moves and the tree follows it.
    WriteText(app / "b.txt", "C\n");
    r = TwIn(ws, {"restack", "--continue"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.out.find("restack complete"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
    std::string head = testserver::Content(server()).Commit({{"/acme/app/main" + i + ".txt", FileChange{"main\n"}}});
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(State(ws)["base_commit_id"], head);
    EXPECT_EQ(ReadText(app / ("main" + i + ".txt")), "main\n");
    EXPECT_EQ(ReadText(app / "b.txt"), "C\n");
    EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/b.txt"}));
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

// The road as a user walks it, with the main line moving and kills at the
// points where the server is asked: create (killed once answered), create
// (killed before asking), submit, sync, an edit, and a create killed once
// answered that a sync follows. At each step the files, status and the
// changesets agree, and nothing is recorded twice or lost.
TEST_F(KilledMovesE2E, AJourneyWithKillsWhileTheServerIsAsked) {
  fs::path ws = Workspace("journey");
  fs::path app = ws / "acme/app";
  // A: killed once the server answered; status finishes it.
  WriteText(app / "j1.txt", "one\n");
  auto run = TwPaused({"create", "-m", "J1"}, "move-answered:1", In(ws));
  ASSERT_TRUE(run);
  run->Kill();
  RunResult r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  ExpectFinished(r);
  std::string a = State(ws)["current_changeset_id"];
  ASSERT_FALSE(a.empty());
  EXPECT_EQ(Patchsets(a), 1);
  EXPECT_EQ(EditPaths(a), std::vector<std::string>({"/acme/app/j1.txt"}));

  // The main line moves; B: killed before the server was asked, made by
  // the create run again.
  testserver::Content(server()).Commit({{"/acme/app/m1.txt", FileChange{"m1\n"}}});
  WriteText(app / "j2.txt", "two\n");
  run = TwPaused({"create", "-m", "J2"}, "move-sending:1", In(ws));
  ASSERT_TRUE(run);
  run->Kill();
  r = TwIn(ws, {"create", "-m", "J2"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string b = State(ws)["current_changeset_id"];
  ASSERT_NE(b, a);
  EXPECT_EQ(Changeset(b)->parent_changeset_id(), a);
  EXPECT_EQ(Patchsets(b), 1);
  EXPECT_EQ(EditPaths(b), std::vector<std::string>({"/acme/app/j2.txt"}));
  EXPECT_EQ(Tree(Changeset(a)->stack_id()).entries_size(), 2);
  EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
  EXPECT_FALSE(fs::exists(ws / ".tw/create-pending.json"));

  // Submit the tree; the main line moves; sync takes both.
  r = TwIn(ws, {"submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(Changeset(b)->commit_id().empty());
  std::string head = testserver::Content(server()).Commit({{"/acme/app/m2.txt", FileChange{"m2\n"}}});
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(State(ws)["base_commit_id"], head);
  EXPECT_EQ(ReadText(app / "m1.txt"), "m1\n");
  EXPECT_EQ(ReadText(app / "m2.txt"), "m2\n");
  EXPECT_EQ(ReadText(app / "j1.txt"), "one\n");
  EXPECT_EQ(ReadText(app / "j2.txt"), "two\n");
  EXPECT_TRUE(Changed(ws).empty());

  // An edit; C killed once answered; the main line moves and a sync
  // finishes C and follows the main line.
  WriteText(app / "j1.txt", "one more\n");
  run = TwPaused({"create", "-m", "J3"}, "move-answered:1", In(ws));
  ASSERT_TRUE(run);
  run->Kill();
  std::string head2 = testserver::Content(server()).Commit({{"/acme/app/m3.txt", FileChange{"m3\n"}}});
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  ExpectFinished(r);
  std::string c = State(ws)["current_changeset_id"];
  ASSERT_FALSE(c.empty());
  EXPECT_NE(c, a);
  EXPECT_NE(c, b);
  EXPECT_EQ(EditPaths(c), std::vector<std::string>({"/acme/app/j1.txt"}));
  EXPECT_EQ(State(ws)["base_commit_id"], head2);
  EXPECT_EQ(ReadText(app / "m3.txt"), "m3\n");
  EXPECT_EQ(ReadText(app / "j1.txt"), "one more\n");
  EXPECT_EQ(Changed(ws), std::vector<std::string>({"/acme/app/j1.txt"}));
  EXPECT_EQ(Tree(Changeset(c)->stack_id()).entries_size(), 1);
  EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
}

}  // namespace
}  // namespace tw::e2e
