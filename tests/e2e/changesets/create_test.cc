// tw cs create through the real binary against the test server: the
// changeset and its first patchset, state.json, the guard, the empty-change
// options, the review of new files (with and without a terminal), and the
// failures that must leave the workspace as it was.
#include "changesets_e2e.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

// Runs tw cs create in a checkout and follows its steps: the guard on the current changeset, the
// review of new directories, then CreateChangeset followed by UpdateChangeset for the first
// patchset, and last the new ids in .tw/state.json. A refused or failed run is checked from both
// ends: which calls reached the server's journal, and whether state.json still holds what it held
// before. Tests that loop over cases share one workspace, so the order of the cases and what each
// leaves behind matter.
class CreateE2E : public ChangesetsE2E {
 protected:
  // n new files in a folder new to the slice.
  static void AddFiles(const fs::path& ws, const std::string& dir, int n) {
    // Files are named f0.txt, f1.txt and so on, and each holds its own number, so no two in a
    // folder have the same content.
    for (int i = 0; i < n; ++i) WriteText(ws / dir / ("f" + std::to_string(i) + ".txt"), std::to_string(i) + "\n");
  }
};

// Follows one create from the requests through the server's record to state.json, then tries a
// second create on top of it.
TEST_F(CreateE2E, CreatesTheChangesetAndItsFirstPatchset) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  WriteText(ws / "acme/app/new.txt", "new\n");
  // A workspace bound to an agent conversation sends it with the patchset.
  Json binding = ReadJSON(ws / ".tw/slice.json");
  // Just this key is added; the rest of the binding that init wrote is kept, since the workspace
  // still needs it.
  binding["conversation_id"] = "conv_1";
  WriteText(ws / ".tw/slice.json", binding.dump(2));
  // Taken before the run to show further down that create leaves the workspace's base commit where
  // it was.
  Json stateBefore = ReadJSON(ws / ".tw/state.json");

  RunResult r = TwIn(ws, {"cs", "create", "-m", "Fix a", "--description", "Why:\nbecause"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto create = LastRequest<api::CreateChangesetRequest>("ChangesetService/CreateChangeset");
  EXPECT_EQ(create.title(), "Fix a");
  EXPECT_EQ(create.description(), "Why:\nbecause");
  EXPECT_EQ(create.target_ref(), "refs/global/main");
  EXPECT_EQ(create.base_commit_id(), base_);
  EXPECT_EQ(create.authoring_slice().account() + ":" + create.authoring_slice().slice(), "acme:app");
  auto update = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  EXPECT_EQ(update.conversation_id(), "conv_1");
  // The changeset has just been created and has no patchset yet, so the expected current one is
  // empty.
  EXPECT_EQ(update.expected_current_patchset_id(), "");
  // One changed file and one new file give two edits. The count must hold before element 0 is
  // read.
  ASSERT_EQ(update.file_edits_size(), 2);
  EXPECT_EQ(update.file_edits(0).path(), "/acme/app/a.txt");
  // The edit refers to its content by a blob id.
  EXPECT_FALSE(update.file_edits(0).blob_id().empty());

  // The id is taken from the second call, so the checks below also show that the patchset went to
  // the changeset that was stored.
  std::string id = update.changeset_id();
  api::Changeset* cs = Changeset(id);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(cs->current_patchset_number(), 1);
  std::string handle = id.substr(3, 10);
  // Both lines use the short handle, the ten characters after "cs_", and not the full id.
  EXPECT_EQ(r.out, "created changeset " + handle + " patchset 1\nview: https://web.test/cs/" + handle + "\n");
  Json state = ReadJSON(ws / ".tw/state.json");
  EXPECT_EQ(state["current_changeset_id"], id);
  EXPECT_EQ(state["current_patchset_id"], cs->current_patchset_id());
  EXPECT_EQ(state["base_commit_id"], stateBefore["base_commit_id"]);
  // A changeset made by create belongs to no tree, unlike one started by capture.
  EXPECT_EQ(state.value("active_stack_id", ""), "");
  // The server recorded who made the patchset and from which conversation.
  EXPECT_EQ(cs->patchsets(0).authoring_conversation_id(), "conv_1");
  EXPECT_EQ(cs->patchsets(0).attribution().acting_username(), "alice");

  // The workspace now has a live draft: a second create is refused.
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  // Cleared so that the zero counts below speak of the refused run alone.
  server().journal().Clear();
  r = TwIn(ws, {"cs", "create"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "workspace already has draft changeset " + handle +
                       "\nhint: Run tw cs update to add a new patchset, or submit/abandon the current changeset before "
                       "creating another one.\n");
  EXPECT_EQ(Calls("ChangesetService/CreateChangeset"), 0u);
  // The guard acts before any content is uploaded, although b.txt has a new edit.
  EXPECT_EQ(Calls("BlobService/UploadBlobs"), 0u);
}

// Without -m the title is sent empty; create does not fill in a default as capture does.
TEST_F(CreateE2E, JSONRecordAndAnEmptyTitle) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  RunResult r = TwIn(ws, {"cs", "create", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(LastRequest<api::CreateChangesetRequest>("ChangesetService/CreateChangeset").title(), "");
  Json state = ReadJSON(ws / ".tw/state.json");
  std::string id = state["current_changeset_id"];
  Json expect = Json::object();
  expect["changeset_id"] = id;
  expect["patchset_id"] = state["current_patchset_id"];
  expect["patchset_number"] = 1;
  expect["web_url"] = "https://web.test/cs/" + id.substr(3, 10);
  // Compared as text, so the two-space indent and the final newline are part of the expected
  // output.
  EXPECT_EQ(r.out, expect.dump(2) + "\n");
}

// Each round writes its own current changeset into state.json, so a round does not depend on
// whether the one before it created something.
TEST_F(CreateE2E, GuardByTheCurrentChangesetsStatus) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  struct Case {
    std::string status;  // "-": the server does not know the changeset
    std::string err;     // empty: created
  };
  // Finished or unknown changesets let create go ahead, and live ones stop it. An empty status is
  // reported as draft. The draft rows give just the start of the message, which is why the check
  // below uses starts_with.
  const std::vector<Case> cases = {
      {"submitted", ""},
      {"abandoned", ""},
      {"-", ""},
      {"draft", "workspace already has draft changeset 0123456789"},
      {"", "workspace already has draft changeset 0123456789"},
      {"pending_publish",
       "workspace already has changeset 0123456789 with status pending_publish\nhint: Run tw cs status 0123456789 to "
       "inspect it before creating another changeset.\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    std::string id = "cs_0123456789abcdef";
    if (c.status != "-") {
      // Puts the changeset under the same id in each round, with the status of the case.
      Control("changeset.put", {{"id", id},
                                {"status", c.status},
                                {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}}});
    } else {
      // The first id is already on the server from earlier rounds, so the unknown case needs one
      // that was never put there.
      id = "cs_fedcba9876543210";
    }
    Json st = ReadJSON(ws / ".tw/state.json");
    st["current_changeset_id"] = id;
    st["current_patchset_id"] = "ps_old";
    WriteText(ws / ".tw/state.json", st.dump(2));
    // Earlier rounds did create changesets, and their calls would spoil the zero count of a
    // refused round.
    server().journal().Clear();
    RunResult r = TwIn(ws, {"cs", "create"});
    if (c.err.empty()) {
      EXPECT_EQ(r.exitCode, 0) << r.Describe();
      // state.json must have moved on to the new changeset; in the refused branch it must still
      // name the old one.
      EXPECT_NE(ReadJSON(ws / ".tw/state.json")["current_changeset_id"], id);
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
      EXPECT_EQ(Calls("ChangesetService/CreateChangeset"), 0u);
      EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["current_changeset_id"], id);
    }
  }
}

// The runs that must change nothing come first and share one check of the journal and state.json.
// The run with --allow-empty comes last because it does change them.
TEST_F(CreateE2E, NothingChangedAndTheEmptyChangeOptions) {
  fs::path ws = Checkout();
  std::string stateBefore = ReadText(ws / ".tw/state.json");
  // With no option an unchanged workspace is an error, so a script that expected a changeset
  // notices.
  RunResult r = TwIn(ws, {"cs", "create"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err,
            "nothing changed since the base, so no changeset was created\nhint: Edit files first. In a scheduled job, "
            "pass --if-changed to make this a no-op that exits 0; --allow-empty creates an empty changeset anyway.\n");

  r = TwIn(ws, {"cs", "create", "--if-changed"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "nothing changed; no changeset created\n");
  // --quiet drops the sentence but keeps exit code 0.
  r = TwIn(ws, {"cs", "create", "--if-changed", "--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  // --json wins over --quiet: the record is still printed, so a caller can read why nothing was
  // created.
  r = TwIn(ws, {"cs", "create", "--if-changed", "--json", "--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "{\n  \"created\": false,\n  \"reason\": \"nothing_to_change\"\n}\n");
  // Covers all four runs above, as the journal was last cleared in Checkout.
  EXPECT_EQ(Calls("ChangesetService/CreateChangeset"), 0u);
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), stateBefore);

  r = TwIn(ws, {"cs", "create", "--allow-empty", "-m", "empty"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The empty changeset still gets a first patchset, one without file edits.
  EXPECT_EQ(LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset").file_edits_size(), 0);
  EXPECT_NE(ReadText(ws / ".tw/state.json"), stateBefore);
}

// Create makes two calls, and the fault hits the second one, after the changeset already exists on
// the server.
TEST_F(CreateE2E, AFailedFirstPatchsetLeavesStateAsItWas) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  std::string stateBefore = ReadText(ws / ".tw/state.json");
  server().faults().Add("ChangesetService/UpdateChangeset",
                        Fault{.code = grpc::StatusCode::FAILED_PRECONDITION, .message = "refused"});
  RunResult r = TwIn(ws, {"cs", "create", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // Shows that the run got past the first call, so the failure is the one meant here.
  EXPECT_EQ(Calls("ChangesetService/CreateChangeset"), 1u);
  // The ids are saved after the patchset succeeds. Otherwise the workspace would point at a
  // changeset with no patchset.
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), stateBefore);
}

// A lazy workspace is read from its layer, never by the full scan: without
// its record it fails before any call.
TEST_F(CreateE2E, ALazyWorkspaceWithoutItsRecordFailsNotTheFullScan) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  // This file marks the workspace as lazy. Its id names a record that the test does not make, so
  // looking it up fails.
  WriteText(ws / ".tw/lazy.json", R"({"id": "0123456789abcdef"})");
  RunResult r = TwIn(ws, {"cs", "create"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("reading the record of lazy workspace \"0123456789abcdef\""), std::string::npos) << r.err;
  EXPECT_EQ(Calls("ChangesetService/CreateChangeset"), 0u);
  // a.txt was edited, so a fallback to the full scan would have found a change and gone on to ask
  // about its blob.
  EXPECT_EQ(Calls("BlobService/GetBlobStatus"), 0u);
}

// With no terminal to answer on, a large number of new files is reported but does not stop the
// run.
TEST_F(CreateE2E, ReviewWithoutATerminal) {
  fs::path ws = Checkout();
  // 100 new files in a new folder: listed, and created without a question.
  AddFiles(ws, "acme/app/vendor/lib", 100);
  // A second new folder shows that the report has one line for each.
  AddFiles(ws, "acme/app/gen", 20);
  RunResult r = TwIn(ws, {"cs", "create", "-m", "big"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The files in vendor/lib are counted under vendor, the topmost new directory. vendor with 100
  // comes before gen with 20, so the list is not alphabetical. Comparing the whole of stderr also
  // shows that no question was printed.
  EXPECT_EQ(r.err,
            "new directories with added files:\n  /acme/app/vendor: 100 file(s) added\n  /acme/app/gen: 20 file(s) added\n");
}

// A repeated slice path is treated more strictly than a large count: a single file is enough to
// refuse.
TEST_F(CreateE2E, RepeatedSlicePathRefusedWithoutATerminalUnlessYes) {
  fs::path ws = Checkout();
  // Within the workspace this is /acme/app/acme/app/a.txt, the slice path /acme/app nested inside
  // itself.
  WriteText(ws / "acme/app/acme/app/a.txt", "copy\n");
  RunResult r = TwIn(ws, {"cs", "create"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The directory named is /acme/app/acme, the first new folder on the way to the file.
  EXPECT_EQ(r.err,
            "new directories with added files:\n  /acme/app/acme: 1 file(s) added (repeats the slice path)\n"
            "files would be added under the slice's own path a second time, which splits the slice in two\n"
            "hint: Look for a copied or nested workspace directory and remove it. To add these paths anyway, run again "
            "with --yes.\n");
  // Refused before anything reached the server.
  EXPECT_EQ(Calls("BlobService/GetBlobStatus") + Calls("BlobService/UploadBlobs"), 0u);
  EXPECT_EQ(Calls("ChangesetService/CreateChangeset"), 0u);

  // --yes accepts the files but does not hide the listing.
  r = TwIn(ws, {"cs", "create", "--yes"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.err.find("(repeats the slice path)"), std::string::npos) << r.err;
}

// The refusing answers come first and leave the files in place, so the next round is asked the
// same question. The accepting one is last because it leaves a live draft that would stop another
// create.
TEST_F(CreateE2E, ReviewAsksOnATerminal) {
  fs::path ws = Checkout();
  AddFiles(ws, "acme/app/vendor", 100);
  struct Case {
    std::string answer;  // "\x04": end of input
    bool created;
  };
  // An empty line counts as no, matching the capital N in the prompt. " Yes " shows that case and
  // surrounding spaces are ignored.
  for (const Case& c : std::vector<Case>{{"n", false}, {"", false}, {"\x04", false}, {" Yes ", true}}) {
    SCOPED_TRACE(c.answer);
    RunOptions o;
    // TwPty is called directly here rather than through TwIn, so the working directory has to be
    // set by hand.
    o.cwd = ws;
    auto pty = TwPty({"cs", "create"}, o);
    ASSERT_TRUE(pty);
    // Waits for the prompt before answering. Lines end in \r\n because the terminal adds the
    // carriage return.
    ASSERT_TRUE(pty->Expect("  /acme/app/vendor: 100 file(s) added\r\nAdd these files? [y/N] ")) << pty->Output();
    if (c.answer == "\x04") {
      // The table's "\x04" is a marker for this branch: end of input is sent on its own, not as a
      // line of text. The send calls return an error value, so false means success.
      ASSERT_FALSE(pty->SendEOF());
    } else {
      ASSERT_FALSE(pty->SendLine(c.answer));
    }
    RunResult r = pty->Wait();
    if (c.created) {
      EXPECT_EQ(r.exitCode, 0) << r.Describe();
      EXPECT_NE(r.out.find("created changeset "), std::string::npos) << r.out;
    } else {
      EXPECT_EQ(r.exitCode, 1) << r.Describe();
      // The refusal is looked for in r.out because, on the terminal, messages and normal output
      // arrive as one stream.
      EXPECT_NE(r.out.find("no changeset was created\r\nhint: Remove the files you did not mean to add, or run again "
                           "with --yes."),
                std::string::npos)
          << r.out;
      // The journal is not cleared between rounds; the count stays zero because the round that
      // creates comes last.
      EXPECT_EQ(Calls("ChangesetService/CreateChangeset"), 0u);
    }
  }
}

}  // namespace
}  // namespace tw::e2e
