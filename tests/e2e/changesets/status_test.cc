// cs status (and --watch) through the real binary against the test server's
// changesets and check runs.
#include "changesets_e2e.h"

namespace tw::e2e {
namespace {

using testserver::Fault;

// Builds the changeset and its check runs separately, so a test can put the changeset again in
// another status. The current patchset is the second one, which is where the requirements sit.
class StatusE2E : public ChangesetsE2E {
 protected:
  // cs_aaaa000011112222 (aaaa000011) in `status` with patchsets ps_1 and
  // ps_2 (current), the second requiring one approval and the check lint.
  void Put(const std::string& status, const std::string& extra = "") {
    // The status, extra and base_ are pasted into JSON text, so extra has to be empty or start
    // with a comma. Each test here calls Checkout before Put, which talks to the running server.
    Control("changeset.put", Json::parse(R"({"id": "cs_aaaa000011112222", "title": "First", "status": ")" + status +
                                         R"(", "authoring_slice": {"account": "acme", "slice": "app"},
        "stack_id": "stack_1", "submit_blocked_reason": "BlockedOnStackParent")" + extra + R"(,
        "patchsets": [
          {"id": "ps_1", "number": 1, "base_commit_id": ")" + base_ + R"(",
           "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "data": "two\n"}]},
          {"id": "ps_2", "number": 2, "base_commit_id": ")" + base_ + R"(",
           "submit_requirements": {"required_approvals": 1, "required_checks": ["lint"]},
           "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "data": "three\n"}]}]})"));
  }
  void PutRuns() {
    // The runs are out of order on purpose. For lint, attempt 2 beats attempt 1, and of the two
    // runs with attempt 2 the later created_at wins: run_3 at second 3 over run_2 at second 2.
    // run_4 has the highest attempt but belongs to ps_1, so build must not show up. run_5 puts an
    // escape byte in a check name.
    Control("check.put_runs", Json::parse(R"({"runs": [
        {"id": "run_1", "changeset_id": "cs_aaaa000011112222", "patchset_id": "ps_2", "check_name": "lint",
         "attempt": 1, "status": "failed", "created_at": "2026-01-01T00:00:01Z"},
        {"id": "run_3", "changeset_id": "cs_aaaa000011112222", "patchset_id": "ps_2", "check_name": "lint",
         "attempt": 2, "status": "passed", "daemon_name": "ci-1", "created_at": "2026-01-01T00:00:03Z"},
        {"id": "run_2", "changeset_id": "cs_aaaa000011112222", "patchset_id": "ps_2", "check_name": "lint",
         "attempt": 2, "status": "running", "created_at": "2026-01-01T00:00:02Z"},
        {"id": "run_4", "changeset_id": "cs_aaaa000011112222", "patchset_id": "ps_1", "check_name": "build",
         "attempt": 3, "status": "passed", "created_at": "2026-01-01T00:00:04Z"},
        {"id": "run_5", "changeset_id": "cs_aaaa000011112222", "patchset_id": "ps_2", "check_name": "a\u001b[2Jtest",
         "attempt": 1, "status": "queued", "created_at": "2026-01-01T00:00:05Z"}]})"));
  }
};

TEST_F(StatusE2E, LatestRunPerCheckOfTheCurrentPatchset) {
  Checkout();
  Put("open");
  PutRuns();
  RunResult r = Tw({"cs", "status", "aaaa000011"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The checks come sorted by name, so run_5, put last, is printed first. The daemon is named for
  // lint, whose run has one.
  EXPECT_EQ(r.out,
            "changeset: aaaa000011\nstatus: open\ntitle: First\n"
            "submit_blocked_reason: base changeset has not landed\npatchset: 2\n"
            "submit_requirements:\n  required_approvals: 1\n  required_checks: lint\n"
            "checks:\n  a\\x1b[2Jtest: queued\n  lint: passed (on ci-1)\n");
  // The listing is asked for the current patchset, so older patchsets are left out by the request.
  EXPECT_EQ(LastRequest<api::ListCheckRunsRequest>("CheckService/ListCheckRuns").patchset_id(), "ps_2");

  // JSON: the record's own members, raw text, no dependency id.
  r = Tw({"cs", "status", "aaaa000011", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = ParseJSON(r.out).value();
  EXPECT_EQ(doc["changeset_id"], "cs_aaaa000011112222");
  EXPECT_EQ(doc["patchset_id"], "ps_2");
  EXPECT_EQ(doc["patchset_number"], 2);
  EXPECT_EQ(doc["submit_blocked_reason"], "base changeset has not landed");
  EXPECT_EQ(doc["submit_requirements"]["required_checks"], Json::array({"lint"}));
  EXPECT_FALSE(doc.contains("dependency_id"));
  EXPECT_EQ(doc["checks"], Json::parse(R"([{"name": "a\u001b[2Jtest", "status": "queued", "run_id": "run_5"},
      {"name": "lint", "status": "passed", "run_id": "run_3", "daemon": "ci-1"}])"));

  // A failing listing leaves the checks out and the status stands.
  server().faults().Add("CheckService/ListCheckRuns", Fault{.code = grpc::StatusCode::INTERNAL, .times = 1});
  // The fault applies to one call, the listing of this command. Checks are extra information here,
  // so losing them must not fail the command.
  r = Tw({"cs", "status", "aaaa000011"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find("\nchecks:"), std::string::npos) << r.out;
}

TEST_F(StatusE2E, QuietAnswersWithTheExitCode) {
  Checkout();
  struct Case {
    std::string status;
    std::vector<std::string> flags;
    int exitCode;
    bool json;
  };
  // With --quiet the exit code is the answer, and submitted is the one status here that gives 0.
  // Adding --json brings back the document, and then an open changeset also exits with 0.
  const std::vector<Case> cases = {
      {"submitted", {"--quiet"}, 0, false},
      {"open", {"--quiet"}, 1, false},
      {"abandoned", {"--quiet"}, 1, false},
      {"open", {"--quiet", "--json"}, 0, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status + " " + ::testing::PrintToString(c.flags));
    Put(c.status);
    PutRuns();
    std::vector<std::string> args = {"cs", "status", "cs_aaaa000011112222"};
    args.insert(args.end(), c.flags.begin(), c.flags.end());
    RunResult r = Tw(args);
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Describe();
    if (c.json) {
      EXPECT_EQ(ParseJSON(r.out).value()["status"], c.status);
    } else {
      EXPECT_EQ(r.out, "");
    }
    if (c.exitCode != 0) {
      EXPECT_EQ(r.err, "changeset is not submitted\nhint: Run tw cs status without --quiet for details.\n");
    }
  }
  // Landed or abandoned changesets have no check section and no listing.
  server().journal().Clear();
  // The journal was cleared just before because the rows above may have listed runs for the open
  // changeset.
  for (const char* status : {"submitted", "abandoned"}) {
    Put(status);
    RunResult r = Tw({"cs", "status", "aaaa000011", "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_FALSE(ParseJSON(r.out).value().contains("checks")) << status;
  }
  EXPECT_EQ(Calls("CheckService/ListCheckRuns"), 0u);
}

TEST_F(StatusE2E, WatchWaitsForTheLanding) {
  fs::path ws = Checkout();
  Put("pending_publish");
  // Sets how long the publication stays pending: with 2 the wait ends in a landing, whereas the
  // 1000000 used further down outlasts the timeout.
  store().pending()["cs_aaaa000011112222"] = 2;
  RunResult r = TwIn(ws, {"cs", "status", "aaaa000011", "--watch"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("status: submitted\n"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("\nchecks:"), std::string::npos) << r.out;
  // Progress goes to standard error, so standard output holds the final status and nothing about
  // the waiting.
  EXPECT_NE(r.err.find("pending_publish"), std::string::npos) << r.err;
  EXPECT_NE(Changeset("cs_aaaa000011112222")->commit_id(), "");
  EXPECT_EQ(Calls("CheckService/ListCheckRuns"), 0u);

  // Already landed: one read, no wait.
  server().journal().Clear();
  r = TwIn(ws, {"cs", "status", "aaaa000011", "--watch", "--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out + r.err, "");
  // An already landed changeset needs the one read that finds its status; a second would mean that
  // the wait had started.
  EXPECT_EQ(Calls("ChangesetService/GetChangeset"), 1u);

  // Abandoned: publish_failed at once; never landing: publish_timeout.
  Put("abandoned");
  r = Tw({"cs", "status", "aaaa000011", "--watch", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Code(r), "publish_failed") << r.err;
  // A failed wait must not leave a status document on standard output, where a script could take
  // it for a result.
  EXPECT_EQ(r.out, "");
  Put("pending_publish");
  store().pending()["cs_aaaa000011112222"] = 1000000;
  // The short timeout ends a wait that would otherwise go on for a million polls.
  r = Tw({"cs", "status", "aaaa000011", "--watch", "--watch-timeout", "20ms", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Code(r), "publish_timeout") << r.err;
  // Zero is refused with a unit too, so the test is on the value and not on the text "0".
  r = Tw({"cs", "status", "--watch-timeout", "0s"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("invalid --watch-timeout duration"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tw::e2e
