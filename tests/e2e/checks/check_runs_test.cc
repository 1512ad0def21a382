// tw check list, logs, rerun and allow through the real binary against the
// test server's check runs: argument rules before any call, the latest
// runs of the current patchset, logs whole, tailed, paused and followed,
// lookups by name, last segment and run id, reruns and allowing secrets.
#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "server/changeset_model.h"
#include "server/content_model.h"
#include "server/journal.h"
#include "server/test_server.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

// Each test drives tw against a server that SetUp has seeded with two changesets, from a workspace
// whose state file names the first as current. A test puts runs and log text into the server with
// control calls, runs a command, and compares the exit code and both output streams. What the
// command did to the server is read from two places: the journal of calls, and the changeset
// model, where reruns appear as new runs. SetUp clears the journal as its last step, so the counts
// in a test start at zero.
constexpr const char* kCS = "cs_aaaa1111bbbb2222";
// No test puts a run on this changeset, so it serves the empty list and the "Checks there: none"
// hint. Output shortens ids to the ten characters after cs_, so this one prints as cccc3333dd.
constexpr const char* kOther = "cs_cccc3333dddd4444";

class CheckRunsE2E : public TwTest {
 protected:
  // alice (admin of acme) and bob (a writer); two changesets on acme:app,
  // the first with patchsets ps_1 and ps_2 (current); a workspace whose
  // current changeset is the first.
  void SetUp() override {
    StartServer();
    Seed(R"({
      "users": [{"username": "alice", "token": "tok-alice"}, {"username": "bob", "token": "tok-bob"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"},
                                                {"username": "bob", "role": "writer"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]}]})");
    // Commands act as alice unless a test passes another TW_TOKEN in its options, as the writer
    // case at the end does. It has to be set before tw init below.
    SetEnv("TW_TOKEN", "tok-alice");
    // Patchset ids follow the form that ps() builds, such as cs_aaaa1111bbbb2222_ps_2, so
    // expectations can name a patchset by its number.
    for (const char* id : {kCS, kOther}) {
      Control("changeset.put", Json{{"id", id},
                                    {"status", "open"},
                                    {"authoring_slice", {{"account", "acme"}, {"slice", "app"}}},
                                    {"patchsets", Json::array({Json{{"id", std::string(id) + "_ps_1"}, {"number", 1}},
                                                               Json{{"id", std::string(id) + "_ps_2"}, {"number", 2}}})}});
    }
    Commit({{"/acme/app/a.txt", "one\n"}});
    ws_ = MakeDir("ws");
    RunResult init = Tw({"init", "acme:app"}, In(ws_));
    ASSERT_EQ(init.exitCode, 0) << init.Describe();
    fs::path state = ws_ / ".tw/state.json";
    // The state is read, changed in one key and written back, which keeps whatever else tw init
    // stored there. Commands run in ws_ without a changeset argument then work on kCS. The
    // temporary stream closes at the end of its statement, so the file is complete before the next
    // command reads it.
    Json j = Json::parse(ReadText(state));
    j["current_changeset_id"] = kCS;
    std::ofstream(state, std::ios::trunc) << j.dump();
    // Drops the calls that tw init made, which would otherwise break tests that expect a count of
    // zero.
    server().journal().Clear();
  }

  static RunOptions In(const fs::path& dir) {
    RunOptions o;
    o.cwd = dir;
    return o;
  }
  // Runs in the workspace, where the current changeset is the default. Tests that need no default
  // use Tw with In(home()) instead.
  RunResult InWs(std::vector<std::string> args) { return Tw(args, In(ws_)); }
  static std::string ReadText(const fs::path& p) {
    std::ifstream in(p, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
  }
  static std::string ps(const char* cs, int n) { return std::string(cs) + "_ps_" + std::to_string(n); }

  // A run on the first changeset.
  Json Run(const std::string& id, const std::string& name, int patchset, int attempt, const std::string& status,
           const std::string& summary = "", const std::string& cs = kCS) {
    // The patchset is given as a number and turned into the full id here. The fixed daemon name
    // comes back as "daemon" in the JSON list.
    return Json{{"id", id},          {"changeset_id", cs},  {"patchset_id", ps(cs.c_str(), patchset)},
                {"check_name", name}, {"attempt", attempt}, {"status", status},
                {"summary", summary}, {"daemon_name", "rack-1"}};
  }
  // Adds to the runs already there: the lookup test puts web/test after the standard runs and
  // still finds all five names.
  void PutRuns(const Json& runs) { Control("check.put_runs", Json{{"runs", runs}}); }
  void Log(const std::string& run, const std::string& text) {
    Control("check.log", Json{{"run_id", run}, {"text", text}});
  }
  // The runs of the standard picture: an earlier patchset's run, two
  // attempts of build, lint and web/lint failing, deploy queued.
  void StandardRuns() {
    // The picture is built to catch wrong choices. run_old has attempt 5 on patchset 1, so picking
    // the highest attempt without regard to the patchset would show it instead of run_b2. lint and
    // web/lint share a last segment, which makes a lookup of "lint" ambiguous. The summary of
    // web/lint holds a terminal sequence that the list must escape.
    PutRuns(Json::array({Run("run_old", "build", 1, 5, "failed", "old"), Run("run_b1", "build", 2, 1, "failed", "flaky"),
                         Run("run_b2", "build", 2, 2, "passed", "all good"),
                         Run("run_l1", "lint", 2, 1, "failed", "3 problems"),
                         Run("run_w1", "web/lint", 2, 1, "failed", "bad \x1b]0;title\x07"),
                         Run("run_d1", "deploy", 2, 1, "queued")}));
  }
  // Gives an empty string when stderr is no JSON or has no error object, so a wrong output fails
  // the comparison instead of ending the test with an exception. The command must have run with
  // --json.
  static std::string ErrField(const RunResult& r, const char* field) {
    auto j = ParseJSON(r.err);
    return j && j->contains("error") ? (*j)["error"].value(field, std::string()) : std::string();
  }
  // Without a method it stands for the count of all calls, as the argument test uses it.
  size_t Calls(const std::string& method = {}) { return server().journal().Count(method); }
  // Reads the server's model, so earlier patchsets and superseded attempts count too, unlike in tw
  // check list.
  size_t RunsOf(const std::string& cs) { return testserver::ChangesetsOf(server()).checkRuns()[cs].size(); }

  fs::path ws_;
};

