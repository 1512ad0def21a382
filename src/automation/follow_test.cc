// Following a run and reading its log against the in-process test server,
// the run moved on by a script one step per poll and the waits counted
// instead of slept.
#include <sstream>

#include <gtest/gtest.h>

#include "automation/internal.h"
#include "base/coded_error.h"
#include "base/test_tmpdir.h"
#include "server/test_server.h"

namespace tw::automation {
namespace {

// Drives followAutomationRun and runAutomationLogs against an in-process TestServer and checks
// output, errors and waits. SetUp starts the server and seeds alice as an admin of acme; the tests
// then store runs through Control and Put, script what later polls will see, and call Follow,
// which swaps the sleep for one that records into waits_. out_, err_ and waits_ keep growing
// across several follows in one test, so a test clears what it compares again. gtest builds a new
// fixture for each test, so nothing carries over between them.
class FollowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Start());
    ASSERT_FALSE(server_.Seed(Json::parse(R"({"users": [{"username": "alice", "token": "tok-alice"}],
        "accounts": [{"name": "acme", "kind": "organization", "members": [{"username": "alice", "role": "admin"}]}]})")));
  }
  cli::Runner runner() {
    cli::Runner r;
    r.Stdout = &out_;
    r.Stderr = &err_;
    r.Home = home_.path();
    r.Env = std::map<std::string, std::string>{{"TW_TOKEN", "tok-alice"}, {"TW_SERVER_ADDR", server_.address()}};
    return r;
  }
  Json Control(const std::string& op, const Json& args) {
    auto r = server_.Control(op, args);
    // EXPECT rather than ASSERT, since ASSERT returns without a value and this function has to
    // return one; a failed call is recorded and yields a null Json.
    EXPECT_TRUE(r.ok()) << op << ": " << (r.ok() ? "" : r.error().Text());
    return r.ok() ? *r : Json();
  }
  std::string Put(Json run) {
    run["account"] = "acme";
    // The account is fixed, but a test may bring its own automation_id; the id returned is the
    // server's, which child runs then name as parent_run_id.
    if (!run.contains("automation_id")) run["automation_id"] = "deploy";
    return Control("automation.run.put", run)["id"];
  }
  // Follows the run; records each wait.
  Err Follow(const std::string& id, const Context& ctx = Context::Background()) {
    return cli::withSession(runner(), ctx, [&](cli::Session& s) -> Err {
      return followAutomationRun(s, id, runner(), [this](const Context& c, Duration d) -> Err {
               waits_.push_back(d);
               // Handing back the context's error instead of plain success lets a cancelled
               // context end the follow without any real sleep.
               return c.Error();
             })
          .error();
    });
  }
  size_t Calls(const char* method) { return server_.journal().Entries(method).size(); }

  testserver::TestServer server_;
  tw::testing::TempDir home_;
  std::ostringstream out_, err_;
  std::vector<Duration> waits_;
};

TEST_F(FollowTest, ChunksOnceLinksWhenTheyChangeThenSuccess) {
  std::string id = Put({{"status", "running"}});
  Control("automation.run.update", {{"run_id", id}, {"logs", {{{"chunk", "start\n"}}}}});
  // Poll 1 brings a stderr chunk and a link, poll 2 repeats the same link, and poll 3 changes the
  // link, ends the run and adds a last chunk that must still be printed.
  Control("automation.run.script",
          {{"run_id", id},
           {"polls",
            {{{"logs", {{{"stream", "stderr"}, {"chunk", "warn\n"}}}}, {"details_url", "https://ci/1"}},
             {{"details_url", "https://ci/1"}, {"status", "running"}},
             {{"details_url", "https://ci/2\x1b[31m"}, {"status", "succeeded"}, {"logs", {{{"chunk", "end\n"}}}}}}}});
  // The id is padded with blanks and must still find the run.
  EXPECT_FALSE(Follow(" " + id + " "));
  EXPECT_EQ("start\nend\n", out_.str());
  // The first link is reported by two polls but printed once. The escape byte in the second comes
  // out as the four visible characters \x1b, so it cannot act on the terminal.
  EXPECT_EQ("details: https://ci/1\nwarn\ndetails: https://ci/2\\x1b[31m\n", err_.str());
  // Waits fall between polls: three polls make two waits, with none after the poll that finds the
  // run finished.
  EXPECT_EQ(2u, waits_.size());
  for (Duration d : waits_) EXPECT_EQ(std::chrono::milliseconds(1500), d);
  // One run per poll; log pages until an empty one in each poll (two with
  // new chunks, one without) and in the last read (new chunks).
  EXPECT_EQ(3u, Calls("AutomationService/GetAutomationRun"));
  // The sum is 2 + 2 + 1 + 2: start, warn, nothing new, end. A read with a chunk costs one page
  // for it and one empty page to stop.
  EXPECT_EQ(7u, Calls("AutomationService/ListAutomationRunLogs"));
  EXPECT_EQ(0u, Calls("AutomationService/ListAutomationRuns"));
}

