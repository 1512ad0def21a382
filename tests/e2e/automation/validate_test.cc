// tw automation validate through the binary: text and JSON reports, the
// flags, discovery errors, the group's shell, and the server's findings
// from the test server's /config/validate, which runs the same parser.
#include <filesystem>
#include <fstream>
#include <string>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

constexpr const char* kGood =
    "version: 1\n"
    "automations:\n"
    "  deploy:\n"
    "    on: [manual]\n"
    "    action:\n"
    "      worker: deploy.js\n"
    "  notify:\n"
    "    on: [push]\n"
    "    action: {http: {url: 'https://hooks.example.com/x'}}\n";

// Broken automations among valid ones: a misspelled key (with its line and
// a raw terminal escape, which reaches the message as written) and a name
// outside the allowed set.
constexpr const char* kMixed =
    "version: 1\n"
    "automations:\n"
    "  build: {on: [push], action: {bash: {run: make}}}\n"
    "  lint:\n"
    "    on: [push]\n"
    "    \"acton\\e[31m\": {worker: lint.js}\n"
    "  ship: {on: [manual], action: {uses: /acme/ci/ship}}\n"
    "  \"bad\\e[31mname\": {on: [push]}\n";

// Fixture that builds a small source tree and runs the command with that tree as working
// directory, which is why the reports name files by paths such as
// `web/.tarnwick/automations.yaml`. Tree supplies the one folder that both Put and Run use.
class AutomationValidateE2E : public TwTest {
 protected:
  void SetUp() override { SetEnv("TW_TEST_WAIT_SCALE", "0"); }

  // The folder is made on first use and remembered, so every later call in the same test returns
  // the same path.
  fs::path Tree() {
    if (tree_.empty()) tree_ = MakeDir("tree");
    return tree_;
  }
  void Put(const std::string& rel, const std::string& text) {
    fs::path p = Tree() / rel;
    fs::create_directories(p.parent_path());
    // The temporary stream closes at the end of the statement, so the text is on disk before a
    // command reads it. Putting the same path again replaces the content.
    std::ofstream(p) << text;
  }
  RunResult Run(std::vector<std::string> args, std::string word = "validate") {
    // Two inserts at the front, the subcommand first, turn `--offline` into `automation validate
    // --offline`. `args` is a copy, so the caller's list is untouched.
    args.insert(args.begin(), word);
    args.insert(args.begin(), "automation");
    RunOptions o;
    o.cwd = Tree();
    return Tw(args, o);
  }

  fs::path tree_;
};

