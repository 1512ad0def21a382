// tw cs submit and cs create --submit through the real binary: landing the
// workspace's own changeset (the three files), a server merge or other
// landings keeping the base, another changeset landing nothing, the wait for
// required checks and for publication, the conflict guard, the outputs.
#include "changesets_e2e.h"
#include "proto/core/v1/repository.pb.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

// Works with real workspaces: the helper makes a changeset through tw, and the tests then compare
// the workspace's metadata with what the server holds. id_ and handle_ describe the changeset made
// last.
class SubmitE2E : public ChangesetsE2E {
 protected:
  // Runs before each test body, so the setting is in place before the first command.
  void SetUp() override { SetEnv("TW_TEST_WAIT_SCALE", "0"); }

  // A checkout with a changeset editing a.txt and adding c.txt; the first
  // one starts the server.
  fs::path WithChangeset() {
    fs::path ws;
    // The counter is compared before it is raised. The first call sees 0 and checks out; the
    // second sees 1, and by then the count is 2, so its directory is ws2.
    if (workspaces_++ == 0) {
      ws = Checkout();
    } else {
      ws = MakeDir("ws" + std::to_string(workspaces_));
      RunResult init = TwIn(ws, {"init", "acme:app"});
      // EXPECT and not ASSERT, because a fatal assertion cannot be used in a function that returns
      // a value.
      EXPECT_EQ(init.exitCode, 0) << init.Describe();
    }
    WriteText(ws / "acme/app/a.txt", "ONE\n");
    // The number makes c.txt differ between workspaces. Once a first changeset has landed, a.txt
    // already reads "ONE" in the new base, and c.txt is what still gives the second changeset an
    // edit.
    WriteText(ws / "acme/app/c.txt", "sea " + std::to_string(workspaces_) + "\n");
    RunResult r = TwIn(ws, {"cs", "create", "-m", "first"});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    // Overwritten by each call, so a test with two workspaces has to read the first one's values
    // before making the second.
    id_ = ReadJSON(ws / ".tw/state.json")["current_changeset_id"];
    // Skips the three characters "cs_" and takes the next ten.
    handle_ = id_.substr(3, 10);
    // Leaves the journal to the command under test, which the exact call counts below rely on.
    server().journal().Clear();
    return ws;
  }
  // The three files the landing writes, as text.
  std::string Meta(const fs::path& ws) {
    // Joining the raw text means that a rewrite with the same meaning but other formatting also
    // counts as a change.
    return ReadText(ws / ".tw/slice.json") + ReadText(ws / ".tw/state.json") + ReadText(ws / ".tw/base_snapshot.json");
  }
  std::string Head() { return testserver::Content(server()).Head(); }

  std::string id_, handle_;
  int workspaces_ = 0;
};

