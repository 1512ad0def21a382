// The automation group's tree through the binary: argument rules with their
// usage hints (aliases included), the flag checks of run and malformed
// inputs, all refused before any server call; the override for servers
// without automations.
#include <gtest/gtest.h>

#include "proto/core/v1/automation.pb.h"

#include "e2e/automation/automation_e2e.h"

namespace tw::e2e {
namespace {

// Each row is a whole command line that must fail on its arguments alone. The test compares the
// three fields of the error document and then checks that the server's journal stayed empty, so a
// check that moved behind a server call would fail here even with the right message.
TEST_F(AutomationE2E, ArgumentRulesAndRunFlagChecksCallNothing) {
  // The long hint is kept apart because C++ joins the adjacent literals into one line; the row for
  // run without an id compares against it whole.
  const std::string runUsage =
      "Usage: tw automation run <automation-id> [--account <account>] [--ref <ref>] [--changeset <id> | "
      "--from-changeset <id>] [-i key=value]... [--yes] [--follow] [--local [--secret NAME=value]... [--callback "
      "body.json]...]";
  // The group word is part of args, so the rows go to Tw and not to Auto, which would put
  // "automation" in front. That is what lets the rows try the aliases auto and automations. An
  // empty hint means that the document must carry none or an empty one.
  struct Case {
    std::vector<std::string> args;
    std::string code, message, hint;
  };
  // Two kinds of refusal meet here. A wrong number of arguments gives a usage hint, in which
  // aliases are spelled out in full: list answers with the usage of ls, auto with that of tw
  // automation. Conflicting flags and malformed inputs give invalid_argument without a hint. For
  // inputs, a name that is empty or only blanks counts as missing, and the message quotes the text
  // untrimmed, hence the two spaces in "--input  =v".
  const Case cases[] = {
      {{"automation"}, "missing_subcommand", "missing automation subcommand",
       "Run tw automation --help to list available subcommands."},
      {{"automation", "nosuch"}, "missing_subcommand", "missing automation subcommand",
       "Run tw automation --help to list available subcommands."},
      {{"automation", "ls", "a", "b"}, "invalid_args", "expected at most 1 argument(s), got 2",
       "Usage: tw automation ls [folder] [--ref <ref>]"},
      {{"automation", "list", "a", "b"}, "invalid_args", "expected at most 1 argument(s), got 2",
       "Usage: tw automation ls [folder] [--ref <ref>]"},
      {{"automation", "runs", "x"}, "unexpected_args", "unexpected arguments: x",
       "Usage: tw automation runs [--changeset <id>] [--automation <id>] [--account <account>] [--limit n]"},
      {{"auto", "show"}, "invalid_args", "expected 1 argument(s), got 0", "Usage: tw automation show <run-id>"},
      {{"automations", "show", "a", "b"}, "invalid_args", "expected 1 argument(s), got 2",
       "Usage: tw automation show <run-id>"},
      {{"automation", "logs"}, "invalid_args", "expected 1 argument(s), got 0",
       "Usage: tw automation logs <run-id> [--follow]"},
      {{"automation", "rerun"}, "invalid_args", "expected 1 argument(s), got 0", "Usage: tw automation rerun <run-id>"},
      {{"automation", "cancel", "a", "b"}, "invalid_args", "expected 1 argument(s), got 2",
       "Usage: tw automation cancel <run-id>"},
      {{"automation", "inspect"}, "invalid_args", "expected 1 argument(s), got 0",
       "Usage: tw automation inspect <uses-ref> [--account <caller-account>]"},
      {{"automation", "run"}, "invalid_args", "expected 1 argument(s), got 0", runUsage},
      {{"automation", "run", "d", "--from-changeset", "cs_1", "--changeset", "cs_2"}, "invalid_argument",
       "--from-changeset already sets the changeset the run is about", ""},
      {{"automation", "run", "d", "--secret", "A=b", "--yes", "--changeset", "cs_1"}, "invalid_argument",
       "--secret and --callback go with --local", ""},
      {{"automation", "run", "d", "--callback", "body.json"}, "invalid_argument",
       "--secret and --callback go with --local", ""},
      {{"automation", "run", "d", "--local", "--ref", "refs/global/main"}, "invalid_argument",
       "--local runs the workspace's files; it takes no --ref, --changeset or --from-changeset", ""},
      {{"automation", "run", "d", "--local", "--from-changeset", "cs_1"}, "invalid_argument",
       "--local runs the workspace's files; it takes no --ref, --changeset or --from-changeset", ""},
      {{"automation", "run", "d", "--from-changeset", "cs_1", "--ref", "v1"}, "invalid_argument",
       "--from-changeset takes no --ref", ""},
      // Past the flag checks a local run looks for its account: none here.
      {{"automation", "run", "d", "--local", "--yes", "--follow", "--secret", "A=b"}, "account_required",
       "pass --account, or run inside a workspace", ""},
      {{"automation", "run", "d", "--secret-env", "A"}, "invalid_argument", "--secret and --callback go with --local",
       ""},
      {{"automation", "run", "d", "--secret-file", "A=f"}, "invalid_argument",
       "--secret and --callback go with --local", ""},
      {{"automation", "run", "d", "-i", "a=1", "-i", "novalue"}, "invalid_argument",
       "--input novalue is not key=value", ""},
      {{"automation", "run", "d", "--input", "=v"}, "invalid_argument", "--input =v is not key=value", ""},
      {{"automation", "run", "d", "-i", " =v"}, "invalid_argument", "--input  =v is not key=value", ""},
      {{"automation", "run", "d", "-i", "name=\xff\xfe"}, "invalid_argument", "input \"name\" is not valid UTF-8", ""},
  };
  for (const Case& c : cases) {
    std::vector<std::string> args = c.args;
    // With --json the failure is written to stderr as one JSON document, which ErrorOf parses.
    // Adding the flag before the trace below also guarantees that args[1] exists for the row that
    // holds only "automation".
    args.push_back("--json");
    SCOPED_TRACE(args[1] + (args.size() > 2 ? " " + args[2] : ""));
    // SetUp and the earlier rows may have left entries; clearing them ties the emptiness check at
    // the end of the loop to this command alone.
    server().journal().Clear();
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json e = ErrorOf(r);
    EXPECT_EQ(c.code, e.value("code", "")) << r.Describe();
    EXPECT_EQ(c.message, e.value("message", ""));
    EXPECT_EQ(c.hint, e.value("hint", ""));
    EXPECT_TRUE(server().journal().Entries().empty()) << r.Describe();
  }
  // The group's help comes with its failure.
  RunResult r = Tw({"automation"});
  // This run has no --json, so the help is looked for as text on stdout; rerun stands for the list
  // of subcommands.
  EXPECT_NE(std::string::npos, r.out.find("rerun")) << r.Describe();
}

// The counterpart of the row above with cs_1 and cs_2: --changeset beside --from-changeset is
// refused when the ids differ, but naming one changeset in both is no conflict.
TEST_F(AutomationE2E, SameChangesetTwiceIsAccepted) {
  Commit({{"/acme/.tarnwick/automations.yaml",
           "version: 1\nautomations:\n  deploy: {on: [manual], action: {worker: d.js}}\n"}});
  std::string cs = Control("changeset.create", {{"authoring_slice", "acme:app"}, {"title", "t"}})["id"];
  // The exit code is left unchecked, since the run itself has nothing to read its definition from.
  // What counts is that a request reached the server, which the journal shows.
  RunResult r = Auto({"run", "deploy", "--changeset", cs, "--from-changeset", cs, "--json"});
  // Accepted by the flag checks (the changeset has no patchset to read from).
  auto e = server().journal().Last("AutomationService/RunAutomation");
  // Stops the test here when no request was sent, because the next line dereferences the entry.
  ASSERT_TRUE(e.has_value()) << r.Describe();
  auto req = e->Request<tarnwick::core::v1::RunAutomationRequest>();
  // The two flags become one id and one boolean: the changeset the run is about, and whether the
  // definition is read from it too.
  EXPECT_EQ(cs, req.changeset_id());
  EXPECT_TRUE(req.definition_from_changeset());
}

// A server without a handler for the called method must give the same coded error for each
// command, in place of a raw RPC failure.
TEST_F(AutomationE2E, ServerWithoutAutomations) {
  // Made before the handlers go, so the commands that take a run id get one that exists and the
  // missing methods are the reason for the failure.
  std::string id = PutRun({{"status", "running"}});
  for (const char* m : {"ListAutomations", "ListAutomationRuns", "GetAutomationRun", "ListAutomationRunLogs",
                        "RunAutomation", "RerunAutomationRun", "CancelAutomationRun", "InspectAutomationTemplate"}) {
    server().RemoveHandler(std::string("AutomationService/") + m);
  }
  // The rows reach each subcommand of the group that talks to the server; logs comes twice, since
  // following takes a path of its own and must end with the same error and not keep polling.
  const std::vector<std::string> commands[] = {
      {"ls", "/acme"},       {"runs"},          {"show", id},   {"logs", id}, {"logs", id, "-f"},
      {"run", "x/deploy"},   {"rerun", id},     {"cancel", id}, {"inspect", "/acme/ci/ship@v1"},
  };
  for (const auto& c : commands) {
    SCOPED_TRACE(c[0]);
    std::vector<std::string> args = c;
    args.push_back("--json");
    RunResult r = Auto(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json e = ErrorOf(r);
    EXPECT_EQ("unsupported", e.value("code", ""));
    EXPECT_EQ("this server does not run automations", e.value("message", ""));
    EXPECT_EQ("Upgrade the server.", e.value("hint", ""));
  }
}

}  // namespace
}  // namespace tw::e2e
