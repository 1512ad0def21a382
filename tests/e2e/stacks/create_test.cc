// tw create through the real binary: a fresh tree, a chain whose second
// patchset holds only what lies beyond its parent, --root, --sibling,
// --base by handle, a new tree after the old one landed, the standalone
// draft refusal, the title prompt, a message of several lines, --submit,
// and a tree record that loops.
#include "stacks_e2e.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

// Drives tw create through the binary and follows each new changeset into its dependency tree. The
// usual path is a Checkout on base_, an edit written to disk, a create, and then a look at the
// requests in the server's journal, the tree and changeset the server holds, and the records under
// .tw. The parent and the base commit come from .tw/state.json and the flags, so some tests
// rewrite that file to put the workspace on another entry. The journal is cleared just before a
// command whose calls are counted, as the setup makes calls of its own.
class CreateTreeE2E : public StacksE2E {};

TEST_F(CreateTreeE2E, FreshTreeThenAChainHoldingOnlyWhatLiesBeyondTheParent) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  RunResult r = TwIn(ws, {"create", "-m", "First"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A first create makes three calls that matter here: CreateStack opens the tree on the
  // workspace's base, AddStackEntry puts the changeset into it, and UpdateChangeset sends the
  // edits.
  auto cstack = LastRequest<api::CreateStackRequest>("ChangesetStackService/CreateStack");
  EXPECT_EQ(cstack.base_commit_id(), base_);
  EXPECT_EQ(cstack.target_ref(), "refs/global/main");
  EXPECT_EQ(cstack.title(), "First");
  EXPECT_EQ(cstack.authoring_slice().account() + ":" + cstack.authoring_slice().slice(), "acme:app");
  auto add = LastRequest<api::AddStackEntryRequest>("ChangesetStackService/AddStackEntry");
  EXPECT_EQ(add.parent_changeset_id(), "");
  EXPECT_EQ(add.parent_patchset_id(), "");
  auto update = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  // An empty base kind marks a root, whose edits are counted from the base commit; the second
  // changeset below sends "patchset" instead.
  EXPECT_EQ(update.base_kind(), "");
  EXPECT_EQ(update.expected_current_patchset_id(), "");
  Json st = State(ws);
  std::string first = st["current_changeset_id"];
  std::string tree = st["active_stack_id"];
  ASSERT_FALSE(tree.empty());
  // State must name the patchset the server now holds as current, as the next create takes its
  // parent patchset from the same changeset.
  EXPECT_EQ(st["current_patchset_id"], Changeset(first)->current_patchset_id());
  EXPECT_EQ(r.out, "created " + Handle(first) + " patchset 1\nview: https://web.test/cs/" + Handle(first) +
                       "\ndependencies: " + tree + "\n");

  // The second stacks on the first; a.txt's change belongs to the first.
  WriteText(ws / "acme/app/new.txt", "new\n");
  // Without this the CreateStack call of the first create would be counted below.
  server().journal().Clear();
  std::string second = Create(ws, {"-m", "Second"});
  EXPECT_EQ(Calls("ChangesetStackService/CreateStack"), 0u);
  add = LastRequest<api::AddStackEntryRequest>("ChangesetStackService/AddStackEntry");
  EXPECT_EQ(add.stack_id(), tree);
  EXPECT_EQ(add.parent_changeset_id(), first);
  EXPECT_EQ(add.parent_patchset_id(), Changeset(first)->current_patchset_id());
  update = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  EXPECT_EQ(update.base_kind(), "patchset");
  // The parent's patchset goes out three times and has to be the same in each: as the entry's
  // parent, as the base of the edits and as the parent the update expects.
  EXPECT_EQ(update.base_patchset_id(), add.parent_patchset_id());
  EXPECT_EQ(update.expected_parent_patchset_id(), add.parent_patchset_id());
  // a.txt still differs from the base commit on disk, but not from the parent's patchset, so
  // new.txt is the only edit.
  ASSERT_EQ(update.file_edits_size(), 1);
  EXPECT_EQ(update.file_edits(0).path(), "/acme/app/new.txt");
  EXPECT_EQ(State(ws)["current_changeset_id"], second);

  api::ChangesetStack t = Tree(tree);
  ASSERT_EQ(t.entries_size(), 2);
  // The two numbers start differently: the second entry is one step below the root, hence depth 1,
  // but comes second in the display, hence 2.
  EXPECT_EQ(t.entries(1).depth(), 1);
  EXPECT_EQ(t.entries(1).display_order(), 2);
  EXPECT_EQ(t.entries(1).parent_changeset_id(), first);
}

// Starts from a tree of A with B on it, the workspace being on B. Each case then creates one
// changeset, and the parent is read from the request that was sent.
TEST_F(CreateTreeE2E, RootSiblingAndBaseChooseTheParent) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  WriteText(ws / "acme/app/new.txt", "new\n");
  std::string b = Create(ws, {"-m", "B"});
  std::string tree = State(ws)["active_stack_id"];

  struct Case {
    std::vector<std::string> args;
    std::string parent;  // "A", "B" or "" for a root
    bool newTree = false;
  };
  // Two cases expect no parent, but they are not alike: a sibling of the root A becomes another
  // root in the same tree, while --root opens a new tree. newTree tells them apart.
  const std::vector<Case> cases = {
      {{"--sibling"}, "A"},                      // the active B's parent
      {{"--base", Handle(a)}, "A"},              // a handle names the entry
      {{"--base", Handle(b), "--sibling"}, "A"}, // a sibling of the named entry
      {{"--base", Handle(a), "--sibling"}, ""},  // a sibling of a root: another root
      {{"--root"}, "", true},
  };
  int n = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.args[0] + (c.args.size() > 1 ? " " + c.args.back() : ""));
    // Back to B each time, so that the parent comes from the flags alone.
    Json st = State(ws);
    // Changeset, patchset and tree are set together, since they describe one position; a patchset
    // left over from the case before would not belong to B.
    st["current_changeset_id"] = b;
    st["current_patchset_id"] = Changeset(b)->current_patchset_id();
    st["active_stack_id"] = tree;
    WriteText(ws / ".tw/state.json", st.dump(2));
    // Each case writes a file of its own, c0.txt to c4.txt, so that there is always an edit to
    // publish.
    WriteText(ws / ("acme/app/c" + std::to_string(n++) + ".txt"), "c\n");
    server().journal().Clear();
    std::vector<std::string> args = c.args;
    args.insert(args.begin(), {"-m", "case"});
    std::string made = Create(ws, args);
    ASSERT_FALSE(made.empty());
    auto add = LastRequest<api::AddStackEntryRequest>("ChangesetStackService/AddStackEntry");
    std::string want = c.parent == "A" ? a : c.parent == "B" ? b : "";
    EXPECT_EQ(add.parent_changeset_id(), want);
    EXPECT_EQ(Calls("ChangesetStackService/CreateStack"), c.newTree ? 1u : 0u);
    // Checks both ways: the active tree must stay the same when no new one is expected, and must
    // change when one is.
    EXPECT_EQ(State(ws)["active_stack_id"] == tree, !c.newTree);
  }
}

