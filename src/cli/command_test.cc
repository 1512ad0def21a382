// Tests of the command tree: flag parsing, command finding, running order and help.
#include "cli/command.h"

#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/validators.h"

namespace tw::cli {
namespace {

// Runs a small command tree through Execute and checks which command ran, its positional
// arguments, the flag targets, and the error and help texts. Each run gets a fresh testTree,
// because targets, Changed marks and the recorded command outlive a run. The tree's shared run
// function records the call, while the pre-run hook counts its own calls and puts an insecureMark
// into the context, which shows whether that context reached the command. The last test calls the
// duration parser and formatter directly.
struct insecureMark {
  bool on = true;
};

// A small tree: tw [--format --json --quiet -C] {status, cs|changeset {create [title]}, grp {leaf}}.
struct testTree {
  // Flags, streams and lambdas are given the addresses of the members below or of the struct
  // itself, so a testTree has to stay where it was built while root is in use.
  std::unique_ptr<Command> root;
  std::ostringstream out, err;
  std::string format, json, name, directory;
  bool quiet = false, all = false, force = false;
  int limit = 0;
  // Needs 64 bits: the parsing table stores 9000000000 here, more than a 32-bit int holds.
  int64_t big = 0;
  Duration ttl{};
  std::vector<std::string> tags;
  // Set only by the function from record(). Null after a run means no recording command was
  // reached, as with argument errors and help requests. It points into root, so it is valid only
  // while the tree lives.
  Command* ran = nullptr;
  std::vector<std::string> ranArgs;
  bool sawMark = false;
  // Counts entries into the hook, including those where the hook then fails.
  int preRuns = 0;

  testTree() {
    root = std::make_unique<Command>("tw", "Tarnwick native CLI");
    root->SetOut(&out);
    root->SetErr(&err);
    root->Example = "  tw status\n  tw cs create";
    root->AddGroup({"workspace", "Workspaces & History:"});
    root->AddGroup({"changesets", "Changesets & Stacking:"});
    auto& pf = root->PersistentFlags();
    pf.String("format", "", "text", "output format", &format);
    // The bare value lets --json stand alone: in "--json word" the target becomes "*" and "word"
    // stays positional. Fields have to be attached, as in --json=a,b.
    pf.String("json", "", "", "emit JSON output", &json).NoOptDefVal = "*";
    pf.Bool("quiet", "", false, "suppress non-essential text", &quiet);
    pf.String("directory", "C", "", "run as if started in this directory", &directory);
    // The context returned here is the one the command runs with. An error in its place ends the
    // run before the command's own function.
    root->PersistentPreRun = [this](const Context& ctx, Command&, const std::vector<std::string>&) -> Result<Context> {
      ++preRuns;
      if (format == "bad") return Err(UserError("invalid_format", "invalid output format bad"));
      return ctx.WithValue(std::make_shared<const insecureMark>());
    };
    root->Run = record();

    auto* status = root->AddCommand(std::make_unique<Command>("status", "Show workspace status"));
    // Matches the ID of a group added to root above; the help lists the command under that group's
    // title.
    status->GroupID = "workspace";
    status->Args = NoArgs("tw status");
    status->Run = record();

    auto* cs = root->AddCommand(std::make_unique<Command>("cs", "Changeset commands"));
    cs->GroupID = "changesets";
    cs->Aliases = {"changeset"};
    // Fails both for a bare "cs" and for "cs nosuch", because the unknown word reaches this
    // function as an argument.
    cs->Run = RequireSubcommand("cs");
    // Only the first word is the command's name; "[title]" shows up in the usage line but not in
    // the command path.
    auto* create = cs->AddCommand(std::make_unique<Command>("create [title]", "Create a changeset"));
    auto& f = create->Flags();
    f.Int("limit", "n", 20, "most entries", &limit);
    f.Bool("all", "a", false, "everything", &all);
    f.Bool("force", "f", false, "no questions", &force);
    // The back-quoted word becomes the placeholder in the help table, giving "--message text"
    // instead of "--message string".
    f.String("message", "m", "", "the `text` to use", &name);
    f.StringArray("tag", "", {}, "a tag; repeatable", &tags);
    f.DurationFlag("ttl", "", Duration{0}, "lifetime", &ttl);
    f.Int64("big", "", 0, "a large number", &big);
    // This flag and the deprecated one below must both be absent from the help table; the
    // deprecated one still parses, with a warning.
    f.Bool("secret", "", false, "hidden").Hidden = true;
    f.Bool("old", "", false, "an old switch").Deprecated = "use --all instead";
    create->Args = MaxArgs(1, "tw cs create [title]");
    create->Run = record();

    // Has neither a run function nor a GroupID, so calling it prints its help, and root lists it
    // under "Additional Commands".
    auto* grp = root->AddCommand(std::make_unique<Command>("grp", "A group without a run function"));
    auto* leaf = grp->AddCommand(std::make_unique<Command>("leaf", "A leaf"));
    leaf->Run = record();
    // Present so that the golden root help proves hidden commands are left out.
    auto* hidden = root->AddCommand(std::make_unique<Command>("mountd", "Serve mounts"));
    hidden->Hidden = true;
    hidden->Run = record();
  }

