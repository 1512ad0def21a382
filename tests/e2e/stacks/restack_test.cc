// tw update-dependents (restack), --continue and tw modify through the real
// binary: the requests sent, the workspace moved onto the first conflicting
// changeset with marker files and conflicts.json, the files following a
// replay of the workspace's own changeset, the continuation's checks and
// its next conflict, and modify's patchset on the parent's.
#include <sys/stat.h>

#include <functional>

#include "base/strings.h"
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

// Fixture for the replay tests. A test builds a chain, gives an ancestor a new patchset that its
// dependents are not yet on, runs the binary, then compares the output, the requests in the
// server's journal, the workspace files and the two JSON files under .tw. The journal is cleared
// after each setup step here, so a count or a first entry in a test refers to the commands the
// test ran itself.
class RestackE2E : public StacksE2E {
 protected:
  // A (a.txt), B on A and C on B; `bFile`/`cFile` is what B and C write.
  // The workspace is left on C.
  fs::path Chain(const std::string& bFile = "b.txt", const std::string& cFile = "c.txt") {
    // No ASSERT here, since those macros need a function that returns void. The three creates must
    // run in this order: each new changeset goes on top of the one the workspace is on.
    fs::path ws = Checkout();
    app_ = ws / "acme/app";
    WriteText(app_ / "a.txt", "A\n");
    a_ = Create(ws, {"-m", "A"});
    WriteText(app_ / bFile, "B\n");
    b_ = Create(ws, {"-m", "B"});
    WriteText(app_ / cFile, "C\n");
    c_ = Create(ws, {"-m", "C"});
    tree_ = State(ws)["active_stack_id"];
    // Without this, the setup's own calls would be counted by the tests that expect zero requests.
    server().journal().Clear();
    return ws;
  }
  // A gets a new patchset writing the files, from the workspace moved onto
  // it, without restacking; the workspace stays on A.
  void ChangeA(const fs::path& ws, const std::map<std::string, std::string>& files) {
    // The switch puts A's files in place first, so the following modify records only `files` on
    // top of A. An ASSERT that fails in here leaves this helper, not the test that called it.
    RunResult r = TwIn(ws, {"switch", a_});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    for (const auto& [name, text] : files) WriteText(app_ / name, text);
    // Afterwards A is at patchset 2 while its dependents still sit on patchset 1, which is what
    // gives the next restack something to replay.
    r = TwIn(ws, {"modify", "--no-update-dependents"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    server().journal().Clear();
  }
  // The server's view at the moment of the call. A test that needs the id from before a command
  // has to save it first, as the command may add a patchset.
  std::string Current(const std::string& id) { return Changeset(id)->current_patchset_id(); }
  Json Conflicts(const fs::path& ws) { return ReadJSON(ws / ".tw/conflicts.json"); }
  // Local is the replayed changeset's text, base the text it was built on, remote the text of the
  // parent's new patchset. Each argument must end in a newline, because none is added between a
  // side and the marker after it.
  static std::string Markers(const std::string& local, const std::string& base, const std::string& remote) {
    return "<<<<<<< tarnwick update local\n" + local + "||||||| tarnwick update base\n" + base + "=======\n" + remote +
           ">>>>>>> tarnwick update remote\n";
  }

  // Set by Chain, or by the test itself when it builds its own changesets; ChangeA writes through
  // it, so it has to be set before that call.
  fs::path app_;
  // Full ids, while Handle gives the form the output prints. c_ stays empty in the tests that
  // create only A and B.
  std::string a_, b_, c_, tree_;
};

// All five forms print the same text, so what tells them apart is the request the server received.
TEST_F(RestackE2E, TheRequestFollowsTheSelectorAndFlags) {
  fs::path ws = Chain();
  struct Case {
    std::vector<std::string> args;
    std::string start;
    bool siblings;
  };
  // Built after Chain because the expected values use its ids. A blank selector counts as none,
  // --children alone starts at the workspace's own changeset, and a typed handle is sent as typed,
  // not turned into the full id.
  std::vector<Case> cases = {
      {{"update-dependents"}, "", false},
      {{"restack", "   "}, "", false},
      {{"restack", "--children"}, c_, false},
      {{"restack", Handle(b_), "--children"}, Handle(b_), false},
      {{"restack", "--all"}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    // Written again for each case, so that the check for its absence below shows this run removed
    // it, not an earlier one.
    WriteText(ws / ".tw/conflicts.json", R"({"conflicts": []})");
    RunResult r = TwIn(ws, c.args);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    // Every patchset of a fresh chain already sits on its parent's current one, so no case has
    // anything to replay.
    EXPECT_EQ(r.out, "nothing to update\n") << c.args.back();
    auto req = LastRequest<api::RestackRequest>("ChangesetStackService/Restack");
    EXPECT_EQ(req.stack_id(), tree_);
    EXPECT_EQ(req.start_changeset_id(), c.start) << c.args.back();
    EXPECT_EQ(req.include_siblings(), c.siblings) << c.args.back();
    EXPECT_TRUE(req.target_base_commit_id().empty());
    EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
    // With nothing replayed, the state must still name C's current patchset.
    EXPECT_EQ(State(ws)["current_patchset_id"], Current(c_));
  }
}

TEST_F(RestackE2E, ArgumentAndStateRefusals) {
  fs::path ws = Chain();
  // Keeps the rest of the state and blanks only the tree id, which has to be told apart from
  // having no state at all: the two give different codes.
  auto noStackID = [&] {
    Json st = State(ws);
    st["active_stack_id"] = "";
    WriteText(ws / ".tw/state.json", st.dump());
  };
  auto noState = [&] { fs::remove(ws / ".tw/state.json"); };
  // In order: each case's setup changes the workspace for those after it.
  struct Case {
    // A null setup becomes an empty std::function, which the loop skips. The last case relies on
    // this: it runs in the workspace whose state the case before it removed.
    const char* name;
    std::function<void()> setup;
    std::vector<std::string> args;
    std::string code;  // "" without --json
    std::string errPart;
  };
  const Case kCases[] = {
      {"--continue with a changeset", nullptr, {"restack", "--continue", a_, "--json"}, "invalid_args",
       "--continue cannot be combined with [changeset], --children, or --all"},
      {"two changesets", nullptr, {"restack", "a", "b"}, "", "expected at most 1 argument(s), got 2"},
      {"state without a tree id", noStackID, {"restack", "--json"}, "unsupported_workspace_state", ""},
      {"no state", noState, {"restack", "--json"}, "no_active_stack", ""},
      {"--continue without state", nullptr, {"restack", "--continue", "--json"}, "no_active_stack", ""},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    if (c.setup) c.setup();
    RunResult r = TwIn(ws, c.args);
    EXPECT_EQ(r.exitCode, 1);
    if (!c.code.empty()) {
      EXPECT_EQ(Code(r), c.code);
    }
    // An empty errPart is found at position 0, so for those cases the code alone decides.
    EXPECT_NE(r.err.find(c.errPart), std::string::npos) << r.err;
  }
  // One check for all the cases: no refusal above got as far as asking the server for a replay.
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
}

// The refusal has to come before the request, since a replay makes new patchsets on the server
// that a later local failure would not take back.
TEST_F(RestackE2E, ADirtyWorkspaceIsRefusedBeforeTheReplay) {
  fs::path ws = Chain();
  WriteText(app_ / "c.txt", "not captured\n");
  RunResult r = TwIn(ws, {"restack"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("workspace has local changes not captured in the active entry"), std::string::npos) << r.err;
  // The hint is restack's own; the commands that move between entries say "before switching
  // entries" for the same condition.
  EXPECT_NE(r.err.find("Run tw modify before restacking."), std::string::npos) << r.err;
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
  EXPECT_EQ(ReadText(app_ / "c.txt"), "not captured\n");
}

// The workspace sat on C while A changed elsewhere: the replay of C brings
// A's change into the files, so that state.json and the files agree and the
// next modify keeps A's change.
TEST_F(RestackE2E, TheFilesFollowAReplayOfTheWorkspacesOwnChangeset) {
  fs::path ws = Chain();
  // A second checkout stands in for another place of work: its state is written by hand to sit on
  // A, so A can get a new patchset while the first workspace stays on C.
  fs::path other = MakeDir("other");
  ASSERT_EQ(TwIn(other, {"init", "acme:app"}).exitCode, 0);
  Json st = State(ws);
  st["current_changeset_id"] = a_;
  st["current_patchset_id"] = Current(a_);
  WriteText(other / ".tw/state.json", st.dump());
  // A new checkout holds the base's files, so A's content has to be put here first. Otherwise the
  // modify would also record a.txt going back to the base.
  WriteText(other / "acme/app/a.txt", "A\n");
  WriteText(other / "acme/app/d.txt", "from elsewhere\n");
  RunResult r = TwIn(other, {"modify", "--no-update-dependents"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Dated an hour back so that a rewrite with equal content would still show. The time is then
  // read back from the file, as the file system may round what was set.
  fs::last_write_time(app_ / "c.txt", fs::file_time_type::clock::now() - std::chrono::hours(1));
  auto cTime = fs::last_write_time(app_ / "c.txt");
  server().journal().Clear();

  r = TwIn(ws, {"restack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A's new file is one that neither B nor C touches, so both are replayed without a conflict.
  EXPECT_EQ(r.out, "updated: " + b_ + ", " + c_ + "\n");
  EXPECT_EQ(ReadText(app_ / "d.txt"), "from elsewhere\n");
  EXPECT_EQ(fs::last_write_time(app_ / "c.txt"), cTime);
  EXPECT_EQ(State(ws)["current_changeset_id"], c_);
  EXPECT_EQ(State(ws)["current_patchset_id"], Current(c_));

  // If d.txt had not reached the files, this modify would see it as deleted and send two edits;
  // exactly one edit shows that files and state agree.
  WriteText(app_ / "c.txt", "C2\n");
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto req = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  ASSERT_EQ(req.file_edits_size(), 1);
  EXPECT_EQ(req.file_edits(0).path(), "/acme/app/c.txt");
}

TEST_F(RestackE2E, AConflictMovesTheWorkspaceWithMarkersAndGuidance) {
  fs::path ws = Chain();
  // Both sides now change b.txt from the same "bee": B to "B", A to "A's b", which no merge can
  // settle.
  ChangeA(ws, {{"b.txt", "A's b\n"}});
  RunResult r = TwIn(ws, {"restack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // C is listed as updated although it stands above the conflict: the server replays the whole
  // chain, and only the workspace stops at B.
  EXPECT_EQ(r.out, "updated: " + b_ + ", " + c_ + "\nconflicts: " + Handle(b_) + "\n  /acme/app/b.txt\nthe workspace "
                   "moved from " + Handle(a_) + " to " + Handle(b_) + ", where the replay stopped\nResolve conflicts "
                   "in the file(s) above, then run tw restack --continue.\n");
  EXPECT_EQ(ReadText(app_ / "b.txt"), Markers("B\n", "bee\n", "A's b\n"));
  // The workspace now holds B's snapshot, and c.txt first appears in C.
  EXPECT_FALSE(fs::exists(app_ / "c.txt"));
  EXPECT_EQ(ReadText(app_ / "a.txt"), "A\n");
  Json st = State(ws);
  EXPECT_EQ(st["current_changeset_id"], b_);
  // The state must name the patchset the replay made, the one that carries the conflicts, because
  // --continue sends it as the patchset it expects to replace.
  EXPECT_EQ(st["current_patchset_id"], Current(b_));
  EXPECT_EQ(st["active_stack_id"], tree_);
  Json conflicts = Conflicts(ws);
  EXPECT_EQ(conflicts["changeset_id"], b_);
  EXPECT_EQ(conflicts["patchset_id"], Current(b_));
  // The conflict came from the parent's new patchset, not from a move of the tree to another base
  // commit, so both commits are the same.
  EXPECT_EQ(conflicts["old_base_commit_id"], conflicts["new_base_commit_id"]);
  ASSERT_EQ(conflicts["conflicts"].size(), 1u);
  EXPECT_EQ(conflicts["conflicts"][0]["path"], "/acme/app/b.txt");
  EXPECT_EQ(conflicts["conflicts"][0]["conflict_class"], "content");

  // A second run finds the markers: the workspace is not the entry's.
  r = TwIn(ws, {"restack"});
  // The marker text differs from the content of B's patchset, so the ordinary dirty check stops a
  // second replay from running over an unfinished resolution.
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("workspace has local changes not captured in the active entry"), std::string::npos) << r.err;
}

TEST_F(RestackE2E, MachineOutputNamesTheConflictAndQuietPrintsNothing) {
  fs::path ws = Chain();
  ChangeA(ws, {{"b.txt", "A's b\n"}});
  RunResult r = TwIn(ws, {"restack", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseOut(r.out);
  // The tree as it now stands, with the changeset the workspace moved to.
  std::vector<std::string> rows;
  for (const auto& e : j["changesets"]) rows.push_back(e["changeset_id"]);
  EXPECT_EQ(rows, (std::vector<std::string>{a_, b_, c_}));
  // Taken out once checked, so that the rest can be compared as one object: a missing key fails
  // the comparison, and so does an extra one.
  j.erase("changesets");
  EXPECT_EQ(j, (Json{{"dependency_id", tree_},
                     {"status", "restacked"},
                     {"active_changeset_id", b_},
                     {"root_changeset_id", a_},
                     {"updated_changesets", Json::array({b_, c_})},
                     {"conflict_changeset_id", b_}}));
  EXPECT_EQ(Conflicts(ws)["changeset_id"], b_);

  // Quiet, with nothing left to replay.
  WriteText(app_ / "b.txt", "B\n");
  // Keeping B's own text is a valid resolution: the check looks for markers, not for a merge of
  // both sides. C does not touch b.txt, so its replay meets no new conflict.
  ASSERT_EQ(TwIn(ws, {"restack", "--continue", "--quiet"}).out, "");
  r = TwIn(ws, {"restack", "--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  // The record of a replay that changed nothing still lists the tree.
  r = TwIn(ws, {"restack", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r.out)["changesets"].size(), 3u) << r.out;
}

// While a replay's conflicts are open, what each command says leads to
// their resolution; a modify with nothing new says that nothing was
// recorded.
TEST_F(RestackE2E, WhileAConflictIsOpenTheHintsLeadToItsResolution) {
  fs::path ws = Chain();
  ChangeA(ws, {{"b.txt", "A's b\n"}});
  ASSERT_EQ(TwIn(ws, {"restack"}).exitCode, 0);
  ASSERT_EQ(State(ws)["current_changeset_id"], b_);
  // One text for every command below. It takes the place of the usual advice to run tw modify,
  // which would not finish the replay.
  const std::string dirty = "workspace has local changes not captured in the active entry\nhint: Resolve the "
                            "conflicts in /acme/app/b.txt and run tw restack --continue first.\n";
  // The first element spells out its type because the element type of the list is deduced from it;
  // the nested braces after it deduce nothing by themselves.
  for (std::vector<std::string> args : {std::vector<std::string>{"restack"}, {"switch", Handle(c_)}, {"up"},
                                        {"move", Handle(b_), "--onto", "root"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err, dirty);
  }
  EXPECT_EQ(State(ws)["current_changeset_id"], b_);
  WriteText(app_ / "b.txt", "merged\n");
  RunResult r = TwIn(ws, {"restack", "--continue"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Read after --continue has recorded "merged", so it is the number that the modify without edits
  // must leave as it is.
  std::string number = std::to_string(Changeset(b_)->current_patchset_number());
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Only the first line is compared, so whatever modify prints after it is left open.
  EXPECT_EQ(r.out.substr(0, r.out.find('\n') + 1),
            "no changes since " + Handle(b_) + " patchset " + number + "; nothing recorded\n");
  EXPECT_EQ(std::to_string(Changeset(b_)->current_patchset_number()), number);
  // With an edit it records one.
  WriteText(app_ / "b.txt", "merged again\n");
  r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A search that starts and ends at position 0 is a prefix test, which leaves the patchset number
  // open.
  EXPECT_EQ(r.out.rfind("updated " + Handle(b_) + " patchset ", 0), 0u) << r.out;
}

// B deletes the file A changes again: the marker file says the local side
// deleted it.
TEST_F(RestackE2E, ADeletedSideIsNamedInTheMarkerFile) {
  // Chain would not do here, as B has to remove a file instead of writing one. ChangeA needs app_
  // and a_, so both are set by hand.
  fs::path ws = Checkout();
  app_ = ws / "acme/app";
  WriteText(app_ / "a.txt", "A\n");
  a_ = Create(ws, {"-m", "A"});
  fs::remove(app_ / "a.txt");
  b_ = Create(ws, {"-m", "B"});
  ChangeA(ws, {{"a.txt", "A2\n"}});
  RunResult r = TwIn(ws, {"restack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(State(ws)["current_changeset_id"], b_);
  // The base is A's first text, the one B was built on when it deleted the file. The local side
  // has no text to show, so a note in parentheses stands in its place.
  EXPECT_EQ(ReadText(app_ / "a.txt"), Markers("(local side deleted this file)\n", "A\n", "A2\n"));
}

TEST_F(RestackE2E, OnlyTheFirstOfTwoConflictingChangesetsIsMaterialized) {
  fs::path ws = Chain();
  // A now collides with B on b.txt and with C on c.txt, two conflicts at different heights of the
  // chain.
  ChangeA(ws, {{"b.txt", "A's b\n"}, {"c.txt", "A's c\n"}});
  RunResult r = TwIn(ws, {"restack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("conflicts: " + Handle(b_) + "\n  /acme/app/b.txt\nthe workspace moved"), std::string::npos)
      << r.out;
  EXPECT_EQ(r.out.find("c.txt"), std::string::npos) << r.out;
  // C's conflict does exist on the server, in its latest patchset; it is just not shown or written
  // out until B is resolved.
  EXPECT_FALSE(Changeset(c_)->patchsets().rbegin()->conflicts().empty());
  EXPECT_EQ(Conflicts(ws)["changeset_id"], b_);
  // B inherits c.txt from A's new patchset, so the file is present with A's text and without
  // markers.
  EXPECT_EQ(ReadText(app_ / "c.txt"), "A's c\n");
}

TEST_F(RestackE2E, ConflictRecordsTheReplayNeverMakes) {
  fs::path ws = Chain();
  // A side the server no longer has, a binary side, a blank path and a path
  // outside the slice.
  std::string binary = testserver::Content(server()).PutBlob(std::string("\0\1\2", 3));
  std::string text = testserver::Content(server()).PutBlob("text side\n");
  // The base hash has the right form, but no blob was stored under it, so reading that side must
  // fail without failing the whole restack.
  Control("changeset.restack_conflict",
          Json{{"changeset_id", b_},
               {"conflict", {{"path", "/acme/app/b.txt"}, {"conflictClass", "content"},
                             {"baseContentHash", "sha256:" + std::string(64, 'a')},
                             {"localContentHash", binary}, {"remoteContentHash", text}}}});
  Control("changeset.restack_conflict", Json{{"changeset_id", b_}, {"conflict", {{"path", "  "}}}});
  Control("changeset.restack_conflict", Json{{"changeset_id", b_}, {"conflict", {{"path", "/acme/other/x.txt"}}}});
  RunResult r = TwIn(ws, {"restack"});
  // The path outside the slice has no workspace file to hold its markers.
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("outside"), std::string::npos) << r.err;
  // Files and state stay on C.
  EXPECT_EQ(State(ws)["current_changeset_id"], c_);
  EXPECT_EQ(ReadText(app_ / "c.txt"), "C\n");
  EXPECT_EQ(ReadText(app_ / "b.txt"), "B\n");
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));

  // The first replay used up the added records, so the two that can be handled are added again,
  // this time without the path outside the slice.
  Control("changeset.restack_conflict",
          Json{{"changeset_id", b_},
               {"conflict", {{"path", "/acme/app/b.txt"}, {"conflictClass", "content"},
                             {"baseContentHash", "sha256:" + std::string(64, 'a')},
                             {"localContentHash", binary}, {"remoteContentHash", text}}}});
  Control("changeset.restack_conflict", Json{{"changeset_id", b_}, {"conflict", {{"path", "  "}}}});
  r = TwIn(ws, {"restack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The text runs straight from b.txt to the line on the move, so the blank path is not printed.
  EXPECT_NE(r.out.find("conflicts: " + Handle(b_) + "\n  /acme/app/b.txt\nthe workspace moved"), std::string::npos)
      << r.out;
  // A side that cannot be shown as text is replaced by a note with its hash, so the markers stay
  // well formed and the remaining side can still be read.
  EXPECT_EQ(ReadText(app_ / "b.txt"),
            Markers("(local side is binary: " + binary + ")\n",
                    "(base side content is unavailable: sha256:" + std::string(64, 'a') + ")\n", "text side\n"));
  Json conflicts = Conflicts(ws);
  // The local record keeps the blank path as the server sent it, even though no file belongs to
  // it.
  ASSERT_EQ(conflicts["conflicts"].size(), 2u);
  EXPECT_EQ(conflicts["conflicts"][1]["path"], "  ");
}

TEST_F(RestackE2E, ContinueRecordsTheResolutionThenStopsAtTheNextConflict) {
  // B and C both write b.txt, so any resolution of B that differs from "B" changes the text C was
  // built on and makes C conflict in turn.
  fs::path ws = Chain("b.txt", "b.txt");
  ChangeA(ws, {{"b.txt", "A's b\n"}});
  RunResult r = TwIn(ws, {"restack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  ASSERT_EQ(State(ws)["current_changeset_id"], b_);

  // Nothing has been edited yet, so the markers are still there and the refusal must come before a
  // patchset is sent.
  r = TwIn(ws, {"restack", "--continue"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("conflict markers remain in acme/app/b.txt"), std::string::npos) << r.err;
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 0u);

  WriteText(app_ / "b.txt", "merged\n");
  // Saved now, because the command below replaces this patchset and Current would then give the
  // new one.
  std::string conflicting = Current(b_);
  r = TwIn(ws, {"restack", "--continue"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Patchset 3 of B: the create made 1, the replay with the conflict 2, and the resolution is 3.
  EXPECT_EQ(r.out, "resolved " + Handle(b_) + " (patchset 3)\nupdated: " + c_ + "\nconflicts: " + Handle(c_) +
                       "\n  /acme/app/b.txt\nthe workspace moved from " + Handle(b_) + " to " + Handle(c_) +
                       ", where the replay stopped\nResolve conflicts in the file(s) above, then run tw restack "
                       "--continue.\n");
  auto req = server().journal().Entries("ChangesetService/UpdateChangeset").at(0).Request<api::UpdateChangesetRequest>();
  EXPECT_EQ(req.changeset_id(), b_);
  EXPECT_EQ(req.expected_current_patchset_id(), conflicting);
  // The resolution is built on A's current patchset, not on B's conflicting one, so its single
  // edit is all that B changes compared with its parent.
  EXPECT_EQ(req.base_kind(), "patchset");
  EXPECT_EQ(req.base_patchset_id(), Current(a_));
  EXPECT_EQ(req.expected_parent_patchset_id(), Current(a_));
  ASSERT_EQ(req.file_edits_size(), 1);
  EXPECT_EQ(req.file_edits(0).path(), "/acme/app/b.txt");
  auto replay = LastRequest<api::RestackRequest>("ChangesetStackService/Restack");
  // After the resolution the whole tree is replayed: no start is given and siblings are included,
  // so other branches are brought up to date too.
  EXPECT_TRUE(replay.start_changeset_id().empty());
  EXPECT_TRUE(replay.include_siblings());
  EXPECT_EQ(State(ws)["current_changeset_id"], c_);
  // The base is "B", the text C was originally built on, not the conflicting patchset that lay
  // between; the remote is the resolution just recorded.
  EXPECT_EQ(ReadText(app_ / "b.txt"), Markers("C\n", "B\n", "merged\n"));

  WriteText(app_ / "b.txt", "C\n");
  r = TwIn(ws, {"restack", "--continue"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // C's count goes one further than B's: created as 1, replayed with the first restack as 2,
  // replayed on B's resolution as 3, and resolved as 4.
  EXPECT_EQ(r.out, "resolved " + Handle(c_) + " (patchset 4)\nrestack complete\n");
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
  EXPECT_EQ(State(ws)["current_patchset_id"], Current(c_));

  // With the record gone and no conflict left in C's current patchset, there is nothing to
  // continue, and that is an error.
  r = TwIn(ws, {"restack", "--continue", "--json"});
  EXPECT_EQ(Code(r), "no_restack_in_progress");
}

TEST_F(RestackE2E, ContinueChecksEachConflictPathOnce) {
  fs::path ws = Chain();
  ChangeA(ws, {{"b.txt", "A's b\n"}});
  ASSERT_EQ(TwIn(ws, {"restack"}).exitCode, 0);
  // Paths of the local record and of the server's patchset: a deleted file
  // and one outside the slice do not block; the rest are checked once, in
  // order.
  Json conflicts = Conflicts(ws);
  conflicts["conflicts"].push_back(Json{{"path", "/acme/app/z.txt"}});
  conflicts["conflicts"].push_back(Json{{"path", "/acme/app/gone.txt"}});
  conflicts["conflicts"].push_back(Json{{"path", "/acme/elsewhere/x.txt"}});
  WriteText(ws / ".tw/conflicts.json", conflicts.dump());
  // The label after the marker differs from the one restack writes, and the file still counts as
  // unresolved.
  WriteText(app_ / "z.txt", "<<<<<<< changeset\n");
  RunResult r = TwIn(ws, {"restack", "--continue", "--json"});
  EXPECT_EQ(Code(r), "unresolved_conflicts");
  // b.txt is in the local record and in the server's patchset but is named once. gone.txt does not
  // exist and x.txt lies outside the slice, so neither appears.
  EXPECT_NE(r.err.find("conflict markers remain in acme/app/b.txt, acme/app/z.txt"), std::string::npos) << r.err;

  // Resolved by deleting the file: the new patchset goes without it.
  fs::remove(app_ / "b.txt");
  // z.txt is in no patchset, so leaving it behind without markers would add a second edit to the
  // request.
  fs::remove(app_ / "z.txt");
  r = TwIn(ws, {"restack", "--continue"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto req = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  ASSERT_EQ(req.file_edits_size(), 1);
  // The edit is a delete because A's new patchset, on which the resolution is built, holds b.txt.
  EXPECT_EQ(req.file_edits(0).op(), "delete");
  EXPECT_EQ(req.file_edits(0).path(), "/acme/app/b.txt");
}

TEST_F(RestackE2E, ContinueFromTheServersConflictsAlone) {
  fs::path ws = Chain();
  ChangeA(ws, {{"b.txt", "A's b\n"}});
  ASSERT_EQ(TwIn(ws, {"restack"}).exitCode, 0);
  // With the local record gone, the conflicts listed in the current patchset of B on the server
  // are what still blocks the first --continue.
  fs::remove(ws / ".tw/conflicts.json");
  RunResult r = TwIn(ws, {"restack", "--continue", "--json"});
  EXPECT_EQ(Code(r), "unresolved_conflicts");
  WriteText(app_ / "b.txt", "B\n");
  r = TwIn(ws, {"restack", "--continue", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The resolved changeset counts as updated as well: B comes first, then C, replayed on top of
  // it.
  EXPECT_EQ(ParseOut(r.out)["updated_changesets"], Json::array({b_, c_}));
}

TEST_F(RestackE2E, ContinueOnARootSendsNoParentAndAnEmptyStatePatchsetUsesTheServers) {
  fs::path ws = Chain();
  Control("changeset.restack_conflict",
          Json{{"changeset_id", a_}, {"conflict", {{"path", "/acme/app/a.txt"}, {"localContentHash", ""}}}});
  // A root on the tree's base is replayed only for the added record.
  RunResult r = TwIn(ws, {"restack", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The workspace was on C, so the move to the first conflict can also go down to the root.
  ASSERT_EQ(State(ws)["current_changeset_id"], a_);
  WriteText(app_ / "a.txt", "A resolved\n");
  Json st = State(ws);
  // The state's patchset id is blanked after it is saved; finding the same id in the request shows
  // that it was taken from the server.
  std::string conflicting = st["current_patchset_id"];
  st["current_patchset_id"] = "";
  WriteText(ws / ".tw/state.json", st.dump());
  r = TwIn(ws, {"restack", "--continue"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto req = server().journal().Entries("ChangesetService/UpdateChangeset").at(0).Request<api::UpdateChangesetRequest>();
  EXPECT_EQ(req.expected_current_patchset_id(), conflicting);
  // A root has no parent patchset to build on, so all three parent fields stay empty, where a
  // dependent sends "patchset" and its parent's id.
  EXPECT_TRUE(req.base_kind().empty());
  EXPECT_TRUE(req.base_patchset_id().empty());
  EXPECT_TRUE(req.expected_parent_patchset_id().empty());
  ASSERT_EQ(req.file_edits_size(), 1);
  EXPECT_EQ(req.file_edits(0).path(), "/acme/app/a.txt");
}

// ---- tw modify.

TEST_F(RestackE2E, ModifyBuildsOnTheParentRetitlesAndRestacks) {
  fs::path ws = Chain();
  ASSERT_EQ(TwIn(ws, {"switch", b_}).exitCode, 0);
  server().journal().Clear();
  WriteText(app_ / "b.txt", "B2\n");
  // The blanks around the title must be trimmed before it is stored.
  RunResult r = TwIn(ws, {"modify", "-m", "  B renamed "});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "updated " + Handle(b_) + " patchset 2\nview: https://web.test/cs/" + Handle(b_) +
                       "\nupdated dependents: " + c_ + "\n");
  auto req = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  EXPECT_EQ(req.base_kind(), "patchset");
  // The new patchset is measured against A, not against B's previous one, so it holds the complete
  // change of B each time.
  EXPECT_EQ(req.base_patchset_id(), Current(a_));
  EXPECT_EQ(req.expected_parent_patchset_id(), Current(a_));
  ASSERT_EQ(req.file_edits_size(), 1);
  EXPECT_EQ(req.file_edits(0).path(), "/acme/app/b.txt");
  EXPECT_EQ(Changeset(b_)->title(), "B renamed");
  EXPECT_EQ(State(ws)["current_patchset_id"], Current(b_));
  auto restack = LastRequest<api::RestackRequest>("ChangesetStackService/Restack");
  // The replay that follows starts at the modified changeset and leaves siblings alone, unlike the
  // one after --continue, which covers the tree.
  EXPECT_EQ(restack.start_changeset_id(), b_);
  EXPECT_FALSE(restack.include_siblings());

  // No dependents' replay, and a blank title changes nothing.
  WriteText(app_ / "b.txt", "B3\n");
  server().journal().Clear();
  r = TwIn(ws, {"modify", "--no-update-dependents", "-m", "   ", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
  // A blank title is dropped before any call, so it cannot clear the title set above.
  EXPECT_EQ(Calls("ChangesetService/UpdateChangesetInfo"), 0u);
  EXPECT_EQ(ParseOut(r.out), (Json{{"changeset_id", b_}, {"patchset_id", Current(b_)}, {"patchset_number", 3},
                      {"dependency_id", tree_}, {"web_url", "https://web.test/cs/" + Handle(b_)}}));
}

// The workspace sits on C while an ancestor got a new patchset elsewhere,
// with no replay: the files still hold the older patchset, so modify
// measures the edits against that one and builds on it. Nothing of the
// newer patchset is undone; a later restack brings it in.
class ModifyBehindE2E : public RestackE2E, public ::testing::WithParamInterface<bool> {};

// With true, C's direct parent B gets the new patchset; with false, it is A, one level further
// down, and B stays as it was.
TEST_P(ModifyBehindE2E, UndoesNothingOfTheNewerPatchset) {
  bool parentMoved = GetParam();
  fs::path ws = Chain();
  // Saved before the other checkout modifies anything: in the parent case Current(b_) gives a
  // different id afterwards.
  std::string oldB = Current(b_);
  std::string moved = parentMoved ? b_ : a_;
  fs::path other = MakeDir("other");
  ASSERT_EQ(TwIn(other, {"init", "acme:app"}).exitCode, 0);
  Json st = State(ws);
  st["current_changeset_id"] = moved;
  st["current_patchset_id"] = Current(moved);
  WriteText(other / ".tw/state.json", st.dump());
  // The other checkout starts with the base's files, so each one that differs in the entry it
  // claims to be on is written here, along with the new change.
  WriteText(other / "acme/app/a.txt", parentMoved ? "A\n" : "A2\n");
  if (parentMoved) WriteText(other / "acme/app/b.txt", "B2\n");
  WriteText(other / "acme/app/d.txt", "from elsewhere\n");
  RunResult r = TwIn(other, {"modify", "--no-update-dependents"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  server().journal().Clear();

  WriteText(app_ / "c.txt", "C2\n");
  r = TwIn(ws, {"modify", "--no-update-dependents"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto req = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  // Measured against B's newer patchset, the parent case would send three edits: c.txt, b.txt put
  // back to "B", and d.txt deleted.
  ASSERT_EQ(req.file_edits_size(), 1) << req.DebugString();
  EXPECT_EQ(req.file_edits(0).path(), "/acme/app/c.txt");
  // Base and expected parent are different things: the edits build on the patchset the files came
  // from, while the expectation names the parent's current one. When only A moved, both are the
  // same id.
  EXPECT_EQ(req.base_patchset_id(), oldB);
  EXPECT_EQ(req.expected_parent_patchset_id(), Current(b_));
  EXPECT_EQ(ReadText(app_ / "a.txt"), "A\n");
  EXPECT_FALSE(fs::exists(app_ / "d.txt"));
}

// Bool gives false and true; the lambda turns them into names that say in the test's output which
// ancestor moved.
INSTANTIATE_TEST_SUITE_P(Ancestors, ModifyBehindE2E, ::testing::Bool(),
                         [](const auto& info) { return info.param ? "ParentMoved" : "GrandparentMoved"; });

// modify's own replay must end as a separate restack does: same markers, record and guidance,
// after the lines about the new patchset.
TEST_F(RestackE2E, ModifyLeavesTheWorkspaceOnAConflictingDependent) {
  fs::path ws = Chain();
  ASSERT_EQ(TwIn(ws, {"switch", a_}).exitCode, 0);
  WriteText(app_ / "b.txt", "A's b\n");
  RunResult r = TwIn(ws, {"modify"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "updated " + Handle(a_) + " patchset 2\nview: https://web.test/cs/" + Handle(a_) +
                       "\nupdated dependents: " + b_ + ", " + c_ + "\nconflicts: " + Handle(b_) +
                       "\n  /acme/app/b.txt\nthe workspace moved from " + Handle(a_) + " to " + Handle(b_) +
                       ", where the replay stopped\nResolve conflicts in the file(s) above, then run tw restack "
                       "--continue.\n");
  EXPECT_EQ(State(ws)["current_changeset_id"], b_);
  EXPECT_EQ(ReadText(app_ / "b.txt"), Markers("B\n", "bee\n", "A's b\n"));
  EXPECT_EQ(Conflicts(ws)["changeset_id"], b_);
}

TEST_F(RestackE2E, ModifyRefusalsComeBeforeAnyPatchset) {
  fs::path ws = Chain();
  // Markers left in this changeset's own conflict files.
  WriteText(ws / ".tw/conflicts.json",
            Json{{"changeset_id", c_}, {"conflicts", Json::array({Json{{"path", "/acme/app/c.txt"}}})}}.dump());
  // The record names C, the changeset being modified, which is why its marker stops the command.
  WriteText(app_ / "c.txt", "<<<<<<< tarnwick local\n");
  RunResult r = TwIn(ws, {"modify", "--json"});
  EXPECT_EQ(Code(r), "unresolved_conflicts");
  // Removed so that the next case reaches its own error and not this one again.
  fs::remove(ws / ".tw/conflicts.json");
  // A bad timeout with --submit fails before anything; without it, it is
  // not read.
  r = TwIn(ws, {"modify", "--submit", "--watch-timeout", "soon", "--json"});
  EXPECT_EQ(Code(r), "invalid_duration");
  // The pre-dependency form.
  WriteText(ws / ".tw/state.json", Json{{"current_patchset_id", "ps_1"}}.dump());
  r = TwIn(ws, {"modify", "--json"});
  EXPECT_EQ(Code(r), "unsupported_workspace_state");
  WriteText(ws / ".tw/state.json", Json::object().dump());
  r = TwIn(ws, {"modify", "--json"});
  EXPECT_EQ(Code(r), "no_current_changeset");
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 0u);
  // The local checks come first, so not even a read of the changeset was made in any of the cases.
  EXPECT_EQ(Calls("ChangesetService/GetChangeset"), 0u);
}

// The refusal names the files that still hold markers: a few, then how
// many more; a resolved one is not named.
TEST_F(RestackE2E, ModifyNamesTheFilesThatStillHoldMarkers) {
  fs::path ws = Chain();
  Json list = Json::array();
  // Eight files are listed and m7 is free of markers, so seven remain: five are named and the
  // other two are counted as "2 more".
  for (int i = 0; i < 8; i++) {
    std::string name = "m" + std::to_string(i) + ".txt";
    list.push_back(Json{{"path", "/acme/app/" + name}});
    WriteText(app_ / name, i == 7 ? "resolved\n" : "<<<<<<< tarnwick local\nx\n=======\ny\n>>>>>>> tarnwick remote\n");
  }
  WriteText(ws / ".tw/conflicts.json", Json{{"changeset_id", c_}, {"conflicts", list}}.dump());
  RunResult r = TwIn(ws, {"modify"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "workspace has unresolved sync conflicts in /acme/app/m0.txt, /acme/app/m1.txt, /acme/app/m2.txt, "
            "/acme/app/m3.txt, /acme/app/m4.txt and 2 more\nhint: Resolve conflict markers, then run tw modify "
            "again.\n");
}

// A restack's marker file keeps the mode of the file it replaces: an
// executable stays executable, and tw modify after the fix records it so.
TEST_F(RestackE2E, AMarkerFileKeepsAnExecutablesMode) {
  fs::path ws = Checkout();
  app_ = ws / "acme/app";
  WriteText(app_ / "a.txt", "A\n");
  a_ = Create(ws, {"-m", "A"});
  WriteText(app_ / "run.sh", "#!/bin/sh\nB\n");
  fs::permissions(app_ / "run.sh", fs::perms::owner_exec | fs::perms::group_exec | fs::perms::others_exec,
                  fs::perm_options::add);
  b_ = Create(ws, {"-m", "B"});
  // A writes run.sh too, as a plain file.
  ChangeA(ws, {{"run.sh", "#!/bin/sh\nA\n"}});
  RunResult r = TwIn(ws, {"restack"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  ASSERT_EQ(State(ws)["current_changeset_id"], b_);
  EXPECT_NE(ReadText(app_ / "run.sh").find("<<<<<<< tarnwick update local"), std::string::npos);
  struct stat st {};
  ASSERT_EQ(::stat((app_ / "run.sh").c_str(), &st), 0);
  // The mode is that of B, the local side: the plain file from A does not take the execute bits
  // away.
  EXPECT_EQ(st.st_mode & 0777, 0755);
}

TEST_F(RestackE2E, ModifyWithSubmitSubmitsOnlyAfterSuccess) {
  fs::path ws = Chain();
  ASSERT_EQ(TwIn(ws, {"bottom"}).exitCode, 0);
  // The fault meets the first run's update and is spent by then, so the same command succeeds when
  // it is repeated.
  server().faults().Add("ChangesetService/UpdateChangeset", testserver::Fault{grpc::StatusCode::ABORTED, "busy"});
  WriteText(app_ / "a.txt", "A2\n");
  RunResult r = TwIn(ws, {"modify", "--submit", "--watch-timeout", "5s"});
  EXPECT_EQ(r.exitCode, 1);
  // The submit must depend on the new patchset; going ahead after a failed update would submit A
  // without the edit.
  EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 0u);
  // The failed run left the edit in a.txt, so nothing has to be written again before the retry.
  r = TwIn(ws, {"modify", "--submit", "--watch-timeout", "5s"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Changeset(a_)->status(), "submitted");
}

}  // namespace
}  // namespace tw::e2e