TEST_F(CreateTreeE2E, ANewTreeStartsOnTheLandedCommitOfAClosedOne) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  std::string tree = State(ws)["active_stack_id"];
  // The landing happens on the server alone; the workspace is not synced and its state still names
  // the old tree when the next create runs.
  std::string landed = Land(a);
  ASSERT_FALSE(landed.empty());

  WriteText(ws / "acme/app/b.txt", "BEE\n");
  server().journal().Clear();
  std::string next = Create(ws, {"-m", "Next"});
  auto cstack = LastRequest<api::CreateStackRequest>("ChangesetStackService/CreateStack");
  // Nobody else landed in between, so the landed commit is the old base plus A's edit, which the
  // workspace already has. The new tree can start there without a sync.
  EXPECT_EQ(cstack.base_commit_id(), landed);
  EXPECT_EQ(LastRequest<api::AddStackEntryRequest>("ChangesetStackService/AddStackEntry").parent_changeset_id(), "");
  auto update = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  ASSERT_EQ(update.file_edits_size(), 1);  // a.txt landed already
  EXPECT_EQ(update.file_edits(0).path(), "/acme/app/b.txt");
  EXPECT_EQ(update.base_commit_id(), landed);
  // The whole base moved: binding, snapshot and state.
  EXPECT_EQ(ReadJSON(ws / ".tw/base_snapshot.json")["commit_id"], landed);
  // The three records of the base have to move together. If one stayed on the old commit, later
  // commands would count edits from a base that the others do not name.
  EXPECT_EQ(ReadJSON(ws / ".tw/slice.json")["base_commit_id"], landed);
  Json st = State(ws);
  EXPECT_EQ(st["base_commit_id"], landed);
  EXPECT_NE(st["active_stack_id"], tree);
  // The next entry stacks on it without a base mismatch.
  WriteText(ws / "acme/app/c.txt", "c\n");
  EXPECT_FALSE(Create(ws, {"-m", "After"}).empty());
}

