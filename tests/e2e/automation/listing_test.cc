// automation ls, runs, show, inspect and logs through the binary against
// the test server's listing of the main line and its run store: text and
// JSON, the empty forms, folder and id resolution in hand-made workspaces.
#include <gtest/gtest.h>

#include "base/strings.h"
#include "e2e/automation/automation_e2e.h"
#include "proto/core/v1/automation.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;
namespace fs = std::filesystem;

// The root folder's definitions. The doubled backslash leaves \e for YAML, which reads it as the
// escape character, so ship's description really holds a terminal sequence that the text output
// has to neutralise. Of ship's inputs, one is required and the other is a choice with a default,
// so both forms show up in the listings.
constexpr const char* kRoot =
    "version: 1\n"
    "automations:\n"
    "  deploy: {on: [manual], action: {worker: deploy.js}}\n"
    "  ship:\n"
    "    on: [call]\n"
    "    description: \"Ships \\e[31mit\"\n"
    "    inputs:\n"
    "      env: {type: string, required: true}\n"
    "      mode: {type: choice, options: [fast, slow], default: fast, description: how}\n"
    "    action: {bash: {runtime: node, script: ship.sh}}\n";

// The nested folder's definitions. deploy has the same short name as the one in the root file, and
// only the folder prefix tells them apart: deploy and services/deploy. The last entry, whose name
// holds an escape character, must turn up as a problem and not as an automation.
constexpr const char* kServices =
    "version: 1\n"
    "automations:\n"
    "  deploy: {on: [push, manual], paths: ['**/*.go', docs/**], checks: [lint], action: {worker: svc.js}}\n"
    "  gate: {on: [changeset.updated], action: {check: [lint, test]}}\n"
    "  \"bad\\e[31mname\": {on: [push]}\n";

// Starts each test from one commit that holds both definition files and a source file below
// services, so that the folder services/api exists on the main line without definitions of its
// own.
class ListingE2E : public AutomationE2E {
 protected:
  // The base SetUp has to run first: it starts the server and seeds the account that the commit
  // goes to.
  void SetUp() override {
    AutomationE2E::SetUp();
    commit_ = Commit({{"/acme/.tarnwick/automations.yaml", kRoot},
                      {"/acme/services/.tarnwick/automations.yaml", kServices},
                      {"/acme/services/api/main.go", "package main\n"}});
  }
  // The path and ref that tw last sent. When nothing was sent the failure is recorded and an empty
  // request is returned, so the caller's comparison fails instead of dereferencing nothing.
  api::ListAutomationsRequest LastList() {
    auto e = server().journal().Last("AutomationService/ListAutomations");
    EXPECT_TRUE(e.has_value());
    return e ? e->Request<api::ListAutomationsRequest>() : api::ListAutomationsRequest();
  }
  // Id of the commit made in SetUp. Tests that commit again use it to name the earlier state.
  std::string commit_;
};

