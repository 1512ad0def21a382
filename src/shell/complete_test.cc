// Completion of command names and server paths over a repository in memory.
#include <gtest/gtest.h>

#include "base/line_editor.h"
#include "base/strings.h"
#include "shell/fake_repo_test.h"

namespace tw::shell {
namespace {

// The tests call the tokenizer, the path splitter and CompleteLine directly, mostly as tables of
// an input line and the result expected for it. Each completion test builds its own ShellFixture,
// fills the repository in memory through File and Dir, sets the shell's cwd where paths matter,
// and compares the offers joined with a bar. An offer is the whole line with the last word
// completed, so the expected text repeats what was typed before that word. The last test passes
// the offers on to PlanCompletion together with shellLineMeaning, the pair that the line editor is
// given as well.
const Context kCtx = Context::Background();

std::string joined(const std::vector<std::string>& v) { return Join(v, "|"); }

TEST(ShellComplete, Commands) {
  ShellFixture f("/", "/", false);
  struct Case {
    std::string line, want;
  };
  // Only commands that take a path are offered with a trailing blank. Text before the word is kept
  // byte for byte, so " \tc" gives " \tcat ". In "pwd " the blank has ended the first word, so an
  // argument is being completed, and pwd has none to offer.
  for (const Case& c : std::vector<Case>{
           {"", "?|cat |cd |exit|help|ls |mkdir |mv |pwd|quit|ref|rm |stat |touch |write "},
           {"  ", "  ?|  cat |  cd |  exit|  help|  ls |  mkdir |  mv |  pwd|  quit|  ref|  rm |  stat |  touch |  write "},
           {"p", "pwd"},
           {"m", "mkdir |mv "},
           {" \tc", " \tcat | \tcd "},
           {"x", ""},
           {"pwd ", ""},
           {"exit ", ""},
       }) {
    SCOPED_TRACE("[" + c.line + "]");
    EXPECT_EQ(c.want, joined(f.sh.CompleteLine(kCtx, c.line)));
  }
  // Command names come from a fixed table, so none of these lines may reach the repository.
  EXPECT_EQ(0u, f.repo->calls.size());
}

TEST(ShellComplete, PathsByPositionAndKind) {
  ShellFixture f("/", "/", false);
  f.repo->File("/acme/docs/readme.md", "r");
  f.repo->File("/acme/docs/reports/q1", "q");
  f.repo->File("/acme/docs/other", "o");
  f.repo->File("/acme/top.txt", "t");
  f.repo->Dir("/acme/src");
  v1::TreeEntry nameless;
  nameless.set_path("");
  nameless.set_kind(v1::ENTRY_KIND_FILE);
  // The key equals the prefix that ListDirectory builds for /acme and has no slash after it, so
  // the listing includes this entry. It must not appear in the offers below.
  f.repo->entries["/acme/"] = nameless;  // listed in /acme with no name at all
  f.sh.cwd = "/acme";
  struct Case {
    std::string line, want;
  };
  // The argument's position decides before any lookup: "mv a b " is at a third argument and "write
  // top.txt " at a second, so both give nothing. cd offers directories only, which leaves just
  // reports/ under docs/. The double blank in "cat  docs/re" survives because the kept text runs
  // up to the start of the word.
  for (const Case& c : std::vector<Case>{
           {"cd ", "cd docs/|cd src/"},
           {"ls ", "ls docs/|ls src/|ls top.txt"},
           {"cat docs/re", "cat docs/readme.md|cat docs/reports/"},
           {"cat  docs/re", "cat  docs/readme.md|cat  docs/reports/"},
           {"cd docs/", "cd docs/reports/"},
           {"cat /ac", "cat /acme/"},
           {"stat /acme/t", "stat /acme/top.txt"},
           {"mv top.txt ", "mv top.txt docs/|mv top.txt src/|mv top.txt top.txt"},
           {"mv a b ", ""},
           {"write top.txt ", ""},
           {"write t", "write top.txt"},
           {"touch zz", ""},
           {"pwd ", ""},
           {"ref d", ""},
           {"cat nothere/", ""},
       }) {
    SCOPED_TRACE("[" + c.line + "]");
    EXPECT_EQ(c.want, joined(f.sh.CompleteLine(kCtx, c.line)));
  }
}

TEST(ShellComplete, NothingOutsideTheScope) {
  ShellFixture f("/acme/proj", "acme:proj", true);
  f.repo->File("/acme/proj/a.txt", "a");
  f.repo->File("/acme/other/b.txt", "b");
  EXPECT_EQ("cat a.txt", joined(f.sh.CompleteLine(kCtx, "cat a")));
  // The shell's root is /acme/proj here, so a typed /a stands for /acme/proj/a.txt, and the offer
  // keeps the path as the user sees it.
  EXPECT_EQ("cat /a.txt", joined(f.sh.CompleteLine(kCtx, "cat /a")));
  EXPECT_EQ("", joined(f.sh.CompleteLine(kCtx, "cat ../other/")));
  EXPECT_EQ("", joined(f.sh.CompleteLine(kCtx, "cat /acme/other/")));
  // A failing listing offers nothing and prints nothing.
  f.repo->failures["ListDirectory"] = StatusError(StatusCode::PermissionDenied, "no");
  EXPECT_EQ("", joined(f.sh.CompleteLine(kCtx, "cat a")));
  // Both streams are checked for the whole test. Completion runs while a line is being edited, so
  // any output would land in the middle of it.
  EXPECT_EQ("", f.out.str() + f.err.str());
}

TEST(ShellComplete, PathPartsAndTokens) {
  struct Case {
    std::string partial, dir, prefix, kept;
  };
  // In each row kept plus prefix gives back the partial word. The kept part includes its last
  // slash, while dir drops it unless the word ends there or the directory is the root.
  for (const Case& c : std::vector<Case>{
           {"", ".", "", ""},
           {"docs/", "docs/", "", "docs/"},
           {"rea", ".", "rea", ""},
           {"/ac", "/", "ac", "/"},
           {"/acme/do", "/acme", "do", "/acme/"},
           {"a/b/c", "a/b", "c", "a/b/"},
       }) {
    SCOPED_TRACE(c.partial);
    shellPathParts p = shellCompletionPathParts(c.partial);
    EXPECT_EQ(c.dir, p.dir);
    EXPECT_EQ(c.prefix, p.prefix);
    EXPECT_EQ(c.kept, p.kept);
  }
  // Offsets count bytes of the raw line and the end is exclusive: b sits at 7 and ends at 8 in a
  // line of 9 bytes. That gap is how CompleteLine sees that a blank has ended the last word.
  auto t = shellLineTokens(" mv\ta  b ");
  ASSERT_EQ(3u, t.size());
  EXPECT_EQ("mv", t[0].value);
  EXPECT_EQ(1u, t[0].start);
  EXPECT_EQ(3u, t[0].end);
  EXPECT_EQ("b", t[2].value);
  EXPECT_EQ(7u, t[2].start);
  EXPECT_EQ(8u, t[2].end);
}

// Quotes and backslashes as a POSIX shell reads them, so names with blanks
// can be typed.
TEST(ShellLineTokens, QuotesAndEscapes) {
  struct Case {
    std::string line;
    std::vector<std::string> words;
    char open;
  };
  // Inside double quotes a backslash is dropped only before a quote or another backslash, so \d
  // keeps both characters. Empty quotes still make a word, and a backslash at the very end has
  // nothing to escape and stays.
  const Case cases[] = {
      {R"(ls "we ird")", {"ls", "we ird"}, 0},
      {R"(ls we\ ird)", {"ls", "we ird"}, 0},
      {R"(mv 'we ird' sp2)", {"mv", "we ird", "sp2"}, 0},
      {R"(cat a"b c"d)", {"cat", "ab cd"}, 0},
      {R"(cat "a\"b\\c\d")", {"cat", R"(a"b\c\d)"}, 0},
      {R"(cat 'a\b"c')", {"cat", R"(a\b"c)"}, 0},
      {R"(cat "" '')", {"cat", "", ""}, 0},
      {R"(cat \'x)", {"cat", "'x"}, 0},
      {R"(cat "we ird)", {"cat", "we ird"}, '"'},
      {R"(cat 'a)", {"cat", "a"}, '\''},
      {"cat a\\", {"cat", "a\\"}, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.line);
    // The start value matches no expected result, so a call that left it unset would fail in every
    // row.
    char open = 'x';
    std::vector<std::string> words;
    for (auto& t : shellLineTokens(c.line, &open)) words.push_back(t.value);
    EXPECT_EQ(c.words, words);
    EXPECT_EQ(c.open, open);
  }
  // Start and end cover the quotes, which the value does not: "a b" takes bytes 3 to 7 and its
  // value has three characters.
  auto t = shellLineTokens(R"(mv "a b" c)");
  ASSERT_EQ(3u, t.size());
  EXPECT_EQ(3u, t[1].start);
  EXPECT_EQ(8u, t[1].end);
}

// Names with blanks, quotes or backslashes are offered escaped, so the
// completed line reads back as the name; a quoted or escaped partial word
// completes too.
TEST(ShellComplete, NamesAreOfferedAsTyped) {
  ShellFixture f("/", "/", false);
  f.repo->File("/acme/my notes.txt", "n");
  f.repo->File("/acme/my dir/it's \"q\".md", "q");
  f.repo->File("/acme/back\\slash", "b");
  f.repo->File("/acme/tab\tname", "t");
  f.sh.cwd = "/acme";
  struct Case {
    std::string line, want;
  };
  // The word is replaced from its start, so an opening quote disappears and the offer uses
  // backslashes instead, with no quote left to close.
  for (const Case& c : std::vector<Case>{
           {"cat my", R"(cat my\ dir/|cat my\ notes.txt)"},
           {R"(cat my\ n)", R"(cat my\ notes.txt)"},
           {R"(cat "my n)", R"(cat my\ notes.txt)"},
           {"cat 'my d", R"(cat my\ dir/)"},
           {R"(cat my\ dir/it)", R"(cat my\ dir/it\'s\ \"q\".md)"},
           {"cat ba", R"(cat back\\slash)"},
           {"cat ta", "cat tab\\\tname"},
           {"cd my", R"(cd my\ dir/)"},
       }) {
    SCOPED_TRACE("[" + c.line + "]");
    EXPECT_EQ(c.want, joined(f.sh.CompleteLine(kCtx, c.line)));
  }
  // Each offer reads back as the path it names.
  for (const auto& [line, path] : std::vector<std::pair<std::string, std::string>>{
           {"cat my\\ dir/it", "my dir/it's \"q\".md"}, {"cat ba", "back\\slash"}, {"cat ta", "tab\tname"}}) {
    auto offers = f.sh.CompleteLine(kCtx, line);
    ASSERT_EQ(1u, offers.size()) << line;
    // Exactly two words must come back; an unescaped blank or tab in the name would split it into
    // more.
    auto words = shellLineTokens(offers[0]);
    ASSERT_EQ(2u, words.size()) << offers[0];
    EXPECT_EQ(path, words[1].value);
  }
}

// A word typed inside an open quote, or escaped, extends to what the names
// share, written as the candidates are; what it already says is kept.
TEST(ShellComplete, AQuotedWordExtendsToWhatTheNamesShare) {
  ShellFixture f("/", "/", false);
  f.repo->File("/acme/my notes one.txt", "1");
  f.repo->File("/acme/my notes two.txt", "2");
  f.repo->File("/acme/xy1", "x");
  f.repo->File("/acme/xy2", "x");
  f.repo->File("/acme/q'a", "q");
  f.repo->File("/acme/q\"b", "q");
  f.sh.cwd = "/acme";
  struct Case {
    std::string line;
    bool replace;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{
           {"cat 'my n", true, R"(cat my\ notes\ )"},
           {R"(cat "my no)", true, R"(cat my\ notes\ )"},
           {R"(cat my\ n)", true, R"(cat my\ notes\ )"},
           {"cat 'x", true, "cat xy"},
           {"cat \"xy", false, ""},
           // The names share only "q": a common prefix ending in a lone
           // backslash would mean another name.
           {"cat 'q", false, ""},
       }) {
    SCOPED_TRACE("[" + c.line + "]");
    auto candidates = f.sh.CompleteLine(kCtx, c.line);
    ASSERT_EQ(2u, candidates.size()) << joined(candidates);
    CompletionPlan p = PlanCompletion(c.line, candidates, shellLineMeaning);
    EXPECT_EQ(c.replace, p.replace) << p.text;
    // The empty text in the other rows is a filler and is not compared.
    if (c.replace) {
      EXPECT_EQ(c.text, p.text);
    }
    EXPECT_EQ(2u, p.list.size());
  }
  // The lengths are needed because a literal with a zero byte would otherwise end at it. The final
  // zero byte is present only when a blank has ended the last word, so "cat " differs in meaning
  // from "cat".
  EXPECT_EQ(std::string("cat\0my no", 9), shellLineMeaning("cat 'my no"));
  EXPECT_EQ(std::string("cat\0", 4), shellLineMeaning("cat "));
  EXPECT_EQ(std::string("cat\0my \0", 8), shellLineMeaning("cat 'my ' "));
}

}  // namespace
}  // namespace tw::shell