// The counterpart of the test above: here the landed commit also holds a file the workspace never
// received, so the base cannot simply be moved onto it.
TEST_F(CreateTreeE2E, ALandingOnAMovedMainLineWantsASyncFirst) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  // Someone else lands first: A is merged onto their commit.
  testserver::Content(server()).Commit({{"/acme/app/other.txt", FileChange{"other\n"}}});
  std::string landed = Land(a);

  // A new tree on the landed commit would start on other.txt, which the
  // workspace lacks: nothing is created until a sync brings it in.
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  // A's own create called both methods counted below, so the journal has to be emptied first.
  server().journal().Clear();
  RunResult r = TwIn(ws, {"create", "-m", "Next"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "dependency tree " + std::string(State(ws)["active_stack_id"]) +
                       " landed together with changes this workspace does not have yet; nothing was created\nhint: "
                       "Run tw sync to bring them in (your edits are kept), then run tw create again.\n");
  EXPECT_EQ(Calls("ChangesetStackService/CreateStack"), 0u);
  EXPECT_EQ(Calls("ChangesetStackService/AddStackEntry"), 0u);
  // The refusal leaves the local records alone as well: the snapshot still names the commit of the
  // checkout.
  EXPECT_EQ(ReadJSON(ws / ".tw/base_snapshot.json")["commit_id"], base_);

  r = TwIn(ws, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / "acme/app/other.txt"), "other\n");
  EXPECT_EQ(ReadText(ws / "acme/app/b.txt"), "BEE\n");
  EXPECT_FALSE(Create(ws, {"-m", "Next"}).empty());
  EXPECT_EQ(LastRequest<api::CreateStackRequest>("ChangesetStackService/CreateStack").base_commit_id(), landed);
  auto update = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  // After the sync the base holds both a.txt and other.txt, which leaves b.txt as the one edit.
  ASSERT_EQ(update.file_edits_size(), 1);
  EXPECT_EQ(update.file_edits(0).path(), "/acme/app/b.txt");
}

TEST_F(CreateTreeE2E, AStandaloneDraftIsRefusedUntilItIsGone) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  // tw cs create makes a changeset that belongs to no tree, and tw create will not stack on it.
  ASSERT_EQ(TwIn(ws, {"cs", "create", "-m", "alone"}).exitCode, 0);
  std::string id = State(ws)["current_changeset_id"];
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  server().journal().Clear();
  RunResult r = TwIn(ws, {"create", "-m", "stacked"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "workspace already has standalone draft changeset " + Handle(id) +
                       "\nhint: Submit or abandon it first (tw submit " + Handle(id) +
                       "), or update it with tw cs update.\n");
  EXPECT_EQ(Calls("ChangesetStackService/AddStackEntry"), 0u);
  // The refusal comes before any file content is uploaded, not just before the entry is added.
  EXPECT_EQ(Calls("BlobService/UploadBlobs"), 0u);

  // The status changes on the server only. The workspace's state still names the draft, so the
  // next create has to learn from the server that it no longer stands in the way.
  Control("changeset.set_status", {{"id", id}, {"status", "abandoned"}});
  EXPECT_FALSE(Create(ws, {"-m", "stacked"}).empty());
  // The abandoned draft does not become the parent either; the new changeset is a root.
  EXPECT_EQ(LastRequest<api::AddStackEntryRequest>("ChangesetStackService/AddStackEntry").parent_changeset_id(), "");
}

