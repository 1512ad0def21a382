/*
 * Tests the life of a merge.yaml from text to decision, then the union merge on its own. Parsing
 * is checked through exact error texts, so rewording a message in the parser or in the YAML and
 * glob code below it breaks rows here. Matching runs on files parsed from inline text, and lookup
 * runs on a map that plays the part of the repository, which lets a file change between two calls.
 * The union cases need no rule file: three texts go in and one comes out.
 */
#include "folderconfig/merge_rules.h"

#include <gtest/gtest.h>

#include <map>

namespace tw::mergerules {
namespace {

TEST(MergeRulesTest, ParseMessages) {
  // Builds {a0,a1,...,a1024}: 1025 alternatives, one more than the glob code accepts. The text is
  // also over 160 bytes, so the message shows only its two ends and its length.
  std::string manyAlternatives = "{a0";
  for (int i = 1; i <= 1024; i++) manyAlternatives += ",a" + std::to_string(i);
  manyAlternatives += "}";
  struct Case {
    const char* name;
    const char* dir;
    std::string text;
    std::string want;  // "" for success
  } cases[] = {
      {"only a version", "/acme", "version: 1\n", ""},
      {"padded strategy", "/acme", "version: 1\nrules:\n  - paths: ['**/go.sum']\n    merge: ' union '\n", ""},
      {"empty file", "/acme", "", "/acme/.tarnwick/merge.yaml: EOF"},
      {"trailing slash of the folder", "/acme/", "", "/acme/.tarnwick/merge.yaml: EOF"},
      {"root folder", "", "version: 2\n", "/.tarnwick/merge.yaml: version must be 1"},
      {"version missing", "/acme", "rules: []\n", "/acme/.tarnwick/merge.yaml: version must be 1"},
      {"unknown key in a rule", "/acme", "version: 1\nrules:\n  - paths: [a]\n    merge: ours\n    mode: x\n",
       "/acme/.tarnwick/merge.yaml: yaml: unmarshal errors:\n  line 5: field mode not found in type mergerules.rawRule"},
      {"syntax", "/acme", "version: 1\nrules: [\n", "/acme/.tarnwick/merge.yaml: yaml: line 3: did not find expected node content"},
      {"no paths", "/acme", "version: 1\nrules:\n  - merge: ours\n", "rule 1: paths is required"},
      {"absolute pattern", "/acme", "version: 1\nrules:\n  - paths: [a, /go.sum]\n    merge: ours\n",
       "rule 1: invalid pattern \"/go.sum\" (relative globs such as **/go.sum)"},
      {"malformed pattern", "/acme", "version: 1\nrules:\n  - paths: ['a[b']\n    merge: ours\n",
       "rule 1: invalid pattern \"a[b\": unclosed character class (relative globs such as **/go.sum)"},
      {"too many alternatives, cut in the message", "/acme",
       "version: 1\nrules:\n  - paths: ['" + manyAlternatives + "']\n    merge: ours\n",
       "rule 1: invalid pattern " + manyAlternatives.substr(0, 100) + "..." +
           manyAlternatives.substr(manyAlternatives.size() - 40) + " (" + std::to_string(manyAlternatives.size()) +
           " bytes): more than 1024 brace alternatives (relative globs such as **/go.sum)"},
      {"regenerate", "/acme", "version: 1\nrules:\n  - paths: [a]\n    merge: ours\n  - paths: [b]\n    merge: ' regenerate:x'\n",
       "rule 2: merge \" regenerate:x\" is not supported yet: nothing can write a check's output back to a change; use "
       "newest and let the check fail when the file is stale"},
      {"theirs", "/acme", "version: 1\nrules:\n  - paths: [a]\n    merge: theirs\n",
       "rule 1: merge must be union, newest or ours, not \"theirs\""},
      {"merge missing", "/acme", "version: 1\nrules:\n  - paths: [a]\n", "rule 1: merge must be union, newest or ours, not \"\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Result<File> f = Parse(c.dir, c.text);
    // Success is turned into "", so good and bad inputs share one table and one comparison.
    EXPECT_EQ(f.ok() ? "" : f.error().Text(), c.want);
  }
  // Picks the padded strategy row by its index, so a row inserted before it would change what is
  // checked here.
  Result<File> padded = Parse("/acme", cases[1].text);
  ASSERT_TRUE(padded.ok());
  EXPECT_EQ(padded->Rules[0].Strategy, "union");
  EXPECT_EQ(padded->Dir, "/acme");
}

TEST(MergeRulesTest, Match) {
  Result<File> f = Parse("/acme",
                         "version: 1\nrules:\n  - paths: ['**/go.sum']\n    merge: union\n"
                         "  - paths: [docs/*.md, 'gen/{a,b}.txt']\n    merge: newest\n  - paths: ['**']\n    merge: ours\n");
  ASSERT_TRUE(f.ok()) << f.error().Text();
  struct Case {
    const char* path;
    std::optional<std::string> want;
  } cases[] = {
      {"/acme/go.sum", "union"},        {"/acme/x/y/go.sum", "union"}, {"/acme/docs/a.md", "newest"},
      {"/acme/docs/x/a.md", "ours"},    {"/acme/gen/b.txt", "newest"}, {"/other/go.sum", std::nullopt},
      {"/acmex/go.sum", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(f->Match(c.path), c.want);
  }
  // A file without rules is valid and decides nothing, even for paths inside its folder.
  Result<File> empty = Parse("/acme", "version: 1\n");
  ASSERT_TRUE(empty.ok());
  EXPECT_EQ(empty->Match("/acme/go.sum"), std::nullopt);
  // The root's file governs every path.
  Result<File> root = Parse("", "version: 1\nrules:\n  - paths: ['**/x']\n    merge: ours\n");
  ASSERT_TRUE(root.ok());
  EXPECT_EQ(root->Match("/acme/a/x"), "ours");
}

TEST(MergeRulesTest, LookupUsesOnlyTheNearestFile) {
  // The two files overlap: the account's "**" would also match everything under /acme/a, so a
  // wrong fallback to it would show up as union.
  std::map<std::string, std::string> files = {
      {"/acme/a/.tarnwick/merge.yaml", "version: 1\nrules:\n  - paths: ['*.lock']\n    merge: ours\n"},
      {"/acme/.tarnwick/merge.yaml", "version: 1\nrules:\n  - paths: ['**']\n    merge: union\n"},
  };
  std::vector<std::string> reads;
  // A missing file is an empty optional, not an error, which lets the lookup go on to the next
  // folder. The map is captured by reference, so the edit below is seen by later lookups.
  ReadFunc read = [&](const std::string& p) -> Result<std::optional<std::string>> {
    reads.push_back(p);
    auto it = files.find(p);
    if (it == files.end()) return std::optional<std::string>();
    return std::optional<std::string>(it->second);
  };
  // The star opens the Result; what is compared is the optional strategy inside.
  EXPECT_EQ(*Lookup("/acme/a/x.lock", read), "ours");
  EXPECT_EQ(*Lookup("/acme/a/f", read), std::nullopt);  // the farther union rule is not consulted
  // /acme/b has no file of its own, so the account's file is the nearest one.
  EXPECT_EQ(*Lookup("/acme/b/f", read), "union");

  // A nearest file that exists but does not parse must stop the lookup with its error, not hand
  // the path to the valid file in /acme.
  files["/acme/a/.tarnwick/merge.yaml"] = "version: 3\n";
  Result<std::optional<Strategy>> bad = Lookup("/acme/a/f", read);
  ASSERT_FALSE(bad.ok());
  EXPECT_EQ(bad.error().Text(), "/acme/a/.tarnwick/merge.yaml: version must be 1");
  EXPECT_EQ(ConfigPaths("/acme/a/f"),
            (std::vector<std::string>{"/acme/a/.tarnwick/merge.yaml", "/acme/.tarnwick/merge.yaml"}));
}

// The first row traced: remote a b c e loses b, which local deleted, leaving a c e; then d, which
// local added, goes last, giving a c e d. In the blank lines row, x, two empty lines and y become
// x, one empty line and y, as a repeated line is kept once.
TEST(MergeUnionTest, Cases) {
  struct Case {
    const char* name;
    // All four are whole texts, in the argument order of MergeUnion with the expected result last.
    std::string base, local, remote, want;
  } cases[] = {
      {"local delete and add, remote add", "a\nb\nc\n", "a\nc\nd\n", "a\nb\nc\ne\n", "a\nc\ne\nd\n"},
      {"both add the same line", "a\n", "a\nx\n", "x\na\n", "x\na\n"},
      {"remote deletes a kept line", "a\nb\n", "a\nb\n", "a\n", "a\n"},
      {"local deletes a kept line", "a\nb\n", "a\n", "a\nb\n", "a\n"},
      {"CR LF and trailing newlines", "a\r\n", "a\r\nb\r\n\r\n\n", "a\r\n\n\n", "a\nb\n"},
      {"all empty", "", "", "", ""},
      {"blank lines collapse", "", "x\n\n\ny\n", "", "x\n\ny\n"},
      {"lone CR kept", "", "a\rb\n", "", "a\rb\n"},
      {"no final newline", "a", "a\nb", "a", "a\nb\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(MergeUnion(c.base, c.local, c.remote), c.want);
  }
  EXPECT_EQ(splitLines("a\r\nb\n\n"), (std::vector<std::string>{"a", "b"}));
  // A text of line feeds alone has no lines, not one empty line.
  EXPECT_TRUE(splitLines("\n\n").empty());
}

}  // namespace
}  // namespace tw::mergerules