// The listing for a folder takes in the definitions of the folders above it, outermost first:
// services/api has no file of its own and still gets two rows from the root and two from services.
TEST_F(ListingE2E, LsTextAndJSON) {
  RunResult r = Auto({"ls", "/acme/services/api/"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // The trailing slash of the argument is dropped before the request is made.
  EXPECT_EQ("/acme/services/api", LastList().path());
  // Without --ref the field stays empty, and the choice of the main line is left to the server.
  EXPECT_EQ("", LastList().ref());
  // Columns are separated by tabs, and the optional ones, paths and checks, are left out when a
  // definition has none. Bash actions also show their runtime and that they run offline.
  EXPECT_EQ("deploy\ton manual\tworker deploy.js\n"
            "ship\ton call\tbash node offline ship.sh\n"
            "services/deploy\ton push,manual\tworker svc.js\tpaths **/*.go,docs/**\tchecks lint\n"
            "services/gate\ton changeset.updated\tcheck lint,test\n",
            r.out);
  // The problem names the file; its text is escaped.
  EXPECT_TRUE(HasPrefix(r.err, "/acme/services/.tarnwick/automations.yaml: automation \"bad\\x1b[31mname\""))
      << r.err;
  // The prefix check above covers only the start of stderr; this one makes sure that no raw escape
  // byte follows anywhere.
  EXPECT_EQ(std::string::npos, r.err.find('\x1b'));

  // In JSON the problems are part of the document, so stderr stays empty although the same file
  // still has its bad entry. The problem does not make the command fail in either form.
  RunResult j = Auto({"ls", "/acme/services", "--json"});
  ASSERT_EQ(0, j.exitCode) << j.Describe();
  EXPECT_EQ("", j.err);
  Json doc = ParseOut(j.out);
  EXPECT_EQ("/acme/services", doc["folder"]);
  EXPECT_EQ(commit_, doc["commit"]);
  // The size is asserted first because the checks below index into the array.
  ASSERT_EQ(4u, doc["automations"].size());
  // Comparing the whole object pins which keys appear as well as their values; concurrency is
  // reported as parallel although the YAML does not set it.
  EXPECT_EQ(ParseOut(R"({"id": "services/deploy", "folder": "/acme/services", "on": ["push", "manual"],
                         "paths": ["**/*.go", "docs/**"], "action": "worker", "worker": "svc.js",
                         "checks": ["lint"], "concurrency": "parallel"})"),
            doc["automations"][2]);
  EXPECT_EQ("ship", doc["automations"][1]["id"]);
  // env has no description, default or options in the YAML, and those keys must be absent, not
  // empty. The same goes for required on mode.
  EXPECT_EQ(ParseOut(R"([{"name": "env", "type": "string", "required": true},
                         {"name": "mode", "type": "choice", "description": "how", "default": "fast",
                          "options": ["fast", "slow"]}])"),
            doc["automations"][1]["inputs"]);
  ASSERT_EQ(1u, doc["problems"].size());
  EXPECT_EQ("/acme/services/.tarnwick/automations.yaml", doc["problems"][0]["file"]);

  // Quiet: nothing in text, the whole object in JSON.
  RunResult q = Auto({"ls", "/acme/services", "--quiet"});
  EXPECT_EQ(0, q.exitCode) << q.Describe();
  EXPECT_EQ("", q.out);
  EXPECT_EQ("", q.err);
  EXPECT_EQ(doc, ParseOut(Auto({"ls", "/acme/services", "--json", "--quiet"}).out));
}