TEST_F(CreateTreeE2E, TitleFromAPromptOrSeveralLines) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  // Without a terminal the title is required at once.
  RunResult r = TwIn(ws, {"create"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "create requires --message\nhint: Run tw create --message <title>.\n");
  // The missing title is noticed before the server is asked anything.
  EXPECT_EQ(server().journal().Count(), 0u);

  RunOptions o;
  o.cwd = ws;
  // On a pseudo-terminal the same command asks for the title instead of refusing.
  auto pty = TwPty({"create"}, o);
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->Expect("Changeset title: ")) << pty->Output();
  ASSERT_FALSE(pty->SendLine("  From the prompt "));
  r = pty->Wait();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The blanks typed around the title are trimmed.
  EXPECT_EQ(LastRequest<api::AddStackEntryRequest>("ChangesetStackService/AddStackEntry").title(), "From the prompt");

  WriteText(ws / "acme/app/b.txt", "BEE\n");
  // The first line becomes the title and the rest the description. The body loses its final
  // newline and --description follows after a blank line, giving "Why it matters.\n\nMore."
  ASSERT_FALSE(Create(ws, {"-m", "Subject\n\nWhy it matters.\n", "--description", "More."}).empty());
  auto add = LastRequest<api::AddStackEntryRequest>("ChangesetStackService/AddStackEntry");
  EXPECT_EQ(add.title(), "Subject");
  EXPECT_EQ(add.description(), "Why it matters.\n\nMore.");
}

TEST_F(CreateTreeE2E, SubmitLandsThePathAfterTheCreatedLines) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  WriteText(ws / "acme/app/new.txt", "new\n");
  std::string tree = State(ws)["active_stack_id"];
  // A has not been submitted yet, so submitting B has to land the whole path, parent first, as the
  // order of the last two lines shows.
  RunResult r = TwIn(ws, {"create", "-m", "B", "--submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The output is checked against B's id, so the id is taken from the server's tree, where B is
  // the second entry.
  std::string b = Tree(tree).entries(1).changeset_id();
  EXPECT_EQ(r.out, "created " + Handle(b) + " patchset 1\nview: https://web.test/cs/" + Handle(b) +
                       "\ndependencies: " + tree + "\nsubmitted " + Handle(a) + "\nsubmitted " + Handle(b) + "\n");
  EXPECT_EQ(Changeset(a)->status(), "submitted");
  EXPECT_EQ(Changeset(b)->status(), "submitted");
  auto head = testserver::Content(server()).FindCommit(testserver::Content(server()).Head());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->files.count("/acme/app/new.txt"), 1u);
  EXPECT_EQ(head->files.count("/acme/app/a.txt"), 1u);
  // The workspace moved onto the landings and left the finished tree.
  EXPECT_EQ(State(ws)["base_commit_id"], head->id);
  // Read with a default, so an absent member and an empty one both count as being on no tree.
  EXPECT_EQ(State(ws).value("active_stack_id", ""), "");
}

