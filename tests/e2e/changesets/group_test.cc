// The cs group through the real binary: every argument and flag rule fails
// with its coded error before any workspace file is read or any connection
// is made (the server's journal stays empty, state.json as it was).
#include "changesets_e2e.h"

namespace tw::e2e {
namespace {

// Adds nothing to ChangesetsE2E; deriving from it gives these tests a suite name of their own.
class GroupE2E : public ChangesetsE2E {};

TEST_F(GroupE2E, ArgumentAndFlagRulesFailBeforeAnythingIsRead) {
  fs::path ws = Checkout();
  // A state.json that does not parse: any command that read it would say so.
  WriteText(ws / ".tw/state.json", "{not json");
  // One row of the table. The code and hint are compared whole, while message need only be the
  // start of the real message. An empty hint means that no hint text may come with the error.
  struct Case {
    std::vector<std::string> args;
    std::string code, message, hint;
  };
  const std::vector<Case> cases = {
      {{"cs", "show", "a", "b"}, "invalid_args", "expected at most 1 argument(s), got 2", "Usage: tw cs show [changeset]"},
      {{"cs", "update", "extra"}, "unexpected_args", "unexpected arguments: extra", "Usage: tw cs update"},
      {{"cs", "list", "a", "b"},
       "unexpected_args",
       "unexpected arguments: a b",
       "Usage: tw cs list [--slice slice|account:slice] [--status status]"},
      {{"cs", "check", "x"},
       "invalid_args",
       "expected 2 argument(s), got 1",
       "Usage: tw cs check <changeset> <check-name> --status pass|fail"},
      {{"cs", "handoff"}, "invalid_args", "expected 1 to 2 argument(s), got 0", "Usage: tw cs handoff [changeset] <user>"},
      {{"cs", "approve"}, "invalid_args", "expected 1 argument(s), got 0", "Usage: tw cs approve <changeset>"},
      // Aliases reach the same commands.
      {{"changeset", "patchsets", "a", "b"},
       "invalid_args",
       "expected at most 1 argument(s), got 2",
       "Usage: tw cs versions [changeset]"},
      {{"cs", "collaborator", "add", "a", "b", "c"},
       "invalid_args",
       "expected 1 to 2 argument(s), got 3",
       "Usage: tw cs collaborators add [changeset] <user>"},
      {{"cs", "collaborators", "rm"},
       "invalid_args",
       "expected 1 to 2 argument(s), got 0",
       "Usage: tw cs collaborators rm [changeset] <user>"},
      {{"cs", "status", "--watch-timeout", "0"},
       "invalid_duration",
       "invalid --watch-timeout duration 0",
       "Use a positive duration such as 10s, 2m, or 500ms."},
      {{"cs", "submit", "--no-watch", "--watch-timeout", "soon"},
       "invalid_duration",
       "invalid --watch-timeout duration soon",
       "Use a positive duration such as 10s, 2m, or 500ms."},
      {{"cs", "create", "--submit", "--watch-timeout", "-1m"},
       "invalid_duration",
       "invalid --watch-timeout duration -1m",
       "Use a positive duration such as 10s, 2m, or 500ms."},
      {{"cs", "create", "-m", "one", "--title", "two"},
       "invalid_args",
       "pass --message or --title, not both with different values",
       ""},
      {{"cs", "edit", "-m", "", "--title", "x"}, "invalid_args", "pass --message or --title, not both with different values", ""},
      {{"cs", "create", "--if-changed", "--allow-empty"}, "invalid_args", "use --if-changed or --allow-empty, not both", ""},
      {{"cs", "create", "--description", "d", "--description-file", "f"},
       "invalid_args",
       "pass --description or --description-file, not both",
       ""},
      {{"cs", "edit", "--description-file", (ws / "missing.md").string()},
       "description_unreadable",
       "cannot read the description: ",
       ""},
  };
  for (const auto& c : cases) {
    // Names the failing row by its arguments, since the rows share the same assertions.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    std::vector<std::string> args = c.args;
    // Asks for the error as a JSON document on standard error, which is what the checks below
    // parse. It goes last, so it follows whatever flag or value the row ends with.
    args.push_back("--json");
    RunResult r = TwIn(ws, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    auto doc = ParseJSON(r.err);
    // Must be an ASSERT: the next line dereferences doc, which is empty when standard error did
    // not parse.
    ASSERT_TRUE(doc) << r.err;
    const Json& err = (*doc)["error"];
    EXPECT_EQ(err.value("code", ""), c.code);
    // A prefix match, because the description_unreadable row gives only the fixed start of its
    // message, up to "cannot read the description: ".
    EXPECT_TRUE(err.value("message", "").starts_with(c.message)) << err.dump();
    EXPECT_EQ(err.value("hint", ""), c.hint);
  }
  // Checked once after the loop, so a single request from any row fails it.
  EXPECT_EQ(server().journal().Count(), 0u);
  EXPECT_EQ(ReadText(ws / ".tw/state.json"), "{not json");
}

TEST_F(GroupE2E, GroupAloneOrWithAnUnknownWordPrintsHelpAndFails) {
  Start();
  // The first element spells out its type because the loop deduces its initializer list from it;
  // the second can then be a plain braced list. Both rows expect the same error, so an unknown
  // word is reported as a missing subcommand.
  for (const std::vector<std::string>& args : {std::vector<std::string>{"cs"}, {"changeset", "bogus"}}) {
    RunResult r = Tw(args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    // The help goes to standard output and the error to standard error, so the two are checked
    // apart.
    EXPECT_NE(r.out.find("Manage changesets: list, show, status, edit, collaborators, handoff, link, update, submit"),
              std::string::npos)
        << r.out;
    EXPECT_NE(r.out.find("versions"), std::string::npos) << r.out;
    EXPECT_EQ(r.out.find("conversation"), std::string::npos) << "hidden commands are not listed: " << r.out;
    EXPECT_EQ(r.err, "missing cs subcommand\nhint: Run tw cs --help to list available subcommands.\n");
  }
  EXPECT_EQ(server().journal().Count(), 0u);
}

TEST_F(GroupE2E, LimitBeyond32BitsIsRefusedNotWrapped) {
  Start();
  // 4294967297 is 2^32 + 1. Cut down to 32 bits it would become 1, a valid limit, and the command
  // would quietly list one changeset; the error must therefore repeat the number as typed.
  RunResult r = Tw({"cs", "list", "--slice", "acme:app", "--limit", "4294967297"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find("4294967297"), std::string::npos) << r.err;
  EXPECT_EQ(server().journal().Count(), 0u);
}

TEST_F(GroupE2E, SchemaDescribesTheGroupsVisibleCommandsOnly) {
  Start();
  RunResult r = Tw({"schema", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The leading quote makes each name the start of a JSON string. There is no closing quote, so
  // argument text may follow the name.
  for (const char* shown : {"tw cs list", "tw cs versions", "tw cs show", "tw cs status"}) {
    EXPECT_NE(r.out.find(std::string("\"") + shown), std::string::npos) << shown;
  }
  // The quotes set how strict each entry is. "tw cs submit" may not appear anywhere, "tw cs
  // create" and "tw cs update" may not end a string, and the quoted "tw cs" rules out the bare
  // group without matching "tw cs list".
  for (const char* left : {"tw cs create\"", "tw cs update\"", "tw cs submit", "tw cs diff", "tw cs capture",
                           "tw cs conversation", "\"tw cs\""}) {
    EXPECT_EQ(r.out.find(left), std::string::npos) << left;
  }
}

}  // namespace
}  // namespace tw::e2e
