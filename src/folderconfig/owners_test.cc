/*
 * Pins down the owners.yaml parser through its two public functions. Folder normalisation is
 * tested by itself first, because Parse builds both File::Dir and the file name in its errors from
 * it. The failing inputs then compare whole error texts, so a change of wording or of rule
 * numbering breaks them. The last test covers accepted input: trimming, duplicate owners, default
 * counts and a file without rules.
 */
#include "folderconfig/owners.h"

#include <gtest/gtest.h>

namespace tw::owners {
namespace {

// Covers blank input, backslashes, doubled slashes and dot segments. In the last case .. goes
// further up than the folder is deep and still stops at the root.
TEST(OwnersTest, NormalizeDir) {
  struct Case {
    const char* in;
    const char* want;
  } cases[] = {{"", "/"}, {"  ", "/"}, {"/", "/"}, {"acme\\a\\", "/acme/a"}, {"//acme//a/./b/..", "/acme/a"},
               {"/acme/../..", "/"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(normalizeDir(c.in), c.want);
  }
}

TEST(OwnersTest, ParseMessages) {
  const std::string head = "version: 1\nowners:\n";
  struct Case {
    const char* name;
    const char* dir;
    std::string text;
    std::string want;
  } cases[] = {
      {"empty file at the root", "", "", "/.tarnwick/owners.yaml: EOF"},
      {"version 2", "/acme", "version: 2\n", "/acme/.tarnwick/owners.yaml: version must be 1"},
      {"version missing", "acme\\a\\", "owners: []\n", "/acme/a/.tarnwick/owners.yaml: version must be 1"},
      {"misspelt key", "/acme", head + "  - paths: [a]\n    owners: [x]\n    require_humans: 1\n",
       "/acme/.tarnwick/owners.yaml: yaml: unmarshal errors:\n  line 5: field require_humans not found in type "
       "owners.rawRule"},
      {"no paths", "/acme", head + "  - owners: [x]\n", "/acme/.tarnwick/owners.yaml: rule 1: paths is required"},
      {"blank pattern", "/acme", head + "  - paths: ['  ']\n    owners: [x]\n",
       "/acme/.tarnwick/owners.yaml: rule 1: paths must not contain empty patterns"},
      {"line feed inside", "/acme", head + "  - paths: [\"a\\nb\"]\n    owners: [x]\n",
       "/acme/.tarnwick/owners.yaml: rule 1: pattern \"a\\nb\" contains control characters"},
      {"absolute", "/acme", head + "  - paths: [' /docs/**']\n    owners: [x]\n",
       "/acme/.tarnwick/owners.yaml: rule 1: invalid pattern \" /docs/**\" (must be relative, without leading /)"},
      {"dot dot", "/acme", head + "  - paths: [docs/../x]\n    owners: [x]\n",
       "/acme/.tarnwick/owners.yaml: rule 1: invalid pattern \"docs/../x\" (must not contain ..)"},
      {"malformed", "/acme", head + "  - paths: ['{a,b']\n    owners: [x]\n",
       "/acme/.tarnwick/owners.yaml: rule 1: invalid pattern \"{a,b\""},
      {"no owners key", "/acme", head + "  - paths: [a]\n  - paths: [b]\n",
       "/acme/.tarnwick/owners.yaml: rule 1: owners is required"},
      {"blank owners", "/acme", head + "  - paths: [a]\n    owners: [' ', '']\n",
       "/acme/.tarnwick/owners.yaml: rule 1: owners must not contain empty entries"},
      {"negative require", "/acme", head + "  - paths: [a]\n    owners: [x]\n    require: -1\n",
       "/acme/.tarnwick/owners.yaml: rule 1: require must not be negative"},
      {"negative require_human", "/acme", head + "  - paths: [a]\n    owners: [x]\n    require_human: -2\n",
       "/acme/.tarnwick/owners.yaml: rule 1: require_human must not be negative"},
      {"require beyond 32 bits", "/acme", head + "  - paths: [a]\n    owners: [x]\n    require: 4294967297\n",
       "/acme/.tarnwick/owners.yaml: rule 1: require must not exceed 2147483647"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<File> f = Parse(c.dir, c.text);
    // Must be an ASSERT: error() is read next and needs a failed result. It also leaves the test,
    // so the cases after a wrongly accepted one do not run.
    ASSERT_FALSE(f.ok());
    EXPECT_EQ(f.error().Text(), c.want);
  }
}

// The first rule leaves out both counts to show the defaults, the second writes both to show that
// they are kept.
TEST(OwnersTest, Values) {
  Result<File> f = Parse("/acme/a",
                         "version: 1\nowners:\n  - paths: ['  src/**  ', docs]\n    owners: [Alice, 'alice ', BOB]\n"
                         "  - paths: [x]\n    owners: [c]\n    require: 0\n    require_human: 2\n");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  EXPECT_EQ(f->Dir, "/acme/a");
  ASSERT_EQ(f->Rules.size(), 2u);
  EXPECT_EQ(f->Rules[0].Paths, (std::vector<std::string>{"src/**", "docs"}));
  EXPECT_EQ(f->Rules[0].Owners, (std::vector<std::string>{"alice", "bob"}));
  EXPECT_EQ(f->Rules[0].Require, 1);
  EXPECT_EQ(f->Rules[0].RequireHuman, 0);
  // A written 0 must not turn into the default of 1. It also stands beside a require_human of 2:
  // Parse does not compare the two counts.
  EXPECT_EQ(f->Rules[1].Require, 0);
  EXPECT_EQ(f->Rules[1].RequireHuman, 2);

  // The owners key may be missing altogether; the result is a valid file with no rules, not an
  // error.
  Result<File> none = Parse("/", "version: 1\n");
  ASSERT_TRUE(none.ok());
  EXPECT_EQ(none->Dir, "/");
  EXPECT_TRUE(none->Rules.empty());
}

}  // namespace
}  // namespace tw::owners
