// Tree commands killed half-way through the real binary: a move between
// entries, a restack and a landing, each stopped at a chosen file write or
// metadata step and killed there. The next command finds the workspace on
// one entry with that entry's files: no half-moved files taken for edits.
#include <random>
#include <thread>

#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

class TreeSafetyE2E : public StacksE2E {
 protected:
  static constexpr int kFiles = 1200;
  static RunOptions In(const fs::path& dir) {
    RunOptions o;
    o.cwd = dir;
    return o;
  }
  static std::string Name(int i) { return "acme/app/d" + std::to_string(i % 10) + "/f" + std::to_string(i) + ".txt"; }

  // A base of kFiles files; A rewrites the first 800, B (on A) the 400
  // after them and adds one. The workspace is left on B.
  fs::path Chain() {
    Start();
    std::map<std::string, std::optional<FileChange>> files;
    for (int i = 0; i < kFiles; i++) files["/" + Name(i)] = FileChange{"base " + std::to_string(i) + "\n"};
    base_ = testserver::Content(server()).Commit(files);
    fs::path ws = MakeDir("ws");
    RunResult r = TwIn(ws, {"init", "acme:app", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    for (int i = 0; i < 800; i++) WriteText(ws / Name(i), "A " + std::to_string(i) + "\n");
    a_ = Create(ws, {"-m", "A"});
    for (int i = 800; i < kFiles; i++) WriteText(ws / Name(i), "B " + std::to_string(i) + "\n");
    WriteText(ws / "acme/app/b-only.txt", "b\n");
    b_ = Create(ws, {"-m", "B"});
    return ws;
  }
  // The workspace holds A's files (true) or B's.
  void ExpectOn(const fs::path& ws, const std::string& id) {
    bool onA = id == a_;
    EXPECT_EQ(State(ws)["current_changeset_id"], id);
    EXPECT_EQ(ReadText(ws / Name(0)), "A 0\n");
    EXPECT_EQ(ReadText(ws / Name(900)), onA ? "base 900\n" : "B 900\n");
    EXPECT_EQ(fs::exists(ws / "acme/app/b-only.txt"), !onA);
    // Status lists the entry's own edits, nothing more.
    RunResult st = TwIn(ws, {"status", "--json"});
    EXPECT_EQ(ParseOut(st)["changed_path_count"], onA ? 800 : 401) << st.Describe();
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
  }

  std::string a_, b_;
};

// The move the issue met: tw down killed while it rewrites files. The next
// tw down finds the workspace back on B, clean, and moves it.
TEST_F(TreeSafetyE2E, AMoveKilledWhileWritingIsPutBackAndCanBeMadeAgain) {
  fs::path ws = Chain();
  for (const char* point : {"write:1", "write:200", "write:401"}) {
    SCOPED_TRACE(point);
    auto down = TwPaused({"down"}, point, In(ws));
    ASSERT_TRUE(down);
    down->Kill();
    RunResult again = TwIn(ws, {"down"});
    ASSERT_EQ(again.exitCode, 0) << again.Describe();
    EXPECT_NE(again.err.find("note: tw down (process "), std::string::npos) << again.err;
    EXPECT_EQ(again.out, "active: " + Handle(a_) + "\n");
    ExpectOn(ws, a_);
    RunResult up = TwIn(ws, {"up"});
    ASSERT_EQ(up.exitCode, 0) << up.Describe();
    ExpectOn(ws, b_);
  }
  // Killed while it records the new entry: the next command finishes that.
  auto down = TwPaused({"down"}, "commit:1", In(ws));
  ASSERT_TRUE(down);
  down->Kill();
  ExpectOn(ws, a_);
  // Nothing is left for tw modify to take.
  RunResult modify = TwIn(ws, {"modify"});
  EXPECT_EQ(Changeset(a_)->patchsets_size(), 1) << modify.Describe();
}

// A restack replays B onto A's new patchset on the server, then moves the
// workspace's files; killed there, the next command finishes the move (the
// server holds the replay already), so state.json and the files name B's
// new patchset.
TEST_F(TreeSafetyE2E, ARestackKilledWhileMovingTheWorkspaceIsFinished) {
  fs::path ws = Chain();
  {
    auto lock = server().model().Acquire();
    api::Changeset* cs = Changeset(a_);
    api::Patchset ps = cs->patchsets(0);
    ps.set_id(a_ + "_ps2");
    ps.set_number(2);
    for (auto& e : *ps.mutable_file_edits()) {
      e.set_content_hash(testserver::Content(server()).PutBlob("A2 " + e.path() + "\n"));
    }
    *cs->add_patchsets() = ps;
    cs->set_current_patchset_id(ps.id());
    cs->set_current_patchset_number(2);
  }
  auto restack = TwPaused({"restack"}, "write:300", In(ws));
  ASSERT_TRUE(restack);
  restack->Kill();
  RunResult st = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(st.exitCode, 0) << st.Describe();
  EXPECT_NE(st.err.find("note: tw update-dependents (process "), std::string::npos) << st.err;
  EXPECT_NE(st.err.find("the move was finished (500 more file(s) written)"), std::string::npos) << st.err;
  EXPECT_EQ(ParseOut(st)["changed_path_count"], 401) << st.Describe();
  EXPECT_EQ(State(ws)["current_patchset_id"], Changeset(b_)->current_patchset_id());
  EXPECT_EQ(ReadText(ws / Name(0)), "A2 /" + Name(0) + "\n");
  EXPECT_EQ(ReadText(ws / Name(799)), "A2 /" + Name(799) + "\n");
  EXPECT_EQ(ReadText(ws / Name(900)), "B 900\n");
  EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
  RunResult again = TwIn(ws, {"restack"});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(again.out, "nothing to update\n");
}

// tw sync in a workspace on a tree restacks the tree onto the new main line
// on the server, then moves the files; killed while it moves them, the next
// sync puts the files back first (none of the main line's files is taken
// for an edit) and brings the workspace onto the tree.
TEST_F(TreeSafetyE2E, ASyncOfATreeKilledWhileMovingTheFilesIsPutBackAndCanBeRunAgain) {
  fs::path ws = Chain();
  std::map<std::string, std::optional<FileChange>> main;
  for (int i = 0; i < 300; i++) main["/acme/app/main/m" + std::to_string(i) + ".txt"] = FileChange{"main\n"};
  std::string head = testserver::Content(server()).Commit(main);
  auto sync = TwPaused({"sync"}, "write:120", In(ws));
  ASSERT_TRUE(sync);
  sync->Kill();

  RunResult again = TwIn(ws, {"sync"});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_NE(again.err.find("note: tw sync (process "), std::string::npos) << again.err;
  EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
  EXPECT_EQ(ReadText(ws / "acme/app/main/m299.txt"), "main\n");
  ExpectOn(ws, b_);
  RunResult st = TwIn(ws, {"status"});
  EXPECT_EQ(st.exitCode, 0) << st.Describe();
}

// The user edits a file a move is about to rewrite, while tw down or tw up
// is at work: the move stops without overwriting it, names it and puts
// back what it had written, so the workspace stays on its entry with the
// edit; the edit undone, the move goes through.
TEST_F(TreeSafetyE2E, AnEditDuringAMoveStopsItAndIsKept) {
  fs::path ws = Chain();
  struct step {
    const char* name;
    std::vector<std::string> args;
    std::string point;
    std::string from, to;  // entry before and after
  };
  // down writes the base's 400 files over B's, up B's over the base's.
  for (const step& s : std::vector<step>{{"down, before the file's turn", {"down"}, "write:100", b_, a_},
                                         {"up, as the new file takes its name", {"up"}, "place:200", a_, b_}}) {
    SCOPED_TRACE(s.name);
    auto move = TwPaused(s.args, s.point, In(ws));
    ASSERT_TRUE(move);
    // A file the move has not rewritten yet.
    std::string untouched = s.from == b_ ? "B " : "base ";
    int target = -1;
    for (int i = kFiles - 1; i >= 800 && target < 0; i--) {
      if (ReadText(ws / Name(i)) == untouched + std::to_string(i) + "\n") target = i;
    }
    ASSERT_GE(target, 0);
    std::string mine = untouched + std::to_string(target) + "\nUSER-EDIT\n";
    WriteText(ws / Name(target), mine);
    move->Resume();
    RunResult r = move->Wait();
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find("files in the workspace changed while tw was moving it: " + Name(target) +
                         " changed after tw " + s.args[0] + " looked at it, and was left as it is\n"),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("file(s) it had changed were put back as they were"), std::string::npos) << r.err;
    EXPECT_EQ(ReadText(ws / Name(target)), mine);
    EXPECT_EQ(State(ws)["current_changeset_id"], s.from);
    EXPECT_EQ(ReadText(ws / Name(850)), s.from == b_ ? "B 850\n" : "base 850\n");
    EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
    // The edit is the only one beyond the entry's: the next move refuses it.
    RunResult again = TwIn(ws, s.args);
    EXPECT_EQ(again.exitCode, 1) << again.Describe();
    EXPECT_NE(again.err.find("workspace has local changes not captured in the active entry"), std::string::npos)
        << again.err;
    WriteText(ws / Name(target), untouched + std::to_string(target) + "\n");
    again = TwIn(ws, s.args);
    ASSERT_EQ(again.exitCode, 0) << again.Describe();
    ExpectOn(ws, s.to);
  }
}

// A writer appends lines to random files while tw down and tw up move the
// workspace back and forth (random starts and pauses; the seed is printed).
// Whether a move finished, stopped or was refused, every line is in its
// file, and state.json names the entry whose files the workspace holds
// (but the edited ones).
TEST_F(TreeSafetyE2E, AWriterAtRandomMomentsDuringMovesLosesNothing) {
  fs::path ws = Chain();
  const unsigned seed = std::random_device{}();
  SCOPED_TRACE("seed " + std::to_string(seed));
  std::mt19937 rng(seed);
  int line = 0;
  for (int round = 0; round < 6; round++) {
    const bool down = State(ws)["current_changeset_id"] == b_;
    SCOPED_TRACE((down ? "down, round " : "up, round ") + std::to_string(round));
    auto started = PausedRun::Start(TwCommand({down ? "down" : "up"}, In(ws)), "never:1");
    ASSERT_TRUE(started) << started.error().Text();
    auto& move = *started;
    std::this_thread::sleep_for(std::chrono::milliseconds(rng() % 150));
    std::map<int, std::vector<std::string>> written;
    for (int k = 0; k < 20; k++) {
      int i = 800 + static_cast<int>(rng() % (kFiles - 800));
      std::string text = "USER-EDIT-" + std::to_string(line++) + "\n";
      std::ofstream(ws / Name(i), std::ios::binary | std::ios::app) << text;
      written[i].push_back(text);
      std::this_thread::sleep_for(std::chrono::microseconds(rng() % 10000));
    }
    RunResult r = move->Wait();
    EXPECT_TRUE(r.exitCode == 0 || r.err.find("changed after tw ") != std::string::npos ||
                r.err.find("not captured in the active entry") != std::string::npos)
        << r.Describe();
    const bool onB = State(ws)["current_changeset_id"] == b_;
    for (const auto& [i, lines] : written) {
      std::string text = ReadText(ws / Name(i));
      for (const auto& l : lines) EXPECT_NE(text.find(l), std::string::npos) << Name(i) << " lost " << l;
      // The user undoes the edit: the file as the entry holds it.
      WriteText(ws / Name(i), (onB ? "B " : "base ") + std::to_string(i) + "\n");
    }
    ExpectOn(ws, onB ? b_ : a_);
  }
}

// A restack replays the tree on the server, then moves the files; a file
// the user changes meanwhile stops the move: the file stays, the others go
// back, the workspace stays on the entry it held, and the error says how to
// catch up with the tree. A sync moving the workspace onto a restacked
// tree meets a file the user made meanwhile the same way.
TEST_F(TreeSafetyE2E, AnEditDuringARestackOrATreeSyncIsKept) {
  fs::path ws = Chain();
  {
    auto lock = server().model().Acquire();
    api::Changeset* cs = Changeset(a_);
    api::Patchset ps = cs->patchsets(0);
    ps.set_id(a_ + "_ps2");
    ps.set_number(2);
    for (auto& e : *ps.mutable_file_edits()) {
      e.set_content_hash(testserver::Content(server()).PutBlob("A2 " + e.path() + "\n"));
    }
    *cs->add_patchsets() = ps;
    cs->set_current_patchset_id(ps.id());
    cs->set_current_patchset_number(2);
  }
  const std::string held = State(ws)["current_patchset_id"];
  const std::string catchUp =
      "; the workspace stays on the entry it held, behind the tree the server holds\n"
      "hint: Keep the edit in a new changeset with tw create --message <title>, or undo it and run tw sync: either "
      "brings the workspace onto the tree.\n";
  auto restack = TwPaused({"restack"}, "write:300", In(ws));
  ASSERT_TRUE(restack);
  int target = -1;
  for (int i = 799; i >= 0 && target < 0; i--) {
    if (ReadText(ws / Name(i)) == "A " + std::to_string(i) + "\n") target = i;
  }
  ASSERT_GE(target, 0);
  WriteText(ws / Name(target), "mine\n");
  restack->Resume();
  RunResult r = restack->Wait();
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("note: the workspace's files were put back as they were\n"
                       "files in the workspace changed while tw was moving it: " +
                       Name(target) + " changed after tw update-dependents looked at it, and was left as it is" + catchUp),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadText(ws / Name(target)), "mine\n");
  EXPECT_EQ(ReadText(ws / Name(0)), target == 0 ? "mine\n" : "A 0\n");
  EXPECT_EQ(State(ws)["current_patchset_id"], held);
  EXPECT_FALSE(fs::exists(ws / ".tw/operation.json"));
  // Undone, the next sync follows the tree the server moved.
  WriteText(ws / Name(target), "A " + std::to_string(target) + "\n");
  RunResult again = TwIn(ws, {"sync"});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(ReadText(ws / Name(target)), "A2 /" + Name(target) + "\n");
  EXPECT_EQ(State(ws)["current_patchset_id"], Changeset(b_)->current_patchset_id());

