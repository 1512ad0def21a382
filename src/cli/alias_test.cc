// Tests of alias expansion, the expansion splitter and alias names.
#include "cli/alias.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "cli/frame_testing.h"

namespace tw::cli {
namespace {

using testing::RunnerWithHome;
using testing::ScopedTempDir;
using testing::WriteTextFile;
using V = std::vector<std::string>;

// The expected index counts from zero over the whole argument list, flags included. The last rows
// pin the stop at unknown flags: "--help" and "-x" are returned themselves, not the "st2" behind
// them.
TEST(AliasTest, ExpansionIndex) {
  struct Case {
    V args;
    std::optional<size_t> want;
  };
  const Case cases[] = {
      {{}, std::nullopt},
      {{"st2"}, 0},
      {{"st2", "--json"}, 0},
      {{"--format", "json", "st2"}, 2},
      {{"--jq", ".x", "--template", "{{.}}", "st2"}, 4},
      {{"--json", "st2"}, 1},
      {{"--json=a,b", "st2"}, 1},
      {{"--format=json", "--jq=.a", "--template=x", "--insecure=true", "st2"}, 4},
      {{"--quiet", "--non-interactive", "--no-color", "--verbose", "--debug", "--trace", "--insecure", "st2"}, 7},
      {{"--", "st2"}, 1},
      {{"--json", "--", "st2", "x"}, 2},
      {{"--"}, std::nullopt},
      {{"--format"}, std::nullopt},
      {{"--quiet"}, std::nullopt},
      {{""}, 0},
      {{"--help", "st2"}, 0},
      {{"-x", "st2"}, 0},
      {{"--unknown", "st2"}, 0},
  };
  for (const Case& c : cases) {
    // Prints the whole argument vector, as the rows have no names of their own.
    SCOPED_TRACE(::testing::PrintToString(c.args));
    EXPECT_EQ(c.want, aliasExpansionIndex(c.args));
  }
}

// Raw strings keep the backslashes readable: what stands between the parentheses is exactly what
// the splitter sees. The rows with C3 A9 and E2 82 AC check that sequences of two and three bytes
// are not torn apart, one of them behind a backslash.
TEST(AliasTest, SplitExpansion) {
  struct Case {
    std::string text;
    V want;
  };
  const Case cases[] = {
      {"status --json", {"status", "--json"}},
      {"  log \t -n\n5\r\n", {"log", "-n", "5"}},
      {R"(create -m "fix it" --yes)", {"create", "-m", "fix it", "--yes"}},
      {R"(a\ b c)", {"a b", "c"}},
      {R"(x"y z"w)", {"xy zw"}},
      {R"(a "" b '')", {"a", "b"}},
      {R"("")", {}},
      {"", {}},
      {"   ", {}},
      {R"("it's")", {"it's"}},
      {R"('say "hi"')", {"say \"hi\""}},
      {R"(a\"b)", {"a\"b"}},
      {R"("a\"b")", {"a\"b"}},
      {R"('a\'b')", {"a'b"}},
      {R"(a\\b)", {"a\\b"}},
      {R"(end\)", {"end\\"}},
      {"caf\\\xC3\xA9 x", {"caf\xC3\xA9", "x"}},
      {"\xC3\xA9t\xC3\xA9 \"\xE2\x82\xAC 1\"", {"\xC3\xA9t\xC3\xA9", "\xE2\x82\xAC 1"}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    auto got = splitAliasExpansion(c.text);
    // Stops the test before *got is read from a failed result.
    ASSERT_TRUE(got) << got.error().Text();
    EXPECT_EQ(c.want, *got);
  }
  // In the last text the second quote is escaped, so the first one is still open at the end.
  for (const char* bad : {"it's", "'a", R"(say "hi)", R"("a\")"}) {
    SCOPED_TRACE(bad);
    auto got = splitAliasExpansion(bad);
    ASSERT_FALSE(got);
    auto e = AsError(got.error());
    ASSERT_TRUE(e);
    EXPECT_EQ("invalid_alias", e->Code);
    EXPECT_EQ("alias expansion has an unterminated quote", e->Message);
    EXPECT_EQ("Close the quote or remove it.", e->Hint);
  }
}

TEST(AliasTest, ValidateName) {
  struct Case {
    std::string name;
    std::string message;  // empty: valid
  };
  const Case cases[] = {
      {"st2", ""},
      {"My_alias-2", ""},
      {"", "alias name cannot be empty"},
      {"-x", "alias name cannot start with '-'"},
      {"a.b", "alias name contains unsupported characters: a.b"},
      {"caf\xC3\xA9", "alias name contains unsupported characters: caf\xC3\xA9"},
      {"a b", "alias name contains unsupported characters: a b"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Err err = validateAliasName(c.name);
    if (c.message.empty()) {
      // Adds the error text to the failure output, which a bare check would not show.
      EXPECT_FALSE(err) << err.Text();
      continue;
    }
    auto e = AsError(err);
    ASSERT_TRUE(e);
    EXPECT_EQ("invalid_alias", e->Code);
    EXPECT_EQ(c.message, e->Message);
    EXPECT_EQ("Use letters, numbers, dash, or underscore.", e->Hint);
  }
}

// Gives each test its own home directory and a runner bound to it, so aliases come from a config
// file the test writes itself.
class AliasExpandTest : public ::testing::Test {
 protected:
  // The hook belongs to the whole process, so it is set again before each test. The blanks around
  // "topcmd" check the trimming, and the name of two blanks checks that the empty name stays
  // unreserved.
  void SetUp() override {
    SetTopLevelCommandNames([] { return V{" topcmd ", "tc", "  "}; });
  }
  ScopedTempDir home_;
  // Must stay below home_: members are initialized in the order they are declared, and this one
  // uses the path of the directory.
  Runner r_ = RunnerWithHome(home_.path());
  void save(const std::string& json) { WriteTextFile(home_ / ".tarnwick/config.json", json); }
  // ASSERT cannot be used in a function that returns a value, so a failure is recorded with EXPECT
  // and an empty vector goes back to the caller.
  V expand(const V& args) {
    auto got = expandAliasArgs(r_, args);
    EXPECT_TRUE(got) << got.error().Text();
    return got ? *got : V{};
  }
};

TEST_F(AliasExpandTest, ReservedNames) {
  for (const char* n : {"alias", "status", "st", "ctx", "__complete", "__completeNoDesc", "topcmd", "tc"}) {
    EXPECT_TRUE(IsReservedAliasName(n)) << n;
  }
  // Only the installed names are trimmed, not the name asked for, so " topcmd " with its blanks is
  // no match.
  for (const char* n : {"", " ", "st2", " topcmd "}) EXPECT_FALSE(IsReservedAliasName(n)) << n;
}

// The file holds four aliases: a usual one, one that names another alias, one of blanks and one
// with an open quote. The last two are accepted when the file is read and fail only when they are
// expanded.
TEST_F(AliasExpandTest, ExpandsTheCommandWordOnce) {
  save(R"({"server_addr":"","token":"","subject_id":"",
          "aliases":{"st2":"status --json","again":"st2 --quiet","blank":"   ","open":"log 'x"}})");
  EXPECT_EQ((V{"status", "--json", "a", "b"}), expand({"st2", "a", "b"}));
  EXPECT_EQ((V{"--quiet", "status", "--json"}), expand({"--quiet", "st2"}));
  EXPECT_EQ((V{"--format", "json", "status", "--json"}), expand({"--format", "json", "st2"}));
  EXPECT_EQ((V{"--json", "status", "--json"}), expand({"--json", "st2"}));
  EXPECT_EQ((V{"--json=a,b", "status", "--json"}), expand({"--json=a,b", "st2"}));
  // The "--" stays in front of the expansion, since everything before the command word is copied
  // unchanged.
  EXPECT_EQ((V{"--", "status", "--json", "x"}), expand({"--", "st2", "x"}));
  // An expansion naming another alias stays as it is.
  EXPECT_EQ((V{"st2", "--quiet"}), expand({"again"}));
  // Only the command word: later words are arguments.
  EXPECT_EQ((V{"version", "st2"}), expand({"version", "st2"}));
  // "nosuch" is neither reserved nor an alias, and the lookup ends with it; the "st2" behind it is
  // not tried.
  EXPECT_EQ((V{"nosuch", "st2"}), expand({"nosuch", "st2"}));

  auto blank = expandAliasArgs(r_, {"blank"});
  ASSERT_FALSE(blank);
  auto e = AsError(blank.error());
  ASSERT_TRUE(e);
  EXPECT_EQ("invalid_alias", e->Code);
  EXPECT_EQ("alias blank has an empty expansion", e->Message);
  EXPECT_EQ("Run tw alias set blank '<command>' to replace it.", e->Hint);

  auto open = expandAliasArgs(r_, {"open"});
  ASSERT_FALSE(open);
  EXPECT_EQ("alias expansion has an unterminated quote", AsError(open.error())->Message);
}

// The config is broken on purpose, so success proves that it was not read. "--quiet" alone gets
// through because it holds no command word, while "st2" needs the lookup and fails.
TEST_F(AliasExpandTest, ReservedWordsNeverReadTheFile) {
  save("{broken");
  EXPECT_EQ((V{"status", "x"}), expand({"status", "x"}));
  EXPECT_EQ((V{"topcmd"}), expand({"topcmd"}));
  EXPECT_EQ((V{"--quiet"}), expand({"--quiet"}));
  EXPECT_FALSE(expandAliasArgs(r_, {"st2"}));
}

TEST_F(AliasExpandTest, AliasesComeFromTheFileAlsoWithTokenFromEnvironment) {
  save(R"({"aliases":{"st2":"status --json"}})");
  r_.Env->at("TW_TOKEN") = "env-token";
  EXPECT_EQ((V{"status", "--json"}), expand({"st2"}));
  // No file: nothing to expand, no error.
  std::filesystem::remove(home_ / ".tarnwick/config.json");
  EXPECT_EQ((V{"st2"}), expand({"st2"}));
}

// The entries are given out of order and expected as B, a, b, by their byte values 66, 97 and 98.
TEST(AliasEntriesTest, SortedByName) {
  auto entries = aliasEntries({{"b", "status"}, {"B", "log"}, {"a", "diff"}});
  ASSERT_EQ(3u, entries.size());
  EXPECT_EQ("B", entries[0].name);
  EXPECT_EQ("a", entries[1].name);
  EXPECT_EQ("b", entries[2].name);
  EXPECT_EQ(Json::parse(R"({"name":"a","expansion":"diff"})"), entries[1].ToJSON());
}

}  // namespace
}  // namespace tw::cli
