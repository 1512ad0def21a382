// The required-check waits against the in-process test server, with an
// injected clock and sleep: the retry loop's attempts and lines, a failing
// required check with its log tail, the time running out, and the warning
// about an offline CI daemon.
#include "changesets/check_watch.h"

#include <sstream>

#include <grpcpp/channel.h>
#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/runner.h"
#include "proto/core/v1/changeset.grpc.pb.h"
#include "rpc/call.h"
#include "server/changeset_model.h"
#include "server/fault.h"
#include "server/test_server.h"

namespace tw::changesets {
namespace {

namespace v1 = tarnwick::core::v1;
using std::chrono::milliseconds;

// The table pins the edges: 0 and -5 give an empty text, 999 is the last value shown in
// milliseconds, 1000 is the first in seconds, and 61300 stays in seconds instead of turning into
// minutes.
TEST(CheckWatchText, DurationsAndFailedStatuses) {
  struct {
    int64_t ms;
    const char* want;
  } durations[] = {{0, ""}, {-5, ""}, {999, "999ms"}, {1000, "1.0s"}, {61300, "61.3s"}};
  for (const auto& c : durations) EXPECT_EQ(c.want, formatCheckRunDuration(c.ms)) << c.ms;
  // Case and surrounding blanks must not matter, but the spelling does: "canceled" with one l
  // counts as failed, while "cancelled" in the next line does not.
  for (const char* s : {"failed", " Errored ", "CANCELED"}) EXPECT_TRUE(isFailedCheckStatus(s)) << s;
  for (const char* s : {"passed", "queued", "", "cancelled"}) EXPECT_FALSE(isFailedCheckStatus(s)) << s;
}

// Builds a run in memory for the tests that need no server. The defaults leave duration, id and
// summary unset, so a test names just the parts it expects to see printed.
v1::CheckRun run(const std::string& name, const std::string& status, int64_t ms = 0, const std::string& id = "",
                 const std::string& summary = "") {
  v1::CheckRun r;
  r.set_check_name(name);
  r.set_status(status);
  r.set_duration_ms(ms);
  r.set_id(id);
  r.set_summary(summary);
  return r;
}

TEST(CheckProgressWatch, PrintsChangesAndStopsAtAFailingRequiredCheck) {
  std::ostringstream out;
  // The function for the required checks can be null here because observe receives the required
  // set as an argument.
  checkProgressWatch w(&out, nullptr);
  const std::set<std::string> required = {"build"};
  // Queued from the first look prints nothing; a status change does.
  ASSERT_FALSE(w.observe("cs_abcdef0123456", "build", required, {run("build", "queued")}));
  // The first look stored "queued" for this changeset and check, so "running" is a change. With a
  // single run in the list, the line carries the duration and no passed count.
  ASSERT_FALSE(w.observe("cs_abcdef0123456", "build", required, {run("build", "running", 400)}));
  // Only a first look at "queued" is silent. Falling back to it from "running" is a change like
  // any other and prints a line.
  ASSERT_FALSE(w.observe("cs_abcdef0123456", "build", required, {run("build", "queued")}));
  // Two checks: the duration with the passed count; a failing check that
  // is neither required nor pending only prints.
  ASSERT_FALSE(w.observe("cs_abcdef0123456", "build", required,
                         {run("build", "running", 1500), run("lint", "failed", 0, "run_9", "bad \x1b[31mstyle")}));
  // In the third line the total of 2 counts the failed lint run too. The escape byte in the
  // summary comes out as the four visible characters \x1b, so a summary cannot drive the terminal.
  EXPECT_EQ(
      "check build: running (400ms)\n"
      "check build: queued\n"
      "check build: running (1.5s, 0/2 passed)\n"
      "check lint: failed (run_9; bad \\x1b[31mstyle)\n",
      out.str());
  // The failed lint run was neither required nor pending, so it must not be recorded as the run
  // that ended the wait.
  EXPECT_EQ(nullptr, w.failingRun());

  // The same watch goes on, so its stored statuses still apply. This time the failed run is the
  // required check, which turns the look into an error.
  Err e = w.observe("cs_abcdef0123456", "build", required,
                    {run("build", "failed", 2000, "run_7", "exit 1"), run("lint", "skipped")});
  ASSERT_TRUE(e);
  auto coded = AsError(e);
  ASSERT_TRUE(coded);
  EXPECT_EQ("required_check_failed", coded->Code);
  EXPECT_EQ("required check \"build\" failed (exit 1)", coded->Message);
  // The rerun command shortens the changeset id: cs_abcdef0123456 loses its prefix and keeps the
  // first ten characters, abcdef0123.
  EXPECT_EQ("Run tw check logs run_7 to inspect, or tw check rerun abcdef0123 build to retry.", coded->Hint);
  ASSERT_NE(nullptr, w.failingRun());
  // The pointer refers to a copy held by the watch, so it outlives the temporary vector given to
  // observe but not the watch itself.
  EXPECT_EQ("run_7", w.failingRun()->id());

  // Without a run id, the short hint; the pending check counts as required.
  checkProgressWatch quiet(nullptr, nullptr);
  // The required set is empty, so the failure can only come from the pending name. The message
  // shows "Canceled" in lower case and, without a summary, has no parentheses. Printing is off,
  // yet the error is still returned.
  e = quiet.observe("cs_abcdef0123456", "deploy", {}, {run("deploy", "Canceled")});
  ASSERT_TRUE(e);
  EXPECT_EQ("required check \"deploy\" canceled", AsError(e)->Message);
  EXPECT_EQ("Run tw check rerun abcdef0123 deploy to retry.", AsError(e)->Hint);
}

TEST(LastSeenPhrase, TimeDateAndAge) {
  const SysTime at = *ParseRFC3339("2026-12-12T14:05:30Z");
  // Ages are measured to 14:05:30 and rounded down. 14:04:00 is 90 seconds back, so 1m.
  // 09:05:30.123+02:00 is 07:05:30.123 UTC, just short of seven hours back, so 6h. 23:59 the day
  // before is 14h 6m 30s back, so 14h, and gets its date because the UTC day differs. 47 hours
  // stay hours, while 49 become 2d.
  struct {
    const char* name;
    const char* lastSeen;
    const char* want;
  } cases[] = {
      {"90 seconds", "2026-12-12T14:04:00Z", " (last seen 14:04 UTC, 1m ago)"},
      {"under a minute", "2026-12-12T14:05:10Z", " (last seen 14:05 UTC)"},
      {"in the future", "2026-12-12T14:09:00Z", " (last seen 14:09 UTC)"},
      {"offset, fraction, rounded down", "2026-12-12T09:05:30.123+02:00", " (last seen 07:05 UTC, 6h ago)"},
      {"blanks around", " 2026-12-12T14:00:30Z ", " (last seen 14:00 UTC, 5m ago)"},
      {"yesterday by date", "2026-12-11T23:59:00Z", " (last seen 2026-12-11 23:59 UTC, 14h ago)"},
      {"47 hours", "2026-12-10T15:05:30Z", " (last seen 2026-12-10 15:05 UTC, 47h ago)"},
      {"49 hours", "2026-12-10T13:05:30Z", " (last seen 2026-12-10 13:05 UTC, 2d ago)"},
      {"not a time", "yesterday", ""},
      {"empty", "", ""},
  };
  for (const auto& c : cases) {
    // Names the failing row in the test output, since all rows share one expectation.
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, lastSeenPhrase(c.lastSeen, at));
  }
}

// Makes a run that waits for a daemon; the status can be overridden to get one that no longer
// waits. The id " d2 " gets no daemon name, which forces the fallback to the id. The last-seen
// time is 5m 30s before the clock used below, hence "5m ago".
v1::CheckRun queued(const std::string& name, const std::string& daemon, bool online,
                    const std::string& status = "queued") {
  v1::CheckRun r = run(name, status);
  r.set_daemon_id(daemon);
  r.set_daemon_name(daemon == " d2 " ? "" : "rack-" + daemon);
  r.set_daemon_online(online);
  r.set_daemon_last_seen_at("2026-12-12T14:00:30Z");
  return r;
}

TEST(CheckDaemonWatch, WarnsOncePerOfflineSpell) {
  std::ostringstream out;
  const SysTime at = *ParseRFC3339("2026-12-12T14:05:30Z");
  checkDaemonWatch w(&out, [at] { return at; });
  const std::string tail = "; \"build\" starts when it reconnects (or when the slice names another CI daemon)\n";
  const std::string d1 = "CI daemon rack-d1 is offline (last seen 14:00 UTC, 5m ago)" + tail;
  // Two queued runs waiting for d1: one warning. Another check, a running
  // run, a run without daemon or last-seen time: none.
  v1::CheckRun noSeen = queued("build", "d3", false);
  noSeen.set_daemon_last_seen_at("");
  // The runs are handed over in one call, so the duplicate for d1 also shows that the first
  // warning takes effect within the same list, not just from the next look on.
  w.note({queued("build", "d1", false), queued("build", "d1", false), queued("lint", "d4", false),
          queued("build", "d5", false, "running"), queued("build", " ", false), noSeen},
         "build", at);
  EXPECT_EQ(d1, out.str());
  // The daemon is still in the same offline spell, so the output must stay as it was.
  w.note({queued("build", "d1", false)}, "build", at);
  EXPECT_EQ(d1, out.str());
  // Back online, then offline again: a second warning. A daemon without a
  // name is named by its trimmed id.
  w.note({queued("build", "d1", true)}, "build", at);
  // The online look before this one ended the spell of d1, so d1 is reported again. d2 is new and
  // gets its own line after it, in the order of the runs.
  w.note({queued("build", "d1", false), queued("build", " d2 ", false)}, "build", at);
  EXPECT_EQ(d1 + d1 + "CI daemon d2 is offline (last seen 14:00 UTC, 5m ago)" + tail, out.str());
}

class RetryTest : public ::testing::Test {
 protected:
  // Leaves each test with a running server, a draft changeset with one patchset, and a wait
  // configuration whose time moves only when the loop sleeps.
  void SetUp() override {
    // The slice requires "build", which is what makes the server refuse a submission while that
    // check has no result.
    ASSERT_FALSE(server_.Seed(Json::parse(R"({
      "users": [{"username": "alice", "token": "tok"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"],
                  "required_checks": ["build"]}]})")));
    ASSERT_FALSE(server_.Start());
    auto conn = cli::Runner{}.dialServer(Context::Background(), server_.address());
    ASSERT_TRUE(conn);
    conn_ = *conn;
    // The bearer token travels in this context, both for the calls made here and for those of the
    // retry loop.
    ctx_ = Context::Background().WithToken("tok");
    auto stub = v1::ChangesetService::NewStub(conn_.Channel());
    v1::CreateChangesetRequest creq;
    creq.mutable_authoring_slice()->set_account("acme");
    creq.mutable_authoring_slice()->set_slice("app");
    creq.set_target_ref("refs/global/main");
    creq.set_title("t");
    auto cs = rpc::Call(conn_, ctx_, "ChangesetService/CreateChangeset",
                        [&](grpc::ClientContext& c, v1::Changeset* o) { return stub->CreateChangeset(&c, creq, o); });
    ASSERT_TRUE(cs);
    id_ = cs->id();
    v1::UpdateChangesetRequest ureq;
    ureq.set_changeset_id(id_);
    auto* e = ureq.add_file_edits();
    // The path lies inside the slice's included path /acme/app. A delete needs no file content,
    // which keeps the patchset minimal.
    e->set_op("delete");
    e->set_path("/acme/app/old.txt");
    auto ps = rpc::Call(conn_, ctx_, "ChangesetService/UpdateChangeset",
                        [&](grpc::ClientContext& c, v1::Patchset* o) { return stub->UpdateChangeset(&c, ureq, o); });
    ASSERT_TRUE(ps);
    // Kept because each submission states which patchset it expects to be current.
    ps_ = ps->id();

    cfg_.now = [this] { return now_; };
    // Records the requested pause and moves the fake clock by it instead of waiting. Without the
    // step forward the deadline would never come closer, and a check that stays queued would keep
    // the loop running.
    cfg_.sleep = [this](const Context&, Duration d) -> Err {
      slept_.push_back(std::chrono::duration_cast<milliseconds>(d).count());
      now_ += d;
      return {};
    };
    cfg_.checkRetryDelay = std::chrono::seconds(5);
    // The wall clock is separate from the loop's clock and stands still, so the ages in daemon
    // warnings are exact: 03:04:05 to 03:06:35 is 2m 30s, printed as 2m.
    cfg_.wallNow = [] { return *ParseRFC3339("2026-01-02T03:06:35Z"); };
    env_.runner.Stderr = &err_;
    // Only a pointer is stored, so changes a test makes to cfg_ are seen, and cfg_ has to outlive
    // the loop.
    env_.config = &cfg_;
  }

  // Scripts the successive states of the "build" check. The fixed keys are written after copying
  // `extra`, so they win over equal keys in it. A failed assertion here ends this helper, not the
  // calling test.
  void Script(const Json& steps, const Json& extra = Json::object()) {
    Json args = extra;
    args["changeset_id"] = id_;
    args["check_name"] = "build";
    args["steps"] = steps;
    ASSERT_TRUE(server_.Control("check.script", args));
  }

  // Submits like cs submit does: a refusal naming a check without result
  // is a pending check, any other failure ends the loop.
  Err Retry(Duration timeout) {
    // The time left is ignored because the in-process server answers without a deadline.
    attempt_ = [this](Duration) -> Result<pendingCheck> {
      attempts_++;
      v1::SubmitChangesetRequest req;
      req.set_changeset_id(id_);
      req.set_expected_current_patchset_id(ps_);
      auto stub = v1::ChangesetService::NewStub(conn_.Channel());
      // The error of the latest attempt is kept outside the result, since the loop itself ends
      // without an error when the time runs out or the refusal has another reason.
      last_ = rpc::Call(conn_, ctx_, "ChangesetService/SubmitChangeset",
                        [&](grpc::ClientContext& c, v1::SubmitChangesetResponse* o) {
                          return stub->SubmitChangeset(&c, req, o);
                        })
                  .error();
      // The hook is cleared before it is called, so it runs once, after the first answer and
      // before the loop can look at the checks.
      if (after_) std::exchange(after_, nullptr)();
      const StatusError* st = StatusOf(last_);
      // Only this wording keeps the loop going. Success and any other refusal return an empty
      // name, which ends it, and the test then reads last_.
      if (st && st->message.find("has no result") != std::string::npos) return pendingCheck{"build", id_};
      return pendingCheck{};
    };
    return retrySubmitWhileChecksPending(ctx_, conn_, timeout, attempt_, env_);
  }

  // Declared first and therefore destroyed last, after the connection that talks to it.
  testserver::TestServer server_;
  rpc::Conn conn_;
  Context ctx_ = Context::Background();
  std::string id_, ps_;
  changesetWaitConfig cfg_;
  checkWaitEnv env_;
  std::ostringstream err_;
  Clock::time_point now_{};
  std::vector<long> slept_;
  submitAttemptFunc attempt_;
  std::function<void()> after_;
  int attempts_ = 0;
  Err last_;
};

TEST_F(RetryTest, RefusedTwiceWhilePendingThenAccepted) {
  // Each step answers one attempt: refused while queued, refused while running, accepted once
  // passed.
  Script(Json::parse(R"([{"status": "queued"}, {"status": "running", "duration_ms": 300},
                         {"status": "passed", "duration_ms": 1200}])"));
  ASSERT_FALSE(Retry(std::chrono::minutes(15)));
  EXPECT_FALSE(last_) << last_.Text();
  EXPECT_EQ(3, attempts_);
  // Three attempts need two pauses; there is none after the accepted one.
  EXPECT_EQ((std::vector<long>{5000, 5000}), slept_);
  // No line for "passed" appears, because the accepted attempt ends the loop before another look
  // at the checks.
  EXPECT_EQ("waiting for required check \"build\" to pass...\ncheck build: running (300ms)\n", err_.str());
  EXPECT_EQ("submitted", testserver::ChangesetsOf(server_).Find(id_)->status());
}

TEST_F(RetryTest, AFailingRequiredCheckStopsWithItsLogTail) {
  Script(Json::parse(R"([{"status": "queued"}])"));
  // Between the first refusal and the watch's look, a rerun fails.
  after_ = [this] {
    std::string log;
    for (int i = 1; i <= 40; ++i) log += "line " + std::to_string(i) + "\n";
    log += "boom \x07";
    // The failed run is attempt 2 of the same check and patchset, so it takes the place of the
    // scripted queued run as the latest one.
    ASSERT_TRUE(server_.Control("check.put_runs",
                                Json{{"runs", Json::array({Json{{"id", "run_f"},
                                                                {"changeset_id", id_},
                                                                {"patchset_id", ps_},
                                                                {"check_name", "build"},
                                                                {"attempt", 2},
                                                                {"status", "failed"},
                                                                {"summary", "exit 2"}}})}}));
    ASSERT_TRUE(server_.Control("check.log", Json{{"run_id", "run_f"}, {"text", log}}));
  };
  Err e = Retry(std::chrono::minutes(15));
  ASSERT_TRUE(e);
  EXPECT_EQ("required_check_failed", AsError(e)->Code);
  EXPECT_EQ("required check \"build\" failed (exit 2)", AsError(e)->Message);
  // The failure is found by the look after the first refusal, so the loop stops without sleeping
  // and submitting again.
  EXPECT_EQ(1, attempts_);
  std::string want = "waiting for required check \"build\" to pass...\ncheck build: failed (run_f; exit 2)\n"
                     "--- last lines of build (run_f); full log: tw check logs run_f ---\n";
  for (int i = 12; i <= 40; ++i) want += "line " + std::to_string(i) + "\n";
  want += "boom \\x07\n";
  EXPECT_EQ(want, err_.str());
  EXPECT_EQ("draft", testserver::ChangesetsOf(server_).Find(id_)->status());

  // A run without a readable log is named instead.
  std::ostringstream out;
  cli::Runner r;
  r.Stderr = &out;
  // The server holds no log for this id, so the one-line form with the summary is expected instead
  // of a header and tail.
  v1::CheckRun bare = run("lint", "failed", 0, "run_none", "exit 3");
  printCheckRunLogTail(r, ctx_, conn_, &bare, cli::UserConfig{});
  EXPECT_EQ("failing check lint (run_none) (exit 3); inspect: tw check logs run_none\n", out.str());
}

TEST_F(RetryTest, TimeRunningOutEndsWithoutErrorAndWithoutAnotherAttempt) {
  Script(Json::parse(R"([{"status": "queued"}])"));
  ASSERT_FALSE(Retry(std::chrono::seconds(12)));
  // 0 s, 5 s, 10 s: then 2 s are left for one more sleep and attempt.
  EXPECT_EQ((std::vector<long>{5000, 5000, 2000}), slept_);
  // The fourth attempt runs at 12 s, after the pause was cut from 5 s to the remaining 2 s. The
  // loop then ends without a fifth.
  EXPECT_EQ(4, attempts_);
  ASSERT_TRUE(last_);
  // Running out of time is no error of the loop, so the server's last refusal must still be there
  // for the caller to report.
  EXPECT_EQ("required check \"build\" has no result", StatusOf(last_)->message);
}

TEST_F(RetryTest, QuietPrintsNothingAndAnOfflineDaemonIsNamedOnce) {
  // The daemon stays offline over three queued steps, yet its warning is expected once.
  Script(Json::parse(R"([{"status": "queued"}, {"status": "queued"}, {"status": "queued"}, {"status": "passed"}])"),
         Json{{"daemon_id", "d1"}, {"daemon_name", "rack-7"}, {"daemon_online", false},
              {"daemon_last_seen_at", "2026-01-02T03:04:05Z"}});
  ASSERT_FALSE(Retry(std::chrono::minutes(15)));
  EXPECT_EQ(
      "waiting for required check \"build\" to pass...\n"
      "CI daemon rack-7 is offline (last seen 03:04 UTC, 2m ago); \"build\" starts when it reconnects (or when "
      "the slice names another CI daemon)\n",
      err_.str());

  // Empties the stream so that the last check sees only what the quiet run writes.
  err_.str("");
  env_.opts.Quiet = true;
  Script(Json::parse(R"([{"status": "failed", "new_attempt": true}])"));
  // Already submitted: the server refuses with another reason.
  EXPECT_FALSE(Retry(std::chrono::minutes(15)));
  EXPECT_EQ("", err_.str());
}

TEST_F(RetryTest, DaemonLooksAtMostEvery30SecondsUnlessForced) {
  Script(Json::parse(R"([{"status": "queued"}])"),
         Json{{"daemon_id", "d1"}, {"daemon_name", "rack-7"}, {"daemon_online", false},
              {"daemon_last_seen_at", "2026-01-02T03:04:05Z"}});
  (void)Retry(std::chrono::seconds(1));  // makes the queued run
  SysTime t = *ParseRFC3339("2026-01-02T03:06:35Z");
  std::ostringstream out;
  // The clock reads t by reference, so adding to t below moves the watch's time.
  checkDaemonWatch w(&out, [&t] { return t; });
  auto lists = [&] { return server_.journal().Count("CheckService/ListCheckRuns"); };
  // The retry above listed runs as well; clearing the journal makes the counts start with the
  // first look.
  server_.journal().Clear();
  cli::UserConfig user;
  user.Token = "tok";
  Context bare = Context::Background();  // the configuration's token is used
  w.look(bare, &conn_, id_, "build", false, user);
  t += std::chrono::seconds(10);
  w.look(bare, &conn_, id_, "build", false, user);
  // The second look came 10 s after the first, within the 30 s interval, so it made no call.
  EXPECT_EQ(1u, lists());
  // A new awaited check looks at once; 30 s after the last look, again.
  w.look(bare, &conn_, id_, "lint", true, user);
  // The forced look at 10 s also restarts the interval. An unforced look at 39 s is therefore
  // still too early, and the one at 40 s lists again.
  EXPECT_EQ(2u, lists());
  t += std::chrono::seconds(29);
  w.look(bare, &conn_, id_, "build", false, user);
  EXPECT_EQ(2u, lists());
  t += std::chrono::seconds(1);
  w.look(bare, &conn_, id_, "build", false, user);
  EXPECT_EQ(3u, lists());
  // Three listings give one warning: the look for "lint" finds no queued run of that check, and
  // the last look falls in the same offline spell.
  EXPECT_EQ(
      "CI daemon rack-7 is offline (last seen 03:04 UTC, 2m ago); \"build\" starts when it reconnects (or when "
      "the slice names another CI daemon)\n",
      out.str());
  // A failed listing still counts as a look.
  server_.faults().Add("CheckService/ListCheckRuns", testserver::Fault{.code = grpc::StatusCode::INTERNAL});
  server_.journal().Clear();
  t += std::chrono::seconds(30);
  w.look(bare, &conn_, id_, "build", false, user);
  t += std::chrono::seconds(10);
  w.look(bare, &conn_, id_, "build", false, user);
  // The first look is due and fails, and the one 10 s later is held back. If failures did not
  // start the interval, the count would be 2.
  EXPECT_EQ(1u, lists());
}

// Three inputs that must stay silent: a message with another wording, a failing check that has no
// run to find, and a blank changeset id.
TEST_F(RetryTest, RefusalsThatNameNoFailingCheckPrintNothing) {
  std::ostringstream out;
  cli::Runner r;
  r.Stderr = &out;
  cli::UserConfig user;
  cli::Options opts;
  reportSingleFailingCheck(r, ctx_, conn_, id_, "required check \"build\" has no result", user, opts);
  reportSingleFailingCheck(r, ctx_, conn_, id_, "required check \"nothing-here\" is failing", user, opts);
  reportSingleFailingCheck(r, ctx_, conn_, " ", "required check \"build\" is failing", user, opts);
  EXPECT_EQ("", out.str());
}

}  // namespace
}  // namespace tw::changesets