  // The main line adds files; the user makes one of them while the sync
  // moves the workspace onto the restacked tree.
  std::map<std::string, std::optional<FileChange>> main;
  for (int i = 0; i < 300; i++) main["/acme/app/main/m" + std::to_string(i) + ".txt"] = FileChange{"main\n"};
  std::string head = testserver::Content(server()).Commit(main);
  std::string prev = ReadJSON(ws / ".tw/state.json")["base_commit_id"];
  auto sync = TwPaused({"sync"}, "write:100", In(ws));
  ASSERT_TRUE(sync);
  WriteText(ws / "acme/app/main/m299.txt", "mine\n");
  sync->Resume();
  r = sync->Wait();
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("files in the workspace changed while tw was moving it: acme/app/main/m299.txt changed after "
                       "tw sync looked at it, and was left as it is" + catchUp),
            std::string::npos)
      << r.err;
  EXPECT_EQ(ReadText(ws / "acme/app/main/m299.txt"), "mine\n");
  EXPECT_FALSE(fs::exists(ws / "acme/app/main/m0.txt"));
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], prev);
  // Kept in a new changeset on what the workspace holds, then synced.
  RunResult kept = TwIn(ws, {"create", "--message", "mine", "--json"});
  ASSERT_EQ(kept.exitCode, 0) << kept.Describe();
  again = TwIn(ws, {"sync"});
  ASSERT_EQ(again.exitCode, 0) << again.Describe();
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], head);
  EXPECT_EQ(ReadText(ws / "acme/app/main/m299.txt"), "mine\n");
  EXPECT_EQ(ReadText(ws / "acme/app/main/m0.txt"), "main\n");
}

