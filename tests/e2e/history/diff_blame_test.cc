// `tw diff` (commit forms and the choice between forms) and `tw blame`
// through the real binary against the test server.
#include "api/plain_json.h"
#include "base/strings.h"
#include "history_e2e.h"
#include "server/fault.h"

namespace tw::e2e {
namespace {

// Adds nothing to the shared fixture; the name of its own groups the `tw diff` tests into one
// suite.
class DiffE2E : public HistoryE2E {};

TEST_F(DiffE2E, CommitAgainstItsParentAndBetweenTwoCommits) {
  Start();
  // The length 2 is needed: built from the bare literal, the string would end at its leading zero
  // byte and the file would be empty. That zero byte is also what makes b.bin show up as binary
  // below.
  std::string c1 = Commit({{"/acme/app/a.txt", File("1\n2\n3\n")}, {"/acme/app/b.bin", File(std::string("\0x", 2))}},
                          Info("alice", "one"));
  std::string c2 = Commit({{"/acme/app/a.txt", File("1\nTWO\n3\n")}}, Info("alice", "two"));
  // std::nullopt deletes the path. This commit leaves a.txt alone, so a.txt can appear in the c1
  // to c3 diff only through the edit made in c2.
  std::string c3 = Commit({{"/acme/app/c.txt", File("c\n")}, {"/acme/app/b.bin", std::nullopt}}, Info("alice", "three"));

  RunResult r = Tw({"diff", Short(c2), "-U", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // With no context lines the hunk holds just the replaced line. The count is written even when it
  // is 1, where Git would shorten the header to "@@ -2 +2 @@".
  EXPECT_EQ(r.out, "diff --git a/acme/app/a.txt b/acme/app/a.txt\n--- a/acme/app/a.txt\n+++ b/acme/app/a.txt\n"
                   "@@ -2,1 +2,1 @@\n-2\n+TWO\n");

  // Between two commits: the paths whose files differ in the two trees.
  r = Tw({"diff", Short(c1), Short(c3), "--name-only"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "/acme/app/a.txt\n/acme/app/b.bin\n/acme/app/c.txt\n");
  r = Tw({"diff", Short(c1), Short(c3), "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The totals add up text lines only: a.txt gives +1 -1 and c.txt +1, which makes +2 -1. The
  // binary file counts as a changed path but adds no lines.
  EXPECT_EQ(r.out, "3 changed path(s), +2 -1\n  modified  /acme/app/a.txt  +1 -1\n"
                   "  deleted   /acme/app/b.bin  binary\n  added     /acme/app/c.txt  +1\n");

  // The first commit has no parent: everything is new, from_commit_id is
  // empty, and JSON carries whole-file hunks whatever -U says.
  r = Tw({"diff", Short(c1), "--json", "-U", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = Json::parse(r.out);
  // Comparing the whole document also fails on a key that should not be there, such as diff_base64
  // for a diff that is plain UTF-8.
  EXPECT_EQ(doc.dump(), Json({{"changed_paths", {"/acme/app/a.txt", "/acme/app/b.bin"}},
                              {"diff", "diff --git a/acme/app/a.txt b/acme/app/a.txt\nnew file mode 100644\n"
                                       "--- /dev/null\n+++ b/acme/app/a.txt\n@@ -1,0 +1,3 @@\n+1\n+2\n+3\n"
                                       "diff --git a/acme/app/b.bin b/acme/app/b.bin\nnew file mode 100644\n"
                                       "index 0000000..718882c\n"
                                       "Binary files /dev/null and b/acme/app/b.bin differ\n"},
                              {"from_commit_id", ""},
                              {"to_commit_id", c1}})
                                .dump());
  // Unlike `git diff --quiet`, which exits with 1 when there are differences, --quiet here only
  // silences the output: c2 does change a file and the exit code is still 0.
  r = Tw({"diff", Short(c2), "--quiet"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

// Text output carries the files' bytes; JSON, which holds UTF-8 only, says
// so with the exact bytes in base64 beside the text.
TEST_F(DiffE2E, BytesThatAreNotUTF8) {
  Start();
  // A lone 0xE9 is "é" in Latin-1, but in UTF-8 it opens a three-byte sequence that the newline
  // cuts short, so the file is not valid UTF-8. The same goes for 0xC9 below, which opens a
  // two-byte one.
  Commit({{"/acme/app/l.txt", File("caf\xe9\n")}}, Info("alice", "one"));
  std::string c2 = Commit({{"/acme/app/l.txt", File("CAF\xc9\n")}}, Info("alice", "two"));
  // The file has a single line, so whole-file hunks and the default context give the same text.
  // That lets one string serve for both the text output and the decoded base64.
  const std::string hunk = "diff --git a/acme/app/l.txt b/acme/app/l.txt\n--- a/acme/app/l.txt\n+++ b/acme/app/l.txt\n"
                           "@@ -1,1 +1,1 @@\n-caf\xe9\n+CAF\xc9\n";
  RunResult r = Tw({"diff", Short(c2)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, hunk);
  r = Tw({"diff", Short(c2), "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = Json::parse(r.out);
  // Both 0xE9 and 0xC9 turn into U+FFFD, so this form alone cannot tell which byte the file held.
  EXPECT_EQ(doc["diff"], "diff --git a/acme/app/l.txt b/acme/app/l.txt\n--- a/acme/app/l.txt\n+++ b/acme/app/l.txt\n"
                         "@@ -1,1 +1,1 @@\n-caf\uFFFD\n+CAF\uFFFD\n");
  EXPECT_EQ(api::Base64Decode(doc["diff_base64"].get<std::string>()), hunk);
  // UTF-8 text has no second form.
  std::string c3 = Commit({{"/acme/app/u.txt", File("caf\u00e9\n")}}, Info("alice", "three"));
  doc = Json::parse(Tw({"diff", Short(c3), "--json"}).out);
  EXPECT_FALSE(doc.contains("diff_base64"));
}

TEST_F(DiffE2E, AParentTheServerWillNotShowIsReadByItsID) {
  Start();
  std::string c1 = Commit({{"/acme/app/a.txt", File("x\n")}}, Info("alice", "one"));
  std::string c2 = Commit({{"/acme/app/a.txt", File("y\n")}}, Info("alice", "two"));
  // Either code on one GetCommit must leave the diff whole: it still names c1 as its start and
  // still shows c1's content as the old side.
  for (auto code : {grpc::StatusCode::NOT_FOUND, grpc::StatusCode::PERMISSION_DENIED}) {
    server().faults().Add("RepositoryService/GetCommit", testserver::Fault{.code = code, .times = 1});
    RunResult r = Tw({"diff", Short(c2), "--json"});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    Json doc = Json::parse(r.out);
    EXPECT_EQ(doc["from_commit_id"], c1);
    EXPECT_NE(doc["diff"].get<std::string>().find("-x\n+y\n"), std::string::npos) << r.out;
  }
  // INTERNAL says nothing about whether the parent may be seen, so the command has to fail, and
  // with empty standard output rather than part of a diff.
  server().faults().Add("RepositoryService/GetCommit", testserver::Fault{.code = grpc::StatusCode::INTERNAL, .times = 1});
  RunResult r = Tw({"diff", Short(c2)});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
}

TEST_F(DiffE2E, ArgumentRulesComeBeforeAnyServerCall) {
  // StartServer without the rest of Start leaves the user signed out, so these messages must also
  // win over the "not logged in" error.
  StartServer();
  struct Case {
    std::vector<std::string> args;
    std::string err;
  };
  // Two positional arguments are within the limit, so "a b" passes the count check and is refused
  // only for the option beside it; "a b c" already fails on the count. The last case holds another
  // command, `tw ci`, to the same order.
  std::vector<Case> cases = {
      {{"diff", "a", "b", "c"}, "expected at most 2 argument(s), got 3\n"},
      {{"diff", "a", "b", "--from", "1"},
       "commit ids cannot be combined with --from or --to\nhint: Use tw diff <commit> <commit> or tw diff "
       "[changeset] --from <patchset> --to <patchset>.\n"},
      {{"diff", "a", "b", "--against", "cs_x"},
       "--against takes at most one source changeset and cannot be combined with --from/--to\n"
       "hint: Usage: tw diff [changeset] --against <other-changeset>\n"},
      {{"diff", "--against", "cs_x", "--to", "2"},
       "--against takes at most one source changeset and cannot be combined with --from/--to\n"
       "hint: Usage: tw diff [changeset] --against <other-changeset>\n"},
      {{"ci", "extra", "words"}, "unexpected arguments: extra words\nhint: Usage: tw ci\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    RunResult r = Tw(c.args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    // Only the start of standard error is compared, so text after the expected message does not
    // fail a case.
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.Describe();
  }
  // Checked once after the loop, so a server call made by any of the cases fails the test, though
  // without telling which case made it.
  EXPECT_TRUE(server().journal().Entries("").empty());
}

class BlameE2E : public HistoryE2E {};

TEST_F(BlameE2E, WindowWidthsAndJSON) {
  Start();
  std::string body;
  // 120 lines make the line numbers up to three digits wide, which the padding expected below
  // depends on.
  for (int i = 1; i <= 120; i++) body += "l" + std::to_string(i) + "\n";
  std::string c1 = Commit({{"/acme/app/f.txt", File(body)}}, Info("al", "initial"));
  std::string changed = body;
  changed.replace(changed.find("l7\n"), 3, "seven\n");
  std::string c2 = Commit({{"/acme/app/f.txt", File(changed)}}, Info("zoë-long-name", "fix seven\nmore", "cs_feedbeef99"));

  RunResult r = Tw({"blame", "/acme/app/f.txt", "-L", " 6 , 8 "});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Column widths: "zoë-long-name" is 13 characters but 14 bytes, and "al" gets 11 blanks, so
  // names are padded by characters. The line number is three wide because the file has 120 lines,
  // although only 6 to 8 are shown.
  EXPECT_EQ(r.out, Short(c1) + " -          (al" + std::string(11, ' ') + " 2026-01-02   6) l6\n" +
                       Short(c2) + " feedbeef99 (zoë-long-name 2026-01-02   7) seven\n" +
                       Short(c1) + " -          (al" + std::string(11, ' ') + " 2026-01-02   8) l8\n");
  EXPECT_EQ(r.err, "");
  // The text run above has to fetch the file to print its lines. Without this reset its calls
  // would count in the journal checks below.
  server().journal().Clear();

  r = Tw({"blame", "/acme/app/f.txt", "--lines", "7", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["line_count"], 120);
  EXPECT_FALSE(doc.contains("truncated"));
  // --lines does not narrow the JSON: the ranges still cover the whole file, 6 + 1 + 113 = 120
  // lines.
  EXPECT_EQ(doc["ranges"].dump(), Json::parse(R"([{"start_line":1,"line_count":6,"commit_id":")" + c1 +
                                              R"("},{"start_line":7,"line_count":1,"commit_id":")" + c2 +
                                              R"("},{"start_line":8,"line_count":113,"commit_id":")" + c1 + R"("}])")
                                      .dump());
  EXPECT_EQ(doc["commits"][1].dump(),
            Json({{"id", c2}, {"author", "zoë-long-name"}, {"created_at", "2026-01-02T03:04:05Z"},
                  {"summary", "fix seven"}, {"changeset_id", "cs_feedbeef99"},
                  {"changeset_url", "https://web.test/cs/feedbeef99"}})
                .dump());
  // A commit without a changeset leaves out changeset_id and changeset_url altogether instead of
  // giving them empty.
  EXPECT_EQ(doc["commits"][0].dump(), Json({{"id", c1}, {"author", "al"}, {"created_at", "2026-01-02T03:04:05Z"},
                                            {"summary", "initial"}})
                                          .dump());
  // JSON needs no file read; --quiet prints nothing but still blames.
  EXPECT_TRUE(server().journal().Entries("RepositoryService/ReadFile").empty());
  r = Tw({"blame", "/acme/app/f.txt", "--quiet"});
  EXPECT_EQ(r.out, "");
  // One call from the --json run and one from the --quiet run.
  EXPECT_EQ(server().journal().Entries("RepositoryService/BlameFile").size(), 2u);
  EXPECT_TRUE(server().journal().Entries("RepositoryService/ReadFile").empty());
}

// A file above what one ReadFile answer holds (4 MiB) is read through the
// blob stream, only as far as the lines shown.
TEST_F(BlameE2E, AFileOverFourMiBIsStreamed) {
  Start();
  std::string body;
  // Ends as the file's line count. The loop stops once the body passes 5 MiB, which takes 74000
  // lines.
  int lines = 0;
  while (body.size() <= (5u << 20)) body += "line " + std::to_string(++lines) + std::string(60, '.') + "\n";
  std::string c1 = Commit({{"/acme/app/big.txt", File(body)}}, Info("al", "big"));
  RunResult r = Tw({"blame", "/acme/app/big.txt", "-L", "1,3"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The blanks before a one-digit line number: 74000 has five digits, so four.
  std::string width(std::to_string(lines).size() - 1, ' ');
  EXPECT_EQ(r.out, Short(c1) + " -          (al 2026-01-02 " + width + "1) line 1" + std::string(60, '.') + "\n" +
                       Short(c1) + " -          (al 2026-01-02 " + width + "2) line 2" + std::string(60, '.') + "\n" +
                       Short(c1) + " -          (al 2026-01-02 " + width + "3) line 3" + std::string(60, '.') + "\n");
  // A bare number asks for that single line. Being the last one, it makes the stream be read to
  // its end.
  r = Tw({"blame", "/acme/app/big.txt", "-L", std::to_string(lines)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, Short(c1) + " -          (al 2026-01-02 " + std::to_string(lines) + ") line " + std::to_string(lines) +
                       std::string(60, '.') + "\n");
  EXPECT_TRUE(server().journal().Entries("RepositoryService/ReadFile").empty());
}

TEST_F(BlameE2E, TruncatedHistoryAndARangePastTheFile) {
  Start();
  Commit({{"/acme/app/f.txt", File("a\n")}}, Info("al", "one"));
  std::string c2 = Commit({{"/acme/app/f.txt", File("a\nb\n")}}, Info("al", "two"));
  std::string c3 = Commit({{"/acme/app/f.txt", File("a\nb\nc\n")}}, Info("al", "three"));
  // Changes a copy of the current settings, so the fields not touched here keep their values.
  testserver::ContentBehaviour b = content().Behaviour();
  b.blameHistoryLimit = 2;
  content().SetBehaviour(b);
  RunResult r = Tw({"blame", "/acme/app/f.txt", "-L", "3"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The number column is one wide, as the file has three lines.
  EXPECT_EQ(r.out, Short(c3) + " -          (al 2026-01-02 3) c\n");
  // The note goes to standard error, so standard output stays pure blame text. It appears even
  // though the one line shown is credited to c3, not to the oldest commit read.
  EXPECT_EQ(r.err, "note: history was read back to a limit; lines credited to the oldest commit shown may be older\n");
  r = Tw({"blame", "/acme/app/f.txt", "--json"});
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["truncated"], true);
  // Line "a" came with the first commit, but a limit of 2 reads only c3 and c2, so the line falls
  // to c2.
  EXPECT_EQ(doc["ranges"][0]["commit_id"], c2);

  // A range the server says runs a billion lines past the file's end is a
  // bad answer, refused before anything is printed.
  b.blameOverlongRange = true;
  // b still carries the history limit of 2; the overlong range is added to it.
  content().SetBehaviour(b);
  r = Tw({"blame", "/acme/app/f.txt"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("of a file of 3 lines"), std::string::npos) << r.Describe();
}

TEST_F(BlameE2E, ArgumentsAndPathsBeforeTheSignInCheck) {
  StartServer();
  struct Case {
    std::vector<std::string> args;
    // Differs by case: bad arguments and paths exit with 1, a missing login with 4.
    int exit;
    std::string err;
  };
  // Lines count from 1, so "0,3" is refused, as are an end before its start, a missing end and a
  // word. "/a" need not exist, because the range is checked first. Only the last case is well
  // formed, so it alone gets as far as the sign-in check.
  std::vector<Case> cases = {
      {{"blame"}, 1, "expected 1 argument(s), got 0\nhint: Usage: tw blame <path> [--lines start,end] [--slice account/slice]\n"},
      {{"blame", "/a", "-L", "0,3"}, 1, "--lines takes start,end such as 10,20\n"},
      {{"blame", "/a", "-L", "5,3"}, 1, "--lines takes start,end such as 10,20\n"},
      {{"blame", "/a", "-L", "5,"}, 1, "--lines takes start,end such as 10,20\n"},
      {{"blame", "/a", "-L", "five"}, 1, "--lines takes start,end such as 10,20\n"},
      {{"blame", "rel/path"}, 1, "relative log paths require a workspace\n"},
      {{"blame", "/acme/app/f.txt"}, 4, "not logged in\n"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    RunResult r = Tw(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.Describe();
    EXPECT_TRUE(r.err.starts_with(c.err)) << r.Describe();
  }
}

}  // namespace
}  // namespace tw::e2e