// Wrong arguments must be refused locally. The server would accept calls here, since alice is
// signed in and the changeset exists, so a journal that is still empty at the end proves the order
// of the checks.
TEST_F(CheckRunsE2E, ArgumentRulesFailBeforeAnyCall) {
  const std::string logsUsage = "Usage: tw check logs [changeset] <check|run-id>";
  // Code, message and hint are compared whole, so a change of wording in the command's usage text
  // has to be made here as well.
  struct {
    const char* name;
    std::vector<std::string> args;
    const char* code;
    std::string message;
    std::string hint;
  } cases[] = {
      {"group alone", {"check"}, "missing_subcommand", "missing check subcommand",
       "Run tw check --help to list available subcommands."},
      {"list with two", {"check", "list", "a", "b"}, "invalid_args", "expected at most 1 argument(s), got 2",
       "Usage: tw check list [changeset]"},
      {"list both forms", {"check", "list", "a", "--changeset", "b"}, "invalid_args", "changeset was provided twice",
       "Pass either tw check list <changeset> or tw check list --changeset <changeset>."},
      {"logs without key", {"check", "logs"}, "invalid_args", "expected 1 to 2 argument(s), got 0",
       "Usage: tw check logs [changeset] <check|run-id> [--changeset c] [--follow] [--tail n]"},
      {"logs with three", {"check", "logs", "a", "b", "c"}, "invalid_args", "expected 1 to 2 argument(s), got 3",
       "Usage: tw check logs [changeset] <check|run-id> [--changeset c] [--follow] [--tail n]"},
      {"logs both forms", {"check", "logs", "a", "build", "--changeset", "b"}, "invalid_args",
       "changeset was provided both positionally and with --changeset", logsUsage},
      {"rerun both forms", {"check", "rerun", "a", "build", "--changeset", " b "}, "invalid_args",
       "changeset was provided both positionally and with --changeset",
       "Usage: tw check rerun [changeset] <check|run-id>"},
      {"rerun without key", {"check", "rerun"}, "invalid_args", "expected 1 to 2 argument(s), got 0",
       "Usage: tw check rerun [changeset] <check|run-id> [--changeset c]"},
      {"allow with two", {"check", "allow", "a", "b"}, "invalid_args", "expected at most 1 argument(s), got 2",
       "Usage: tw check allow [changeset] [--patchset id]"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> args = c.args;
    // Makes the error an object on stderr, the form ErrField reads.
    args.push_back("--json");
    RunResult r = InWs(args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    EXPECT_EQ(ErrField(r, "code"), c.code) << r.err;
    EXPECT_EQ(ErrField(r, "message"), c.message);
    EXPECT_EQ(ErrField(r, "hint"), c.hint);
  }
  // A tail that is no number fails in the flags.
  RunResult r = InWs({"check", "logs", "build", "--tail", "ten"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // This run has no --json, so the test asks just that the text names the bad value.
  EXPECT_NE(r.err.find("ten"), std::string::npos) << r.err;
  // One count at the end covers the whole table and the bad tail, as nothing clears the journal in
  // between.
  EXPECT_EQ(Calls(), 0u);
}

// The list reduces six runs to four lines: run_old falls out by its patchset and run_b1 by its
// lower attempt.
TEST_F(CheckRunsE2E, ListShowsTheLatestRunOfEachCheckOnTheCurrentPatchset) {
  StandardRuns();
  RunResult r = InWs({"check", "list"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Byte order of names; the earlier patchset's attempt 5 and build's
  // first attempt are gone; a passed run's summary is not shown; server
  // text is escaped.
  EXPECT_EQ(r.out,
            "passed     build                    run_b2\n"
            "queued     deploy                   run_d1\n"
            "failed     lint                     run_l1  3 problems\n"
            "failed     web/lint                 run_w1  bad \\x1b]0;title\\x07\n");
  // The patchset id in the request shows that the client had settled on patchset 2 before it asked
  // for runs, rather than filtering the answer by it afterwards.
  auto req = server().journal().Last("CheckService/ListCheckRuns")->Request<tarnwick::core::v1::ListCheckRunsRequest>();
  EXPECT_EQ(req.changeset_id(), kCS);
  EXPECT_EQ(req.patchset_id(), ps(kCS, 2));

  // A shortened id without cs_ is enough to find the changeset, even outside a workspace.
  r = Tw({"check", "list", "aaaa1111bb", "--json"}, In(home()));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ(j["changeset"], "aaaa1111bb");
  ASSERT_EQ(j["checks"].size(), 4u);
  // Comparing the dumped text also fixes the order of the keys. JSON keeps the summary of a passed
  // run, which the text form leaves out.
  EXPECT_EQ(j["checks"][0].dump(),
            R"({"name":"build","status":"passed","run_id":"run_b2","attempt":2,"summary":"all good","daemon":"rack-1"})");
  // deploy was put with an empty summary, and the key is then absent rather than an empty string.
  EXPECT_EQ(j["checks"][1].dump(), R"({"name":"deploy","status":"queued","run_id":"run_d1","attempt":1,"daemon":"rack-1"})");

  EXPECT_EQ(InWs({"check", "list", "--quiet"}).out, "");
}

TEST_F(CheckRunsE2E, ListWithoutRuns) {
  RunResult r = InWs({"check", "list", "--changeset", kOther});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // An empty list is a success with a line of its own, and the changeset is shown in its short
  // form.
  EXPECT_EQ(r.out, "no check runs on cccc3333dd's current patchset\n");
  r = InWs({"check", "list", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The array stays in the JSON when there are no runs, so a reader can loop over it without a
  // special case.
  EXPECT_EQ(ParseOut(r.out).dump(), R"({"changeset":"aaaa1111bb","checks":[]})");
  // Outside a workspace there is no default changeset.
  r = Tw({"check", "list"}, In(home()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not in a tarnwick workspace"), std::string::npos) << r.err;
}

TEST_F(CheckRunsE2E, LookupsByNameLastSegmentAndRunID) {
  StandardRuns();
  PutRuns(Json::array({Run("run_x1", "web/test", 2, 1, "passed")}));
  // The three logs differ, so the printed text alone tells which run a lookup chose.
  Log("run_w1", "web lint says hi");
  Log("run_l1", "plain lint");
  Log("run_x1", "from web/test");
  EXPECT_EQ(InWs({"check", "logs", "web/lint"}).out, "web lint says hi\n");
  // "test" is no check's full name here. It matches web/test by the part after the slash, and no
  // other check ends that way.
  EXPECT_EQ(InWs({"check", "logs", "test"}).out, "from web/test\n");

  // "lint" is the full name of one check and the last segment of web/lint. The exact match does
  // not win: the command refuses to choose and points to the full name or run id.
  RunResult r = InWs({"check", "logs", "lint", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ErrField(r, "code"), "ambiguous_check");
  EXPECT_EQ(ErrField(r, "message"), "more than one check is called lint");
  EXPECT_EQ(ErrField(r, "hint"), "Use the full name or the run id from tw check list.");

  // rerun finds its check by the same rules as logs. The hint lists the names on the current
  // patchset in byte order, including the one added above.
  r = InWs({"check", "rerun", "nope", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(ErrField(r, "code"), "check_not_found");
  EXPECT_EQ(ErrField(r, "message"), "no check nope on the changeset's current patchset");
  EXPECT_EQ(ErrField(r, "hint"), "Checks there: build, deploy, lint, web/lint, web/test. tw check list shows them.");
  r = InWs({"check", "logs", kOther, "lint", "--json"});
  EXPECT_EQ(ErrField(r, "hint"), "Checks there: none. tw check list shows them.");

  // A run id needs no changeset: outside a workspace, of an earlier
  // patchset, with another changeset named (which is not read).
  server().journal().Clear();
  Log("run_old", "old log");
  // The spaces around the id must be trimmed before it is recognised. The home folder has no
  // current changeset, so an answer here cannot come from a default.
  r = Tw({"check", "logs", kOther, " run_old "}, In(home()));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "old log\n");
  // kOther is on the command line but is not fetched; the single GetCheckRun call below is what
  // finds the run.
  EXPECT_EQ(Calls("ChangesetService/GetChangeset"), 0u);
  EXPECT_EQ(Calls("CheckService/GetCheckRun"), 1u);
  // An unknown run id ends in "not found" and not in the workspace error, so it is not retried as
  // a check name.
  r = Tw({"check", "logs", "run_missing"}, In(home()));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not found"), std::string::npos) << r.err;
}

TEST_F(CheckRunsE2E, LogsWholeTailedAndFailingMidway) {
  StandardRuns();
  // Five lines with text, then blank ones. The tab and the colour sequences are there to show that
  // a pipe gets them unchanged.
  Log("run_l1", "a\nb\n\tc \x1b[31mred\x1b[0m\nd\ne\n\n\n");
  // The log alone, as the server sent it, into a pipe; --quiet changes
  // nothing.
  RunResult r = InWs({"check", "logs", "run_l1", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Each line is printed with a line feed of its own. The text ends in three feeds, which leaves
  // an empty last line, so four come out.
  EXPECT_EQ(r.out, "a\nb\n\tc \x1b[31mred\x1b[0m\nd\ne\n\n\n\n");
  EXPECT_EQ(r.err, "");
  // Trailing blank lines do not count and one line feed ends the tail.
  EXPECT_EQ(InWs({"check", "logs", "run_l1", "--tail", "2"}).out, "d\ne\n");
  // A tail longer than the log prints all of it, still without the blank lines at the end.
  EXPECT_EQ(InWs({"check", "logs", "run_l1", "--tail", "30"}).out, "a\nb\n\tc \x1b[31mred\x1b[0m\nd\ne\n");

  // The stream breaks after two chunks: what came is printed, the error
  // is the command's; a tail prints nothing.
  Control("check.stream_fault", Json{{"run_id", "run_l1"}, {"after_chunks", 2}, {"code", "Internal"}, {"message", "log store gone"}});
  r = InWs({"check", "logs", "run_l1"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The two chunks that arrived are the lines a and b. They were written as they came, so they
  // stay on stdout although the command fails.
  EXPECT_EQ(r.out, "a\nb\n");
  EXPECT_NE(r.err.find("log store gone"), std::string::npos) << r.err;
  Control("check.stream_fault", Json{{"run_id", "run_l1"}, {"after_chunks", 2}, {"code", "Internal"}, {"message", "log store gone"}});
  r = InWs({"check", "logs", "run_l1", "--tail", "1"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // The last lines are not known until the stream ends well, so a broken stream leaves a tail with
  // nothing to print.
  EXPECT_EQ(r.out, "");
}

TEST_F(CheckRunsE2E, ATerminalKeepsColoursAndGetsOtherSequencesEscaped) {
  StandardRuns();
  // Colour sequences, an operating system command ended by a bell, and a clear-screen sequence:
  // the first kind is kept, the other two must come out as visible text.
  Log("run_b2", "ok \x1b[32mgreen\x1b[0m \x1b]52;c;cHduZWQ=\x07 \x1b[2J done");
  RunOptions o = In(ws_);
  // A pseudo-terminal is needed because the escaping applies when stdout is a terminal; through a
  // pipe the log passes as it is.
  auto pty = TwPty({"check", "logs", "build"}, o);
  ASSERT_TRUE(pty);
  RunResult r = pty->Wait();
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  // The carriage return before the line feed comes from the terminal's own output processing, not
  // from tw.
  EXPECT_EQ(pty->Output(), "ok \x1b[32mgreen\x1b[0m \\x1b]52;c;cHduZWQ=\\x07 \\x1b[2J done\r\n");
}

TEST_F(CheckRunsE2E, ARunningRunStopsAtThePauseOrIsFollowedToItsEnd) {
  PutRuns(Json::array({Run("run_live", "build", 2, 1, "running")}));
  Log("run_live", "compiling\nlinking");
  // Without --follow: what the server has, then the pause ends the read
  // while the run goes on.
  RunResult r = InWs({"check", "logs", "build"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "compiling\nlinking\n");

  // With it: until the run finishes, whenever the rest arrives.
  std::thread later([this] {
    // Gives the following command time to start and print what is there. The expected output is
    // the same if it starts late, so the delay is not a condition for passing.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    Log("run_live", "testing");
    // The text is logged before the run is finished. In the other order the stream could end
    // before "testing" is stored.
    Control("check.finish", Json{{"run_id", "run_live"}, {"status", "passed"}});
  });
  r = InWs({"check", "logs", "build", "-f"});
  // Joined before the first ASSERT, which returns from the test on failure. Destroying a thread
  // that is still joinable would end the whole process.
  later.join();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "compiling\nlinking\ntesting\n");
  // The run has finished by now, so --follow ends without waiting and the tail is cut from the
  // complete log.
  EXPECT_EQ(InWs({"check", "logs", "build", "--follow", "--tail", "1"}).out, "testing\n");
}

TEST_F(CheckRunsE2E, RerunTextJSONAndQuiet) {
  StandardRuns();
  RunResult r = InWs({"check", "rerun", "web/lint"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A reference into the server's model, not a copy, so runs.back() below is the run that the
  // latest rerun added.
  const auto& runs = testserver::ChangesetsOf(server()).checkRuns()[kCS];
  std::string id = runs.back().id();
  // The id is made by the server, so it is taken from the model. run_w1 was attempt 1, hence
  // attempt 2 here.
  EXPECT_EQ(r.out, "rerunning web/lint as " + id + " (attempt 2); tw check logs " + id + " --follow to watch\n");
  EXPECT_EQ(runs.back().status(), "queued");
  EXPECT_EQ(runs.back().patchset_id(), ps(kCS, 2));

  // Here eight characters of the changeset id are enough. The attempt goes on to 3, because the
  // rerun above counts.
  r = InWs({"check", "rerun", "--changeset", "aaaa1111", "web/lint", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  id = runs.back().id();
  EXPECT_EQ(ParseOut(r.out).dump(), R"({"name":"web/lint","status":"queued","run_id":")" + id + R"(","attempt":3})");

  size_t before = RunsOf(kCS);
  // run_b1 is not the latest attempt of build, yet its id is accepted, and the new attempt follows
  // the highest one instead of run_b1's own.
  r = InWs({"check", "rerun", "run_b1", "--quiet"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(RunsOf(kCS), before + 1);
  EXPECT_EQ(runs.back().attempt(), 3);  // after build's attempts 1 and 2
}

TEST_F(CheckRunsE2E, AllowRecordsAndRerunsWhatWaitedForSecrets) {
  StandardRuns();
  // No run waits: one line.
  RunResult r = InWs({"check", "allow"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "allowed secrets for aaaa1111bb (" + ps(kCS, 2) + ")\n");
  auto req = server().journal().Last("CheckService/AllowPatchsetSecrets")
                 ->Request<tarnwick::core::v1::AllowPatchsetSecretsRequest>();
  EXPECT_EQ(req.changeset_id(), kCS);
  // Without --patchset the field goes out empty, which leaves the choice to the server; the
  // printed line still names patchset 2.
  EXPECT_EQ(req.patchset_id(), "");

  // The runs are marked in the order deploy, lint, but the answer below has lint first: it follows
  // the order in which StandardRuns put them, not the order of these calls or of the names.
  Control("check.await_secrets", Json{{"run_id", "run_d1"}});
  Control("check.await_secrets", Json{{"run_id", "run_l1"}});
  r = InWs({"check", "allow", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseOut(r.out);
  EXPECT_EQ(j["changeset"], "aaaa1111bb");
  EXPECT_EQ(j["changeset_id"], kCS);
  EXPECT_EQ(j["allowed_by"], "user_alice");
  EXPECT_TRUE(j.contains("allowed_at"));
  ASSERT_EQ(j["rerun_checks"].size(), 2u);
  EXPECT_EQ(j["rerun_checks"][0]["name"], "lint");
  // lint had attempt 1, so the run started by allowing is a new attempt and not the waiting one
  // resumed.
  EXPECT_EQ(j["rerun_checks"][0]["attempt"], 2);
  EXPECT_EQ(j["rerun_checks"][1]["name"], "deploy");

  // An earlier patchset, named by id; text with the rerun lines.
  PutRuns(Json::array({Run("run_e1", "e2e", 1, 1, "queued")}));
  Control("check.await_secrets", Json{{"run_id", "run_e1"}});
  // The changeset is given by its full id, and the spaces around the patchset id must be trimmed
  // for it to match.
  r = InWs({"check", "allow", kCS, "--patchset", " " + ps(kCS, 1) + " "});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::string id = testserver::ChangesetsOf(server()).checkRuns()[kCS].back().id();
  // The rerun line has the columns of tw check list, where names fill 24 characters: "e2e" takes
  // three, so 21 spaces follow.
  EXPECT_EQ(r.out, "allowed secrets for aaaa1111bb (" + ps(kCS, 1) + "); running 1 check(s):\n  queued     e2e" +
                       std::string(21, ' ') + " " + id + "\n");

  // A writer may not.
  Control("check.await_secrets", Json{{"run_id", "run_b2"}});
  size_t before = RunsOf(kCS);
  r = Tw({"check", "allow", "--quiet"}, RunOptions{.env = {{"TW_TOKEN", "tok-bob"}}, .cwd = ws_});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // --quiet hides normal output but not the error.
  EXPECT_NE(r.err.find("only owners and admins"), std::string::npos) << r.err;
  EXPECT_EQ(RunsOf(kCS), before);
}

}  // namespace
}  // namespace tw::e2e