TEST_F(AutomationValidateE2E, OfflineTextReport) {
  Put("web/.tarnwick/automations.yaml", kGood);
  Put("web/.tarnwick/deploy.js", "export default {}\n");
  Put("api/.tarnwick/automations.yaml", kMixed);
  Put("api/.tarnwick/owners.yaml", "version: 1\nowners: []\n");  // not an automation file: not looked at

  RunResult r = Run({"--offline"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // One broken file fails the command but does not hide the others: the ok line still goes to
  // stdout while the errors go to stderr.
  EXPECT_EQ(r.out, "ok\tweb/.tarnwick/automations.yaml\t(2 automation(s), local)\n");
  EXPECT_EQ(r.err,
            "error: api/.tarnwick/automations.yaml: automation \"bad\\x1b[31mname\": names use letters, digits, _ "
            "and -\n"
            "error: api/.tarnwick/automations.yaml: automation lint: yaml: unmarshal errors:\n"
            "  line 6: field acton\\x1b[31m not found in type automationspec.rawAutomation\n"
            "automation validation failed\nhint: Fix the errors above before submitting.\n");

  // warn: every file passes and its problems become warning lines; --quiet
  // drops the ok lines only.
  r = Run({"--offline", "--severity", " WARN "});
  // The severity is accepted as ` WARN `, so it is trimmed and compared without regard to case.
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  // kMixed has four entries but counts as 2: only build and ship parse, while lint and the badly
  // named one are left out of the total.
  EXPECT_EQ(r.out,
            "ok\tapi/.tarnwick/automations.yaml\t(2 automation(s), local)\n"
            "ok\tweb/.tarnwick/automations.yaml\t(2 automation(s), local)\n");
  EXPECT_NE(r.err.find("warning: api/.tarnwick/automations.yaml: automation lint: yaml: unmarshal errors:\n"),
            std::string::npos)
      << r.err;
  // `lint` is another word for the same subcommand. Comparing its stderr with that of the previous
  // run checks both that the alias behaves alike and that --quiet keeps every warning.
  RunResult q = Run({"--offline", "--severity=warn", "--quiet"}, "lint");
  EXPECT_EQ(q.exitCode, 0) << q.Describe();
  EXPECT_EQ(q.out, "");
  EXPECT_EQ(q.err, r.err);

  // A worker script missing from the .tarnwick folder is an error too.
  fs::remove(Tree() / "web/.tarnwick/deploy.js");
  // Naming the folder limits the check to web, so the errors in api play no part in this result.
  r = Run({"--offline", "web"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("error: web/.tarnwick/automations.yaml: automation deploy: script deploy.js not found at "),
            std::string::npos)
      << r.err;
}

// A missing script is named as the file writes it, not as the parser
// cleaned it.
TEST_F(AutomationValidateE2E, MissingScriptsAreNamedAsWritten) {
  // The first script has blanks around it and the second a doubled slash, two spellings that
  // differ from the path finally looked up.
  Put("api/.tarnwick/automations.yaml",
      "version: 1\nautomations:\n"
      "  one: {on: [manual], action: {worker: \" ./two.mjs \"}}\n"
      "  pipe:\n    on: [manual]\n    action:\n      steps:\n"
      "        - {id: build, bash: {script: ./tools//build.sh}}\n"
      "        - {id: ship, worker: ./ok.mjs}\n");
  // This script exists, so the step ship must add nothing to the exact stderr text compared below.
  Put("api/.tarnwick/ok.mjs", "export default {}\n");
  RunResult r = Run({"--offline", "api"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  const std::string dir = (Tree() / "api" / ".tarnwick").string();
  // The outer blanks go but the spelling stays: ` ./two.mjs ` is named `./two.mjs` and looked up
  // at `/two.mjs` under the .tarnwick folder, and `./tools//build.sh` keeps its double slash in
  // the name while the path has a single one. For a step, the message also gives the step id.
  EXPECT_EQ(r.err,
            "error: api/.tarnwick/automations.yaml: automation one: script ./two.mjs not found at " + dir +
                "/two.mjs\n"
            "error: api/.tarnwick/automations.yaml: automation pipe: step build: script ./tools//build.sh not found at " +
                dir + "/tools/build.sh\n"
            "automation validation failed\nhint: Fix the errors above before submitting.\n");
}

TEST_F(AutomationValidateE2E, JSONReport) {
  Put("api/.tarnwick/automations.yaml", kMixed);
  // The argument may be the automations file itself as well as a folder that contains one.
  RunResult r = Run({"--offline", "--json", "api/.tarnwick/automations.yaml"});
  EXPECT_EQ(r.exitCode, 1);
  Json j = ParseOut(r);
  EXPECT_EQ(j.dump(),
            R"({"valid":false,"files":[{"path":"api/.tarnwick/automations.yaml","valid":false,"automation_count":2,)"
            R"("automations":["build","ship"],"server_validated":false,"errors":["automation \"bad\\x1b[31mname\": )"
            R"(names use letters, digits, _ and -","automation lint: yaml: unmarshal errors:\n  line 6: field )"
            R"(acton\u001b[31m not found in type automationspec.rawAutomation"]}]})");
  // With --json the report is on stdout and stderr carries only a summary error, without the hint
  // line of the text form.
  EXPECT_NE(r.err.find("one or more automation files failed validation"), std::string::npos) << r.err;
  EXPECT_EQ(r.err.find("hint:"), std::string::npos) << r.err;
}

TEST_F(AutomationValidateE2E, ArgumentAndDiscoveryErrors) {
  // Neither file counts for discovery: one is outside a .tarnwick folder and the other is in one
  // under a different name. The tree must stay without an automations.yaml until the table has
  // run.
  Put("docs/readme.md", "x\n");
  Put("web/.tarnwick/owners.yaml", "version: 1\nowners: []\n");
  // `text` is only the start of the expected stderr, since the message for an unreadable path goes
  // on with a reason that is not compared. The row with the bad severity would also find no files,
  // so getting invalid_argument shows that flags are checked before discovery.
  struct Case {
    std::vector<std::string> args;
    std::string code, text;
  } cases[] = {
      {{"--offline"}, "no_automation_files", "no .tarnwick/automations.yaml files found\nhint: Pass a path to "
                                             ".tarnwick/automations.yaml or a folder containing one.\n"},
      {{"--offline", "missing"}, "file_not_found", "cannot read missing: "},
      {{"--severity=loud"}, "invalid_argument", "invalid --severity \"loud\"\nhint: Use error or warn.\n"},
  };
  for (const Case& c : cases) {
    RunResult r = Run(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    // rfind with position 0 can match only at the very start, which makes this a prefix test.
    EXPECT_EQ(r.err.rfind(c.text, 0), 0u) << r.Describe();
    // The row is const, so the lambda appends --json to a copy of its arguments and is called on
    // the spot.
    RunResult j = Run([&] {
      auto a = c.args;
      a.push_back("--json");
      return a;
    }());
    EXPECT_NE(j.err.find("\"code\": \"" + c.code + "\""), std::string::npos) << j.Describe();
  }

  // Not signed in: only --strict-server makes that an error.
  Put("web/.tarnwick/automations.yaml", "version: 1\nautomations: {}\n");
  // The file just written is valid and has no automations, so discovery and the local check pass
  // and the missing login is the only thing left to fail.
  RunResult s = Run({"--strict-server"});
  EXPECT_EQ(s.exitCode, 1) << s.Describe();
  EXPECT_EQ(s.err, "not logged in; cannot verify compatibility with server\nhint: Run tw auth login or drop --strict-server.\n");
  s = Run({"--strict-server", "--json"});
  EXPECT_NE(s.err.find("\"code\": \"server_validation_unavailable\""), std::string::npos) << s.Describe();

  // The group alone, or with a word that names no subcommand.
  for (std::vector<std::string> args : {std::vector<std::string>{"automation"}, {"auto", "nosuch"}}) {
    // Run would put `automation` and a subcommand in front, so these cases call Tw directly.
    // `auto` is a short form of the group's name.
    RunOptions o;
    o.cwd = Tree();
    RunResult r = Tw(args, o);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    // The list of subcommands goes to stdout and the error to stderr, and the exit code is still
    // 1.
    EXPECT_NE(r.out.find("validate    Validate .tarnwick/automations.yaml locally"), std::string::npos) << r.out;
    EXPECT_NE(r.err.find("missing automation subcommand\nhint: Run tw automation --help to list available "
                         "subcommands.\n"),
              std::string::npos)
        << r.err;
  }
}

TEST_F(AutomationValidateE2E, NotSignedInValidatesLocallyWithoutWarning) {
  Put("web/.tarnwick/automations.yaml", kGood);
  Put("web/.tarnwick/deploy.js", "x\n");
  RunResult r = Run({"--json"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  Json j = ParseOut(r);
  EXPECT_EQ(j["files"][0]["server_validated"], false);
  // Being signed out is not treated as a failed server check: the file is marked as not validated
  // by the server, with no warning to explain it.
  EXPECT_FALSE(j["files"][0].contains("server_warning"));
  r = Run({});
  EXPECT_EQ(r.out, "ok\tweb/.tarnwick/automations.yaml\t(2 automation(s), local)\n");
  EXPECT_EQ(r.err, "");
}

TEST_F(AutomationValidateE2E, SignedInAgainstTheServer) {
  // Signing in comes before any run here, as the server check and the bearer token seen below
  // depend on it.
  SignedIn();
  Put("web/.tarnwick/automations.yaml", kGood);
  Put("web/.tarnwick/deploy.js", "x\n");
  Put("api/.tarnwick/automations.yaml", kMixed);

  RunResult r = Run({"web"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  // The label becomes `local + server` only when the server has checked the file as well; compare
  // the plain `local` in the signed-out test.
  EXPECT_EQ(r.out, "ok\tweb/.tarnwick/automations.yaml\t(2 automation(s), local + server)\n");
  auto calls = server().journal().Entries("/config/validate");
  // One file checked means one request. The ASSERT also guards the index on the next line.
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Authorization(), "Bearer tok-alice");

  // The server parses with the same rules: its findings equal the local
  // ones and are reported once; a server-only finding carries "server: ".
  auto s = server().Control("config.http", {{"validate", {{"extra_issue", {{"path", "api/.tarnwick/automations.yaml"},
                                                                            {"code", "policy"},
                                                                            {"entry", "ship"},
                                                                            {"message", "template not found"}}}}}});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  r = Run({"--json"});
  EXPECT_EQ(r.exitCode, 1);
  Json j = ParseOut(r);
  // Files are reported in path order, so api comes before web. `api` refers into `j` and is read
  // again further down, so `j` must not be reassigned in between.
  const Json& api = j["files"][0];
  EXPECT_EQ(api["server_validated"], true);
  // Two local findings plus one that only the server has make 3. If the server's copies of the
  // local findings were not merged, there would be 5.
  ASSERT_EQ(api["errors"].size(), 3u) << r.out;
  EXPECT_EQ(api["errors"][2], "server: template not found");
  EXPECT_EQ(j["files"][1]["valid"], true);

  // A server message holding a line break cannot start a line of its own:
  // the break is shown escaped in text (JSON keeps it).
  s = server().Control("config.http", {{"validate", {{"extra_issue", {{"path", "api/.tarnwick/automations.yaml"},
                                                                       {"code", "policy"},
                                                                       {"entry", "ship"},
                                                                       {"message", "bad\nok\tweb/fake\t(1 automation(s))"}}}}}});
  ASSERT_TRUE(s.ok()) << s.error().Text();
  RunResult forged = Run({});
  // The break and the tabs must appear as the visible text `\n` and `\t`, which keeps the whole
  // message on one line.
  EXPECT_NE(forged.err.find(": server: bad\\nok\\tweb/fake\\t(1 automation(s))\n"), std::string::npos) << forged.err;
  // A line starting with `ok` and a tab is how a passing file is reported, so none may arise from
  // the text of a message.
  EXPECT_EQ(forged.err.find("\nok\t"), std::string::npos) << forged.err;
  RunOptions vo;
  vo.cwd = Tree();
  // The general validate command prints the same findings by its own route, so its escaping is
  // checked separately.
  RunResult forgedValidate = Tw({"validate", "--kind=automations"}, vo);
  EXPECT_NE(forgedValidate.err.find("bad\\nok\\tweb/fake"), std::string::npos) << forgedValidate.err;
  EXPECT_EQ(forgedValidate.err.find("\nok\t"), std::string::npos) << forgedValidate.err;
  // Puts the plain finding back, so the comparison below runs both commands against the same
  // server answer.
  s = server().Control("config.http", {{"validate", {{"extra_issue", {{"path", "api/.tarnwick/automations.yaml"},
                                                                       {"code", "policy"},
                                                                       {"entry", "ship"},
                                                                       {"message", "template not found"}}}}}});
  ASSERT_TRUE(s.ok()) << s.error().Text();

  // Agreement with tw validate on the same files.
  RunOptions o;
  o.cwd = Tree();
  RunResult v = Tw({"validate", "--json", "--kind=automations"}, o);
  Json vj = ParseOut(v);
  // `entries` here and `automations` in the earlier report are two names for the same list, build
  // and ship for the api file.
  EXPECT_EQ(vj["files"][0]["entries"], api["automations"]);
  EXPECT_EQ(vj["files"][0]["valid"], false);
  EXPECT_EQ(vj["files"][1]["valid"], true);
  EXPECT_EQ(vj["files"][1]["server_validated"], true);

  // A server that fails: a warning on every file, or an error with
  // --strict-server.
  s = server().Control("config.http", {{"validate", {{"status", 500}, {"body", "boom"}}}});
  ASSERT_TRUE(s.ok());
  r = Run({"web"});
  // A failing server does not fail a file that passes locally: the label falls back to `local` and
  // the warning gives the HTTP status and the body.
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "ok\tweb/.tarnwick/automations.yaml\t(2 automation(s), local)\n");
  EXPECT_EQ(r.err, "warning: web/.tarnwick/automations.yaml: server schema check HTTP 500: boom\n");
  // With --strict-server the same answer ends the command with an error, and the warning line is
  // gone from stderr.
  r = Run({"web", "--strict-server"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "server schema check HTTP 500: boom\nhint: Check server connectivity or drop --strict-server.\n");
}

}  // namespace
}  // namespace tw::e2e
