// The env template's grammar, rendering and quoting, and the private file.
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "slices/secret_cmd.h"

namespace tw::slices::secret {
namespace {

// Checks the env template code in three steps: parsing lines into records, rendering records with
// values, and writing the result to a private file. The parser and renderer tests work on strings
// in memory, and only the last test touches the disk, in a temporary folder that it makes and
// removes itself. Expected strings are spelled out byte for byte, so a change in whitespace,
// quoting or error wording shows up here.
TEST(EnvTemplateTest, Lines) {
  struct Case {
    std::string line;
    std::string secret;  // empty: copied as it is
    std::string prefix, key;
  };
  // A row with no secret also expects an empty prefix and key, because the parser fills all three
  // together and only for a placeholder. In the export row the prefix keeps its blanks and tab,
  // while the blanks after the closing quote are trimmed before the quotes come off. A lone quote
  // is one character long, so it is never stripped as a pair.
  const Case cases[] = {
      {"A=tarnwick-secret:TOKEN", "TOKEN", "", "A"},
      {"  export\tDB_URL=\"tarnwick-secret:DB_URL\"  ", "DB_URL", "  export\t", "DB_URL"},
      {"_x9='tarnwick-secret:_X'", "_X", "", "_x9"},
      {"K=\"tarnwick-secret:A'", "", "", ""},  // mismatched quotes: the value is no placeholder
      {"K=\"", "", "", ""},
      {"K = tarnwick-secret:A", "", "", ""},  // not an assignment
      {"9K=tarnwick-secret:A", "", "", ""},
      {"# K=tarnwick-secret:A", "", "", ""},
      {"exportK=tarnwick-secret:A", "A", "", "exportK"},
      {"K=x tarnwick-secret:A", "", "", ""},
      {"K=tarnwick-secret:A\r", "A", "", "K"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.line);
    auto t = parseEnvTemplate(c.line);
    ASSERT_TRUE(t) << t.error().Text();
    ASSERT_EQ(1u, t->lines.size());
    // The source text is kept for placeholder lines too, although the renderer then builds the
    // line from prefix, key and value.
    EXPECT_EQ(c.line, t->lines[0].text);
    EXPECT_EQ(c.secret, t->lines[0].secret);
    EXPECT_EQ(c.prefix, t->lines[0].prefix);
    EXPECT_EQ(c.key, t->lines[0].key);
  }
}

TEST(EnvTemplateTest, NamesAndErrors) {
  auto t = parseEnvTemplate("B=tarnwick-secret:ZED\nA=tarnwick-secret:ALPHA\nC=tarnwick-secret:ZED\n");
  ASSERT_TRUE(t);
  // ZED is used twice and comes before ALPHA in the text, so this covers both the merging of
  // duplicates and the sorting.
  EXPECT_EQ((std::vector<std::string>{"ALPHA", "ZED"}), t->names);
  EXPECT_EQ(4u, t->lines.size());  // the final line feed gives an empty last line
  for (const auto& [text, message] : std::vector<std::pair<std::string, std::string>>{
           {"A=1\nB=tarnwick-secret:lower", "line 2: \"lower\" is not a secret name"},
           {"A=tarnwick-secret:", "line 1: \"\" is not a secret name"},
           {"\n\nA=\"tarnwick-secret:1X\"", "line 3: \"1X\" is not a secret name"},
           {"A=tarnwick-secret:A-B", "line 1: \"A-B\" is not a secret name"},
       }) {
    auto bad = parseEnvTemplate(text);
    ASSERT_FALSE(bad) << text;
    auto e = AsError(bad.error());
    ASSERT_TRUE(e);
    EXPECT_EQ("invalid_template", e->Code);
    EXPECT_EQ(message, e->Message);
  }
  // Empty text parses to no names without an error; it is runEnv that refuses a template without
  // placeholders.
  auto none = parseEnvTemplate("");
  ASSERT_TRUE(none);
  EXPECT_TRUE(none->names.empty());
}

TEST(EnvTemplateTest, QuotingAndRendering) {
  const std::pair<std::string, std::string> cases[] = {
      {"", ""},
      {"abcXYZ019_./:@+,=-", "abcXYZ019_./:@+,=-"},
      {"two words", "'two words'"},
      {"it's", "'it'\\''s'"},
      {"a\nb", "'a\nb'"},
      {"$HOME", "'$HOME'"},
      {"tab\t", "'tab\t'"},
  };
  for (const auto& [value, want] : cases) EXPECT_EQ(want, shellQuoteEnvValue(value)) << value;

  // The comment line keeps its carriage return because it is copied whole. The lines for A and B
  // lose theirs, since they are rebuilt from prefix, key and value. Z has no value, so its line
  // ends at the equals sign.
  auto t = parseEnvTemplate("# c\r\nA=tarnwick-secret:X\r\nexport B='tarnwick-secret:Y' \r\nC=tarnwick-secret:Z");
  ASSERT_TRUE(t);
  EXPECT_EQ("# c\r\nA=x\nexport B='y y'\nC=", renderEnvTemplate(t->lines, {{"X", "x"}, {"Y", "y y"}}));
}

TEST(EnvTemplateTest, PrivateFile) {
  namespace fs = std::filesystem;
  fs::path dir = fs::temp_directory_path() / ("tw-private-" + std::to_string(::getpid()));
  fs::remove_all(dir);
  fs::create_directories(dir);
  fs::path target = dir / "out.env";
  // The stream is a temporary, closed at the end of this statement, so the old content is on disk
  // before the mode is changed.
  std::ofstream(target) << "old";
  fs::permissions(target, fs::perms(0644));
  // An Err is true when it holds an error, so false means the write succeeded.
  ASSERT_FALSE(writePrivateFile(target, "new"));
  struct stat st;
  ASSERT_EQ(0, ::stat(target.c_str(), &st));
  EXPECT_EQ(0600u, st.st_mode & 0777);
  // A target that cannot be replaced leaves no temporary file behind.
  fs::create_directories(dir / "taken" / "x");
  // A folder that is not empty cannot be replaced by renaming a file over it, so this write has to
  // fail.
  EXPECT_TRUE(writePrivateFile(dir / "taken", "v"));
  size_t entries = 0;
  for (const auto& e : fs::directory_iterator(dir)) {
    (void)e;
    entries++;
  }
  // The two entries are out.env and taken; the iterator does not descend to x, and a leftover
  // temporary file would make three.
  EXPECT_EQ(2u, entries);
  fs::remove_all(dir);
}

}  // namespace
}  // namespace tw::slices::secret