TEST_F(ListingE2E, LsEmptyFormsAndRefs) {
  // Replaces only the root file. The one in services stays, so /acme/web now has nothing that
  // applies while folders below services still have two automations.
  Commit({{"/acme/.tarnwick/automations.yaml", "version: 1\nautomations: {}\n"}});
  RunResult r = Auto({"ls", "/acme/web"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("no automations apply at /acme/web\n", r.out);
  Json doc = ParseOut(Auto({"ls", "/acme/web", "--json"}).out);
  // Both lists must be present as empty arrays, so that a script can loop over them without a
  // check for null.
  EXPECT_EQ(Json::array(), doc["automations"]);
  EXPECT_EQ(Json::array(), doc["problems"]);
  // Problems but no automations: no "no automations" line.
  RunResult p = Auto({"ls", "/acme/services/x"});
  EXPECT_EQ("services/deploy\ton push,manual\tworker svc.js\tpaths **/*.go,docs/**\tchecks lint\n"
            "services/gate\ton changeset.updated\tcheck lint,test\n",
            p.out);
  // The first commit, by id and by a tag of one of the account's slices.
  RunResult old = Auto({"ls", "/acme", "--ref", commit_});
  EXPECT_EQ("deploy\ton manual\tworker deploy.js\nship\ton call\tbash node offline ship.sh\n", old.out) << old.Describe();
  ASSERT_EQ(0, Tw({"tag", "create", "v1", "--slice", "acme/app", "--commit", commit_}).exitCode);
  EXPECT_EQ(old.out, Auto({"ls", "/acme", "--ref", "v1"}).out);
  // The tag's name is sent as typed; tw does not turn it into a commit id itself.
  EXPECT_EQ("v1", LastList().ref());
  RunResult missing = Auto({"ls", "/acme", "--ref", "nope", "--json"});
  EXPECT_EQ("not_found", ErrorOf(missing).value("code", "")) << missing.Describe();
}

// How ls finds its folder when it is not given a canonical path: from the place in the workspace,
// or from the workspace's included paths when the command runs at its root.
TEST_F(ListingE2E, LsFoldersFromWorkspaces) {
  // The two workspaces differ in the number of included paths. With one, the root stands for that
  // path; with two, the root has no single answer.
  fs::path one = Workspace("one", "acme", {"/acme/services"}, {"services/api"});
  fs::path two = Workspace("two", "acme", {"/acme/services", "/acme/web"}, {"services/api"});
  // Exactly one of folder and code is filled in a row: the folder expected on success, or the
  // error code expected on refusal.
  struct Case {
    fs::path cwd;
    std::string arg, folder, code;
  };
  // Inside the tree the first directory is the account, so one/acme/services/api reads as
  // /acme/services/api, and a relative argument is joined to that place. In workspace two a
  // subfolder still resolves; only its root does not. Outside a workspace a relative name has
  // nothing to start from, while "/" is canonical in form but names no account folder and gets a
  // different code.
  const Case cases[] = {
      {one, "", "/acme/services", ""},
      {one / "acme" / "services" / "api", "", "/acme/services/api", ""},
      {one / "acme" / "services", "api", "/acme/services/api", ""},
      {two / "acme" / "services" / "api", "", "/acme/services/api", ""},
      {two, "", "", "path_required"},
      {MakeDir("nowhere"), "services", "", "path_required"},
      {MakeDir("nowhere2"), "/", "", "invalid_argument"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.cwd.string() + " " + c.arg);
    server().journal().Clear();
    std::vector<std::string> args = {"ls", "--json"};
    // An empty arg means that the argument is left out, which differs from passing an empty
    // string.
    if (!c.arg.empty()) args.push_back(c.arg);
    RunResult r = Auto(args, c.cwd);
    if (c.code.empty()) {
      ASSERT_EQ(0, r.exitCode) << r.Describe();
      EXPECT_EQ(c.folder, ParseOut(r.out)["folder"]);
      // The folder printed and the folder asked for must agree, so the output cannot name one
      // place while the server was asked about another.
      EXPECT_EQ(c.folder, LastList().path());
      continue;
    }
    EXPECT_EQ(c.code, ErrorOf(r).value("code", "")) << r.Describe();
    // The hint belongs to path_required alone; the row with "/" has to match its code only.
    if (c.code == "path_required") {
      EXPECT_EQ("Pass a canonical folder, such as /acme/services.", ErrorOf(r)["hint"]);
    }
    // Refused before the sign-in is read or the server asked.
    EXPECT_TRUE(server().journal().Entries().empty());
  }
}

// Goes from the empty store to two runs, then to the ways in which --automation and --changeset
// are turned into request fields.
TEST_F(ListingE2E, RunsTextJSONAndResolution) {
  RunResult none = Auto({"runs"});
  ASSERT_EQ(0, none.exitCode) << none.Describe();
  EXPECT_EQ("no automation runs\n", none.out);
  EXPECT_EQ(Json({{"runs", Json::array()}}), ParseOut(Auto({"runs", "--json"}).out));

  // 150 letters, a newline and 100 letters make 251 characters, more than a row shows, with the
  // newline inside the part that is kept.
  std::string longError = std::string(150, 'e') + "\n" + std::string(100, 'f');
  // The creation times are set by hand, so that newest first is a fixed order. This run is stored
  // first and has to be printed last.
  std::string older = PutRun({{"status", "failed"}, {"error", longError}, {"created_at", "2026-01-01T00:00:00Z"},
                              {"triggered_by", "alice"}, {"event_id", "evt_a"}});
  std::string newer = PutRun({{"automation_id", "services/deploy"}, {"status", "running"},
                              {"created_at", "2026-01-02T00:00:00Z"}, {"event_id", "evt_b"}});
  // The account is typed in capitals to show that it is lowered before it is sent; the request
  // below carries acme.
  RunResult r = Auto({"runs", "--account", "ACME"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // What is left of longError in a row: the newline becomes a space and the text is cut after 150
  // + 1 + 46 = 197 characters, which with the three dots makes 200.
  std::string flat = std::string(150, 'e') + " " + std::string(46, 'f');
  EXPECT_EQ(newer + "\trunning\tservices/deploy\tmanual\t2026-01-02T00:00:00Z\n" + older +
                "\tfailed\tdeploy\tmanual\t2026-01-01T00:00:00Z\tby alice\t" + flat + "...\n",
            r.out);
  // Reads the latest request without checking that there is one, so it may be called only after a
  // runs command that reached the server.
  auto last = [&] {
    return server().journal().Last("AutomationService/ListAutomationRuns")->Request<api::ListAutomationRunsRequest>();
  };
  EXPECT_EQ("acme", last().account());
  // 20 is the limit sent when --limit is not given.
  EXPECT_EQ(20, last().limit());
  Json doc = ParseOut(Auto({"runs", "--account", "acme", "--limit", "1", "--json"}).out);
  ASSERT_EQ(1u, doc["runs"].size());
  EXPECT_EQ(newer, doc["runs"][0]["id"]);
  EXPECT_EQ(1, last().limit());

  // A bare name from a workspace folder: the nearest definition's id.
  fs::path ws = Workspace("ws", "acme", {"/acme"}, {"services/api"});
  // Both files define deploy. Going up from services/api, the one in services is met first, so the
  // short name becomes services/deploy and not the root's deploy.
  RunResult near = Auto({"runs", "--automation", "deploy"}, ws / "acme" / "services" / "api");
  ASSERT_EQ(0, near.exitCode) << near.Describe();
  EXPECT_EQ("services/deploy", last().automation_id());
  // The run id is the first column, so the text before the first tab is enough to tell which run
  // was listed.
  EXPECT_EQ(newer, Split(near.out, "\t")[0]);
  // With --changeset: the full id, no account, the name as given.
  std::string cs = Control("changeset.create", {{"authoring_slice", "acme:app"}, {"title", "t"}})["id"];
  // substr(3, 8) drops the "cs_" prefix and keeps eight characters, a short form that tw has to
  // expand to the full id. The account "x!" would not pass as a name, yet the command succeeds,
  // because a changeset makes the account unnecessary. The automation name is trimmed but not
  // resolved, although the folder is the one that gave services/deploy above.
  RunResult byCs = Auto({"runs", "--changeset", cs.substr(3, 8), "--account", "x!", "--automation", " deploy "},
                        ws / "acme" / "services" / "api");
  ASSERT_EQ(0, byCs.exitCode) << byCs.Describe();
  EXPECT_EQ(cs, last().changeset_id());
  EXPECT_EQ("", last().account());
  EXPECT_EQ("deploy", last().automation_id());
  RunResult badCs = Auto({"runs", "--changeset", "cs_ffffffff", "--json"});
  EXPECT_EQ("not_found", ErrorOf(badCs).value("code", "")) << badCs.Describe();
}

// show puts together two answers: the run itself and, for a run made of steps, the runs that name
// it as their parent.
TEST_F(ListingE2E, ShowWithStepRuns) {
  // The inputs are given as b, a and expected as a, b, so the printed order does not depend on how
  // they were written.
  std::string id = PutRun({{"action", "steps"}, {"status", "failed"}, {"error", "step 2 failed"},
                           {"inputs", {{"b", "2"}, {"a", "1"}}}, {"created_at", "2026-01-02T00:00:00Z"},
                           {"attempt", 1}, {"max_attempts", 2}, {"event_id", "evt_1"},
                           {"details_url", "https://ci/run"}});
  // The first step carries its index and id. The second has neither and is shown by its place, as
  // "2. step_2". Its error also holds a newline, which has to become a space to keep each step on
  // one line.
  std::string s1 = PutRun({{"parent_run_id", id}, {"step_index", 1}, {"step_id", "build"}, {"status", "succeeded"},
                           {"action", "bash"}, {"outputs", {{"image", "x"}}}});
  std::string s2 = PutRun({{"parent_run_id", id}, {"status", "failed"}, {"action", "worker"}, {"error", "no\nway"}});
  // The blanks around the id are there to be trimmed.
  RunResult r = Auto({"show", " " + id + " "});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("run: " + id +
                "\nautomation: deploy (steps)\nstatus: failed\nevent: manual evt_1\nattempt: 1 of 2\n"
                "created: 2026-01-02T00:00:00Z\ninputs: a=1 b=2\ndetails: https://ci/run\nerror: step 2 failed\n"
                "steps:\n  1. build\tsucceeded\tbash\t" + s1 + "\toutputs image=x\n  2. step_2\tfailed\tworker\t" + s2 +
                "\tno way\n",
            r.out);
  // Steps come from the same method as the runs command, told apart by parent_run_id, and with a
  // limit of 200 in place of the 20 used there.
  auto req = server().journal().Last("AutomationService/ListAutomationRuns")->Request<api::ListAutomationRunsRequest>();
  EXPECT_EQ(id, req.parent_run_id());
  EXPECT_EQ(200, req.limit());
  Json doc = ParseOut(Auto({"show", id, "--json"}).out);
  ASSERT_EQ(2u, doc["steps"].size());
  EXPECT_EQ("build", doc["steps"][0]["step_id"]);
  EXPECT_EQ(Json({{"a", "1"}, {"b", "2"}}), doc["inputs"]);
  // The step listing may fail: the run is still shown.
  testserver::Fault f;
  // An error code that means a failure in the server, so the omission cannot be taken for a run
  // that has no steps.
  f.code = grpc::StatusCode::INTERNAL;
  server().faults().Add("AutomationService/ListAutomationRuns", f);
  RunResult noSteps = Auto({"show", id});
  ASSERT_EQ(0, noSteps.exitCode) << noSteps.Describe();
  // The section is left out whole, heading included. The failure is tolerated for the steps only:
  // a run that does not exist is still an error, as the next command shows.
  EXPECT_EQ(std::string::npos, noSteps.out.find("steps:"));
  RunResult missing = Auto({"show", "run_nope", "--json"});
  EXPECT_EQ("not_found", ErrorOf(missing).value("code", ""));
}

TEST_F(ListingE2E, InspectTemplates) {
  // Without --commit the tag lands on the current tip, which is the commit of SetUp; that is why
  // commit_ is expected below.
  ASSERT_EQ(0, Tw({"tag", "create", "v1", "--slice", "acme/app"}).exitCode);
  RunResult r = Auto({"inspect", " /acme/ship@v1 "});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // The escape character in the description is printed as the text \x1b. An input without required
  // is shown as optional, followed by its default and its choices joined by a bar.
  EXPECT_EQ("template: ship\nresolved_ref: refs/tags/v1\ncommit: " + commit_ +
                "\nfolder: /acme\naction: bash (node offline ship.sh)\ndescription: Ships \\x1b[31mit\negress: offline\ninputs:\n"
                "  env (string, required)\n  mode (choice, optional, default=fast, options=fast|slow) \u2014 how\n"
                "tags: v1\n",
            r.out);
  auto req = server().journal().Last("AutomationService/InspectAutomationTemplate")
                 ->Request<api::InspectAutomationTemplateRequest>();
  EXPECT_EQ("/acme/ship@v1", req.ref());
  // With no @ part the template is read from the main line, which resolved_ref spells out as
  // refs/global/main. The tag is still listed among the available ones.
  Json doc = ParseOut(Auto({"inspect", "/acme/ship", "--account", "acme", "--json"}).out);
  EXPECT_EQ("refs/global/main", doc["resolved_ref"]);
  EXPECT_EQ("acme", doc["account"]);
  EXPECT_EQ("/acme", doc["folder"]);
  EXPECT_EQ(commit_, doc["commit_id"]);
  EXPECT_EQ(Json({"v1"}), doc["available_tags"]);
  EXPECT_EQ("ship", doc["template"]["id"]);
  // Outside a workspace, for a caller without any account: the server is
  // still asked, with no caller account.
  Seed(R"({"users": [{"id": "user_new", "token": "tok-new"}]})");
  SetEnv("TW_TOKEN", "tok-new");
  RunResult anon = Auto({"inspect", "/acme/ship@v1"});
  EXPECT_EQ(0, anon.exitCode) << anon.Describe();
  // An empty caller account shows that tw neither refused the command nor made up an account for
  // this user.
  EXPECT_EQ("", server().journal().Last("AutomationService/InspectAutomationTemplate")
                    ->Request<api::InspectAutomationTemplateRequest>()
                    .caller_account());
  // Back to alice, so that the failure below comes from the account's form and not from the new
  // user having no account.
  SetEnv("TW_TOKEN", "tok-alice");
  RunResult bad = Auto({"inspect", "/acme/ship", "--account", "Bad Name!", "--json"});
  EXPECT_EQ("invalid_slug", ErrorOf(bad).value("code", "")) << bad.Describe();
}

TEST_F(ListingE2E, LogsTextJSONAndPaging) {
  // A run without output is no error: the text form prints nothing at all and the JSON form an
  // empty array.
  std::string empty = PutRun({{"status", "succeeded"}});
  RunResult e = Auto({"logs", empty});
  ASSERT_EQ(0, e.exitCode) << e.Describe();
  EXPECT_EQ("", e.out);
  EXPECT_EQ(Json({{"logs", Json::array()}}), ParseOut(Auto({"logs", empty, "--json"}).out));

  std::string id = PutRun({{"status", "running"}});
  // Five chunks that differ in stream and line ends. One goes to stderr; "weird" is no known
  // stream and is expected on stdout. "three" has no line end of its own and the next chunk starts
  // with one, so output that added or trimmed line ends would show.
  Control("automation.run.update", {{"run_id", id},
                                    {"logs",
                                     {{{"chunk", "one\n"}},
                                      {{"stream", "stderr"}, {"chunk", "two\x1b[2J\n"}},
                                      {{"stream", "weird"}, {"chunk", "three"}},
                                      {{"chunk", "\r\nfour\n"}},
                                      {{"chunk", "five\n"}}}}});
  Control("automation.behaviour", {{"log_page_size", 2}});
  server().journal().Clear();
  // Quiet does not touch the log, since the log is the command's result and not a notice.
  RunResult r = Auto({"logs", id, "--quiet"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  // Not a terminal: the bytes as stored.
  EXPECT_EQ("one\nthree\r\nfour\nfive\n", r.out);
  EXPECT_EQ("two\x1b[2J\n", r.err);
  auto calls = server().journal().Entries("AutomationService/ListAutomationRunLogs");
  // With pages of two, the five chunks come as 1-2, 3-4 and 5, and a fourth request finds nothing
  // more. A short page is thus not taken for the end of the log. The third request continues after
  // the last number seen, hence after_seq 4.
  ASSERT_EQ(4u, calls.size());
  EXPECT_EQ(4, calls[2].Request<api::ListAutomationRunLogsRequest>().after_seq());
  // JSON with --follow does not wait for the unfinished run.
  Json doc = ParseOut(Auto({"logs", id, "-f", "--json"}).out);
  ASSERT_EQ(5u, doc["logs"].size());
  // Sequence numbers start at 1, so the second chunk has number 2.
  EXPECT_EQ(2, doc["logs"][1]["seq"]);
  EXPECT_EQ("stderr", doc["logs"][1]["stream"]);
  EXPECT_EQ("two\x1b[2J\n", doc["logs"][1]["chunk"]);
  EXPECT_TRUE(doc["logs"][1].contains("created_at"));
  // The journal was cleared before both commands, so neither the plain read nor the JSON one with
  // -f asked for the run's status.
  EXPECT_EQ(0u, Calls("AutomationService/GetAutomationRun"));
}

// Following reads the whole log however the server pages it: a finished run
// of 100 lines with pages of 20 prints all 100, then its end status; the
// JSON form streams the same 100 chunks.
TEST_F(ListingE2E, FollowReadsEveryPage) {
  // 100 lines make five full pages, so a reader that stops after the first page would print 20
  // lines.
  Control("automation.behaviour", {{"log_page_size", 20}});
  std::string want;
  // Built once and used for the finished runs and for the scripted one, so want fits all of them.
  Json chunks = Json::array();
  for (int i = 1; i <= 100; ++i) {
    chunks.push_back({{"chunk", "line " + std::to_string(i) + "\n"}});
    want += "line " + std::to_string(i) + "\n";
  }
  // Both end states print the same log; only the exit code differs, 0 for succeeded and 1 for
  // failed.
  for (const char* status : {"succeeded", "failed"}) {
    SCOPED_TRACE(status);
    std::string id = PutRun({{"status", status}});
    Control("automation.run.update", {{"run_id", id}, {"logs", chunks}});
    RunResult r = Auto({"logs", id, "--follow"});
    EXPECT_EQ(want, r.out);
    EXPECT_EQ(std::string(status) == "succeeded" ? 0 : 1, r.exitCode) << r.Describe();
    Json doc = ParseOut(Auto({"logs", id, "--json"}).out);
    ASSERT_EQ(100u, doc["logs"].size());
    EXPECT_EQ("line 100\n", doc["logs"][99]["chunk"]);
  }
  // A running run that ends with a burst past one page: the last poll
  // reads to the end.
  std::string id = PutRun({{"status", "running"}});
  // The first poll both ends the run and adds all 100 lines, five pages at once. A follower that
  // stopped on seeing the end status, or read one more page only, would lose the rest.
  Control("automation.run.script", {{"run_id", id}, {"polls", {{{"status", "succeeded"}, {"logs", chunks}}}}});
  RunResult r = Auto({"logs", id, "-f"});
  ASSERT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(want, r.out);
}

}  // namespace
}  // namespace tw::e2e
