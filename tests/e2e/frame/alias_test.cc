// tw alias through the real binary: set, list and delete kept in
// config.json, expansion of the first command word only, refusals.
#include "frame_e2e.h"

namespace tw::e2e {
namespace {

using V = std::vector<std::string>;

// Drives the alias commands and then the aliases themselves, checking the printed text against
// what is left in config.json. Runs within one test share a home, so each step builds on the file
// the earlier ones left, and reordering them changes the expected results. Some tests store
// aliases with tw alias set; others write the file directly, which also allows entries that set
// would refuse. Together they fix which words are expanded and whom an error blames: the alias or
// what was typed.
class AliasE2E : public FrameE2E {};

// One continuous sequence: create, replace, list, run, delete. Moving a step changes what the
// later ones find in the file.
TEST_F(AliasE2E, SetListDeleteRoundTrip) {
  RunResult r = Tw({"alias", "list"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("no aliases configured\n", r.out);
  r = Tw({"alias", "list", "--json"});
  EXPECT_EQ("{\n  \"aliases\": []\n}\n", r.out) << r.Describe();
  // Listing must not create the file. This also means that the modes checked below come from the
  // first set.
  EXPECT_FALSE(std::filesystem::exists(configPath()));

  // Blanks around both the name and the expansion are dropped: " vj " is stored as "vj".
  r = Tw({"alias", "set", " vj ", "  version --json  "});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("set alias vj: version --json\n", r.out);
  EXPECT_EQ(0700, Mode(home() / ".tarnwick"));
  EXPECT_EQ(0600, Mode(configPath()));
  // A file created by alias set also carries the sign-in members, as empty strings.
  EXPECT_EQ(Json::parse(R"({"server_addr":"","token":"","subject_id":"","aliases":{"vj":"version --json"}})"),
            ReadConfig());

  // The quoted --quiet is part of the stored expansion, while the separate --json applies to alias
  // set and makes its own answer JSON.
  r = Tw({"alias", "set", "ctxq", "context --quiet", "--json"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(Json::parse(R"({"name":"ctxq","expansion":"context --quiet"})"), ParseOut(r.out));
  // Setting again replaces.
  r = Tw({"alias", "set", "vj", "version --json=version"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();

  r = Tw({"alias", "list"});
  // ctxq comes first although vj was set before it: the list goes by name, not by age.
  EXPECT_EQ("ctxq: context --quiet\nvj: version --json=version\n", r.out) << r.Describe();
  r = Tw({"alias", "list", "--quiet"});
  EXPECT_EQ("", r.out);
  r = Tw({"alias", "list", "--jq", ".aliases[].name"});
  // A filter's string results are printed bare, one per line, without JSON quotes.
  EXPECT_EQ("ctxq\nvj\n", r.out) << r.Describe();

  r = Tw({"vj"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  Json v = ParseOut(r.out);
  // Exactly one member shows that the replacement, --json=version, is what ran. The size is tested
  // before the lookup, so v["version"] is read only from a one-member object.
  EXPECT_TRUE(v.is_object() && v.size() == 1 && v["version"].is_string()) << r.out;

  r = Tw({"alias", "delete", "vj"});
  EXPECT_EQ("deleted alias vj\n", r.out) << r.Describe();
  // rm here and remove below are accepted as other words for delete.
  r = Tw({"alias", "rm", "ctxq", "--json"});
  EXPECT_EQ(Json::parse(R"({"name":"ctxq","deleted":true})"), ParseOut(r.out)) << r.Describe();
  // The last alias gone: no aliases member; the rest of the file stays.
  EXPECT_EQ(Json::parse(R"({"server_addr":"","token":"","subject_id":""})"), ReadConfig());
  EXPECT_EQ(0600, Mode(configPath()));

  r = Tw({"alias", "remove", "vj"});
  // vj was deleted above, so a second removal is an error rather than a silent success.
  ExpectTextError(r, 1, "unknown alias vj", "Run tw alias list to inspect configured aliases.");
}

TEST_F(AliasE2E, KeepsTheSignIn) {
  WriteConfigText(R"({"server_addr":"s:1","token":"tok","subject_id":"u","active_account":"acme"})");
  ASSERT_EQ(0, Tw({"alias", "set", "v", "version"}).exitCode);
  // Compares the whole document, so a sign-in member that set dropped or altered would fail the
  // test, not just a missing alias.
  EXPECT_EQ(Json::parse(R"({"server_addr":"s:1","token":"tok","subject_id":"u","aliases":{"v":"version"},
                            "active_account":"acme"})"),
            ReadConfig());
  EXPECT_EQ(0600, Mode(configPath()));
}

TEST_F(AliasE2E, Refusals) {
  struct Case {
    V args;
    std::string message, hint;
  };
  // ctx is refused like context because it also runs that command. In the "-x" case the "--" ends
  // the flags, so "-x" arrives as a name and not as an unknown flag. Three blanks count as empty
  // after trimming, and the open quote is caught when the alias is set, before anything is stored.
  const Case cases[] = {
      {{"alias", "set", "status", "version"}, "alias status conflicts with a built-in command",
       "Choose a different alias name."},
      {{"alias", "set", "version", "context"}, "alias version conflicts with a built-in command",
       "Choose a different alias name."},
      {{"alias", "set", "ctx", "context"}, "alias ctx conflicts with a built-in command",
       "Choose a different alias name."},
      {{"alias", "set", "a.b", "version"}, "alias name contains unsupported characters: a.b",
       "Use letters, numbers, dash, or underscore."},
      {{"alias", "set", "--", "-x", "version"}, "alias name cannot start with '-'",
       "Use letters, numbers, dash, or underscore."},
      {{"alias", "set", "v", "   "}, "alias expansion cannot be empty", "Pass a command such as 'status --json'."},
      {{"alias", "set", "v", "log 'x"}, "alias expansion has an unterminated quote", "Close the quote or remove it."},
      {{"alias", "set", "v"}, "expected 2 argument(s), got 1", "Usage: tw alias set <name> '<command>'"},
      {{"alias", "list", "x"}, "unexpected arguments: x", "Usage: tw alias list"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.args));
    ExpectTextError(Tw(c.args), 1, c.message, c.hint);
  }
  // Checked after all the cases: not one refusal may leave a config file behind.
  EXPECT_FALSE(std::filesystem::exists(configPath()));

  RunResult r = Tw({"alias"});
  ExpectTextError(r, 1, "missing alias subcommand", "Run tw alias --help to list available subcommands.");
  EXPECT_NE(std::string::npos, r.out.find("Manage local command aliases")) << r.out;
}

// A folder flag inside an expansion stands after the command word, where it does not count, so the
// run is refused and the message names the alias as its source.
TEST_F(AliasE2E, DirectoryFromAnExpansionIsNamedAsTheAlias) {
  ASSERT_EQ(0, Tw({"alias", "set", "ctmp", "context -C /tmp"}).exitCode);
  // The long spelling is stored too; the error for it below still reads "-C /tmp".
  ASSERT_EQ(0, Tw({"alias", "set", "ctmp2", "context --directory=/tmp"}).exitCode);
  const std::string hint = "Use tw -C <dir> ctmp, and take -C out of the alias with tw alias set ctmp.";
  ExpectTextError(Tw({"ctmp"}), 1, "-C /tmp comes from the alias ctmp: -C counts only when typed before the command word",
                  hint);
  // A -C typed correctly in front does not rescue the alias: the one in the expansion is still
  // refused.
  ExpectTextError(Tw({"-C", "/", "ctmp"}), 1,
                  "-C /tmp comes from the alias ctmp: -C counts only when typed before the command word", hint);
  EXPECT_EQ("-C /tmp comes from the alias ctmp2: -C counts only when typed before the command word",
            ErrorDoc(Tw({"ctmp2", "--json"}))["message"]);
  // Typed after the alias, the attached form keeps its own message.
  ASSERT_EQ(0, Tw({"alias", "set", "c", "context"}).exitCode);
  // Here the flag was typed by the user, so the message must not mention the alias c.
  ExpectTextError(Tw({"c", "-C/tmp"}), 1, "-C/tmp: a folder attached to -C counts only before the command word",
                  "Use tw -C <dir> <command>.");
}

TEST_F(AliasE2E, ExpandsOnlyTheFirstCommandWord) {
  // Written directly because alias set would refuse the open quote in "bad".
  WriteConfigText(R"({"aliases":{"vj":"version --json","again":"vj","bad":"log 'x"}})");
  // After the command word an alias name is an ordinary argument.
  ExpectTextError(Tw({"version", "vj"}), 1, "unexpected arguments: vj",
                  "Usage: tw version [--format text|json] [--json]");
  // Global flags before it stay in front.
  RunResult r = Tw({"--quiet", "vj"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  // The expansion's --json still prints its document with --quiet typed in front.
  EXPECT_TRUE(ParseOut(r.out).contains("version")) << r.Describe();
  r = Tw({"--format", "json", "vj"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  // An alias naming another alias is not expanded again.
  r = Tw({"again"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  // again becomes vj, which is then looked up only among the real commands, so the error names vj
  // and not again. This also keeps aliases that name each other from looping.
  EXPECT_NE(std::string::npos, r.err.find("unknown command \"vj\"")) << r.Describe();
  // A stored expansion that cannot be split fails the runs that use it.
  ExpectTextError(Tw({"bad"}), 1, "alias expansion has an unterminated quote", "Close the quote or remove it.");
}

// The form of an error follows what was typed. A script that adds --json gets a JSON error, while
// a person using the alias reads text.
TEST_F(AliasE2E, JSONFromTheExpansionDoesNotMakeErrorsJSON) {
  WriteConfigText(R"({"aliases":{"vj":"version --json"}})");
  RunResult r = Tw({"vj", "extra"});
  ExpectTextError(r, 1, "unexpected arguments: extra", "Usage: tw version [--format text|json] [--json]");
  // The same failing run, now with --json typed by the caller, gives the error document.
  r = Tw({"--json", "vj", "extra"});
  EXPECT_EQ("unexpected_args", ErrorDoc(r)["code"]);
}

TEST_F(AliasE2E, BrokenConfigStopsOnlyRunsThatLookForAnAlias) {
  WriteConfigText("{broken");
  // nosuch is no built-in command, so the aliases must be consulted, and the unreadable file is
  // reported instead of an unknown command.
  RunResult r = Tw({"nosuch"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_NE(std::string::npos, r.err.find("config.json")) << r.Describe();
  // Built-in command words never read the file, nor does a run without one.
  EXPECT_EQ(0, Tw({"version"}).exitCode);
  // A flag alone leaves no word to look up, so the broken file goes unnoticed.
  ExpectTextError(Tw({"--quiet"}), 1, "missing command", "Run tw --help to list available commands.");
}

}  // namespace
}  // namespace tw::e2e
