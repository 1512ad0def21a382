// A sync of a workspace with a draft changeset, as one move: the files
// first, then the sync patchset, then the metadata. A sync that cannot
// write its files records nothing on the server and names the folder in the
// way with what to do; one killed at any step leaves the next command a
// workspace and a changeset that agree.
#include <unistd.h>

#include <cstdlib>

#include "server/changeset_model.h"
#include "workspace_e2e.h"

namespace tw::e2e {
namespace {

class SyncMoveE2E : public WorkspaceE2E {
 protected:
  // acme:app with d/a.txt; a workspace whose changeset RO holds mine.txt.
  fs::path WithChangeset(const std::string& name = "ws") {
    if (!started_) {
      Start();
      Commit({{"/acme/app/d/a.txt", File("a1\n")}});
      started_ = true;
    }
    fs::path ws = MakeDir(name);
    RunResult r = TwIn(ws, {"init", "acme:app"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    WriteText(ws / "acme/app/mine.txt", "local\n");
    r = TwIn(ws, {"create", "-m", "RO", "--json"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    cs_ = ParseOut(r)["changeset_id"].get<std::string>();
    return ws;
  }
  // The changeset's patchsets as the server holds them: their kinds.
  std::vector<std::string> Patchsets() {
    auto lock = server().model().Acquire();
    std::vector<std::string> out;
    const auto* cs = testserver::ChangesetsOf(server()).Find(cs_);
    if (cs == nullptr) return out;
    for (const auto& p : cs->patchsets()) out.push_back(p.kind().empty() ? "-" : p.kind());
    return out;
  }
  std::string ServerPatchset() {
    auto lock = server().model().Acquire();
    const auto* cs = testserver::ChangesetsOf(server()).Find(cs_);
    return cs == nullptr ? "" : cs->current_patchset_id();
  }
  // The command a hint gives in parentheses, run by the shell in `dir`.
  static int RunHint(const std::string& err, const fs::path& dir) {
    size_t open = err.find("hint: ");
    open = err.find('(', open);
    size_t close = err.rfind(')');
    if (open == std::string::npos || close == std::string::npos || close < open) return -1;
    std::string cmd = "cd '" + dir.string() + "' && " + err.substr(open + 1, close - open - 1);
    return std::system(cmd.c_str());
  }

  std::string cs_;
  bool started_ = false;
};

// The journey of the report: a folder the sync cannot write (a link here, a
// read-only folder below), the main line moving in between, the hint run as
// printed, and the changeset going on from where the workspace is.
TEST_F(SyncMoveE2E, AFolderInTheWayStopsTheSyncBeforeAnythingIsRecorded) {
  fs::path ws = WithChangeset();
  fs::path d = ws / "acme/app/d";
  fs::path away = MakeDir("away");
  fs::rename(d, away / "d");
  fs::create_directory_symlink(away / "d", d);
  std::string head = Commit({{"/acme/app/d/a.txt", File("a3\n")}});
  std::string state = ReadText(ws / ".tw/state.json");

  for (int attempt = 0; attempt < 2; attempt++) {
    RunResult r = TwIn(ws, {"sync"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    std::string want = "the workspace's folder acme/app/d is a link, and tw writes no file through a link\n"
                       "hint: Replace the link with a folder holding what it shows (rm " + d.string() +
                       " && cp -R " + (away / "d").string() + " " + d.string() + "), then run tw sync again.\n";
    EXPECT_EQ(r.err, want);
    EXPECT_EQ(r.err.find(".tw-new"), std::string::npos);
    // Nothing recorded, nothing written through the link.
    EXPECT_EQ(Patchsets(), std::vector<std::string>({"-"}));
    EXPECT_EQ(ReadText(ws / ".tw/state.json"), state);
    EXPECT_EQ(ReadText(away / "d/a.txt"), "a1\n");
    EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\n");
  }

  RunResult r = TwIn(ws, {"sync"});
  ASSERT_EQ(RunHint(r.err, ws), 0) << r.err;
  EXPECT_TRUE(fs::is_directory(fs::symlink_status(d)));
  // The main line moves again; the user's next edit is kept by modify.
  std::string head2 = Commit({{"/acme/app/b.txt", File("bee\n")}});
  WriteText(ws / "acme/app/mine.txt", "local\nmore\n");
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  r = TwIn(ws, {"sync", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["patchset_number"], 3);
  EXPECT_EQ(Patchsets().back(), "sync");
  EXPECT_EQ(ReadText(d / "a.txt"), "a3\n");
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee\n");
  EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\nmore\n");
  Json st = ReadJSON(ws / ".tw/state.json");
  EXPECT_EQ(st["current_patchset_id"], ServerPatchset());
  EXPECT_EQ(st["base_commit_id"], head2);
  r = TwIn(ws, {"status", "--json"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  // The next edit goes on the same changeset.
  WriteText(ws / "acme/app/mine.txt", "local\nmore\nagain\n");
  r = TwIn(ws, {"modify"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Patchsets().size(), 4u);
  (void)head;
}

// A read-only folder that belongs to another user: a chmod would fail for
// the user, so the hint names whom to ask; once its owner opens it, the
// same sync goes through.
TEST_F(SyncMoveE2E, AFolderOfAnotherUserNamesItsOwnerNotAChmod) {
  std::string why;
  if (!RunAsUnprivileged(&why)) GTEST_SKIP() << why;
  fs::path ws = WithChangeset();
  fs::path d = ws / "acme/app/d";
  Commit({{"/acme/app/d/a.txt", File("a3\n")}});
  ASSERT_EQ(TwIn(ws, {"status"}).exitCode, 0);  // hands the workspace to the user first
  ASSERT_EQ(::chown(d.c_str(), 4242, 4242), 0);
  ASSERT_EQ(::chmod(d.c_str(), 0755), 0);
  std::string state = ReadText(ws / ".tw/state.json");
  RunResult r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "the workspace's folder acme/app/d is read-only to you, and it belongs to user 4242\nhint: Ask "
                   "user 4242 to make " + d.string() + " writable for you, then run tw sync again.\n");
  EXPECT_EQ(r.err.find("chmod"), std::string::npos);
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), state);
  EXPECT_EQ(ReadText(d / "a.txt"), "a1\n");

  ASSERT_EQ(::chmod(d.c_str(), 0777), 0);  // what its owner does
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(d / "a.txt"), "a3\n");
}

TEST_F(SyncMoveE2E, AReadOnlyFolderIsNamedWithTheWayToMakeItWritable) {
  std::string why;
  if (!RunAsUnprivileged(&why)) GTEST_SKIP() << why;
  fs::path ws = WithChangeset();
  fs::path d = ws / "acme/app/d";
  fs::permissions(d, fs::perms::owner_read | fs::perms::owner_exec | fs::perms::group_read | fs::perms::group_exec |
                         fs::perms::others_read | fs::perms::others_exec);
  Commit({{"/acme/app/d/a.txt", File("a3\n")}});
  std::string state = ReadText(ws / ".tw/state.json");
  RunResult r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "the workspace's folder acme/app/d is read-only\nhint: Make it writable (chmod u+w " + d.string() +
                       "), then run tw sync again.\n");
  EXPECT_EQ(Patchsets(), std::vector<std::string>({"-"}));
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), state);
  EXPECT_EQ(ReadText(d / "a.txt"), "a1\n");

  ASSERT_EQ(RunHint(r.err, ws), 0);
  WriteText(ws / "acme/app/mine.txt", "local\nmore\n");
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(d / "a.txt"), "a3\n");
  EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "-", "sync"}));
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
}

// Killed once its files are written (before the server records anything),
// as the server is asked to record the sync patchset, once the server
// answered but before that answer was kept, and while its metadata commit
// is under way: the next command asks the server where it has to, puts the
// files back or finishes the move, and the changeset and the workspace
// agree either way, with no patchset added twice.
TEST_F(SyncMoveE2E, ASyncKilledAtEachStepLeavesChangesetAndWorkspaceAgreeing) {
  fs::path ws = WithChangeset();
  struct step {
    const char* point;
    bool recorded;  // the server holds the sync patchset after the kill
  };
  for (const step& c : {step{"move-files:1", false}, step{"move-sending:1", false}, step{"move-answered:1", true},
                        step{"commit:1", true}}) {
    SCOPED_TRACE(c.point);
    std::string before = ReadText(ws / "acme/app/d/a.txt");
    size_t had = Patchsets().size();
    std::string head = Commit({{"/acme/app/d/a.txt", File(before + "x\n")}});
    auto sync = TwPaused({"sync"}, c.point, In(ws));
    ASSERT_TRUE(sync);
    sync->Kill();
    RunResult r = TwIn(ws, {"status", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json st = ReadJSON(ws / ".tw/state.json");
    EXPECT_EQ(st["current_patchset_id"], ServerPatchset());
    if (c.recorded) {
      EXPECT_EQ(Patchsets().size(), had + 1);
      EXPECT_EQ(st["base_commit_id"], head);
      EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), before + "x\n");
    } else {
      EXPECT_EQ(Patchsets().size(), had);
      EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), before);
      // The sync runs again from where it was.
      r = TwIn(ws, {"sync"});
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
      EXPECT_EQ(Patchsets().size(), had + 1);
      EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), before + "x\n");
    }
    EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\n");
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
  }
}


