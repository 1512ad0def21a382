// cs show, explain, approve, abandon, check, link, edit, collaborators and
// handoff through the real binary against the test server's changesets.
#include "changesets_e2e.h"

namespace tw::e2e {
namespace {

// A well-formed id, sha256: and 64 hexadecimal digits, that the link test both stores on a
// changeset and passes as the argument.
constexpr const char* kCommit = "sha256:0123456789abcdef0123456789abcdef0123456789abcdef0123456789abcdef";

// Puts changesets straight onto the test server instead of creating them with tw, so ids and
// handles are known in advance. A handle is the ten characters after "cs_": cs_aaaa000011112222
// prints as aaaa000011.
class ReviewE2E : public ChangesetsE2E {
 protected:
  // cs_aaaa000011112222 (aaaa000011), open, by alice, one patchset ps_1.
  void PutOpen(const std::string& extra = R"(, "title": "First")") {
    // extra is pasted into the JSON text between two members, so it must be empty or start with a
    // comma; otherwise Json::parse throws. Passing it replaces the default, title included, so a
    // caller that wants a title has to give one.
    Control("changeset.put", Json::parse(R"({"id": "cs_aaaa000011112222", "status": "open",
        "author": "alice", "description": "Why\nand how",
        "authoring_slice": {"account": "acme", "slice": "app"})" + extra + R"(,
        "patchsets": [{"id": "ps_1", "number": 1, "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "data": "x\n"}]}]})"));
  }
  // A workspace whose current changeset is cs_aaaa000011112222.
  fs::path CurrentWorkspace() {
    // Checkout goes first because it starts the server that PutOpen talks to, and writes the
    // state.json edited below.
    fs::path ws = Checkout();
    PutOpen();
    // Edits the state that the checkout wrote instead of writing a new one, so its other members,
    // such as base_commit_id, stay real and can be compared after a command.
    Json st = ReadJSON(ws / ".tw/state.json");
    st["current_changeset_id"] = "cs_aaaa000011112222";
    st["current_patchset_id"] = "ps_1";
    // The abandon test needs a stack id here to show that it outlives the changeset and patchset
    // ids.
    st["active_stack_id"] = "stack_1";
    WriteText(ws / ".tw/state.json", st.dump(2));
    // Comes last, so the requests of the setup do not count in a test's journal checks.
    server().journal().Clear();
    return ws;
  }
  void WriteConflicts(const fs::path& ws, const std::string& changesetID) {
    // Leaves out patchset_id; the tests that use this record tell its owner by changeset_id alone.
    WriteText(ws / ".tw/conflicts.json", Json{{"changeset_id", changesetID},
                                              {"conflicts", Json::array({Json{{"path", "/acme/app/a.txt"}}})}}
                                             .dump());
  }
};

TEST_F(ReviewE2E, ShowAndExplainWithTheBlockedReasonInWords) {
  Start();
  PutOpen(R"(, "submit_blocked_reason": "NeedsRestack", "title": "First \u001b[31m")");
  RunResult r = Tw({"cs", "show", "aaaa000011"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Compares just the part before the description. If that heading were missing, find would return
  // npos and the whole output would be compared, so the check would still fail on surplus text.
  EXPECT_EQ(r.out.substr(0, r.out.find("description:")),
            "changeset: aaaa000011\nstatus: open\nsubmit_blocked_reason: needs base update\ntitle: First \\x1b[31m\n");
  // The validation section belongs to explain, which is checked further down on the same
  // changeset.
  EXPECT_EQ(r.out.find("validation:"), std::string::npos);
  // The top-level show of a changeset prints the same.
  RunResult top = Tw({"show", "cs_aaaa000011112222"});
  ASSERT_EQ(top.exitCode, 0) << top.Describe();
  EXPECT_EQ(top.out, r.out);

  r = Tw({"cs", "explain", "aaaa000011"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // PutOpen's patchset carries neither requirements nor a read set, so both sections must still be
  // printed, each with "none".
  EXPECT_NE(r.out.find("\nvalidation:\nsubmit_requirements:\n  none\nread_set:\n  none\n"), std::string::npos) << r.out;

  // JSON: the message itself, its blocked reason in words, text left raw.
  r = Tw({"cs", "show", "aaaa000011", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = ParseJSON(r.out).value();
  EXPECT_EQ(doc["submit_blocked_reason"], "needs base update");
  EXPECT_EQ(doc["title"], "First \x1b[31m");
  EXPECT_EQ(doc["patchsets"][0]["id"], "ps_1");

  for (const char* cmd : {"show", "explain"}) {
    r = Tw({"cs", cmd, "aaaa000011", "--quiet"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out, "") << cmd;
  }
  // An id of the right form that was never put, so the refusal has to come from looking it up.
  r = Tw({"cs", "show", "cs_ffff000011112222"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
  // No argument outside a workspace: nothing is asked of the server.
  server().journal().Clear();
  r = Tw({"cs", "show", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Code(r), "not_in_workspace") << r.err;
  EXPECT_EQ(server().journal().Count(), 0u);
}

TEST_F(ReviewE2E, ApproveWithTheNotesAnAgentNeeds) {
  Start();
  // Adds an agent with a token of its own and the writer role in acme, so approvals can be sent as
  // helper through TW_TOKEN. Seed's result is false on success.
  ASSERT_FALSE(server().Seed(Json::parse(R"({
      "users": [{"username": "helper", "kind": "agent", "token": "tok-helper", "home_slice": false}],
      "accounts": [{"name": "acme", "members": [{"username": "helper", "role": "writer"}]}]})")));
  const std::string humans = "note: slice requires 1 human approval(s) before submit\n";
  const std::string config =
      "note: patchset modifies .tarnwick/ configuration; an unclaimed agent's approval alone does not satisfy "
      ".tarnwick/ path protection (a human owner/admin must approve, or claim this agent first)\n";
  // controller is the subject that has claimed the agent, or empty for none. path is the second
  // changed path of the patchset, and notes is the exact standard error expected.
  struct Case {
    std::string name, token, author, controller, path;
    int humanApprovals;
    std::string notes;
  };
  // The rows change one condition after another. Notes go to an agent approving its own changeset:
  // the first when human approvals are required, the second when a whole path segment is .tarnwick
  // and no person has claimed the agent. An agent as controller does not count as a claim,
  // x.tarnwick is not the segment, and a path without a leading slash still matches.
  const std::vector<Case> cases = {
      {"agent, own, unclaimed", "tok-helper", "helper", "", "/acme/app/.tarnwick/checks.yaml", 1, humans + config},
      {"agent, own, controller is an agent", "tok-helper", "helper", "agent_other", "acme/app/.tarnwick/", 0, config},
      {"agent, own, claimed by a person", "tok-helper", "helper", "user_alice", "/acme/app/.tarnwick/x", 1, humans},
      {"agent, someone else's", "tok-helper", "alice", "", "/acme/app/.tarnwick/x", 0, ""},
      {"agent, no configuration segment", "tok-helper", "helper", "", "/acme/app/x.tarnwick/y", 0, ""},
      {"person", "tok-alice", "alice", "", "/acme/app/.tarnwick/x", 1, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Each row puts the same id again with its own author and paths. An ordinary path comes first
    // in changed_paths, so the configuration path has to be found beyond the first entry.
    Json cs = {{"id", "cs_cccc000011112222"},
               {"status", "open"},
               {"author", c.author},
               {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
               {"patchsets",
                Json::array({Json{{"id", "ps_7"},
                                  {"number", 1},
                                  {"changed_paths", Json::array({"/acme/app/a.txt", c.path})},
                                  {"submit_requirements", {{"required_human_approvals", c.humanApprovals}}}}})}};
    // An unclaimed agent has no attribution member at all, rather than one with an empty
    // controller.
    if (!c.controller.empty()) {
      cs["attribution"] = {{"acting_subject_id", "agent_" + c.author}, {"controller_subject_id", c.controller}};
    }
    Control("changeset.put", cs);
    // The selector is eight characters of the handle, and the reply line repeats those eight, not
    // the full ten.
    RunResult r = Tw({"cs", "approve", "cccc0000"}, {.env = {{"TW_TOKEN", c.token}}});
    ASSERT_EQ(r.exitCode, 0) << c.name << ": " << r.Describe();
    EXPECT_EQ(r.out, "approved patchset ps_7 for changeset cccc0000\n") << c.name;
    // An exact comparison, so it also fixes the order of the notes, human approvals before
    // configuration, and that rows without notes print nothing there.
    EXPECT_EQ(r.err, c.notes) << c.name;
  }
  // Quiet: neither line nor notes; JSON: the response and no notes.
  RunResult r = Tw({"cs", "approve", "cccc0000", "--quiet"}, {.env = {{"TW_TOKEN", "tok-helper"}}});
  // This run and the next both approve ps_7 as helper, and alice approved it in the last row. The
  // count of 2 below therefore shows that a repeated approval by one subject is not added again.
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out + r.err, "");
  r = Tw({"cs", "approve", "cccc0000", "--json"}, {.env = {{"TW_TOKEN", "tok-helper"}}});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  Json doc = ParseJSON(r.out).value();
  EXPECT_EQ(doc["changeset_id"], "cs_cccc000011112222");
  EXPECT_EQ(doc["patchset_id"], "ps_7");
  EXPECT_EQ(doc["subject_id"], "agent_helper");
  // One approval per subject and patchset: alice's and helper's.
  EXPECT_EQ(Changeset("cs_cccc000011112222")->approvals_size(), 2);

  Control("changeset.set_status", {{"id", "cs_cccc000011112222"}, {"status", "submitted"}});
  // Uses the default identity of the fixture; a changeset that has landed takes no further
  // approval.
  r = Tw({"cs", "approve", "cccc0000"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
}

TEST_F(ReviewE2E, AbandonForgetsOnlyTheWorkspacesOwnChangeset) {
  fs::path ws = CurrentWorkspace();
  // Kept to compare with later and to put the workspace back between the parts of this test. It is
  // compared as parsed JSON, so layout does not matter.
  Json before = ReadJSON(ws / ".tw/state.json");
  WriteConflicts(ws, "cs_aaaa000011112222");
  RunResult r = TwIn(ws, {"cs", "abandon", "--reason", "superseded"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "abandoned changeset aaaa000011\n");
  // The reason is not printed, so the request itself is the place to see that it was sent.
  EXPECT_EQ(LastRequest<api::AbandonChangesetRequest>("ChangesetService/AbandonChangeset").reason(), "superseded");
  EXPECT_EQ(Changeset("cs_aaaa000011112222")->status(), "abandoned");
  Json after = ReadJSON(ws / ".tw/state.json");
  // The "" default accepts both a removed member and an emptied one as forgotten.
  EXPECT_EQ(after.value("current_changeset_id", ""), "");
  EXPECT_EQ(after.value("current_patchset_id", ""), "");
  EXPECT_EQ(after["base_commit_id"], before["base_commit_id"]);
  EXPECT_EQ(after["active_stack_id"], "stack_1");
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));
  // Abandoning drops the record of the changeset, not the work: the file still has its content.
  EXPECT_EQ(ReadText(ws / "acme/app/a.txt"), "one\n");

  // Another changeset: the state stays, its conflict record goes.
  WriteText(ws / ".tw/state.json", before.dump(2));
  // The restored state names cs_aaaa000011112222 again, so cs_bbbb000011112222 is a changeset this
  // workspace does not own.
  Control("changeset.put", Json::parse(R"({"id": "cs_bbbb000011112222", "status": "open", "author": "alice",
      "authoring_slice": {"account": "acme", "slice": "app"}})"));
  WriteConflicts(ws, "cs_bbbb000011112222");
  r = TwIn(ws, {"cs", "abandon", "bbbb000011", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Compared as text, which fixes the two-space indent, the order of the members and the final
  // newline.
  EXPECT_EQ(r.out, "{\n  \"changeset_id\": \"cs_bbbb000011112222\",\n  \"status\": \"abandoned\"\n}\n");
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json"), before);
  EXPECT_FALSE(fs::exists(ws / ".tw/conflicts.json"));

  // A prefix of the workspace's changeset that the server resolves to
  // another one leaves the workspace's state and conflicts alone.
  // Here the workspace's changeset is one the server no longer shows.
  Json unknown = before;
  // The two ids share eeee0000 and part after it, so the typed prefix fits both. Matching the
  // prefix against state.json would wrongly forget cs_eeee0000aaaa0000; the id in the server's
  // answer is what has to decide.
  unknown["current_changeset_id"] = "cs_eeee0000aaaa0000";
  WriteText(ws / ".tw/state.json", unknown.dump(2));
  Control("changeset.put", Json::parse(R"({"id": "cs_eeee0000bbbb0000", "status": "open", "author": "alice",
      "authoring_slice": {"account": "acme", "slice": "app"}})"));
  WriteConflicts(ws, "cs_eeee0000aaaa0000");
  r = TwIn(ws, {"cs", "abandon", "eeee0000"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The handle printed is the resolved changeset's own ten characters, eeee0000bb, and not the
  // eight that were typed.
  EXPECT_EQ(r.out, "abandoned changeset eeee0000bb\n");
  EXPECT_EQ(Changeset("cs_eeee0000bbbb0000")->status(), "abandoned");
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json"), unknown);
  EXPECT_TRUE(fs::exists(ws / ".tw/conflicts.json"));
  WriteText(ws / ".tw/state.json", before.dump(2));

  // A landed changeset is refused and nothing local changes.
  Control("changeset.set_status", {{"id", "cs_bbbb000011112222"}, {"status", "submitted"}});
  // The changeset was abandoned earlier in this test; setting its status to submitted turns it
  // into a landed one without a real submit.
  r = TwIn(ws, {"cs", "abandon", "cs_bbbb000011112222"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json"), before);

  // No argument outside a workspace: nothing abandoned.
  server().journal().Clear();
  r = Tw({"cs", "abandon"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // Counts this one method, so the check is about abandoning and does not forbid other requests.
  EXPECT_EQ(Calls("ChangesetService/AbandonChangeset"), 0u);
}

TEST_F(ReviewE2E, CheckStatusAndBlankUsersAreTestedBeforeAnyConnection) {
  Start();
  // No status, a word that is close but wrong, and a blank one all get the same error. The
  // changeset has not been put yet, so a command that asked the server first would fail with a
  // different message.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cs", "check", "cs_aaaa000011112222", "lint"},
           {"cs", "check", "cs_aaaa000011112222", "lint", "--status", "passed"},
           {"cs", "check", "cs_aaaa000011112222", "lint", "--status", " "}}) {
    RunResult r = Tw(args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err, "check status must be pass or fail\nhint: Pass --status pass or --status fail.\n");
  }
  // Blank users are refused the same way.
  for (const std::vector<std::string>& args : std::vector<std::vector<std::string>>{
           {"cs", "handoff", " "}, {"cs", "collaborators", "add", "cs_aaaa000011112222", "\t"}, {"cs", "collaborators", "rm", ""}}) {
    // The user is the last argument in each row: a space, a tab and an empty string. With handoff
    // it is the sole argument, so the changeset is left to the workspace, and the blank user must
    // be refused before that matters.
    RunResult r = Tw(args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err, "user is required\nhint: Pass a username or subject id.\n");
  }
  EXPECT_EQ(server().journal().Count(), 0u);

  // A valid status goes out as typed; the run shows in the status.
  PutOpen();
  // Spaces and capitals are ignored when the status is tested, but the text is passed on
  // unchanged. That is why the reply has "lint= PASS" and two spaces before aaaa000011.
  RunResult r = Tw({"cs", "check", " aaaa000011", "lint", "--status", " PASS"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "reported check lint= PASS for changeset  aaaa000011\n");
  EXPECT_EQ(LastRequest<api::ReportCheckResultRequest>("ChangesetService/ReportCheckResult").status(), " PASS");
  r = Tw({"cs", "status", "aaaa000011", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The server reads " PASS" as a pass and lists the run under its own word, passed.
  EXPECT_EQ(ParseJSON(r.out).value()["checks"][0]["status"], "passed");
  r = Tw({"cs", "check", "aaaa000011", "lint", "--status", "fail", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The JSON reply repeats the status that was sent, fail, and not a run status like the "passed"
  // above. It also names ps_1, which the command line did not give.
  EXPECT_EQ(ParseJSON(r.out).value(), Json::parse(R"({"changeset_id": "cs_aaaa000011112222", "patchset_id": "ps_1",
                                                      "check_name": "lint", "status": "fail"})"));
}

TEST_F(ReviewE2E, LinkNamesTheChangesetALandedCommitCameFrom) {
  Start();
  // The std::string around the first literal is needed: joining a plain literal and the kCommit
  // pointer with + would not compile.
  Control("changeset.put", Json::parse(std::string(R"({"id": "cs_aaaa000011112222", "title": "Landed", "status": "submitted",
      "commit_id": ")") + kCommit + R"(", "authoring_slice": {"account": "acme", "slice": "app"}})"));
  RunResult r = Tw({"cs", "link", kCommit});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "https://web.test/cs/aaaa000011\n");
  // The explanation goes to standard error so that standard output holds the bare link and can be
  // piped. In JSON the from_commit member tells the same thing.
  EXPECT_EQ(r.err, std::string(kCommit) + " is the commit changeset aaaa000011 landed as; this is the changeset's link.\n");
  r = Tw({"cs", "link", kCommit, "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value(),
            Json::parse(R"({"changeset": "aaaa000011", "changeset_id": "cs_aaaa000011112222",
                            "changeset_url": "https://web.test/cs/aaaa000011", "from_commit": true,
                            "status": "submitted", "title": "Landed"})"));
  // A hexadecimal handle prefix reads like a commit but names the changeset.
  r = Tw({"cs", "link", " aaaa0000 "});
  // The argument has spaces on both sides, so this also shows that it is trimmed before the
  // lookup.
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "https://web.test/cs/aaaa000011\n");
  EXPECT_EQ(r.err, "");
  // Thirteen hexadecimal digits could be a handle or a commit, and this one is neither, so the
  // message has to cover both readings.
  r = Tw({"cs", "link", "abcdef1234567", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Code(r), "changeset_not_found") << r.err;
  EXPECT_EQ(ParseJSON(r.err).value()["error"]["message"], "no changeset or landed commit abcdef1234567");
}

TEST_F(ReviewE2E, EditSendsOnlyWhatWasGivenAndAnEmptyDescriptionClears) {
  fs::path ws = CurrentWorkspace();
  // An empty value is an edit in its own right, distinct from leaving the flag out. The request
  // shows the difference through field presence: the title is unset, while the description is set
  // and empty.
  RunResult r = TwIn(ws, {"cs", "edit", "--description", ""});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // With the description cleared, the output has no description section rather than an empty one.
  EXPECT_EQ(r.out, "updated aaaa000011\ntitle: First\n");
  auto req = LastRequest<api::UpdateChangesetInfoRequest>("ChangesetService/UpdateChangesetInfo");
  EXPECT_FALSE(req.has_title());
  EXPECT_TRUE(req.has_description());
  EXPECT_EQ(Changeset("cs_aaaa000011112222")->description(), "");

  // A file name of "-" reads the description from standard input. The server keeps the escape
  // byte; the text output shows it as \x1b and indents each line by two spaces.
  r = Tw({"cs", "edit", "aaaa000011", "-m", "Second", "--description-file", "-"}, {.stdinData = "Line \x1b\nTwo"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "updated aaaa000011\ntitle: Second\ndescription:\n  Line \\x1b\n  Two\n");
  EXPECT_EQ(Changeset("cs_aaaa000011112222")->description(), "Line \x1b\nTwo");
  r = Tw({"cs", "edit", "aaaa000011", "--title", "Third", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The description is still the one from the previous edit, which shows that sending a title
  // alone leaves it in place.
  EXPECT_EQ(r.out, "{\n  \"changeset\": \"aaaa000011\",\n  \"description\": \"Line \\u001b\\nTwo\",\n  \"title\": \"Third\"\n}\n");

  server().journal().Clear();
  r = TwIn(ws, {"cs", "edit"});
  EXPECT_EQ(r.exitCode, 1);
  // Not naming any field is an error and not an empty update, and it is found before a request
  // goes out.
  EXPECT_EQ(r.err, "nothing to change\nhint: Pass --title, --description or --description-file.\n");
  EXPECT_EQ(server().journal().Count(), 0u);

  // Once submitted, the title is the landed commit's message.
  Control("changeset.set_status", {{"id", "cs_aaaa000011112222"}, {"status", "submitted"}});
  // The edit is refused, so the title stays "Third" from the last successful edit.
  r = TwIn(ws, {"cs", "edit", "-m", "Late"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(Changeset("cs_aaaa000011112222")->title(), "Third");
}

TEST_F(ReviewE2E, CollaboratorsAndHandOff) {
  fs::path ws = CurrentWorkspace();
  // Follows CurrentWorkspace because the server must already be running. bob can then be named by
  // username or by the subject id user_bob.
  ASSERT_FALSE(server().Seed(Json::parse(R"({"users": [{"username": "bob", "token": "tok-bob"}]})")));
  RunResult r = TwIn(ws, {"cs", "collaborators"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "no collaborators\n");
  r = Tw({"cs", "collaborator", "list", "aaaa000011", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The full record is fixed here: an empty list and an empty original_author are printed as such,
  // not left out.
  EXPECT_EQ(r.out,
            "{\n  \"author\": \"alice\",\n  \"changeset\": \"aaaa000011\",\n  \"changeset_id\": \"cs_aaaa000011112222\",\n"
            "  \"collaborators\": [],\n  \"original_author\": \"\"\n}\n");

  // One argument is the user, on the workspace's changeset.
  r = TwIn(ws, {"cs", "collaborators", "add", " bob "});
  // The user was typed with spaces around it; both the reply and the request carry the trimmed
  // name.
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "added bob as collaborator on aaaa000011\n");
  EXPECT_EQ(LastRequest<api::AddChangesetCollaboratorRequest>("ChangesetService/AddChangesetCollaborator").username(), "bob");
  r = Tw({"cs", "collaborators", "ls", "aaaa000011"});
  EXPECT_EQ(r.out, "bob\n") << r.Describe();
  // Removes by subject id the collaborator who was added by username, so both spellings must reach
  // the same person. delete is another word for rm.
  r = Tw({"cs", "collaborators", "delete", "aaaa000011", "user_bob", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value(), Json::parse(R"({"changeset": "aaaa000011", "changeset_id": "cs_aaaa000011112222", "collaborators": []})"));
  r = Tw({"cs", "collaborators", "add", "a", "b", "c"});
  EXPECT_EQ(r.exitCode, 1);
  // The argument rule in its text form, with the hint on a line of its own.
  EXPECT_EQ(r.err, "expected 1 to 2 argument(s), got 3\nhint: Usage: tw cs collaborators add [changeset] <user>\n");
  r = Tw({"cs", "collaborators", "add", "aaaa000011", "nobody"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();

  // The text names the author the server reports.
  r = TwIn(ws, {"cs", "handoff", "user_bob"});
  // The argument was user_bob, yet the line says bob: the name comes from the server's reply and
  // not from the command line. alice stays as original author because PutOpen made her the author.
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "handed off aaaa000011 to bob (original author: alice)\n");
  // Without a first author the reply has no original author.
  Control("changeset.put", Json::parse(R"({"id": "cs_dddd000011112222", "status": "open",
      "authoring_slice": {"account": "acme", "slice": "app"}})"));
  // This changeset was put without an author, so the handoff has no earlier author to record and
  // the text drops the part in brackets.
  r = Tw({"cs", "handoff", "dddd000011", "bob"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "handed off dddd000011 to bob\n");
  // The first author recorded is bob's, not the empty one.
  r = Tw({"cs", "handoff", "dddd000011", "alice", "--json"});
  // The author goes from none to bob to alice. original_author is bob, the first real one, so the
  // empty value from the first handoff must not have been kept as final.
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseJSON(r.out).value(),
            Json::parse(R"({"author": "alice", "changeset": "dddd000011", "changeset_id": "cs_dddd000011112222",
                            "original_author": "bob"})"));
}

}  // namespace
}  // namespace tw::e2e