TEST_F(FollowTest, EndStatuses) {
  struct Case {
    std::string status, error, message;
  };
  // "{}" marks the place of the run id, known only after Put. An empty error adds no ": " to the
  // message, and a line break inside an error is kept.
  const Case cases[] = {
      {"failed", "", "automation run {} ended with status failed"},
      {"errored", "exit 3\nmore", "automation run {} ended with status errored: exit 3\nmore"},
      {"canceled", "", "automation run {} ended with status canceled"},
      {"timed_out", "deadline", "automation run {} ended with status timed_out: deadline"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.status);
    waits_.clear();
    std::string id = Put({{"status", c.status}, {"error", c.error}});
    Err err = Follow(id);
    auto e = AsError(err);
    ASSERT_TRUE(e) << err.Text();
    EXPECT_EQ("automation_failed", e->Code);
    std::string want = c.message;
    want.replace(want.find("{}"), 2, id);
    EXPECT_EQ(want, e->Message);
    EXPECT_EQ("", e->Hint);
    EXPECT_EQ(1, cli::ExitCodeForError(err));
    // The first poll already finds the run finished, so no wait takes place.
    EXPECT_TRUE(waits_.empty());
  }
  // A status that is none of the finished words keeps the follow going.
  waits_.clear();
  std::string id = Put({{"status", "finishing"}});
  Control("automation.run.script", {{"run_id", id}, {"polls", {{{"status", "starting"}}, {{"status", "succeeded"}}}}});
  EXPECT_FALSE(Follow(id));
  EXPECT_EQ(1u, waits_.size());
}

TEST_F(FollowTest, StepProgress) {
  std::string id = Put({{"status", "running"}, {"action", "steps"}});
  std::string s1 = Put({{"parent_run_id", id}, {"step_index", 1}, {"step_id", "build"}, {"status", "running"}});
  std::string s2 = Put({{"parent_run_id", id}, {"step_index", 2}, {"status", "queued"}});
  // s2 has no step_id and is shown as step_2; s3 has no step_index either and is still expected as
  // step 3.
  std::string s3 = Put({{"parent_run_id", id}, {"status", "queued"}});
  Control("automation.run.update", {{"run_id", s1}, {"logs", {{{"chunk", "b1\n"}}, {{"chunk", "b2\n"}}}}});
  // One chunk per page puts b1 and b2 on separate pages, so reading a step's log has to carry on
  // past its first page.
  Control("automation.behaviour", {{"log_page_size", 1}});
  Json poll1 = {{"step_runs", Json::array({Json{{"run_id", s1}, {"status", "succeeded"},
                                                 {"details_url", "https://ci/b"}}})}};
  Json s2Update = {{"run_id", s2}, {"status", "failed"}, {"error", "bad\nthing"}};
  s2Update["logs"] = Json::array({Json{{"chunk", "s2\n"}}});
  Json poll2 = {{"status", "failed"},
                {"step_runs", Json::array({s2Update, Json{{"run_id", s3}, {"status", "canceled"}}})}};
  Control("automation.run.script", {{"run_id", id}, {"polls", Json::array({poll1, poll2})}});
  Err err = Follow(id);
  ASSERT_TRUE(AsError(err));
  EXPECT_EQ("automation_failed", AsError(err)->Code);
  // Step logs reach standard output without any step marks; the progress lines go to standard
  // error.
  EXPECT_EQ("b1\nb2\ns2\n", out_.str());
  // The order of the lines is checked too. The step error "bad\nthing" is folded into "bad thing",
  // and the canceled step, having no error, gets no parentheses.
  EXPECT_EQ("==> step 1: build (" + s1 + ")\n"
            "details (build): https://ci/b\n"
            "<== step 1: build succeeded\n"
            "==> step 2: step_2 (" + s2 + ")\n"
            "==> step 3: step_3 (" + s3 + ")\n"
            "<== step 2: step_2 failed (bad thing)\n"
            "<== step 3: step_3 canceled\n",
            err_.str());
}

TEST_F(FollowTest, CancelledWaitEndsWithTheContext) {
  std::string id = Put({{"status", "running"}});
  auto [ctx, cancel] = Context::Background().WithCancel();
  Err err = cli::withSession(runner(), ctx, [&](cli::Session& s) -> Err {
    // The init-capture is there because lambdas before C++20 cannot capture a structured binding.
    // Cancelling first means the real Sleep meets an ended context.
    return followAutomationRun(s, id, runner(), [&, cancel = cancel](const Context& c, Duration d) -> Err {
             cancel();
             return c.Sleep(d);
           })
        .error();
  });
  ASSERT_TRUE(err);
  // A cancelled context exits with 2, unlike the 1 of a run that ended badly.
  EXPECT_EQ(2, cli::ExitCodeForError(err)) << err.Text();
}

TEST_F(FollowTest, PagesThatDoNotMoveOnStopTheRead) {
  std::string id = Put({{"status", "running"}});
  Control("automation.run.update", {{"run_id", id}, {"logs", {{{"chunk", "one\n"}}, {{"chunk", "two\n"}}}}});
  // With one chunk per page and the cursor ignored, each request gets chunk 1 again; a reader that
  // only stopped at an empty page would loop forever.
  Control("automation.behaviour", {{"log_page_size", 1}, {"log_pages_ignore_cursor", true}});
  for (bool json : {false, true}) {
    SCOPED_TRACE(json);
    out_.str("");
    cli::Options opts;
    if (json) opts.Format = "json";
    // No sleep function is needed because follow is false.
    Err err = runAutomationLogs(Context::Background(), id, false, runner(), opts, nullptr);
    auto e = AsError(err);
    ASSERT_TRUE(e) << err.Text();
    EXPECT_EQ("log_cursor_repeated", e->Code);
    EXPECT_EQ("the server's log of run " + id + " did not move past sequence number 1", e->Message);
    // Both forms stream: what came before the repeated page is out.
    const std::string want = json ? "{\n  \"logs\": [\n    {\n      \"seq\": 1,\n" : "one\n";
    // For JSON only the start is compared, enough to show that the first chunk was written before
    // the error.
    EXPECT_EQ(want, json ? out_.str().substr(0, want.size()) : out_.str());
  }
  EXPECT_EQ("log_cursor_repeated", AsError(Follow(id))->Code);
}

}  // namespace
}  // namespace tw::automation