TEST_F(SubmitE2E, LandsTheWorkspacesOwnChangesetAndMovesItsBase) {
  fs::path ws = WithChangeset();
  Json stateBefore = ReadJSON(ws / ".tw/state.json");
  RunResult r = TwIn(ws, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string landed = Changeset(id_)->commit_id();
  ASSERT_FALSE(landed.empty());
  // Nothing else has landed in this test, so the changeset's commit is also the head of the main
  // line.
  EXPECT_EQ(landed, Head());
  EXPECT_EQ(r.out, "submitted changeset " + handle_ + " to refs/global/main\nview: https://web.test/cs/" + handle_ +
                       "\nlanded as commit " + landed + " (a commit id, not a changeset id; share the view link)\n");
  EXPECT_EQ(r.err, "");

  Json state = ReadJSON(ws / ".tw/state.json");
  EXPECT_EQ(state["base_commit_id"], landed);
  // The landing moves the base but does not forget the changeset: both ids stay as they were.
  EXPECT_EQ(state["current_changeset_id"], stateBefore["current_changeset_id"]);
  EXPECT_EQ(state["current_patchset_id"], stateBefore["current_patchset_id"]);
  EXPECT_EQ(ReadJSON(ws / ".tw/slice.json")["base_commit_id"], landed);
  Json snap = ReadJSON(ws / ".tw/base_snapshot.json");
  EXPECT_EQ(snap["commit_id"], landed);
  const Json& files = snap["files"];
  // Three kinds of entry are covered: a.txt was edited, c.txt is new and so also needs its
  // relative path, without the leading slash, and b.txt was not touched and must be carried over
  // from the old base.
  EXPECT_EQ(files["/acme/app/a.txt"]["content_hash"], testserver::ContentModel::ContentHash("ONE\n"));
  EXPECT_EQ(files["/acme/app/c.txt"]["content_hash"], testserver::ContentModel::ContentHash("sea 1\n"));
  EXPECT_EQ(files["/acme/app/c.txt"]["rel_path"], "acme/app/c.txt");
  EXPECT_EQ(files["/acme/app/b.txt"]["content_hash"], testserver::ContentModel::ContentHash("bee\n"));
  // Nothing was downloaded: the new base came from the old one and the edits.
  EXPECT_EQ(Calls("RepositoryService/Checkout"), 0u);
  EXPECT_EQ(Calls("RepositoryService/ReadFiles"), 0u);
  // One commit read is expected when the landing may move the base.
  // AnotherChangesetLandsNothingHere expects none.
  EXPECT_EQ(Calls("RepositoryService/GetCommit"), 1u);

  // The workspace now agrees with its new base: status shows nothing to do.
  r = TwIn(ws, {"cs", "create", "--if-changed"});
  // This is the practical test of the new base: a stale snapshot would make a.txt and c.txt look
  // changed again and create another changeset.
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "nothing changed; no changeset created\n");
}

TEST_F(SubmitE2E, MachineOutputHasEveryMemberAndQuietStillLands) {
  fs::path ws = WithChangeset();
  // A prefix of the id as typed names the changeset; the record says both.
  std::string typed = id_.substr(0, 9);
  // typed is "cs_" and six more characters. The changeset member and both links keep that short
  // form, while changeset_id has the full id. Given together with --json, --quiet does not
  // suppress the record.
  RunResult r = TwIn(ws, {"cs", "submit", typed, "--json", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string landed = Changeset(id_)->commit_id();
  // The whole object is compared, so a surplus member fails just like a missing one.
  Json want = {{"changeset", typed.substr(3)},
               {"changeset_id", id_},
               {"changeset_url", "https://web.test/cs/" + typed.substr(3)},
               {"commit_id", landed},
               {"new_ref_commit_id", landed},
               {"status", "submitted"},
               {"target_ref", "refs/global/main"},
               {"web_url", "https://web.test/cs/" + typed.substr(3)}};
  EXPECT_EQ(ParseJSON(r.out).value(), want);
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], landed);

  // Quiet without machine output prints nothing, yet lands.
  ws = MakeDir("ws2");
  // Set up by hand to edit b.txt instead. ws2 is also the name WithChangeset would take on its
  // second call, so adding such a call to this test would land in the same directory.
  ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  ASSERT_EQ(TwIn(ws, {"cs", "create"}).exitCode, 0);
  r = TwIn(ws, {"cs", "submit", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  // With no output to go by, the moved base is the sign that the landing was completed.
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], Head());
}