// A landing moves the workspace's base (slice.json, base_snapshot.json and
// state.json together); killed half-way through those, the next command
// finishes it.
TEST_F(TreeSafetyE2E, ALandingKilledWhileRecordingTheNewBaseIsFinished) {
  Start();
  base_ = testserver::Content(server()).Commit({{"/acme/app/a.txt", FileChange{"one\n"}}});
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app", "--quiet"}).exitCode, 0);
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  RunResult created = TwIn(ws, {"cs", "create", "-m", "A", "--json"});
  ASSERT_EQ(created.exitCode, 0) << created.Describe();
  a_ = ParseOut(created)["changeset_id"];
  auto submit = TwPaused({"cs", "submit"}, "commit:2", In(ws));
  ASSERT_TRUE(submit);
  submit->Kill();
  RunResult st = TwIn(ws, {"status", "--json"});
  ASSERT_EQ(st.exitCode, 0) << st.Describe();
  EXPECT_EQ(ParseOut(st)["changed_path_count"], 0) << st.Describe();
  std::string landed = Changeset(a_)->commit_id();
  ASSERT_FALSE(landed.empty());
  for (const char* f : {"slice.json", "state.json"}) {
    EXPECT_EQ(ReadJSON(ws / ".tw" / f)["base_commit_id"], landed) << f;
  }
  EXPECT_EQ(ReadJSON(ws / ".tw/base_snapshot.json")["commit_id"], landed);
  EXPECT_FALSE(fs::exists(ws / ".tw/commit.json"));
}

}  // namespace
}  // namespace tw::e2e
