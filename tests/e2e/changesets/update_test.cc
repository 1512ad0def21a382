// tw cs update through the real binary: a new patchset or none, the conflict
// file of an earlier sync, a stale expected patchset, a changeset stacked on
// another, and unreadable state.
#include "changesets_e2e.h"

namespace tw::e2e {
namespace {

// The tests set up a checkout, change files in the tree or under .tw, run tw cs update, and then
// look at the command's output, the state and conflict files it leaves, and the calls that reached
// the server. id_ and handle_ are filled only by WithChangeset, so a test that starts from a plain
// Checkout must not use them.
class UpdateE2E : public ChangesetsE2E {
 protected:
  // A checkout with a changeset of one patchset (a.txt edited).
  fs::path WithChangeset() {
    fs::path ws = Checkout();
    WriteText(ws / "acme/app/a.txt", "ONE\n");
    // EXPECT is used here because the ASSERT macros return without a value, which doesn't compile
    // in a function that returns a path.
    RunResult r = TwIn(ws, {"cs", "create", "-m", "first"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    id_ = ReadJSON(ws / ".tw/state.json")["current_changeset_id"];
    // Skips the three characters of "cs_" and keeps the next ten, the short form the command
    // prints: cs_base000000000000 gives base000000.
    handle_ = id_.substr(3, 10);
    // Drops the calls made while setting up, so a test can expect a count of 0 after its own
    // command.
    server().journal().Clear();
    return ws;
  }
  // Writes a conflict file that always names b.txt, so a test that wants a live conflict must also
  // put markers into that file. The changeset argument decides whose conflicts they are.
  void WriteConflicts(const fs::path& ws, const std::string& changeset) {
    Json doc = {{"old_base_commit_id", base_},
                {"new_base_commit_id", base_},
                {"changeset_id", changeset},
                {"patchset_id", ""},
                {"conflicts", Json::array({Json{{"path", "/acme/app/b.txt"}, {"conflict_class", "content"}}})}};
    WriteText(ws / ".tw/conflicts.json", doc.dump(2));
  }
  std::string id_, handle_;
};

TEST_F(UpdateE2E, ChangedThenUnchanged) {
  fs::path ws = WithChangeset();
  Json before = ReadJSON(ws / ".tw/state.json");
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  RunResult r = TwIn(ws, {"cs", "update"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "updated changeset " + handle_ + " patchset 2\nview: https://web.test/cs/" + handle_ + "\n");
  auto req = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  EXPECT_EQ(req.changeset_id(), id_);
  // The patchset the workspace last knew goes along as the expected one; the server can then
  // refuse an update made from an old view.
  EXPECT_EQ(req.expected_current_patchset_id(), before["current_patchset_id"]);
  EXPECT_EQ(req.base_commit_id(), before["base_commit_id"]);
  EXPECT_EQ(req.file_edits_size(), 2);  // against the base: a.txt and b.txt
  Json after = ReadJSON(ws / ".tw/state.json");
  EXPECT_EQ(after["current_patchset_id"], Changeset(id_)->current_patchset_id());
  EXPECT_NE(after["current_patchset_id"], before["current_patchset_id"]);
  EXPECT_EQ(after["base_commit_id"], before["base_commit_id"]);

  // Nothing changed since: the server answers the current patchset.
  std::string stateText = ReadText(ws / ".tw/state.json");
  r = TwIn(ws, {"cs", "update"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "no changes since last patchset\n");
  // The text is compared, not the parsed JSON, so even a rewrite with other formatting would fail
  // here.
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), stateText);
  EXPECT_EQ(Changeset(id_)->patchsets_size(), 2);

  // Both outcomes write the same record with --json, also with --quiet.
  r = TwIn(ws, {"cs", "update", "--json", "--quiet"});
  // With both flags --json wins: the record is printed although --quiet alone, below, prints
  // nothing.
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = ParseJSON(r.out).value();
  EXPECT_EQ(doc, Json::parse(R"({"changeset_id": ")" + id_ + R"(", "patchset_id": ")" +
                             after["current_patchset_id"].get<std::string>() +
                             R"(", "patchset_number": 2, "web_url": "https://web.test/cs/)" + handle_ + R"("})"));
  r = TwIn(ws, {"cs", "update", "--quiet"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(UpdateE2E, NoCurrentChangesetDialsNothing) {
  fs::path ws = Checkout();
  RunResult r = TwIn(ws, {"cs", "update"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "no current changeset in workspace\nhint: Run tw cs create first.\n");
  EXPECT_EQ(server().journal().Count(), 0u);
}

TEST_F(UpdateE2E, ConflictsOfThisChangesetBlockUntilResolvedThenGo) {
  fs::path ws = WithChangeset();
  WriteText(ws / "acme/app/b.txt", "<<<<<<< tarnwick local\nmine\n=======\ntheirs\n>>>>>>> tarnwick remote\n");
  WriteConflicts(ws, id_);
  // The refusal comes before any call to the server, as the journal count of 0 below shows.
  RunResult r = TwIn(ws, {"cs", "update"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "workspace has unresolved sync conflicts in /acme/app/b.txt\nhint: Resolve conflict markers, then run "
                   "tw cs update again.\n");
  EXPECT_EQ(server().journal().Count(), 0u);

  // Only the markers go away; conflicts.json still lists b.txt. That the next run passes shows
  // that the file's content decides whether a conflict is resolved, and the successful update then
  // removes the record.
  WriteText(ws / "acme/app/b.txt", "merged\n");
  r = TwIn(ws, {"cs", "update"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));

  // Unchanged, a conflict file of this changeset is still removed.
  WriteConflicts(ws, id_);
  // b.txt still reads "merged", so the rewritten record doesn't block.
  r = TwIn(ws, {"cs", "update"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "no changes since last patchset\n");
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
}

// The record belongs to another changeset, so it is ignored even though b.txt really holds
// markers, and it must survive byte for byte because this update has no claim on it.
TEST_F(UpdateE2E, ConflictsOfAnotherChangesetNeitherBlockNorGo) {
  fs::path ws = WithChangeset();
  WriteText(ws / "acme/app/b.txt", "<<<<<<< tarnwick local\nmine\n=======\ntheirs\n>>>>>>> tarnwick remote\n");
  WriteConflicts(ws, "cs_other0000000000");
  std::string conflicts = ReadText(ws / ".tw/conflicts.json");
  RunResult r = TwIn(ws, {"cs", "update"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / ".tw/conflicts.json"), conflicts);
}

TEST_F(UpdateE2E, BadMetadataFilesFailNamingThemAndWriteNothing) {
  fs::path ws = WithChangeset();
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  // The order matters: the broken conflicts.json is removed at the end of its pass, while
  // state.json stays broken and so has to come last.
  for (const char* file : {"conflicts.json", "state.json"}) {
    SCOPED_TRACE(file);
    std::string state = ReadText(ws / ".tw/state.json");
    WriteText(ws / ".tw" / file, "{broken");
    RunResult r = TwIn(ws, {"cs", "update"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_NE(r.err.find(file), std::string::npos) << r.err;
    EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 0u);
    // State is compared only in the first pass; in the second the test itself has overwritten it.
    if (std::string(file) == "conflicts.json") {
      EXPECT_EQ(ReadText(ws / ".tw/state.json"), state);
      fs::remove(ws / ".tw/conflicts.json");
    }
  }
}

TEST_F(UpdateE2E, AStaleExpectedPatchsetIsRefusedAndStateKept) {
  fs::path ws = WithChangeset();
  Json st = ReadJSON(ws / ".tw/state.json");
  st["current_patchset_id"] = "ps_stale";
  WriteText(ws / ".tw/state.json", st.dump(2));
  // Read after the stale id is written: the refused update must leave ps_stale in place and not
  // replace it with the server's current patchset.
  std::string state = ReadText(ws / ".tw/state.json");
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  RunResult r = TwIn(ws, {"cs", "update", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("has moved on to patchset"), std::string::npos) << r.err;
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), state);
  // Still the one patchset from cs create, so the edit to b.txt was not recorded.
  EXPECT_EQ(Changeset(id_)->patchsets_size(), 1);
}

TEST_F(UpdateE2E, AChangesetStackedOnAnotherIsRefusedTowardsModify) {
  fs::path ws = WithChangeset();
  // The workspace's changeset sits on a base changeset in its tree.
  Control("changeset.put_stack", Json::parse(R"({"id": "dep_1", "authoring_slice": {"account": "acme", "slice": "app"},
      "entries": [{"changeset_id": "cs_base000000000000"},
                  {"changeset_id": ")" + id_ + R"(", "parent_changeset_id": "cs_base000000000000", "depth": 1}]})"));
  Json st = ReadJSON(ws / ".tw/state.json");
  // Ties the workspace to the stack stored above, whose entries give the changeset a parent.
  st["active_stack_id"] = "dep_1";
  WriteText(ws / ".tw/state.json", st.dump(2));
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  RunResult r = TwIn(ws, {"cs", "update"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "changeset " + handle_ +
                       " is stacked on changeset base000000; tw cs update would fold its base changeset's edits into "
                       "the new patchset\nhint: Run tw modify to record a new patchset of a stacked changeset.\n");
  // The stack has to be looked up, so other calls may be made; only the update itself must not be
  // sent.
  EXPECT_EQ(Calls("ChangesetService/UpdateChangeset"), 0u);

  // As the tree's root it has no ancestors: the update goes through.
  Control("changeset.put_stack", Json::parse(R"({"id": "dep_1", "authoring_slice": {"account": "acme", "slice": "app"},
      "entries": [{"changeset_id": ")" + id_ + R"("}]})"));
  // The workspace still names dep_1, and only the entry's parent is gone. Being in a stack is
  // therefore no obstacle, having an ancestor is. The b.txt edit refused before now becomes
  // patchset 2.
  r = TwIn(ws, {"cs", "update"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(r.out.starts_with("updated changeset " + handle_ + " patchset 2\n")) << r.out;
}

}  // namespace
}  // namespace tw::e2e