// A sync of a workspace on a two-changeset tree restacks the tree on the
// server first and then writes the files. Killed while it writes them (or
// commits its metadata), the next command finishes the move onto the tree
// the server holds instead of putting the files back: the user's next edit
// goes on the same changeset, and a sync after that records nothing twice.
TEST_F(SyncMoveE2E, AStackSyncKilledWhileItWritesFilesIsFinishedByTheNextCommand) {
  fs::path ws = WithChangeset();
  WriteText(ws / "acme/app/two.txt", "two\n");
  RunResult r = TwIn(ws, {"create", "-m", "Two", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const std::string child = ParseOut(r)["changeset_id"].get<std::string>();
  cs_ = child;
  int round = 0;
  for (const char* point : {"write:1", "write:30", "commit:1"}) {
    SCOPED_TRACE(point);
    round++;
    Changes moved;
    for (int i = 0; i < 60; i++) {
      moved["/acme/app/m/f" + std::to_string(i) + ".txt"] = File("round " + std::to_string(round) + "\n");
    }
    std::string head = Commit(moved);
    size_t had = Patchsets().size();
    auto sync = TwPaused({"sync"}, point, In(ws));
    ASSERT_TRUE(sync);
    sync->Kill();
    ASSERT_EQ(Patchsets().size(), had + 1);  // the server restacked the tree
    WriteText(ws / "acme/app/two.txt", "two\n" + std::to_string(round) + "\n");

    r = TwIn(ws, {"status"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json st = ReadJSON(ws / ".tw/state.json");
    EXPECT_EQ(st["current_changeset_id"], child);
    EXPECT_EQ(st["current_patchset_id"], ServerPatchset());
    EXPECT_EQ(st["base_commit_id"], head);
    for (int i = 0; i < 60; i += 29) {
      EXPECT_EQ(ReadText(ws / ("acme/app/m/f" + std::to_string(i) + ".txt")), "round " + std::to_string(round) + "\n");
    }
    EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\n");
    r = TwIn(ws, {"modify"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Patchsets().size(), had + 2);
    r = TwIn(ws, {"sync", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ParseOut(r)["status"], "up_to_date");
    EXPECT_EQ(Patchsets().size(), had + 2);
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
    EXPECT_EQ(ReadText(ws / "acme/app/two.txt"), "two\n" + std::to_string(round) + "\n");
  }
}

// Killed once the server has recorded the sync patchset, before its
// metadata commit: the next command, whichever it is, finishes the move
// (files, base and patchset as the server holds them), and the changeset
// goes on from there with nothing lost and no patchset added twice.
TEST_F(SyncMoveE2E, ASyncKilledOnceRecordedIsFinishedByTheNextCommand) {
  struct next {
    const char* what;
    std::vector<std::string> tw;
  };
  for (const next& c : {next{"sync", {"sync"}}, next{"modify", {"modify"}}, next{"status", {"status"}}}) {
    SCOPED_TRACE(c.what);
    fs::path ws = WithChangeset(std::string("ws-") + c.what);
    std::string before = ReadText(ws / "acme/app/d/a.txt");
    std::string head = Commit({{"/acme/app/d/a.txt", File(before + "x\n")}});
    auto sync = TwPaused({"sync"}, "move-recorded:1", In(ws));
    ASSERT_TRUE(sync);
    sync->Kill();
    ASSERT_EQ(Patchsets(), std::vector<std::string>({"-", "sync"}));
    // The user edits on while the workspace is as the kill left it (a sync
    // refuses edits modify has not recorded: they come after it there).
    const bool modify = c.tw[0] == "modify";
    if (modify) WriteText(ws / "acme/app/mine.txt", "local\nmore\n");

    RunResult r = TwIn(ws, c.tw);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_NE(r.err.find("was interrupted while it moved this workspace; the move was finished"), std::string::npos)
        << r.err;
    Json st = ReadJSON(ws / ".tw/state.json");
    EXPECT_EQ(st["base_commit_id"], head);
    EXPECT_EQ(ReadJSON(ws / ".tw/slice.json")["base_commit_id"], head);
    EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), before + "x\n");
    EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), modify ? "local\nmore\n" : "local\n");
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    EXPECT_FALSE(fs::exists(ws / ".tw/base_snapshot.json.forward"));
    if (modify) {
      EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "sync", "-"}));
    } else {
      EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "sync"}));
      EXPECT_EQ(st["current_patchset_id"], ServerPatchset());
      // Only the user's own edit shows: the sync's files are the base's.
      WriteText(ws / "acme/app/mine.txt", "local\nmore\n");
      r = TwIn(ws, {"status", "--json"});
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
      EXPECT_NE(r.out.find("mine.txt"), std::string::npos) << r.out;
      EXPECT_EQ(r.out.find("d/a.txt"), std::string::npos) << r.out;
      r = TwIn(ws, {"modify"});
      ASSERT_EQ(r.exitCode, 0) << r.Describe();
      EXPECT_EQ(Patchsets(), std::vector<std::string>({"-", "sync", "-"}));
    }
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
    // The main line moves again, and the next sync goes on from there.
    std::string head2 = Commit({{std::string("/acme/app/") + c.what + ".txt", File("bee\n")}});
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Patchsets().back(), "sync");
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head2);
    EXPECT_EQ(ReadText(ws / "acme/app" / (std::string(c.what) + ".txt")), "bee\n");
    EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\nmore\n");
  }
}


