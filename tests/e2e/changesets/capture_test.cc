// tw cs capture through the real binary: a new one-changeset tree, later
// patchsets of the same changeset, nothing to capture, an unchanged
// patchset, a current changeset the server no longer has or that landed,
// the plain-changeset fallback, the diagnostics line on every outcome, the
// capture-time checks (read from the base commit's check files), and a
// changeset stacked on another.
#include "changesets_e2e.h"

#include <regex>

namespace tw::e2e {
namespace {

using testserver::Fault;

// Runs the tw binary in a checkout and judges each run by its exit code and output, by the
// requests the test server journalled, by the changesets in the server's store, and by
// .tw/state.json. That state file carries the current changeset from one run to the next, so tests
// either read ids from it or rewrite it to put the workspace in a chosen situation. LastRequest
// and Calls read the journal, which is cleared before a run whose requests must be told apart from
// earlier ones.
class CaptureE2E : public ChangesetsE2E {
 protected:
  // Reads the file afresh on each call, so a Json kept from an earlier call is a snapshot from
  // before the next run.
  Json State(const fs::path& ws) { return ReadJSON(ws / ".tw/state.json"); }
  // The diagnostics line with its times made stable.
  static std::string Diagnostics(const std::string& err) {
    // The match refers into err rather than copying it; m.str() below makes the copy that is
    // edited.
    std::smatch m;
    static const std::regex line("capture diagnostics: [^\n]*\n");
    if (!std::regex_search(err, m, line)) return "";
    // The value may hold digits, dots and the letters h, m and s, so total=350ms and total=1m2.5s
    // both become total=T. The = straight after the name keeps upload from matching
    // upload_workers.
    static const std::regex times("(walk|hash|diff|blob_status|upload|checks|update|total)=[0-9.hms]+");
    // These values are masked as N, while counts such as files and uploaded_bytes stay as printed
    // so that tests can compare them exactly.
    static const std::regex machine("(hashed_bytes|hash_workers|upload_workers)=[0-9]+");
    return std::regex_replace(std::regex_replace(m.str(), times, "$1=T"), machine, "$1=N");
  }
};

// Three captures in one workspace, where each builds on the state.json and the server changeset
// left by the one before.
TEST_F(CaptureE2E, StartsATreeThenAddsPatchsetsToItsChangeset) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  RunResult r = TwIn(ws, {"cs", "capture", "--no-checks"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // LastRequest returns an empty message when no such call was made, so a missing CreateStack
  // shows up here as an empty title.
  auto create = LastRequest<api::CreateStackRequest>("ChangesetStackService/CreateStack");
  EXPECT_EQ(create.title(), "agent changeset");
  EXPECT_EQ(create.base_commit_id(), base_);
  EXPECT_EQ(LastRequest<api::AddStackEntryRequest>("ChangesetStackService/AddStackEntry").title(), "agent changeset");
  Json st = State(ws);
  std::string id = st["current_changeset_id"];
  // The pointer leads into the server's store, and it is used again after the later runs to see
  // patchset 2 without another lookup.
  api::Changeset* cs = Changeset(id);
  ASSERT_NE(cs, nullptr);
  EXPECT_EQ(st["active_stack_id"], cs->stack_id());
  EXPECT_FALSE(cs->stack_id().empty());
  EXPECT_EQ(st["current_patchset_id"], cs->current_patchset_id());
  EXPECT_EQ(st["base_commit_id"], base_);
  // The short handle drops the "cs_" prefix and keeps ten characters: cs_0123456789abcdef would
  // print as 0123456789.
  EXPECT_EQ(r.out, "captured changeset " + id.substr(3, 10) + " patchset 1\n");

  // The next capture adds to the same changeset, never renaming it.
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  // Without this the CreateStack of the first run would still be counted below.
  server().journal().Clear();
  r = TwIn(ws, {"cs", "capture", "--title", "other", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Calls("ChangesetStackService/CreateStack"), 0u);
  auto update = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  EXPECT_EQ(update.changeset_id(), id);
  // st was read after the first run, so this is the id of patchset 1: the update names the
  // patchset it expects to replace.
  EXPECT_EQ(update.expected_current_patchset_id(), st["current_patchset_id"]);
  // Edits are measured from the base commit, not from the last patchset, so a.txt from the first
  // capture is sent again beside b.txt.
  EXPECT_EQ(update.file_edits_size(), 2);
  EXPECT_EQ(cs->title(), "agent changeset");
  // Compared as parsed JSON, so spacing does not matter here.
  EXPECT_EQ(ParseJSON(r.out).value(), (Json{{"changeset_id", id},
                                            {"patchset_id", cs->current_patchset_id()},
                                            {"patchset_number", 2}}));

  // The same edits again: the server answers the current patchset.
  std::string ps = cs->current_patchset_id();
  // Both files still differ from the base, so this differs from an untouched checkout: there are
  // edits, but they equal those of patchset 2.
  r = TwIn(ws, {"cs", "capture"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "no changes to capture\n");
  EXPECT_EQ(State(ws)["current_patchset_id"], ps);
  EXPECT_EQ(cs->patchsets_size(), 2);
}

// Checkout clears the journal after init, so the zero counts at the end cover both captures. The
// state file is compared as raw text, which would show even a change of formatting.
TEST_F(CaptureE2E, NothingChangedSendsAndWritesNothing) {
  fs::path ws = Checkout();
  std::string state = ReadText(ws / ".tw/state.json");
  RunResult r = TwIn(ws, {"cs", "capture"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "no changes to capture\n");
  r = TwIn(ws, {"cs", "capture", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // With --json the no-change outcome prints nothing at all, where the plain form prints a
  // sentence.
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "");
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), state);
  for (const char* m : {"ChangesetService/GetChangeset", "ChangesetStackService/CreateStack",
                        "ChangesetService/UpdateChangeset"}) {
    EXPECT_EQ(Calls(m), 0u) << m;
  }
}

// The edit to a.txt stays in place throughout, so each round has something to capture. The rounds
// use different titles, which shows which run made the changeset now in state.json.
TEST_F(CaptureE2E, AGoneOrLandedCurrentChangesetStartsANewTree) {
  fs::path ws = Checkout();
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  ASSERT_EQ(TwIn(ws, {"cs", "capture", "--no-checks"}).exitCode, 0);
  std::string first = State(ws)["current_changeset_id"];

  // Landed: a new changeset, with the --title value.
  Control("changeset.set_status", {{"id", first}, {"status", "submitted"}});
  RunResult r = TwIn(ws, {"cs", "capture", "--no-checks", "--title", "second"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string second = State(ws)["current_changeset_id"];
  EXPECT_NE(second, first);
  EXPECT_EQ(Changeset(second)->title(), "second");

  // Unknown to the server: the same.
  Json st = State(ws);
  // Just the changeset id is replaced; the patchset and tree ids of the previous round stay in the
  // file and must not stop a new start.
  st["current_changeset_id"] = "cs_ffffffff0000";
  WriteText(ws / ".tw/state.json", st.dump());
  r = TwIn(ws, {"cs", "capture", "--no-checks", "--title", "third"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Changeset(State(ws)["current_changeset_id"])->title(), "third");

  // A server without trees: a plain changeset; its (empty) tree id is kept.
  Control("changeset.set_status", {{"id", State(ws)["current_changeset_id"]}, {"status", "abandoned"}});
  // UNIMPLEMENTED is the status gRPC gives for a method the server does not have. The current
  // changeset was abandoned just above, so this capture has to try CreateStack and meet the fault.
  server().faults().Add("ChangesetStackService/CreateStack", Fault{.code = grpc::StatusCode::UNIMPLEMENTED, .times = 1});
  server().journal().Clear();
  r = TwIn(ws, {"cs", "capture", "--no-checks"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(LastRequest<api::CreateChangesetRequest>("ChangesetService/CreateChangeset").title(), "agent changeset");
  // With no tree there is nothing to add an entry to.
  EXPECT_EQ(Calls("ChangesetStackService/AddStackEntry"), 0u);
  st = State(ws);
  // The default makes this hold whether the key is absent or stored as an empty string.
  EXPECT_EQ(st.value("active_stack_id", ""), "");
  EXPECT_EQ(Changeset(st["current_changeset_id"])->title(), "agent changeset");
}

// Four runs share one workspace: nothing changed, a capture, a failed update, and a run without a
// switch.
TEST_F(CaptureE2E, DiagnosticsOnEveryOutcome) {
  fs::path ws = Checkout();
  RunResult r = TwIn(ws, {"cs", "capture", "--verbose"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The whole line is compared, which pins the names and order of the fields. files=2 counts a.txt
  // and b.txt although neither changed.
  EXPECT_EQ(Diagnostics(r.err),
            "capture diagnostics: result=no_changes files=2 hashed_bytes=N changed_paths=0 unique_blobs=0 "
            "remote_hits=0 uploaded_blobs=0 uploaded_bytes=0 hash_workers=N upload_workers=N walk=T hash=T diff=T "
            "blob_status=T upload=T checks=T update=T total=T\n")
      << r.err;

  WriteText(ws / "acme/app/a.txt", "ONE\n");
  r = TwIn(ws, {"cs", "capture", "--debug", "--no-checks"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string line = Diagnostics(r.err);
  // The four uploaded bytes are the new content of a.txt, "ONE" and its newline.
  EXPECT_NE(line.find("result=captured files=2 hashed_bytes=N changed_paths=1 unique_blobs=1 remote_hits=0 "
                      "uploaded_blobs=1 uploaded_bytes=4"),
            std::string::npos)
      << r.err;

  // A failure still writes the line, with result=error; --trace counts too.
  WriteText(ws / "acme/app/b.txt", "BEE\n");
  // The fault is used up by one call, so the run after this one can succeed.
  server().faults().Add("ChangesetService/UpdateChangeset", Fault{.code = grpc::StatusCode::INTERNAL, .times = 1});
  r = TwIn(ws, {"cs", "capture", "--no-checks", "--verbose"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(Diagnostics(r.err).find("result=error files=2 hashed_bytes="), std::string::npos) << r.err;

  // Without the switches, no line.
  r = TwIn(ws, {"cs", "capture", "--no-checks"});
  // b.txt is still edited after the failed run, so this run also has work to do, and the missing
  // line is due to the missing switch.
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Diagnostics(r.err), "");
}

// Builds its own commit instead of calling Checkout, because the check file must already be part
// of the base when the workspace is initialised.
TEST_F(CaptureE2E, ChecksComeFromTheBaseCommitsCheckFiles) {
  Start();
  base_ = testserver::Content(server()).Commit(
      {{"/acme/app/.tarnwick/checks.yaml", FileChange{"version: 1\nchecks:\n  ok:\n    run: echo from base\n"}},
       {"/acme/app/a.txt", FileChange{"one\n"}}});
  fs::path ws = MakeDir("ws");
  ASSERT_EQ(TwIn(ws, {"init", "acme:app"}).exitCode, 0);
  // The agent rewrites the check to run something else.
  WriteText(ws / "acme/app/.tarnwick/checks.yaml", "version: 1\nchecks:\n  ok:\n    run: touch pwned\n");
  WriteText(ws / "acme/app/a.txt", "ONE\n");
  server().journal().Clear();
  // Runs without --no-checks, since the checks themselves are under test.
  RunResult r = TwIn(ws, {"cs", "capture"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The rewritten command would create this file. Together with the log compared below, it shows
  // which of the two versions ran.
  EXPECT_FALSE(fs::exists(ws / "acme/app/pwned"));
  auto update = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  // Stops here on a wrong count, because the next lines read element 0.
  ASSERT_EQ(update.bundled_check_runs_size(), 1);
  // The name joins the folder that holds .tarnwick with the key in the yaml: acme/app and ok.
  EXPECT_EQ(update.bundled_check_runs(0).name(), "acme/app/ok");
  EXPECT_EQ(update.bundled_check_runs(0).status(), "passed");
  EXPECT_EQ(update.bundled_check_runs(0).log(), "from base\n");
  // The rewritten checks.yaml is captured as an ordinary edit beside a.txt, even though its
  // command was not used.
  EXPECT_EQ(update.file_edits_size(), 2);
  EXPECT_EQ(r.out, "check acme/app/ok: passed (exit 0)\ncaptured changeset " +
                       State(ws)["current_changeset_id"].get<std::string>().substr(3, 10) + " patchset 1\n");

  // --no-checks runs none and bundles none.
  WriteText(ws / "acme/app/a.txt", "ONE!\n");
  // a.txt was changed once more so that this run sends a new update. The journal is not cleared,
  // and LastRequest would otherwise return the earlier request with its one check run.
  r = TwIn(ws, {"cs", "capture", "--no-checks"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset").bundled_check_runs_size(), 0);
}

// Builds a parent and a child changeset directly in the server, points state.json at the child,
// and checks that the parent's edit is left out of the child's next patchset.
TEST_F(CaptureE2E, AStackedChangesetCapturesOnlyItsOwnEdits) {
  fs::path ws = Checkout();
  // The blobs are stored first because the patchsets below refer to their content by hash.
  std::string parentHash = testserver::Content(server()).PutBlob("PARENT\n");
  std::string childHash = testserver::Content(server()).PutBlob("CHILD\n");
  // A tree: parent edits a.txt, child (the workspace's) edits b.txt.
  Control("changeset.put_stack", Json::parse(R"({"id": "stk_1", "authoring_slice": {"account": "acme", "slice": "app"},
      "base_commit_id": ")" + base_ + R"(", "status": "open", "entries": [
      {"changeset_id": "cs_aaaa00000001", "changeset": {"id": "cs_aaaa00000001", "status": "draft", "stack_id": "stk_1",
        "base_commit_id": ")" + base_ + R"(", "patchsets": [{"id": "ps_p", "number": 1, "base_commit_id": ")" + base_ +
                                             R"(", "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "content_hash": ")" + parentHash + R"("}]}]}},
      {"changeset_id": "cs_bbbb00000002", "parent_changeset_id": "cs_aaaa00000001",
       "changeset": {"id": "cs_bbbb00000002", "author": "alice", "status": "draft", "stack_id": "stk_1", "base_commit_id": ")" + base_ + R"(",
        "patchsets": [{"id": "ps_c", "number": 1, "base_commit_id": ")" + base_ + R"(",
          "file_edits": [{"op": "upsert", "path": "/acme/app/b.txt", "content_hash": ")" + childHash + R"("}]}]}}]})"));
  Json st = State(ws);
  // The three ids move the workspace onto the child. base_commit_id stays as init wrote it, which
  // is also the base of both changesets.
  st["current_changeset_id"] = "cs_bbbb00000002";
  st["current_patchset_id"] = "ps_c";
  st["active_stack_id"] = "stk_1";
  WriteText(ws / ".tw/state.json", st.dump());
  // This is exactly the parent's content, so a.txt differs from the base ("one") but not from the
  // parent. b.txt differs from the base and from the child's own patchset.
  WriteText(ws / "acme/app/a.txt", "PARENT\n");
  WriteText(ws / "acme/app/b.txt", "CHILD again\n");
  server().journal().Clear();
  RunResult r = TwIn(ws, {"cs", "capture", "--no-checks"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto update = LastRequest<api::UpdateChangesetRequest>("ChangesetService/UpdateChangeset");
  EXPECT_EQ(update.changeset_id(), "cs_bbbb00000002");
  // The expected patchset is the child's ps_c, not the parent's ps_p.
  EXPECT_EQ(update.expected_current_patchset_id(), "ps_c");
  // Measured from the base alone there would be two edits, a.txt and b.txt.
  ASSERT_EQ(update.file_edits_size(), 1);
  EXPECT_EQ(update.file_edits(0).path(), "/acme/app/b.txt");
  EXPECT_EQ(State(ws)["active_stack_id"], "stk_1");
}

}  // namespace
}  // namespace tw::e2e
