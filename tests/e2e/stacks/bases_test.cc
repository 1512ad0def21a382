// tw switch onto a tree made on another base than the workspace's, through
// the real binary: a detach leaves a tree the workspace is not on, the main
// line moves and tw sync restacks only the active tree; the switch back
// checks out the other tree's base with its patchsets (the workspace's
// base follows), and status, create, sync and submit go on from there. A
// switch killed while it writes is put back; killed while it records the
// new base, it is finished.
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

class BasesE2E : public StacksE2E {
 protected:
  static RunOptions In(const fs::path& dir) {
    RunOptions o;
    o.cwd = dir;
    return o;
  }
  // R, then D and C on it; D detached into a tree of its own, which the
  // workspace is left on. The main line then gains main.txt and the
  // workspace syncs: D's tree stands on the new head, R's on the old base.
  fs::path TwoTreesOnTwoBases() {
    fs::path ws = Checkout();
    app_ = ws / "acme/app";
    WriteText(app_ / "r.txt", "r\n");
    r_ = Create(ws, {"-m", "R"});
    WriteText(app_ / "d.txt", "d\n");
    d_ = Create(ws, {"-m", "D"});
    EXPECT_EQ(TwIn(ws, {"switch", Handle(r_)}).exitCode, 0);
    WriteText(app_ / "c.txt", "c\n");
    c_ = Create(ws, {"-m", "C"});
    old_ = State(ws)["active_stack_id"];
    RunResult res = TwIn(ws, {"detach", Handle(d_), "-m", "D tree"});
    EXPECT_EQ(res.exitCode, 0) << res.Describe();
    fresh_ = State(ws)["active_stack_id"];
    EXPECT_NE(fresh_, old_);
    head_ = testserver::Content(server()).Commit({{"/acme/app/main.txt", FileChange{"main\n"}},
                                                  {"/acme/app/b.txt", FileChange{"bee 2\n"}}});
    res = TwIn(ws, {"sync"});
    EXPECT_EQ(res.exitCode, 0) << res.Describe();
    EXPECT_EQ(State(ws)["base_commit_id"], head_);
    EXPECT_EQ(Tree(fresh_).base_commit_id(), head_);
    EXPECT_EQ(Tree(old_).base_commit_id(), base_);
    return ws;
  }
  // The changed paths of tw status (with --local, from what the workspace
  // keeps), under acme/app.
  std::vector<std::string> Changed(const fs::path& ws, bool local = false) {
    std::vector<std::string> args{"status", "--json"};
    if (local) args.push_back("--local");
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    std::vector<std::string> out;
    auto j = ParseJSON(r.out);
    if (!j) return {"<no status>"};
    for (const auto& p : (*j)["changed_paths"]) out.push_back(p.get<std::string>().substr(10));
    return out;
  }
  // The workspace holds R's tree through C on the old base: files, state,
  // binding and base snapshot agree.
  void ExpectOnC(const fs::path& ws) {
    EXPECT_EQ(ReadText(app_ / "r.txt"), "r\n");
    EXPECT_EQ(ReadText(app_ / "c.txt"), "c\n");
    EXPECT_EQ(ReadText(app_ / "b.txt"), "bee\n");
    EXPECT_FALSE(fs::exists(app_ / "d.txt"));
    EXPECT_FALSE(fs::exists(app_ / "main.txt"));
    Json st = State(ws);
    EXPECT_EQ(st["active_stack_id"], old_);
    EXPECT_EQ(st["current_changeset_id"], c_);
    EXPECT_EQ(st["current_patchset_id"], Changeset(c_)->current_patchset_id());
    EXPECT_EQ(st["base_commit_id"], base_);
    EXPECT_EQ(ReadJSON(ws / ".tw/slice.json")["base_commit_id"], base_);
    EXPECT_EQ(ReadJSON(ws / ".tw/base_snapshot.json")["commit_id"], base_);
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    EXPECT_EQ(Changed(ws), std::vector<std::string>{"c.txt"});
  }
  // The workspace holds D's tree on the head.
  void ExpectOnD(const fs::path& ws) {
    EXPECT_EQ(ReadText(app_ / "d.txt"), "d\n");
    EXPECT_EQ(ReadText(app_ / "main.txt"), "main\n");
    EXPECT_EQ(ReadText(app_ / "b.txt"), "bee 2\n");
    EXPECT_FALSE(fs::exists(app_ / "c.txt"));
    Json st = State(ws);
    EXPECT_EQ(st["active_stack_id"], fresh_);
    EXPECT_EQ(st["current_changeset_id"], d_);
    EXPECT_EQ(st["base_commit_id"], head_);
    EXPECT_EQ(ReadJSON(ws / ".tw/base_snapshot.json")["commit_id"], head_);
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    EXPECT_EQ(Changed(ws), std::vector<std::string>{"d.txt"});
  }

  fs::path app_;
  std::string r_, d_, c_, old_, fresh_, head_;
};