TEST_F(SubmitE2E, MovedMainLineKeepsTheBase) {
  fs::path ws = WithChangeset();
  std::string before = Meta(ws);
  // Someone else landed meanwhile: the server merges onto the new head.
  testserver::Content(server()).Commit({{"/acme/app/other.txt", FileChange{"x\n"}}});
  // The commit was made after the changeset, so the head is no longer the changeset's base and the
  // server has to merge.
  RunResult r = TwIn(ws, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Changeset(id_)->patchsets_size(), 2);
  // The second patchset is the server's merge and is not what the workspace contains. Moving the
  // base to it would count other.txt as part of the base although the workspace has no such file,
  // hence the hint to sync.
  EXPECT_EQ(Changeset(id_)->patchsets(1).kind(), "submit_merge");
  EXPECT_EQ(r.err,
            "the base had moved, so the server merged this changeset onto the latest base before landing it; run tw "
            "sync to bring the merge into this workspace\n");
  EXPECT_EQ(Meta(ws), before);

  // Machine output keeps the note off standard error.
  ws = WithChangeset();
  // Taken again because the second workspace has its own metadata files.
  before = Meta(ws);
  testserver::Content(server()).Commit({{"/acme/app/other2.txt", FileChange{"y\n"}}});
  r = TwIn(ws, {"cs", "submit", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(Meta(ws), before);
}

TEST_F(SubmitE2E, LandingAfterOtherLandingsKeepsTheBase) {
  fs::path ws = WithChangeset();
  std::string before = Meta(ws);
  // The changeset lands on the head, but publication takes a while, and
  // another landing follows before the client reads the main line.
  Control("changeset.behaviour", {{"publish_polls", 2}});
  // Replaces the server's answer for this method. The handler commits late.txt before it replies,
  // so whatever head the client reads is already newer than the changeset's own commit. This
  // produces the race in a fixed order.
  server().Handle<api::GetRefRequest, api::Ref>(
      "RepositoryService/GetRef", [this](testserver::CallCtx&, const api::GetRefRequest&, api::Ref* out) {
        std::string later = testserver::Content(server()).Commit({{"/acme/app/late.txt", FileChange{"z\n"}}});
        out->set_commit_id(later);
        return grpc::Status::OK;
      });
  RunResult r = TwIn(ws, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The wait reports each status as it is reached, pending first and then submitted. No note about
  // a merge appears, since the server did not have to make one.
  EXPECT_EQ(r.err,
            "changeset " + handle_ + " status: pending_publish\nchangeset " + handle_ +
                " status: submitted\n");
  // Its own commit sits right on the base: the workspace lands under it,
  // not under the later head.
  std::string own = Changeset(id_)->commit_id();
  EXPECT_NE(own, Head());
  // The base does move here. Taking the head instead would claim late.txt, which this workspace
  // never received.
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], own);
  EXPECT_NE(Meta(ws), before);
}

TEST_F(SubmitE2E, APatchsetWithoutContentHashesWritesNothing) {
  fs::path ws = WithChangeset();
  std::string before = Meta(ws);
  // The server lands the changeset but describes its edits without hashes.
  server().Handle<api::GetChangesetRequest, api::Changeset>(
      "ChangesetService/GetChangeset", [this](testserver::CallCtx&, const api::GetChangesetRequest& req, api::Changeset* out) {
        *out = *Changeset(req.changeset_id());
        // Changes the copy that is sent out; the stored changeset keeps its hashes, so the direct
        // look at it below is unaffected.
        for (auto& ps : *out->mutable_patchsets()) {
          for (auto& e : *ps.mutable_file_edits()) e.clear_content_hash();
        }
        return grpc::Status::OK;
      });
  RunResult r = TwIn(ws, {"cs", "submit", "--json"});
  // The command fails although the changeset has landed. Without the hashes no new snapshot can be
  // worked out, and the unchanged files show that this is found before the first of the three is
  // written.
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(Code(r), "invalid_patchset") << r.err;
  EXPECT_EQ(Changeset(id_)->status(), "submitted");
  EXPECT_EQ(Meta(ws), before);
}

TEST_F(SubmitE2E, AnotherChangesetLandsNothingHere) {
  fs::path ws = WithChangeset();
  std::string before = Meta(ws);
  // Another changeset whose handle is a prefix of this one's id: the
  // selector looks like this workspace's changeset, the server says which.
  std::string prefix = id_.substr(3, 8);
  // cs_other gets as its handle the first eight characters of this workspace's own handle. The
  // prefix alone would point to the current changeset, so the id in the server's reply has to
  // settle it.
  Control("changeset.put",
          Json::parse(R"({"id": "cs_other", "handle": ")" + prefix + R"(", "authoring_slice": {"account": "acme",
            "slice": "app"}, "status": "draft", "patchsets": [{"id": "ps_o", "number": 1, "base_commit_id": ")" +
                      base_ + R"(", "file_edits": [{"op": "upsert", "path": "/acme/app/o.txt", "data": "o\n"}]}]})"));
  // A conflict record with an empty patchset blocks the workspace's own changeset, as
  // ConflictGuardByPatchset shows. This one names cs_other and must not stop the submit.
  WriteText(ws / ".tw/conflicts.json",
            Json{{"changeset_id", "cs_other"}, {"patchset_id", ""},
                 {"conflicts", Json::array({Json{{"path", "/acme/app/a.txt"}}})}}
                .dump());
  RunResult r = TwIn(ws, {"cs", "submit", prefix});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Changeset("cs_other")->status(), "submitted");
  // The workspace's own changeset must still be a draft, which rules out that both were submitted.
  EXPECT_EQ(Changeset(id_)->status(), "draft");
  EXPECT_EQ(Meta(ws), before);
  // The base cannot move for someone else's changeset, so there is no reason to read its commit.
  EXPECT_EQ(Calls("RepositoryService/GetCommit"), 0u);
}

