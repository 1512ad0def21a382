// The workspace instructions and the twfile: link rewriting.
#include "agentd/instructions.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <future>

#include <gtest/gtest.h>

#include "base/test_tmpdir.h"
#include "base/strings.h"

namespace tw::agentd {
namespace {

TEST(WorkspaceInstructions, EditableScope) {
  // The whole text is compared, so this also holds the empty case to a single line without a final
  // line feed.
  EXPECT_EQ(WorkspaceEditableScope({}),
            "- You may only edit files under this slice's included paths. Run `tw status` to see the workspace scope.");
  // One path for each spelling: one trailing slash, none, and two. All three must come out with
  // exactly one.
  std::string scope = WorkspaceEditableScope({"/acct/web/", "/acct/api", "/acct/docs//"});
  // Searching backwards from position 0 can match only at the very start, so a result of 0 means
  // that the text begins with this prefix. The two spaces at its end are the start of the note.
  EXPECT_EQ(scope.rfind("- You may only edit files under this slice's included path(s):\n"
                        "    /acct/web/\n    /acct/api/\n    /acct/docs/\n  ",
                        0),
            0u)
      << scope;
  // The note closes the section on one line.
  EXPECT_EQ(scope.find('\n', scope.find("  Files outside")), std::string::npos);
  EXPECT_NE(scope.find("/slices/io is slices/io"), std::string::npos);
}

TEST(WorkspaceInstructions, FiveSectionsOfBullets) {
  std::string text = WorkspaceInstructions({"/acct/web"});
  EXPECT_FALSE(HasSuffix(text, "\n"));
  // The section must appear unchanged inside the whole, so joining the parts may not alter it.
  EXPECT_NE(text.find(WorkspaceEditableScope({"/acct/web"})), std::string::npos);
  // Every line is a bullet, a continuation or a scope path.
  for (const auto& line : Split(text, "\n")) {
    SCOPED_TRACE(line);
    // Three spaces fail, and four pass only before a slash, as in "    /acct/web/". An empty line
    // matches none of the forms, which catches a section that brings its own line feed at either
    // end.
    EXPECT_TRUE(HasPrefix(line, "- ") || (HasPrefix(line, "  ") && line[2] != ' ') || HasPrefix(line, "    /"));
  }
  // The sections' order.
  const char* const marks[] = {"not a git repository", "included path(s)", "side effects", "`tw import`",
                               "`.tarnwick/checks.yaml`", "`tw ci` for your changes", "twfile:"};
  // Each search starts where the previous mark was found, so a mark that occurs only earlier in
  // the text counts as missing. After a miss the position stays put, and the remaining marks are
  // still checked.
  size_t at = 0;
  for (const char* m : marks) {
    size_t found = text.find(m, at);
    EXPECT_NE(found, std::string::npos) << m;
    if (found != std::string::npos) at = found;
  }
}

TEST(WorkspaceInstructions, IncludedPathsComeFromTheBinding) {
  tw::testing::TempDir tmp;
  std::string dir = tmp.path();
  // Not even the .tw folder exists yet, which covers a conversation without a binding.
  EXPECT_FALSE(ConversationIncludedPaths(dir));
  std::filesystem::create_directories(dir + "/.tw");
  // The unnamed stream is destroyed at the end of the statement, which flushes and closes the file
  // before the next read. The later writes open the same path again and replace its content.
  std::ofstream(dir + "/.tw/slice.json") << R"({"account":"acct","slice":"web","included_paths":["/acct/web","/acct/lib/"]})";
  auto paths = ConversationIncludedPaths(dir);
  // An assertion rather than an expectation, since the next line dereferences the optional and
  // must not run when it is empty.
  ASSERT_TRUE(paths);
  EXPECT_EQ(*paths, (std::vector<std::string>{"/acct/web", "/acct/lib/"}));
  std::ofstream(dir + "/.tw/slice.json") << R"({"account":"acct","slice":"web"})";
  EXPECT_FALSE(ConversationIncludedPaths(dir));
  std::ofstream(dir + "/.tw/slice.json") << "{broken";
  EXPECT_FALSE(ConversationIncludedPaths(dir));
}

// The runtime writes in the conversation folder: a binding that is a link
// out of it or a named pipe is not read (a pipe would hold the daemon's
// turn forever).
TEST(WorkspaceInstructions, ABindingThatIsNoRegularFileIsNotRead) {
  tw::testing::TempDir tmp;
  // The conversation folder is one level below the temporary folder, so that elsewhere.json lies
  // outside it. That file is a complete binding: a reader that followed the link would return
  // "/private", and the expectation would fail.
  const std::string dir = tmp.path() + "/c1", binding = dir + "/.tw/slice.json";
  std::filesystem::create_directories(dir + "/.tw");
  std::ofstream(tmp.path() + "/elsewhere.json") << R"({"account":"a","slice":"s","included_paths":["/private"]})";
  std::filesystem::create_symlink(tmp.path() + "/elsewhere.json", binding);
  EXPECT_FALSE(ConversationIncludedPaths(dir));

  // Removes the link and not its target; mkfifo refuses a path that already exists.
  std::filesystem::remove(binding);
  ASSERT_EQ(::mkfifo(binding.c_str(), 0600), 0);
  // A plain open of a pipe for reading blocks until a writer comes, so the call runs on its own
  // thread. The launch policy is given because a deferred call would not start until get().
  auto read = std::async(std::launch::async, [&] { return ConversationIncludedPaths(dir); });
  // After the failure is recorded, the reader still has to be released: get() below would
  // otherwise wait on it without end. Opening the pipe for writing does that.
  if (read.wait_for(std::chrono::seconds(5)) != std::future_status::ready) {
    ADD_FAILURE() << "reading the binding waits on the pipe";
    std::ofstream(binding) << "{}";  // lets the reader go
  }
  EXPECT_FALSE(read.get());
}

TEST(WorkspaceLinks, RewritesLinksIntoTheWorkspace) {
  const std::string root = "/d/conversations/c1";
  struct Case {
    const char* name;
    std::string in, want;
  };
  // Rows where both texts are equal are links that must be left alone. Containment is judged on
  // whole path components after dot segments are resolved: "acct/../acct/./a.txt" stays inside and
  // becomes "acct/a.txt", while "c10" is no part of "c1". In the last row the backslash parts go
  // one level down with "a" and two up, ending above the root, so the link is kept as written.
  const Case cases[] = {
      {"absolute path with a line", "See [main](/d/conversations/c1/acct/web/main.c#L3).",
       "See [main](twfile:acct/web/main.c#L3)."},
      {"file URL on localhost", "[a](file://localhost/d/conversations/c1/acct/a.txt)", "[a](twfile:acct/a.txt)"},
      {"file URL without host", "[a](file:///d/conversations/c1/acct/a.txt#L1-L2)", "[a](twfile:acct/a.txt#L1-L2)"},
      {"file URL on another host", "[a](file://otherhost/d/conversations/c1/acct/a.txt)",
       "[a](file://otherhost/d/conversations/c1/acct/a.txt)"},
      {"percent-encoded blank", "[a](/d/conversations/c1/acct/my%20file.txt)", "[a](twfile:acct/my file.txt)"},
      {"angle brackets", "[a]( </d/conversations/c1/acct/a b.txt> )", "[a](twfile:acct/a b.txt)"},
      {"empty fragment kept", "[a](/d/conversations/c1/x#)", "[a](twfile:x#)"},
      {"dot segments inside", "[a](/d/conversations/c1/acct/../acct/./a.txt)", "[a](twfile:acct/a.txt)"},
      {"outside the workspace", "[p](/etc/passwd)", "[p](/etc/passwd)"},
      {"escaping upwards", "[p](/d/conversations/c1/../c2/a)", "[p](/d/conversations/c1/../c2/a)"},
      {"a sibling with the same prefix", "[p](/d/conversations/c10/a)", "[p](/d/conversations/c10/a)"},
      {"the root itself", "[p](/d/conversations/c1)", "[p](/d/conversations/c1)"},
      {"relative path", "[p](acct/a.txt)", "[p](acct/a.txt)"},
      {"another scheme", "[p](https://example.com/d/conversations/c1/a)", "[p](https://example.com/d/conversations/c1/a)"},
      {"already twfile", "[p](twfile:acct/a.txt)", "[p](twfile:acct/a.txt)"},
      {"image", "![i](/d/conversations/c1/acct/i.png)", "![i](/d/conversations/c1/acct/i.png)"},
      {"no closing bracket", "[a (/d/conversations/c1/x) and [b](/d/conversations/c1/y)",
       "[a (/d/conversations/c1/x) and [b](twfile:y)"},
      {"open bracket only", "a [b and (/d/conversations/c1/x)", "a [b and (/d/conversations/c1/x)"},
      {"bracket not followed by a target", "[x] then [y](/d/conversations/c1/y)", "[x] then [y](twfile:y)"},
      {"several links", "[a](/d/conversations/c1/a) [b](/tmp/b) [c](/d/conversations/c1/c#L9)",
       "[a](twfile:a) [b](/tmp/b) [c](twfile:c#L9)"},
      {"a link inside a link's text", "[x]([y](/d/conversations/c1/a)", "[x]([y](twfile:a)"},
      {"a target running into the next link", "[x](/d/conversations/c1/a[y](b)", "[x](/d/conversations/c1/a[y](b)"},
      {"brackets around a link", "[[[a](/d/conversations/c1/a)]]", "[[[a](twfile:a)]]"},
      // A backslash is a file name character here, kept as it is, but a
      // separator to the web application: what it spells must stay inside.
      {"backslash in a name", "[a](/d/conversations/c1/acct\\web\\a.c#L2)", "[a](twfile:acct\\web\\a.c#L2)"},
      {"climbing out by backslashes", "[p](/d/conversations/c1/..\\..\\etc\\passwd)",
       "[p](/d/conversations/c1/..\\..\\etc\\passwd)"},
      {"climbing out by encoded backslashes", "[p](/d/conversations/c1/acct%5C..%5C..%5C..%5Cx)",
       "[p](/d/conversations/c1/acct%5C..%5C..%5C..%5Cx)"},
      {"climbing out after a name", "[p](/d/conversations/c1/a\\..\\..\\x)", "[p](/d/conversations/c1/a\\..\\..\\x)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(RewriteWorkspaceMarkdownLinks(c.in, root), c.want);
  }
  // A blank folder names no workspace, so nothing is rewritten. The next line shows that blanks
  // around the folder and a slash at its end make no difference.
  EXPECT_EQ(RewriteWorkspaceMarkdownLinks("[a](/d/conversations/c1/a)", "  "), "[a](/d/conversations/c1/a)");
  EXPECT_EQ(RewriteWorkspaceMarkdownLinks("[a](/d/conversations/c1/a)", " /d/conversations/c1/ "), "[a](twfile:a)");
}

// A runtime line can hold 16 MiB. Reading on to the end of the text from
// every unmatched '[' took hours on these; each is one pass now.
TEST(WorkspaceLinks, ManyUnmatchedBracketsAreReadOnce) {
  const std::string root = "/d/conversations/c1";
  // This is 4,194,304, and each repeat count is divided by the length of its piece so that every
  // fill is about 4 MiB. Reading on to the end from each of that many brackets would take roughly
  // 8.8 trillion steps, against one pass over the text.
  const size_t n = 4 << 20;
  auto repeat = [](const std::string& piece, size_t count) {
    std::string s;
    s.reserve(piece.size() * count);
    for (size_t i = 0; i < count; ++i) s += piece;
    return s;
  };
  const std::string fills[] = {
      repeat("[", n) + "]",             // one closing bracket, far away
      repeat("[a](", n / 4) + ")",      // link starts sharing one far ')'
      repeat("[a](/", n / 5) + ")",     // the same with absolute targets
      repeat("[a]", n / 3),             // brackets never followed by a target
  };
  for (const auto& fill : fills) {
    // Only the first 24 characters go into the trace, as a failure would otherwise print megabytes
    // for it.
    SCOPED_TRACE(fill.substr(0, 24));
    // The real link after the fill must still be found and the fill itself returned untouched, so
    // giving up early on such input does not pass either.
    EXPECT_EQ(RewriteWorkspaceMarkdownLinks(fill + " [f](/d/conversations/c1/f)", root), fill + " [f](twfile:f)");
  }
}

TEST(WorkspaceLinks, OnlyAgentMessagesAreRewritten) {
  const std::string text = "[a](/w/acct/a.txt)";
  struct Case {
    const char* role;
    const char* type;
    bool rewritten;
  };
  // The second row shows that letter case matters in neither role nor type. The agent's
  // "reasoning" and "delta" rows have the right role, so there the type alone must keep the text
  // from being rewritten.
  const Case cases[] = {
      {"agent", "message", true},       {"Agent", "MESSAGE_DELTA", true}, {"agent", "reasoning", false},
      {"tool", "tool_call", false},     {"system", "error", false},       {"agent", "delta", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.role) + " " + c.type);
    RuntimeEvent ev;
    ev.Role = c.role;
    ev.Type = c.type;
    ev.Text = text;
    NormalizeWorkspaceEventLinks(ev, "/w");
    EXPECT_EQ(ev.Text, c.rewritten ? "[a](twfile:acct/a.txt)" : text);
  }
}

}  // namespace
}  // namespace tw::agentd
