// Tests of the unknown-flag hints.
#include "cli/flag_hints.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/command.h"

namespace tw::cli {
namespace {

using V = std::vector<std::string>;

// Checks the hint code from its small helpers up to a real parse. The fixture builds a command
// tree with persistent flags on the root, a local flag on a middle command, and leaf commands with
// flags of their own. Each test makes a fresh tree, so flags or commands added in one do not reach
// another. The raw pointers refer to commands handed over to the tree and are used only while the
// fixture lives.
struct hintTree {
  std::unique_ptr<Command> root = std::make_unique<Command>("tw", "");
  Command* cs;
  Command* create;
  Command* list;
  Command* rm;
  hintTree() {
    root->PersistentFlags().String("json", "", "", "json").NoOptDefVal = "*";
    root->PersistentFlags().Bool("quiet", "", false, "quiet");
    root->PersistentFlags().Bool("verbose", "", false, "verbose");
    root->PersistentFlags().String("format", "", "text", "format");
    root->PersistentFlags().Bool("trace", "", false, "trace");
    // Must stay out of the collected names, which the expected lists below check by leaving it
    // out.
    root->PersistentFlags().Bool("hidden-global", "", false, "x").Hidden = true;
    cs = root->AddCommand(std::make_unique<Command>("cs", ""));
    cs->Aliases = {"changeset"};
    // Not persistent, so it shows whether the collection climbs through parents and takes their
    // local flags too.
    cs->Flags().Bool("cs-local", "", false, "only on cs");
    create = cs->AddCommand(std::make_unique<Command>("create", ""));
    create->Flags().String("message", "", "", "m");
    create->Flags().String("title", "", "", "t");
    create->Flags().Bool("dry-run", "", false, "d");
    list = cs->AddCommand(std::make_unique<Command>("list", ""));
    list->Flags().Int("limit", "", 0, "l");
    list->Flags().Bool("dry-run", "", false, "d");
    list->Flags().Bool("long", "", false, "l");
    rm = cs->AddCommand(std::make_unique<Command>("rm", ""));
    rm->Flags().Bool("force", "", false, "f");
  }
};

TEST(FlagHintsTest, LevenshteinDistance) {
  EXPECT_EQ(0, levenshteinDistance("json", "json"));
  EXPECT_EQ(4, levenshteinDistance("", "json"));
  EXPECT_EQ(4, levenshteinDistance("json", ""));
  EXPECT_EQ(1, levenshteinDistance("jsn", "json"));
  // Three edits: k becomes s, e becomes i, and g is added.
  EXPECT_EQ(3, levenshteinDistance("kitten", "sitting"));
}

TEST(FlagHintsTest, FindTargetCommandForArgs) {
  hintTree t;
  struct Case {
    V args;
    Command* want;
  };
  // Covers the ways the walk goes on or ends. An unknown flag is passed over, an alias leads to
  // the same command, and an unknown word ends the walk even when a real command follows. In the
  // last case "list" is meant as the value of --format but names a subcommand of cs, so the walk
  // enters it and then stops at "create".
  const Case cases[] = {
      {{}, t.root.get()},
      {{"cs", "create", "--nope"}, t.create},
      {{"--nope", "cs", "list"}, t.list},
      {{"changeset", "rm"}, t.rm},
      {{"nosuch", "cs"}, t.root.get()},
      {{"cs", "--", "create"}, t.cs},
      // A flag's separate value stops the walk unless it names a subcommand.
      {{"--format", "json", "cs"}, t.root.get()},
      {{"cs", "--format", "list", "create"}, t.list},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(c.want, findTargetCommandForArgs(t.root.get(), c.args));
  }
}

TEST(FlagHintsTest, CollectCommandFlagNames) {
  hintTree t;
  // The leaf's own and inherited flags are sorted together as one level. The name cs-local comes
  // last, out of alphabetical order, because it is first met one level up.
  EXPECT_EQ((V{"dry-run", "format", "json", "message", "quiet", "title", "trace", "verbose", "cs-local"}),
            collectCommandFlagNames(*t.create));
  // The root does not see cs-local: the collection climbs to parents and never goes down to
  // children.
  EXPECT_EQ((V{"format", "json", "quiet", "trace", "verbose"}), collectCommandFlagNames(*t.root));
}

TEST(FlagHintsTest, Suggestions) {
  hintTree t;
  struct Case {
    const char* name;
    Command* cmd;
    std::string flag;
    bool shorthand;
    V want;
  };
  // The distances behind some rows: "jsn" and "limt" are one edit from their targets, "JSON" is
  // zero after lowering, and "titel" is two, since swapped letters count as two replacements. For
  // the letter n, create has no limit flag, so its first guess drops out, while list has both and
  // keeps the table's order.
  const Case cases[] = {
      {"dropped letter of --json", t.rm, "jsn", false, {"--json"}},
      {"case does not matter", t.rm, "JSON", false, {"--json"}},
      {"--limit with a letter dropped", t.list, "limt", false, {"--limit"}},
      {"three edits away", t.rm, "xyzzy", false, {}},
      {"two at the same distance, first two kept", t.root.get(), "trac", false, {"--trace"}},
      {"ties in collection order", t.create, "titel", false, {"--title"}},
      {"-n with dry-run only", t.create, "n", true, {"--dry-run"}},
      {"-n with both, limit first", t.list, "n", true, {"--limit", "--dry-run"}},
      {"-l", t.list, "l", true, {"--long", "--limit"}},
      {"unlisted letter", t.list, "z", true, {}},
      {"-q from the globals", t.rm, "q", true, {"--quiet"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, c.shorthand ? suggestForShorthand(*c.cmd, c.flag) : suggestForLongFlag(*c.cmd, c.flag));
  }
  // Equal distances are kept together, at most two.
  Command* x = t.root->AddCommand(std::make_unique<Command>("x", ""));
  x->Flags().Bool("aa", "", false, "");
  x->Flags().Bool("ab", "", false, "");
  x->Flags().Bool("ac", "", false, "");
  // All three names are one edit from "ad"; the cap of two drops the last in name order, "ac".
  EXPECT_EQ((V{"--aa", "--ab"}), suggestForLongFlag(*x, "ad"));
}

TEST(FlagHintsTest, EnhanceFlagError) {
  hintTree t;
  struct Case {
    V args;
    std::string parserMessage;
    std::string hint;
  };
  // The row with "=3" shows that the value is cut for the lookup but kept in the message. The last
  // row types the alias changeset, yet the hint prints the command's own name, cs.
  const Case cases[] = {
      {{"cs", "list", "--limt"}, "unknown flag: --limt",
       "Did you mean --limit? Run tw cs list --help to list supported flags."},
      {{"cs", "list", "--limt=3"}, "unknown flag: --limt=3",
       "Did you mean --limit? Run tw cs list --help to list supported flags."},
      {{"cs", "list", "-n"}, "unknown shorthand flag: 'n' in -n",
       "Did you mean --limit or --dry-run? Run tw cs list --help to list supported flags."},
      {{"--zzzzzz"}, "unknown flag: --zzzzzz", "Run tw --help to list supported flags."},
      {{"changeset", "rm", "-x"}, "unknown shorthand flag: 'x' in -x", "Run tw cs rm --help to list supported flags."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.parserMessage);
    Err err = enhanceFlagError(t.root.get(), c.args, MakeError(c.parserMessage));
    auto coded = AsError(err);
    ASSERT_TRUE(coded);
    EXPECT_EQ("invalid_flag", coded->Code);
    EXPECT_EQ(c.parserMessage, coded->Message);
    EXPECT_EQ(c.hint, coded->Hint);
  }
  Err other = MakeError("flag needs an argument: --limit");
  // Comparing nodes checks that the very same error comes back, not an equal copy.
  EXPECT_EQ(other.node(), enhanceFlagError(t.root.get(), {}, other).node());
  // An empty error means success and must stay empty, or a good run would turn into a failure.
  EXPECT_FALSE(enhanceFlagError(t.root.get(), {}, Err()));
}

TEST(FlagHintsTest, ParserErrorsFlowIntoHints) {
  hintTree t;
  V args = {"cs", "create", "--mesage", "hi"};
  // Uses the real parser's message instead of a typed one, so this test fails if the parser's
  // wording drifts from the prefixes the hint code looks for. The word "hi" ends the walk, by then
  // already at create.
  Err err = t.root->Execute(Context::Background(), args);
  auto coded = AsError(enhanceFlagError(t.root.get(), args, err));
  ASSERT_TRUE(coded);
  EXPECT_EQ("Did you mean --message? Run tw cs create --help to list supported flags.", coded->Hint);
}

}  // namespace
}  // namespace tw::cli