// A modify killed once the server recorded its patchset, before the state
// names it: the next command finishes it, and the modify after goes on
// from that patchset (never "has moved on").
TEST_F(SyncMoveE2E, AModifyKilledOnceRecordedIsFinishedByTheNextCommand) {
  fs::path ws = WithChangeset();
  WriteText(ws / "acme/app/mine.txt", "local\nmore\n");
  auto modify = TwPaused({"modify"}, "move-recorded:1", In(ws));
  ASSERT_TRUE(modify);
  modify->Kill();
  ASSERT_EQ(Patchsets().size(), 2u);
  RunResult r = TwIn(ws, {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("the move was finished"), std::string::npos) << r.err;
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
  EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\nmore\n");
  WriteText(ws / "acme/app/mine.txt", "local\nmore\nagain\n");
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Patchsets().size(), 3u);
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
}

// The journey of a tree whose own base lags its lone changeset: a sync
// killed once recorded (the next command finishes the workspace's move, the
// tree's base stays behind on the server), then restack, sync and modify with
// the main line moving. The restack keeps the tree on the workspace's base
// rather than taking the changeset back to the older commit.
TEST_F(SyncMoveE2E, ARestackAfterALoneChangesetsSyncKeepsTheWorkspacesBase) {
  fs::path ws = WithChangeset();
  std::string head = Commit({{"/acme/app/d/a.txt", File("a2\n")}});
  auto sync = TwPaused({"sync"}, "move-recorded:1", In(ws));
  ASSERT_TRUE(sync);
  sync->Kill();
  ASSERT_EQ(Patchsets(), std::vector<std::string>({"-", "sync"}));

  RunResult r = TwIn(ws, {"restack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("the move was finished"), std::string::npos) << r.err;
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
  EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), "a2\n");
  EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\n");
  {
    auto lock = server().model().Acquire();
    const auto* cs = testserver::ChangesetsOf(server()).Find(cs_);
    ASSERT_NE(cs, nullptr);
    EXPECT_EQ(cs->base_commit_id(), head);
  }
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
  r = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find("d/a.txt"), std::string::npos) << r.out;

  std::string head2 = Commit({{"/acme/app/b.txt", File("bee\n")}});
  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head2);
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee\n");
  EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), "a2\n");
  const size_t synced = Patchsets().size();

  WriteText(ws / "acme/app/mine.txt", "local\nmore\n");
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Patchsets().size(), synced + 1);
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head2);
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "bee\n");
  EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), "a2\n");
  EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\nmore\n");
  r = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find("a.txt"), std::string::npos) << r.out;
}