TEST_F(CreateTreeE2E, AFailedSubmissionStillWritesTheRecordAndNothingToChange) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  // The tree cannot be read for the submission (nor for the overlap list).
  server().faults().Add("ChangesetStackService/GetStack", Fault{grpc::StatusCode::PERMISSION_DENIED, "no", 2});
  RunResult r = TwIn(ws, {"create", "-m", "A", "--submit", "--json"});
  // The changeset was created and only its submission failed, yet the exit code is 1, so that a
  // script does not take it for landed.
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json j = ParseJSON(r.out).value_or(Json());
  std::string id = State(ws)["current_changeset_id"];
  // The record still goes to stdout with the new id, without a submit member, while the error goes
  // to stderr. A caller can thus go on with the changeset that exists.
  EXPECT_EQ(j["changeset_id"], id);
  EXPECT_FALSE(j.contains("submit"));
  EXPECT_FALSE(Code(r).empty());
  // A tree that cannot be read is not the same as a changeset that is blocked, and the code must
  // not mix them up.
  EXPECT_NE(Code(r), "submit_blocked");

  // Nothing beyond the new changeset: refused, or a quiet success.
  r = TwIn(ws, {"create", "-m", "again"});
  EXPECT_EQ(r.exitCode, 1);
  // Counted from the workspace's changeset, which holds every edit: said so.
  EXPECT_EQ(r.err.substr(0, r.err.find('\n')),
            "nothing changed since changeset " + Handle(id) + ", so no changeset was created");
  // The same situation as above: --if-changed turns the refusal into exit code 0, and no new
  // changeset takes the current one's place.
  r = TwIn(ws, {"create", "-m", "again", "--if-changed"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(State(ws)["current_changeset_id"], id);
}

TEST_F(CreateTreeE2E, APublicationThatFailsIsNoSuccess) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  // The server is told to let the publication fail, so the create goes through and the submission
  // is what stops.
  Control("changeset.behaviour", {{"publish_polls", 1}, {"publish_fail_status", "publish_failed"}});
  RunResult r = TwIn(ws, {"create", "-m", "A", "--submit"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  std::string h = Handle(State(ws)["current_changeset_id"]);
  // The newline in front makes the match start a line, and one that is not the first of the
  // output.
  EXPECT_NE(r.out.find("\nblocked " + h + ": "), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("\nnothing was submitted\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.err, "created " + h + " but could not submit it\nhint: Fix what blocks it, then run tw submit.\n");
}

TEST_F(CreateTreeE2E, ATreeWhoseParentLinksLoopIsACodedError) {
  fs::path ws = Checkout();
  // The tree is planted on the server directly. Each entry names the other as its parent, so a
  // walk upwards from ...0001 goes to ...0002 and back to ...0001 without reaching a root.
  Control("changeset.put_stack",
          Json::parse(R"({"id": "stk_loop", "authoring_slice": {"account": "acme", "slice": "app"},
            "status": "open", "entries": [
              {"changeset_id": "cs_aaaa000000000001", "parent_changeset_id": "cs_aaaa000000000002"},
              {"changeset_id": "cs_aaaa000000000002", "parent_changeset_id": "cs_aaaa000000000001"}]})"));
  Json st = State(ws);
  // The workspace is put onto the looping tree by hand, so that create looks for its parent there.
  st["active_stack_id"] = "stk_loop";
  st["current_changeset_id"] = "cs_aaaa000000000001";
  WriteText(ws / ".tw/state.json", st.dump(2));
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  RunResult r = TwIn(ws, {"create", "-m", "x", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // Getting a code at all shows that the walk ends instead of running on for ever.
  EXPECT_EQ(Code(r), "dependency_tree_loop");
  EXPECT_EQ(State(ws)["current_changeset_id"], "cs_aaaa000000000001");
}

}  // namespace
}  // namespace tw::e2e

namespace tw::e2e {
namespace {

TEST_F(CreateTreeE2E, ALazyWorkspaceWithoutItsRecordChangesNothing) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string a = Create(ws, {"-m", "A"});
  // This file alone makes the commands treat the full checkout as a lazy one; the record its id
  // refers to does not exist.
  WriteText(ws / ".tw/lazy.json", R"({"id": "0123456789abcdef"})");
  server().journal().Clear();
  using Args = std::vector<std::string>;
  // The shape edits refuse a lazy workspace, before anything is read of it.
  for (const Args& args : {Args{"move", a, "--json"}, Args{"reorder", a, a, "--json"},
                           Args{"insert", "--base", a, "-m", "x", "--json"}, Args{"detach", a, "--json"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1);
    auto doc = ParseJSON(r.err);
    ASSERT_TRUE(doc.ok()) << r.err;
    const Json& err = (*doc)["error"];
    EXPECT_EQ(err.value("code", ""), "lazy_workspace_unsupported") << r.err;
    // The message names the command that was run, so it is built from the case.
    EXPECT_EQ(err.value("message", ""), "tw " + args[0] + " does not apply to a lazy workspace (tw mount)");
    EXPECT_EQ(err.value("hint", ""), "Change the tree's shape from a full checkout (tw init).");
  }
  // The others go through its mount, whose record is missing here.
  for (const Args& args : {Args{"create", "-m", "x", "--json"}, Args{"switch", a, "--json"},
                           Args{"modify", "--json"}, Args{"restack", "--json"},
                           Args{"restack", "--continue", "--json"}}) {
    SCOPED_TRACE(args[0]);
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1);
    // Only this part of the message is pinned, as five different commands have to arrive at it.
    EXPECT_NE(r.err.find("reading the record of lazy workspace"), std::string::npos) << r.err;
  }
  // The journal was cleared once, before both loops, so these zeros cover all nine commands: four
  // shape edits and five others.
  EXPECT_EQ(Calls("ChangesetStackService/AddStackEntry"), 0u);
  EXPECT_EQ(Calls("BlobService/UploadBlobs"), 0u);
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 0u);
  EXPECT_EQ(Calls("ChangesetStackService/Restack"), 0u);
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "ONE\n");
}

}  // namespace
}  // namespace tw::e2e