// The road the issue met: after the sync the way back to the other tree
// said to run tw sync, which changed nothing. Now the switch goes there and
// back, and the work goes on in the old tree: edit, create, submit.
TEST_F(BasesE2E, SwitchToATreeOnAnotherBaseThenCreateAndSubmit) {
  fs::path ws = TwoTreesOnTwoBases();
  ExpectOnD(ws);

  RunResult res = TwIn(ws, {"switch", Handle(c_)});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(res.out, "active: " + Handle(c_) + "\n");
  EXPECT_EQ(res.err, "");
  ExpectOnC(ws);
  res = TwIn(ws, {"deps", "--json"});
  EXPECT_EQ(ParseOut(res)["dependency_id"], old_) << res.Describe();

  // Along the tree and back to the other one, by its id.
  res = TwIn(ws, {"down"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_FALSE(fs::exists(app_ / "c.txt"));
  EXPECT_EQ(Changed(ws), std::vector<std::string>{"r.txt"});
  res = TwIn(ws, {"switch", fresh_, "--json"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(ParseOut(res)["dependency_id"], fresh_);
  ExpectOnD(ws);
  res = TwIn(ws, {"switch", Handle(c_)});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  ExpectOnC(ws);

  // Edits stop a move across bases as any other, before a file is touched.
  WriteText(app_ / "c.txt", "c edited\n");
  res = TwIn(ws, {"switch", Handle(d_)});
  EXPECT_EQ(res.exitCode, 1) << res.Describe();
  EXPECT_EQ(res.err, "workspace has local changes not captured in the active entry\nhint: Run tw modify before "
                     "switching entries.\n");
  EXPECT_EQ(State(ws)["active_stack_id"], old_);
  EXPECT_FALSE(fs::exists(app_ / "main.txt"));

  // Work goes on in the old tree: a new changeset on C, on C's base.
  WriteText(app_ / "c.txt", "c\n");
  WriteText(app_ / "x.txt", "x\n");
  std::string x = Create(ws, {"-m", "X"});
  ASSERT_FALSE(x.empty());
  EXPECT_EQ(State(ws)["active_stack_id"], old_);
  EXPECT_EQ(State(ws)["base_commit_id"], base_);
  EXPECT_EQ(Changed(ws), std::vector<std::string>{"x.txt"});
  EXPECT_EQ(Changeset(x)->patchsets(0).file_edits_size(), 1);

  // A sync brings that tree onto the head as well.
  res = TwIn(ws, {"sync"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(State(ws)["base_commit_id"], head_);
  EXPECT_EQ(Tree(old_).base_commit_id(), head_);
  EXPECT_EQ(ReadText(app_ / "main.txt"), "main\n");
  EXPECT_EQ(ReadText(app_ / "x.txt"), "x\n");
  EXPECT_EQ(ReadText(app_ / "c.txt"), "c\n");
  EXPECT_EQ(Changed(ws), std::vector<std::string>{"x.txt"});

  // The path R, C, X lands; the workspace leaves the tree on the main line.
  res = TwIn(ws, {"submit"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  for (const std::string& id : {r_, c_, x}) EXPECT_EQ(Changeset(id)->status(), "submitted") << id;
  res = TwIn(ws, {"sync"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(Changed(ws), std::vector<std::string>());
  for (const char* f : {"r.txt", "c.txt", "x.txt", "main.txt"}) EXPECT_TRUE(fs::exists(app_ / f)) << f;
  // D's tree is still open, and reachable from here.
  res = TwIn(ws, {"switch", Handle(d_)});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(ReadText(app_ / "d.txt"), "d\n");
  EXPECT_EQ(Changed(ws), std::vector<std::string>{"d.txt"});
}

// The switch back submitted without a sync in between: the old tree's path
// lands from its own base.
TEST_F(BasesE2E, SubmitRightAfterTheSwitchLandsThePath) {
  fs::path ws = TwoTreesOnTwoBases();
  ASSERT_EQ(TwIn(ws, {"switch", Handle(c_)}).exitCode, 0);
  WriteText(app_ / "x.txt", "x\n");
  std::string x = Create(ws, {"-m", "X"});
  RunResult res = TwIn(ws, {"submit"});
  EXPECT_EQ(res.exitCode, 0) << res.Describe();
  for (const std::string& id : {r_, c_, x}) EXPECT_EQ(Changeset(id)->status(), "submitted") << id;
  res = TwIn(ws, {"sync"});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  EXPECT_EQ(State(ws)["base_commit_id"], testserver::Content(server()).Head());
  EXPECT_EQ(Changed(ws), std::vector<std::string>());
  for (const char* f : {"r.txt", "c.txt", "x.txt", "main.txt"}) EXPECT_TRUE(fs::exists(app_ / f)) << f;
}

// A workspace on no tree, on the head (a new checkout), reaches a tree left
// on an older base.
TEST_F(BasesE2E, ANewCheckoutOnTheHeadReachesATreeOnAnOlderBase) {
  TwoTreesOnTwoBases();
  fs::path ws2 = MakeDir("ws2");
  ASSERT_EQ(TwIn(ws2, {"init", "acme:app"}).exitCode, 0);
  RunResult res = TwIn(ws2, {"switch", old_});
  ASSERT_EQ(res.exitCode, 0) << res.Describe();
  fs::path app = ws2 / "acme/app";
  EXPECT_EQ(ReadText(app / "c.txt"), "c\n");
  EXPECT_FALSE(fs::exists(app / "main.txt"));
  EXPECT_EQ(State(ws2)["base_commit_id"], base_);
  EXPECT_EQ(State(ws2)["active_stack_id"], old_);
}

// Killed while it writes the other base's files, the switch is put back
// by the next command (the workspace stays on D, on the head); killed while
// it records the new base, the next command finishes it.
TEST_F(BasesE2E, ASwitchKilledHalfWayIsPutBackOrFinished) {
  fs::path ws = TwoTreesOnTwoBases();
  for (const char* point : {"write:1", "write:3"}) {
    SCOPED_TRACE(point);
    auto sw = TwPaused({"switch", Handle(c_)}, point, In(ws));
    ASSERT_TRUE(sw);
    sw->Kill();
    RunResult st = TwIn(ws, {"status", "--json"});
    ASSERT_EQ(st.exitCode, 0) << st.Describe();
    EXPECT_NE(st.err.find("note: tw switch "), std::string::npos) << st.err;
    EXPECT_NE(st.err.find("they were put back as they were before it"), std::string::npos) << st.err;
    ExpectOnD(ws);
  }
  for (const char* point : {"commit:1", "commit:3"}) {
    SCOPED_TRACE(point);
    auto sw = TwPaused({"switch", Handle(c_)}, point, In(ws));
    ASSERT_TRUE(sw);
    sw->Kill();
    RunResult st = TwIn(ws, {"status"});
    ASSERT_EQ(st.exitCode, 0) << st.Describe();
    ExpectOnC(ws);
    RunResult back = TwIn(ws, {"switch", Handle(d_)});
    ASSERT_EQ(back.exitCode, 0) << back.Describe();
    ExpectOnD(ws);
  }
}

// After every move the local status, which never asks the server, names
// the edits of the entry the workspace is on, as the server-backed one does:
// the tree the workspace keeps for it is the one the move went onto, not
// the one a status saw before (which would add the parents' edits, or
// lose the tree altogether).
TEST_F(BasesE2E, TheLocalStatusFollowsEveryMove) {
  fs::path ws = TwoTreesOnTwoBases();
  struct move {
    std::vector<std::string> args;
    std::string write;  // a file written before the move
    std::vector<std::string> changed;
  };
  const std::vector<move> moves = {
      {{"switch", Handle(c_)}, "", {"c.txt"}},  // onto the other tree, on another base
      {{"down"}, "", {"r.txt"}},
      {{"up"}, "", {"c.txt"}},
      {{"switch", fresh_}, "", {"d.txt"}},  // back, by the tree's id
      {{"switch", Handle(c_)}, "", {"c.txt"}},
      {{"create", "-m", "X"}, "x.txt", {"x.txt"}},  // a new entry over C
      {{"down"}, "", {"c.txt"}},
      {{"sync"}, "", {"c.txt"}},  // the tree restacked onto the head
      {{"up"}, "", {"x.txt"}},
  };
  for (const auto& m : moves) {
    SCOPED_TRACE(m.args[0] + (m.args.size() > 1 ? " " + m.args[1] : ""));
    // A status before the move keeps the tree it saw.
    Changed(ws);
    if (!m.write.empty()) WriteText(app_ / m.write, "new\n");
    RunResult res = TwIn(ws, m.args);
    ASSERT_EQ(res.exitCode, 0) << res.Describe();
    EXPECT_EQ(Changed(ws, true), m.changed);
    EXPECT_EQ(Changed(ws), m.changed);
  }
}

// A move killed while it records its state leaves the workspace on one
// entry or the other, and the local status agrees with the server's on
// which.
TEST_F(BasesE2E, AMoveKilledWhileItRecordsLeavesTheLocalStatusRight) {
  fs::path ws = TwoTreesOnTwoBases();
  for (const char* point : {"commit:1", "commit:2", "commit:3", "commit:4"}) {
    SCOPED_TRACE(point);
    Changed(ws);
    bool onD = State(ws)["active_stack_id"] == fresh_;
    std::string to = onD ? Handle(c_) : Handle(d_);
    auto sw = TwPaused({"switch", to}, point, In(ws));
    ASSERT_TRUE(sw);
    sw->Kill();
    std::vector<std::string> local = Changed(ws, true);
    EXPECT_TRUE(local == std::vector<std::string>{"d.txt"} || local == std::vector<std::string>{"c.txt"})
        << testing::PrintToString(local);
    EXPECT_EQ(local, Changed(ws));
  }
}

}  // namespace
}  // namespace tw::e2e