// tw modify killed as the server is asked for its patchset, or once it
// answered but before the answer was kept: the next command asks the
// server and names its patchset when it recorded one, and nothing is
// recorded twice or lost.
TEST_F(SyncMoveE2E, AModifyKilledWhileTheServerIsAskedAgreesWithTheServer) {
  fs::path ws = WithChangeset();
  int n = 0;
  for (const char* point : {"move-sending:1", "move-answered:1"}) {
    SCOPED_TRACE(point);
    size_t had = Patchsets().size();
    std::string text = "local\nedit " + std::to_string(n++) + "\n";
    WriteText(ws / "acme/app/mine.txt", text);
    auto modify = TwPaused({"modify"}, point, In(ws));
    ASSERT_TRUE(modify);
    modify->Kill();
    bool recorded = std::string(point) == "move-answered:1";
    EXPECT_EQ(Patchsets().size(), had + (recorded ? 1 : 0));
    RunResult r = TwIn(ws, {"status"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), text);
    // Not recorded: the modify runs again; recorded: there is nothing new.
    r = TwIn(ws, {"modify"});
    EXPECT_EQ(Patchsets().size(), had + 1) << r.Describe();
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
  }
}

// A sync that records conflicts, killed as the server is asked for its
// patchset or once it answered: the next command asks the server, and
// either the sync's files, patchset and conflicts are all there (the
// conflicts naming the patchset the server made) or none of them is, and
// the sync runs again; the conflict is then resolved and the work goes on.
TEST_F(SyncMoveE2E, AConflictingSyncKilledWhileTheServerIsAskedAgreesWithTheServer) {
  int n = 0;
  for (const char* point : {"move-sending:1", "move-answered:1"}) {
    SCOPED_TRACE(point);
    const bool recorded = std::string(point) == "move-answered:1";
    // A draft changeset of its own (no dependency tree), holding an edit
    // of d/a.txt that the main line changes too.
    WithChangeset("conflict-start" + std::to_string(n));
    fs::path ws = MakeDir("conflict" + std::to_string(n));
    RunResult r = TwIn(ws, {"init", "acme:app"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json st = ReadJSON(ws / ".tw/state.json");
    cs_ = "cs_conf" + std::to_string(n++);
    Json cs = {{"id", cs_},
               {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
               {"author", "alice"},
               {"status", "draft"},
               {"base_commit_id", st["base_commit_id"]},
               {"patchsets", Json::array({{{"id", cs_ + "_ps1"}, {"number", 1}, {"base_commit_id", st["base_commit_id"]}}})}};
    ASSERT_TRUE(server().Control("changeset.put", cs).ok());
    st["current_changeset_id"] = cs_;
    st["current_patchset_id"] = cs_ + "_ps1";
    WriteText(ws / ".tw/state.json", st.dump(2));
    WriteText(ws / "acme/app/d/a.txt", "mine\n");
    WriteText(ws / "acme/app/mine.txt", "local\n");
    size_t had = Patchsets().size();
    std::string head = Commit({{"/acme/app/d/a.txt", File("theirs " + std::to_string(n) + "\n")}});
    auto sync = TwPaused({"sync"}, point, In(ws));
    ASSERT_TRUE(sync);
    sync->Kill();
    ASSERT_EQ(Patchsets().size(), had + (recorded ? 1 : 0));

    r = TwIn(ws, {"status", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
    if (recorded) {
      EXPECT_NE(r.err.find("the move was finished"), std::string::npos) << r.err;
      EXPECT_EQ(ParseJSON(r.out).value()["conflict_paths"], Json::array({"/acme/app/d/a.txt"}));
    } else {
      EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), "mine\n");
      EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
      EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], ReadJSON(ws / ".tw/slice.json")["base_commit_id"]);
      EXPECT_NE(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
      r = TwIn(ws, {"sync"});
      ASSERT_EQ(r.exitCode, 3) << r.Describe();  // the conflicts' own exit
      EXPECT_EQ(Patchsets().size(), had + 1);
    }
    // Either way: one sync patchset, its conflicts recorded against it.
    EXPECT_EQ(Patchsets().back(), "sync");
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
    Json conflicts = ReadJSON(ws / ".tw/conflicts.json");
    EXPECT_EQ(conflicts["changeset_id"], cs_);
    EXPECT_EQ(conflicts["patchset_id"], ServerPatchset());
    ASSERT_EQ(conflicts["conflicts"].size(), 1u);
    EXPECT_EQ(conflicts["conflicts"][0]["path"], "/acme/app/d/a.txt");
    EXPECT_NE(ReadText(ws / "acme/app/d/a.txt").find("<<<<<<<"), std::string::npos);
    EXPECT_EQ(ReadText(ws / "acme/app/mine.txt"), "local\n");

    // Resolved and recorded; the main line moves and the sync goes on.
    WriteText(ws / "acme/app/d/a.txt", "merged\n");
    r = TwIn(ws, {"modify"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(Patchsets().size(), had + 2);
    std::string head2 = Commit({{"/acme/app/later" + std::to_string(n) + ".txt", File("later\n")}});
    r = TwIn(ws, {"sync"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head2);
    EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
    EXPECT_EQ(ReadText(ws / "acme/app/d/a.txt"), "merged\n");
    EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
  }
}

// A lone changeset whose edit the main line changes too is restacked on the
// server: the sync says which patchset now holds the conflicts, as a
// draft's sync says its sync patchset, and the workspace names it.
TEST_F(SyncMoveE2E, ALoneChangesetsConflictingSyncSaysThePatchsetItMade) {
  fs::path ws = WithChangeset();
  WriteText(ws / "acme/app/d/a.txt", "mine\n");
  ASSERT_EQ(TwIn(ws, {"modify"}).exitCode, 0);
  Commit({{"/acme/app/d/a.txt", File("theirs\n")}});
  RunResult r = TwIn(ws, {"sync"});
  EXPECT_EQ(r.exitCode, 3) << r.Describe();
  std::string handle = cs_.substr(3, 10);
  EXPECT_NE(r.out.find("created sync patchset 3 for " + handle + "\n"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("conflicts: 1 path(s)\n  /acme/app/d/a.txt\n"), std::string::npos) << r.out;
  EXPECT_EQ(Patchsets().size(), 3u);
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_patchset_id"], ServerPatchset());
  EXPECT_EQ(ReadJSON(ws / ".tw/conflicts.json")["patchset_id"], ServerPatchset());
  EXPECT_NE(ReadText(ws / "acme/app/d/a.txt").find("<<<<<<<"), std::string::npos);
}

}  // namespace
}  // namespace tw::e2e