TEST_F(SubmitE2E, ConflictGuardByPatchset) {
  fs::path ws = WithChangeset();
  std::string ps = ReadJSON(ws / ".tw/state.json")["current_patchset_id"];
  // Writes a record for the workspace's own changeset; just the patchset varies between the cases.
  auto conflicts = [&](const std::string& patchset) {
    WriteText(ws / ".tw/conflicts.json",
              Json{{"changeset_id", id_}, {"patchset_id", patchset},
                   {"conflicts", Json::array({Json{{"path", "/acme/app/a.txt"}}})}}
                  .dump());
  };
  // An empty patchset id blocks like the current one: a record that does not say which patchset it
  // belongs to is taken to apply. Both rounds can share the workspace because neither gets as far
  // as submitting.
  for (const std::string& p : {std::string(), ps}) {
    conflicts(p);
    RunResult r = TwIn(ws, {"cs", "submit"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(r.err,
              "workspace has unresolved sync conflicts\nhint: Resolve conflicts and run tw cs update before "
              "submitting.\n");
    EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 0u);
  }
  // Conflicts of an older patchset do not block, and stay as they are.
  conflicts("ps_older");
  // Read back after writing, so that the comparison at the end shows the submit neither removed
  // nor rewrote the record.
  std::string text = ReadText(ws / ".tw/conflicts.json");
  RunResult r = TwIn(ws, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ReadText(ws / ".tw/conflicts.json"), text);
}

TEST_F(SubmitE2E, NoWatchReportsTheAcceptanceAndWritesNothing) {
  fs::path ws = WithChangeset();
  std::string before = Meta(ws);
  // Keeps the changeset in pending_publish for a while, so that returning early can be told from
  // having waited.
  Control("changeset.behaviour", {{"publish_polls", 3}});
  RunResult r = TwIn(ws, {"cs", "submit", "--no-watch"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "submit accepted for " + handle_ + "; status: pending_publish\nRun tw cs status --watch " + handle_ +
                       " to wait for publish.\nview: https://web.test/cs/" + handle_ + "\n");
  EXPECT_EQ(Meta(ws), before);
  // A single read, where a wait would need several. The metadata stays as it was because the
  // landing has not happened yet.
  EXPECT_EQ(Calls("ChangesetService/GetChangeset"), 1u);
}

TEST_F(SubmitE2E, PublishWaitFailures) {
  // setup is a function and not plain data because each case combines server behaviour and faults
  // in its own way.
  struct {
    const char* name;
    std::function<void()> setup;
    std::string code;
  } cases[] = {
      {"publish fails",
       [this] { Control("changeset.behaviour", {{"publish_polls", 2}, {"publish_fail_status", "rejected"}}); },
       "publish_failed"},
      {"GetRef fails",
       [this] {
         Control("changeset.behaviour", {{"publish_polls", 1}});
         // Here the publication itself succeeds and the read of the main line after it fails. The
         // workspace must still be left as it was.
         server().faults().Add("RepositoryService/GetRef", Fault{.code = grpc::StatusCode::INTERNAL, .times = 1});
       },
       "command_failed"},
      {"GetChangeset fails in the wait",
       [this] {
         Control("changeset.behaviour", {{"publish_polls", 3}});
         // The faults are used up in order. The first has the code OK and takes up the first read,
         // so that NOT_FOUND hits the second one, inside the wait.
         server().faults().Add("ChangesetService/GetChangeset", Fault{.code = grpc::StatusCode::OK, .times = 1});
         server().faults().Add("ChangesetService/GetChangeset",
                                 Fault{.code = grpc::StatusCode::NOT_FOUND, .message = "gone", .times = 1});
       },
       "not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path ws = WithChangeset();
    std::string before = Meta(ws);
    // Has to follow WithChangeset: the faults last for one call each and could be used up by the
    // commands that prepare the workspace.
    c.setup();
    RunResult r = TwIn(ws, {"cs", "submit", "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(Code(r), c.code) << r.err;
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(Meta(ws), before);
    // Resets the server before the next case, whose workspace is made through the same server and
    // must not meet leftover faults or delays.
    server().faults().Clear();
    Control("changeset.behaviour", {{"publish_polls", 0}, {"publish_fail_status", ""}});
  }
}

TEST_F(SubmitE2E, RetriesWhileARequiredCheckHasNoResult) {
  fs::path ws = WithChangeset();
  // The slice requires "build" from the next patchset on.
  testserver::Slice* slice = server().model().FindSlice("acme", "app");
  // The first patchset was made before this requirement, so the update below is needed to get a
  // patchset that carries it.
  slice->requiredChecks = {"build"};
  WriteText(ws / "acme/app/a.txt", "ONE more\n");
  ASSERT_EQ(TwIn(ws, {"cs", "update"}).exitCode, 0);
  // One step is used per attempt to submit: queued and running are both refused as having no
  // result yet, and passed lets the third attempt land. That gives the three submit calls counted
  // below.
  Control("check.script", Json::parse(R"({"changeset_id": ")" + id_ + R"(", "check_name": "build",
      "steps": [{"status": "queued"}, {"status": "running", "duration_ms": 300}, {"status": "passed"}]})"));
  server().journal().Clear();
  RunResult r = TwIn(ws, {"cs", "submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The waiting line is printed once, not per attempt, and the running step adds its own line with
  // the scripted 300ms.
  EXPECT_EQ(r.err, "waiting for required check \"build\" to pass...\ncheck build: running (300ms)\n");
  EXPECT_EQ(Calls("ChangesetService/SubmitChangeset"), 3u);
  EXPECT_EQ(ReadJSON(ws / ".tw/state.json")["base_commit_id"], Changeset(id_)->commit_id());
}

TEST_F(SubmitE2E, AFailingRequiredCheckStopsWithItsLogTail) {
  fs::path ws = Checkout();
  // Set before the changeset is created, so its first patchset already requires build and no
  // update is needed.
  server().model().FindSlice("acme", "app")->requiredChecks = {"build"};
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  ASSERT_EQ(TwIn(ws, {"cs", "create"}).exitCode, 0);
  // Filled in by hand because this test does not go through WithChangeset; the script and the run
  // lookup below need it.
  id_ = ReadJSON(ws / ".tw/state.json")["current_changeset_id"];
  std::string before = Meta(ws);
  // The check fails at the second attempt: the server's refusal names it,
  // and its log tail comes first. Server text is escaped.
  Control("check.script", Json::parse(R"({"changeset_id": ")" + id_ + R"(", "check_name": "build",
      "steps": [{"status": "queued"}, {"status": "failed", "summary": "exit 1", "log": "compiling\nerror: \u001b[2Jboom"}]})"));
  RunResult r = TwIn(ws, {"cs", "submit"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  auto runs = store().checkRuns()[id_];
  // One run, although there were two attempts: the steps move a single run forward instead of
  // starting new ones. The ASSERT guards the access to runs[0].
  ASSERT_EQ(runs.size(), 1u);
  std::string run = runs[0].id();
  // The order matters to a reader of the terminal: the wait, the log tail, and the server's
  // refusal as the last line. The run id is in the text, so it has to be read from the store.
  EXPECT_EQ(r.err, "waiting for required check \"build\" to pass...\n--- last lines of build (" + run +
                       "); full log: tw check logs " + run + " ---\ncompiling\nerror: \\x1b[2Jboom\n" +
                       "required check \"build\" is failing\n");
  EXPECT_EQ(Meta(ws), before);
}

TEST_F(SubmitE2E, AFailingCheckWithoutLogIsNamedAndQuietPrintsNothing) {
  fs::path ws = Checkout();
  server().model().FindSlice("acme", "app")->requiredChecks = {"build"};
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  ASSERT_EQ(TwIn(ws, {"cs", "create"}).exitCode, 0);
  id_ = ReadJSON(ws / ".tw/state.json")["current_changeset_id"];
  std::string ps = Changeset(id_)->current_patchset_id();
  // The refusal names build; its latest run on the current patchset has
  // no log, an older attempt has one.
  Control("check.put_runs", Json{{"runs", Json::array({Json{{"id", "run_old"}, {"changeset_id", id_},
                                                             {"patchset_id", ps}, {"check_name", "build"},
                                                             {"status", "failed"}, {"attempt", 1}},
                                                        Json{{"id", "run_new"}, {"changeset_id", id_},
                                                             {"patchset_id", ps}, {"check_name", "build"},
                                                             {"status", "failed"}, {"attempt", 2},
                                                             {"summary", " exit 2 "}}})}});
  // The log belongs to the older attempt. Showing it would explain the wrong failure, so the
  // output must name run_new and leave out "old output".
  Control("check.log", Json{{"run_id", "run_old"}, {"text", "old output"}});
  RunResult r = TwIn(ws, {"cs", "submit"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The summary " exit 2 " appears trimmed in brackets. There is no waiting line, since the check
  // has already failed when the submit starts.
  EXPECT_EQ(r.err, "failing check build (run_new) (exit 2); inspect: tw check logs run_new\n"
                   "required check \"build\" is failing\n");
  // Can be run again on the same workspace because the first submit was refused. Quiet drops the
  // help about the run and keeps the error itself.
  r = TwIn(ws, {"cs", "submit", "--quiet"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.err, "required check \"build\" is failing\n");
}

TEST_F(SubmitE2E, CreateWithSubmitLandsAndPrintsOnlyTheSubmission) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  // One command creates and lands. The output below is compared whole, so any line about the
  // creation would fail it.
  RunResult r = TwIn(ws, {"cs", "create", "-m", "one go", "--submit"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json state = ReadJSON(ws / ".tw/state.json");
  std::string id = state["current_changeset_id"];
  // Worked out here as WithChangeset does it, since that helper would already have created the
  // changeset.
  std::string handle = id.substr(3, 10);
  std::string landed = Changeset(id)->commit_id();
  EXPECT_EQ(r.out, "submitted changeset " + handle + " to refs/global/main\nview: https://web.test/cs/" + handle +
                       "\nlanded as commit " + landed + " (a commit id, not a changeset id; share the view link)\n");
  // The state was read after the command, so it shows both steps: the id from the creation and the
  // base moved by the landing.
  EXPECT_EQ(state["base_commit_id"], landed);
}

TEST_F(SubmitE2E, NothingToSubmitFailsBeforeAnyConnection) {
  fs::path ws = Checkout();
  // A fresh checkout has a workspace but no current changeset, which gives another error than
  // having no workspace at all, tested next.
  RunResult r = TwIn(ws, {"cs", "submit"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "no current changeset in workspace\nhint: Run tw cs create first or pass a changeset id.\n");
  r = TwIn(MakeDir("elsewhere"), {"cs", "submit"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not in a tarnwick workspace"), std::string::npos) << r.err;
  // Covers both failures at once: each can be told from local files, so the server is not
  // contacted.
  EXPECT_EQ(server().journal().Count(), 0u);
}

}  // namespace
}  // namespace tw::e2e