  // The returned function captures this testTree, so a command holding it must not run after the
  // tree is gone.
  Command::RunFunc record() {
    return [this](const Context& ctx, Command& cmd, const std::vector<std::string>& args) -> Err {
      ran = &cmd;
      ranArgs = args;
      sawMark = ctx.Value<insecureMark>() != nullptr;
      return {};
    };
  }

  Err run(const std::vector<std::string>& args) { return root->Execute(Context::Background(), args); }
};

TEST(CommandTest, FlagParsingTable) {
  using V = std::vector<std::string>;
  struct Case {
    const char* name;
    V args;
    // Empty when no command is expected to run; the loop then checks that nothing was recorded and
    // skips the remaining checks.
    std::string cmd;  // path of the command that ran
    V positional;
    // Null where the command path and the positionals already say enough.
    std::function<void(const testTree&)> check;
  };
  // A flag with a value for bare use never takes the next word: "--all false" sets all and leaves
  // "false" positional, while "--limit 5" consumes the 5. In "-afn7" the bools a and f are set one
  // after the other, then n takes the rest of the word, 7.
  const Case cases[] = {
      {"long with =", {"cs", "create", "--limit=5", "x"}, "tw cs create", {"x"}, [](auto& t) { EXPECT_EQ(5, t.limit); }},
      {"long and value", {"cs", "create", "--limit", "5"}, "tw cs create", {}, [](auto& t) { EXPECT_EQ(5, t.limit); }},
      {"short attached", {"cs", "create", "-n5"}, "tw cs create", {}, [](auto& t) { EXPECT_EQ(5, t.limit); }},
      {"short and value", {"cs", "create", "-n", "5"}, "tw cs create", {}, [](auto& t) { EXPECT_EQ(5, t.limit); }},
      {"short with =", {"cs", "create", "-n=5"}, "tw cs create", {}, [](auto& t) { EXPECT_EQ(5, t.limit); }},
      {"hex int", {"cs", "create", "-n", "0x10"}, "tw cs create", {}, [](auto& t) { EXPECT_EQ(16, t.limit); }},
      {"default kept", {"cs", "create"}, "tw cs create", {}, [](auto& t) { EXPECT_EQ(20, t.limit); }},
      {"combined bools",
       {"cs", "create", "-af"},
       "tw cs create",
       {},
       [](auto& t) {
         EXPECT_TRUE(t.all);
         EXPECT_TRUE(t.force);
       }},
      {"combined bools then value",
       {"cs", "create", "-afn", "7"},
       "tw cs create",
       {},
       [](auto& t) {
         EXPECT_TRUE(t.all && t.force);
         EXPECT_EQ(7, t.limit);
       }},
      {"combined bools then attached value", {"cs", "create", "-afn7"}, "tw cs create", {},
       [](auto& t) { EXPECT_EQ(7, t.limit); }},
      {"bool =false",
       {"cs", "create", "--all=false"},
       "tw cs create",
       {},
       [](auto& t) {
         EXPECT_FALSE(t.all);
         // The value false equals the default, so only the Changed mark shows that the flag was
         // given.
         EXPECT_TRUE(t.ran->Changed("all"));
       }},
      {"bool bare does not take a value", {"cs", "create", "--all", "false"}, "tw cs create", {"false"},
       [](auto& t) { EXPECT_TRUE(t.all); }},
      {"bare --json before the command", {"--json", "cs", "create", "word"}, "tw cs create", {"word"},
       [](auto& t) { EXPECT_EQ("*", t.json); }},
      {"bare --json leaves the next word", {"cs", "create", "--json", "word"}, "tw cs create", {"word"},
       [](auto& t) { EXPECT_EQ("*", t.json); }},
      {"--json= with fields", {"cs", "create", "--json=a,b"}, "tw cs create", {},
       [](auto& t) { EXPECT_EQ("a,b", t.json); }},
      {"--json= empty", {"cs", "create", "--json="}, "tw cs create", {},
       [](auto& t) { EXPECT_TRUE(t.ran->Changed("json")); }},
      {"dash ends flags",
       {"grp", "leaf", "a", "--", "-n", "--quiet", "b"},
       "tw grp leaf",
       {"a", "-n", "--quiet", "b"},
       [](auto& t) {
         EXPECT_FALSE(t.quiet);
         // Only "a" stands before the "--", hence 1. The "--" itself is dropped from the
         // positionals, and the words behind it are kept even when they look like flags.
         EXPECT_EQ(1, t.ran->ArgsLenAtDash());
       }},
      {"words after -- are no command words", {"grp", "--", "leaf"}, "", {}, nullptr},
      {"positionals around flags", {"grp", "leaf", "x", "--quiet", "y"}, "tw grp leaf", {"x", "y"}, nullptr},
      {"no dash", {"cs", "create", "a"}, "tw cs create", {"a"}, [](auto& t) { EXPECT_EQ(-1, t.ran->ArgsLenAtDash()); }},
      {"repeatable keeps commas", {"cs", "create", "--tag", "x", "--tag=y,z"}, "tw cs create", {},
       [](auto& t) { EXPECT_EQ((V{"x", "y,z"}), t.tags); }},
      {"duration", {"cs", "create", "--ttl", "1h30m"}, "tw cs create", {},
       [](auto& t) { EXPECT_EQ(std::chrono::minutes(90), t.ttl); }},
      {"int64", {"cs", "create", "--big", "9000000000"}, "tw cs create", {},
       [](auto& t) { EXPECT_EQ(9000000000LL, t.big); }},
      {"alias", {"changeset", "create", "x"}, "tw cs create", {"x"}, nullptr},
      {"string with space", {"cs", "create", "-m", "hello world"}, "tw cs create", {},
       [](auto& t) { EXPECT_EQ("hello world", t.name); }},
      {"global value before the command word", {"--format", "json", "cs", "create"}, "tw cs create", {},
       [](auto& t) { EXPECT_EQ("json", t.format); }},
      {"flags between and after words", {"cs", "--quiet", "create", "x", "--limit", "3"}, "tw cs create", {"x"},
       [](auto& t) {
         // quiet belongs to root yet is accepted between the command words, and limit is found
         // after a positional.
         EXPECT_TRUE(t.quiet);
         EXPECT_EQ(3, t.limit);
       }},
      {"persistent shorthand", {"cs", "create", "-C", "dir"}, "tw cs create", {},
       [](auto& t) { EXPECT_EQ("dir", t.directory); }},
      {"empty argument stays positional", {"cs", "create", ""}, "tw cs create", {""}, nullptr},
      {"lone dash is positional", {"cs", "create", "-"}, "tw cs create", {"-"}, nullptr},
      {"bare root", {}, "tw", {}, nullptr},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    testTree t;
    Err err = t.run(c.args);
    // An Err is true when it holds an error. A failed ASSERT leaves the whole test, so later rows
    // do not run; the trace above names the row.
    ASSERT_FALSE(err) << err.Text();
    if (c.cmd.empty()) {  // a group without a run function: its help
      EXPECT_EQ(nullptr, t.ran);
      continue;
    }
    ASSERT_NE(nullptr, t.ran);
    EXPECT_EQ(c.cmd, t.ran->CommandPath());
    EXPECT_EQ(c.positional, t.ranArgs);
    if (c.check) c.check(t);
  }
}

TEST(CommandTest, ErrorsTable) {
  struct Case {
    std::vector<std::string> args;
    std::string want;
  };
  // Shorthands are read byte by byte. In "-axf" the a is accepted, and the message quotes only
  // what is left, "-xf". In the row with bytes C3 A9 the first byte alone is the unknown flag; it
  // is printed as the character U+00C3, which is C3 83 in UTF-8, while the argument itself follows
  // unchanged.
  const Case cases[] = {
      {{"cs", "create", "--nosuch"}, "unknown flag: --nosuch"},
      {{"cs", "create", "--nosuch=3"}, "unknown flag: --nosuch"},
      {{"--nosuch", "status"}, "unknown flag: --nosuch"},
      {{"cs", "create", "-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"cs", "create", "-axf"}, "unknown shorthand flag: 'x' in -xf"},
      {{"cs", "create", "-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"cs", "create", "-\xC3\xA9"}, "unknown shorthand flag: '\xC3\x83' in -\xC3\xA9"},
      {{"cs", "create", "--limit"}, "flag needs an argument: --limit"},
      {{"cs", "create", "-n"}, "flag needs an argument: 'n' in -n"},
      {{"cs", "create", "--limit=abc"},
       "invalid argument \"abc\" for \"-n, --limit\" flag: strconv.ParseInt: parsing \"abc\": invalid syntax"},
      {{"cs", "create", "--all=maybe"},
       "invalid argument \"maybe\" for \"-a, --all\" flag: strconv.ParseBool: parsing \"maybe\": invalid syntax"},
      {{"cs", "create", "--ttl=5"}, "invalid argument \"5\" for \"--ttl\" flag: time: missing unit in duration \"5\""},
      {{"cs", "create", "--big=99999999999999999999"},
       "invalid argument \"99999999999999999999\" for \"--big\" flag: strconv.ParseInt: parsing "
       "\"99999999999999999999\": value out of range"},
      {{"status", "--limit", "3"}, "unknown flag: --limit"},
      {{"---x"}, "bad flag syntax: ---x"},
      {{"nosuch"}, "unknown command \"nosuch\" for \"tw\""},
      {{"stat"}, "unknown command \"stat\" for \"tw\"\n\nDid you mean this?\n\tstatus\n"},
      {{"--format", "json", "nosuch"}, "unknown command \"nosuch\" for \"tw\""},
      {{"status", "extra", "more"}, "unexpected arguments: extra more\nhint: Usage: tw status"},
      {{"cs", "create", "a", "b"}, "expected at most 1 argument(s), got 2\nhint: Usage: tw cs create [title]"},
      {{"cs", "nosuch"}, "missing cs subcommand\nhint: Run tw cs --help to list available subcommands."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.want);
    testTree t;
    Err err = t.run(c.args);
    ASSERT_TRUE(err);
    EXPECT_EQ(c.want, err.Text());
    EXPECT_EQ(nullptr, t.ran);
    // Execute hands the error back without printing it, so reporting is left to the caller.
    EXPECT_EQ("", t.err.str());
  }
}

TEST(CommandTest, PersistentFlagsAndChangedTracking) {
  testTree t;
  ASSERT_FALSE(t.run({"cs", "create", "--quiet", "-n", "3"}));
  Command* create = t.ran;
  EXPECT_TRUE(t.quiet);
  // The subcommand also answers for flags it inherits, although the mark itself is kept in root's
  // persistent set, as checked below.
  EXPECT_TRUE(create->Changed("quiet"));
  EXPECT_TRUE(create->Changed("limit"));
  EXPECT_FALSE(create->Changed("all"));
  EXPECT_FALSE(create->Changed("format"));
  EXPECT_EQ("text", t.format);
  EXPECT_TRUE(t.root->PersistentFlags().Changed("quiet"));
  // Reading by name works for a flag with a target too.
  EXPECT_EQ(3, create->Flags().GetInt("limit"));
  // Inherited flags are listed for the subcommand, its own flags locally.
  std::vector<std::string> inherited;
  for (Flag* f : create->InheritedFlags()) inherited.push_back(f->Name);
  // The names come in byte order, and create's own flags, such as limit, are not among them.
  EXPECT_EQ((std::vector<std::string>{"directory", "format", "json", "quiet"}), inherited);
}

TEST(CommandTest, LocalFlagShadowsInherited) {
  testTree t;
  std::string local;
  Command* leaf = t.root->FindNext("grp")->FindNext("leaf");
  // Reuses the name of a persistent flag of root. A command's own set is searched first, so "x"
  // lands here and root's target keeps its default "text".
  leaf->Flags().String("format", "", "", "leaf's own format", &local);
  ASSERT_FALSE(t.run({"grp", "leaf", "--format", "x"}));
  EXPECT_EQ("x", local);
  EXPECT_EQ("text", t.format);
}

TEST(CommandTest, PreRunRunsAfterArgumentChecksAndHandsItsContext) {
  {
    testTree t;
    ASSERT_FALSE(t.run({"status"}));
    EXPECT_EQ(1, t.preRuns);
    EXPECT_TRUE(t.sawMark);
    // The command keeps the hook's context after the run, not just during the call.
    EXPECT_TRUE(t.ran->Ctx().Value<insecureMark>());
  }
  {
    // An argument error comes before the hook's own error.
    testTree t;
    // Both the format and the extra word are wrong here. The code shows that the argument check
    // wins, and the zero count shows that the hook was never entered.
    Err err = t.run({"--format", "bad", "status", "extra"});
    EXPECT_EQ("unexpected_args", AsError(err)->Code);
    EXPECT_EQ(0, t.preRuns);
  }
  {
    testTree t;
    Err err = t.run({"--format", "bad", "status"});
    EXPECT_EQ("invalid_format", AsError(err)->Code);
    EXPECT_EQ(nullptr, t.ran);
  }
}

TEST(CommandTest, HelpRequestsPrintHelpAndRunNothing) {
  // Help is asked for after, before and among the words; "-h cs create" still means help for
  // create, since the flag takes no value.
  for (auto args : std::vector<std::vector<std::string>>{{"cs", "create", "--help"},
                                                          {"cs", "create", "-h"},
                                                          {"-h", "cs", "create"},
                                                          {"cs", "create", "x", "--help", "--limit=3"}}) {
    testTree t;
    ASSERT_FALSE(t.run(args));
    EXPECT_EQ(nullptr, t.ran);
    EXPECT_EQ(0, t.preRuns);
    // Position 0 means that nothing was printed ahead of the help.
    EXPECT_EQ(0u, t.out.str().find("Create a changeset\n\nUsage:\n  tw cs create [title] [flags]\n"));
  }
  // A group without a run function prints its help.
  testTree t;
  ASSERT_FALSE(t.run({"grp"}));
  // "leaf" is padded to the minimum width of 11 and followed by one space, which makes the 8
  // spaces seen here.
  EXPECT_NE(std::string::npos, t.out.str().find("Available Commands:\n  leaf        A leaf\n"));
}

TEST(CommandTest, DeprecatedFlagWarnsOnStandardError) {
  testTree t;
  ASSERT_FALSE(t.run({"cs", "create", "--old"}));
  // The comparison is exact, so the note appears once, and the run still succeeds.
  EXPECT_EQ("Flag --old has been deprecated, use --all instead\n", t.err.str());
}

TEST(CommandTest, RunErrorIsReturned) {
  testTree t;
  // Replaces the recording function to show that a command's error comes back with its code and
  // that no help is printed for it.
  t.root->FindNext("status")->Run = [](const Context&, Command&, const std::vector<std::string>&) -> Err {
    return UserError("boom", "it broke");
  };
  Err err = t.run({"status"});
  EXPECT_EQ("boom", AsError(err)->Code);
  EXPECT_EQ("", t.out.str());
}

// The text starts right behind the opening parenthesis, because a line break there would become
// part of the expected output. The longest left part, --json with its bracket, is 25 bytes with
// its indent, so help texts start at column 28.
constexpr const char* kRootHelp = R"(Tarnwick native CLI

Usage:
  tw [flags]
  tw [command]

Examples:
  tw status
  tw cs create

Workspaces & History:
  status      Show workspace status

Changesets & Stacking:
  cs          Changeset commands

Additional Commands:
  completion  Generate the autocompletion script for the specified shell
  grp         A group without a run function
  help        Help about any command

Flags:
  -C, --directory string    run as if started in this directory
      --format string       output format (default "text")
  -h, --help                help for tw
      --json string[="*"]   emit JSON output
      --quiet               suppress non-essential text

Use "tw [command] --help" for more information about a command.
)";

// Holds only with the changes HelpGolden makes first: --all has lost its -a, and "strings" comes
// from an edited usage text. Of create's own flags only limit shows a default, since the others
// have zero values.
constexpr const char* kCreateHelp = R"(Create a changeset

Usage:
  tw cs create [title] [flags]

Flags:
      --all            everything
      --big int        a large number
  -f, --force          no questions
  -h, --help           help for create
  -n, --limit int      most entries (default 20)
  -m, --message text   the text to use
      --tag strings    a tag; repeatable
      --ttl duration   lifetime

Global Flags:
  -C, --directory string    run as if started in this directory
      --format string       output format (default "text")
      --json string[="*"]   emit JSON output
      --quiet               suppress non-essential text
)";

// Expected from a bare "cs" as well as being its normal help. cs defines no groups, so its
// subcommands come under "Available Commands", and the alias line begins with the command's own
// name.
constexpr const char* kGroupHelp = R"(Changeset commands

Usage:
  tw cs [flags]
  tw cs [command]

Aliases:
  cs, changeset

Available Commands:
  create      Create a changeset

Flags:
  -h, --help   help for cs

Global Flags:
  -C, --directory string    run as if started in this directory
      --format string       output format (default "text")
      --json string[="*"]   emit JSON output
      --quiet               suppress non-essential text

Use "tw cs [command] --help" for more information about a command.
)";

TEST(CommandTest, HelpGolden) {
  {
    testTree t;
    ASSERT_FALSE(t.run({"--help"}));
    EXPECT_EQ(kRootHelp, t.out.str());
  }
  {
    testTree t;
    // -a keeps its shorthand out of the table when it is deprecated.
    t.root->FindNext("cs")->FindNext("create")->Flags().Lookup("all")->ShorthandDeprecated = "use --all";
    // Without the back quotes the placeholder would be the type name, stringArray.
    t.root->FindNext("cs")->FindNext("create")->Flags().Lookup("tag")->Usage = "a `strings`; repeatable";
    ASSERT_FALSE(t.run({"cs", "create", "--help"}));
    std::string want = kCreateHelp;
    // 17 is the length of "a tag; repeatable" and has to change together with that text.
    want.replace(want.find("a tag; repeatable"), 17, "a strings; repeatable");
    EXPECT_EQ(want, t.out.str());
  }
  {
    testTree t;
    Err err = t.run({"cs"});
    EXPECT_EQ("missing_subcommand", AsError(err)->Code);
    // The run function of cs prints the help to standard output and also returns an error.
    EXPECT_EQ(kGroupHelp, t.out.str());
  }
}

TEST(CommandTest, DurationsReadAndPrintLikeGo) {
  struct Case {
    const char* in;
    int64_t ns;
    const char* printed;
  };
  // Printing starts at the largest unit needed and writes out the smaller ones down to seconds:
  // "24h" becomes "24h0m0s", as there is no day unit. ".5m" is 30000000000 ns and prints as "30s".
  // Below one second a single smaller unit is used, as in "500ms".
  const Case ok[] = {
      {"0", 0, "0s"},           {"1.5s", 1500000000, "1.5s"},   {"1h30m", 5400000000000, "1h30m0s"},
      {"500ms", 500000000, "500ms"}, {"-2m", -120000000000, "-2m0s"}, {"24h", 86400000000000, "24h0m0s"},
      {"1us", 1000, "1µs"},     {"3ns", 3, "3ns"},             {".5m", 30000000000, "30s"},
  };
  for (const Case& c : ok) {
    SCOPED_TRACE(c.in);
    Result<Duration> d = ParseDuration(c.in);
    ASSERT_TRUE(d) << d.error().Text();
    EXPECT_EQ(c.ns, d->count());
    EXPECT_EQ(c.printed, FormatDuration(*d));
  }
  EXPECT_EQ("time: invalid duration \"\"", ParseDuration("").error().Text());
  // A number needs a unit; "0" in the table above is accepted without one.
  EXPECT_EQ("time: missing unit in duration \"10\"", ParseDuration("10").error().Text());
  EXPECT_EQ("time: unknown unit \"x\" in duration \"10x\"", ParseDuration("10x").error().Text());
  // The syntax is fine but the value is not: 9999999999 hours are about 3.6e22 ns, while a signed
  // 64-bit count ends near 9.2e18.
  EXPECT_EQ("time: invalid duration \"9999999999h\"", ParseDuration("9999999999h").error().Text());
}

}  // namespace
}  // namespace tw::cli
