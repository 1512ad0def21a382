// `tw log` and `tw show` through the real binary against the test server:
// the renderings, paging, scopes, JSON, commit resolution and the order of
// errors around the sign-in check.
#include <fstream>

#include "base/strings.h"
#include "history_e2e.h"
#include "proto/core/v1/repository.pb.h"
#include "server/fault.h"

namespace tw::e2e {
namespace {

// Runs tw log and tw show on commits written directly to the server and compares output, errors
// and exit codes, often as whole strings, so a change in spacing or wording fails here. The log
// tests cover which commits a scope, path or page selects and how they are rendered; the show
// tests cover the output forms and how an argument is resolved to a commit. Where the output can't
// tell what was asked of the server, the tests look in its journal. Tests call Start before
// committing, except those that need no sign-in or no server.
class LogE2E : public HistoryE2E {};

TEST_F(LogE2E, OnelineMediumNameOnlyAndPaging) {
  Start();
  std::string c1 = Commit({{"/acme/app/a.txt", File("a\n")}}, Info("alice", "first"));
  std::string c2 = Commit({{"/acme/app/b.txt", File("b\n")}, {"/acme/lib/x", File("x")}},
                          Info("bob", "second\n\nbody", "cs_0123456789abcdef"));
  // A message of several lines (a merge's) lists as its first line with
  // text; the body never spills into the list.
  std::string c3 = Commit({{"/acme/app/a.txt", File("A\n")}}, Info("alice", "\n  \nthird  \r\nMerge body\n\tindented\n"));

  RunResult r = Tw({"log", "--all", "-n", "2", "--name-only"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Newest comes first, so a limit of 2 leaves c1 over and the token names it. The changeset id
  // loses its "cs_" and is cut to ten characters, and the leading blank lines and padding around
  // "third" are dropped.
  EXPECT_EQ(r.out, Short(c3) + "  third\n  /acme/app/a.txt\n" + Short(c2) +
                       "  second  (changeset 0123456789)\n  /acme/app/b.txt\n  /acme/lib/x\n"
                       "next_page_token: before:" + c1 + "\n"
                       "hint: Run tw log --page-token before:" + c1 + " with the same filters.\n");

  // Despite the word "before", the page starts with the named commit itself: c1 is listed. --full
  // prints its whole id instead of the twelve digits.
  r = Tw({"log", "--all", "--page-token", "before:" + c1, "--full"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, c1 + "  first\n");

  r = Tw({"log", "--all", "--format", "medium", "--name-only", "-n", "2", "--path", "/acme/app/b.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The path filter picks commits, not the paths shown: c2 matches through b.txt and still lists
  // /acme/lib/x. The paths appear twice because the medium form has its own "Changed paths" block
  // and --name-only adds another list. Empty message lines keep their four-space indent. One match
  // is under the limit of 2, so no token follows.
  EXPECT_EQ(r.out, "commit " + Short(c2) + "\nParents: " + Short(c1) + "\nRoot: " +
                       Short(content().FindCommit(c2)->rootTreeID) +
                       "\nChangeset: 0123456789 https://web.test/cs/0123456789\nAuthor: bob\n"
                       "Date:   2026-01-02T03:04:05Z\n\n    second\n    \n    body\n\nChanged paths:\n"
                       "  /acme/app/b.txt\n  /acme/lib/x\n\n  /acme/app/b.txt\n  /acme/lib/x\n");
}

TEST_F(LogE2E, JSONScopesInsideAndOutsideAWorkspace) {
  Start();
  std::string c1 = Commit({{"/alice/notes.md", File("n\n")}}, Info("alice", "home note"));
  std::string c2 = Commit({{"/acme/app/a.txt", File("a\n")}}, Info("alice", "app change", "cs_abc"));

  // Outside a workspace the personal home slice is the scope.
  RunResult r = Tw({"log", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = Json::parse(r.out);
  // Only the home note is in this scope, so the newer commit in acme must be missing from the
  // listing below.
  EXPECT_EQ(doc["scope"], Json::parse(R"({"ref_name": "refs/global/main", "slice": {"account": "alice", "slice": "home"},
                                          "follow_moves": true})"));
  ASSERT_EQ(doc["commits"].size(), 1u);
  EXPECT_EQ(doc["commits"][0]["id"], c1);
  EXPECT_FALSE(doc.contains("next_page_token"));

  r = Tw({"log", "--all", "--no-follow-moves", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  doc = Json::parse(r.out);
  // With --all the scope has no slice entry, and both commits are listed.
  EXPECT_EQ(doc["scope"], Json::parse(R"({"ref_name": "refs/global/main", "follow_moves": false, "all": true})"));
  ASSERT_EQ(doc["commits"].size(), 2u);
  // The changeset "cs_abc" has fewer than ten characters after its prefix, so it appears whole, as
  // "abc", in both the field and the link.
  Json want = {{"id", c2},
               {"short_id", Short(c2)},
               {"parent_ids", {c1}},
               {"root_tree_id", content().FindCommit(c2)->rootTreeID},
               {"author", "alice"},
               {"created_at", "2026-01-02T03:04:05Z"},
               {"message", "app change"},
               {"changed_paths", {"/acme/app/a.txt"}},
               {"changeset", "abc"},
               {"changeset_url", "https://web.test/cs/abc"}};
  EXPECT_EQ(doc["commits"][0].dump(), want.dump());

  // In a workspace, a relative path filters by the workspace slice.
  std::filesystem::path ws = MakeDir("ws");
  std::filesystem::create_directories(ws / ".tw");
  // Writing this file by hand makes ws a workspace without running tw init. The unnamed stream is
  // closed at the end of the statement, so the content is on disk before tw starts.
  std::ofstream(ws / ".tw/slice.json") << R"({"account": "acme", "slice": "app", "included_paths": ["/acme/app"]})";
  // The relative name is placed under the slice's included path, so a.txt at the workspace root
  // becomes /acme/app/a.txt. The "--" marks what follows as a path, not an option.
  r = Tw({"log", "--json", "--", "a.txt"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  doc = Json::parse(r.out);
  EXPECT_EQ(doc["scope"]["slice"], Json::parse(R"({"account": "acme", "slice": "app"})"));
  EXPECT_EQ(doc["scope"]["path"], "/acme/app/a.txt");
  EXPECT_EQ(doc["commits"].size(), 1u);

  // --quiet prints nothing in text form; an empty listing prints nothing.
  r = Tw({"log", "--all", "--quiet"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  r = Tw({"log", "--slice", "acme:app", "--path", "/acme/none"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
}

TEST_F(LogE2E, PathHistoryFollowsMovesUnlessAskedNotTo) {
  Start();
  std::string c1 = Commit({{"/acme/app/old.txt", File("v1\n")}}, Info("alice", "add"));
  CommitInfo mv = Info("alice", "move");
  // The new path comes first and the old one second. The commit has no other changes, so the move
  // alone must link the two histories.
  mv.moves = {{"/acme/app/new.txt", "/acme/app/old.txt"}};
  std::string c2 = Commit({}, mv);
  std::string c3 = Commit({{"/acme/app/new.txt", File("v2\n")}}, Info("alice", "edit"));
  RunResult r = Tw({"log", "--all", "--follow", "--", "/acme/app/new.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, Short(c3) + "  edit\n" + Short(c2) + "  move\n" + Short(c1) + "  add\n");
  r = Tw({"log", "--all", "--no-follow-moves", "--", "/acme/app/new.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The move itself stays, since it touched new.txt; c1 goes, because it knew the file only as
  // old.txt.
  EXPECT_EQ(r.out, Short(c3) + "  edit\n" + Short(c2) + "  move\n");
  auto calls = server().journal().Entries("RepositoryService/ListCommits");
  ASSERT_EQ(calls.size(), 2u);
  // has_follow_moves tells whether the field was sent, not its value. --follow asks for the
  // default and leaves it unset, while --no-follow-moves has to send it.
  EXPECT_FALSE(calls[0].Request<tarnwick::core::v1::ListCommitsRequest>().has_follow_moves());
  EXPECT_TRUE(calls[1].Request<tarnwick::core::v1::ListCommitsRequest>().has_follow_moves());
}

TEST_F(LogE2E, ErrorsBeforeAndAfterTheSignInCheck) {
  StartServer();  // nobody signed in
  struct Case {
    std::vector<std::string> args;
    int exit;
    std::string err;
  };
  // Exit code 1 marks a bad command line and 4 a missing sign-in. With nobody signed in, a case
  // that expects 1 also proves that its check runs before the sign-in check. 3000000000 is over
  // the 32-bit limit of 2147483647.
  std::vector<Case> cases = {
      {{"log", "a", "b"}, 1, "expected at most 1 argument(s), got 2"},
      {{"log", "x", "--path", "/y"}, 1, "path was provided twice"},
      {{"log", "--stat"}, 1, "commit log patch/stat output is not supported yet"},
      {{"log", "-p"}, 1, "commit log patch/stat output is not supported yet"},
      {{"log", "--oneline", "--format", "medium"}, 1, "--oneline cannot be combined with --format medium"},
      {{"log", "--all", "--slice", "acme:app"}, 1, "--all cannot be combined with --slice"},
      {{"log", "-n", "3000000000"}, 1, "--limit must be between 0 and 2147483647"},
      // Path and --follow problems come after the sign-in check.
      {{"log", "docs"}, 4, "not logged in"},
      {{"log", "--follow"}, 4, "not logged in"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    RunResult r = Tw(c.args);
    EXPECT_EQ(r.exitCode, c.exit) << r.Describe();
    EXPECT_NE(r.err.find(c.err), std::string::npos) << r.Describe();
  }
  // The token must be both in the environment and known to the running server. After that the last
  // two command lines get past the sign-in check and show their own errors.
  SetEnv("TW_TOKEN", "tok-alice");
  server().model().AddUser({.username = "alice", .token = "tok-alice"});
  RunResult r = Tw({"log", "docs"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "relative log paths require a workspace\nhint: Pass an absolute account-rooted path such as "
                   "/account/project or run tw log from inside a workspace.\n");
  r = Tw({"log", "--follow"});
  EXPECT_NE(r.err.find("--follow requires exactly one path"), std::string::npos) << r.Describe();
}

TEST_F(LogE2E, TextFromOtherPeopleIsShownEscaped) {
  Start();
  // These are terminal control sequences: ESC ]0; up to BEL sets the window title, and ESC [2J
  // clears the screen. Printed raw, an author name or message could change the reader's terminal.
  std::string c = Commit({{"/acme/app/a", File("a")}}, Info("mal\x1b]0;x\x07lory", "evil \x1b[2J title"));
  RunResult r = Tw({"log", "--all", "--format", "medium"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find('\x1b'), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("Author: mal\\x1b]0;x\\x07lory"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("evil \\x1b[2J title"), std::string::npos) << r.out;
}

TEST_F(LogE2E, CommandsAreFiledUnderWorkspacesAndHistory) {
  RunResult help = Tw({"--help"});
  auto group = help.out.find("Workspaces & History:");
  ASSERT_NE(group, std::string::npos) << help.out;
  for (const char* cmd : {"  log ", "  show ", "  diff ", "  ci ", "  blame "}) {
    // The search starts at the group's heading, so an earlier mention doesn't count, and the
    // position must come before the next heading. The spaces around each name stop it from
    // matching inside a longer word.
    auto at = help.out.find(cmd, group);
    EXPECT_NE(at, std::string::npos) << cmd;
    EXPECT_LT(at, help.out.find("Changesets & Stacking:")) << cmd;
  }
  RunResult schema = Tw({"schema", "blame"});
  EXPECT_NE(schema.out.find("line_count"), std::string::npos) << schema.out;
  // Reaching the workspace error shows that ci is a known command.
  RunResult ci = Tw({"ci"});
  EXPECT_EQ(ci.exitCode, 1);
  EXPECT_NE(ci.err.find("not in a tarnwick workspace"), std::string::npos) << ci.Describe();
}

class ShowE2E : public HistoryE2E {};

TEST_F(ShowE2E, DetailsPatchStatNameOnlyAndJSON) {
  Start();
  std::string c1 = Commit({{"/acme/app/a.txt", File(Lines(10))}, {"/acme/app/gone.txt", File("bye\n")}},
                          Info("alice", "add"));
  std::string a2 = Lines(10);
  a2.replace(a2.find("line 5\n"), 7, "line five\n");
  // A path mapped to nullopt is deleted by the commit. Together the three entries give one
  // modified, one deleted and one added file.
  std::string c2 = Commit({{"/acme/app/a.txt", File(a2)}, {"/acme/app/gone.txt", std::nullopt},
                           {"/acme/app/new.txt", File("n1\nn2\n")}},
                          Info("alice", "change\n"));

  RunResult r = Tw({"show", Short(c2)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "commit " + Short(c2) + "\nParents: " + Short(c1) + "\nRoot: " +
                       Short(content().FindCommit(c2)->rootTreeID) +
                       "\nAuthor: alice\nDate:   2026-01-02T03:04:05Z\n\n    change\n    \n\nChanged paths:\n"
                       "  /acme/app/a.txt\n  /acme/app/gone.txt\n  /acme/app/new.txt\n");

  // This id keeps its "sha256:" prefix and ten digits, where the other calls pass bare digits;
  // both forms must resolve.
  r = Tw({"show", c2.substr(0, 7 + 10), "--patch", "-U", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "diff --git a/acme/app/a.txt b/acme/app/a.txt\n--- a/acme/app/a.txt\n+++ b/acme/app/a.txt\n"
            "@@ -4,3 +4,3 @@\n line 4\n-line 5\n+line five\n line 6\n"
            "diff --git a/acme/app/gone.txt b/acme/app/gone.txt\ndeleted file mode 100644\n--- a/acme/app/gone.txt\n"
            "+++ /dev/null\n@@ -1,1 +0,0 @@\n-bye\n"
            "diff --git a/acme/app/new.txt b/acme/app/new.txt\nnew file mode 100644\n--- /dev/null\n"
            "+++ b/acme/app/new.txt\n@@ -0,0 +1,2 @@\n+n1\n+n2\n");

  r = Tw({"show", Short(c2), "--stat", "--patch"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // --stat wins over --patch. The totals add up the rows: +1 and +2 make +3, -1 and -1 make -2.
  EXPECT_EQ(r.out, "3 changed path(s), +3 -2\n  modified  /acme/app/a.txt     +1 -1\n"
                   "  deleted   /acme/app/gone.txt  -1\n  added     /acme/app/new.txt   +2\n");

  // --name-only in turn wins over --stat.
  r = Tw({"show", Short(c2), "--name-only", "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "/acme/app/a.txt\n/acme/app/gone.txt\n/acme/app/new.txt\n");

  r = Tw({"show", Short(c2), "--json", "--patch"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Parsing would fail if patch text followed the document, so --json must win over --patch.
  EXPECT_EQ(Json::parse(r.out)["id"], c2);

  r = Tw({"show", Short(c2), "--quiet"});
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "");
}

TEST_F(ShowE2E, StatFallsBackToThePathListWhenTheDiffCannotBeBuilt) {
  Start();
  Commit({{"/acme/app/a.txt", File("a\n")}}, Info("alice", "one"));
  std::string c2 = Commit({{"/acme/app/a.txt", File("b\n")}}, Info("alice", "two"));
  // The fault stays on for every call, so trying again can't get round it. It hits the reading of
  // contents, while the changed paths can still be listed.
  server().faults().Add("RepositoryService/ReadFiles",
                        testserver::Fault{.code = grpc::StatusCode::INTERNAL, .times = testserver::Fault::kAlways});
  RunResult r = Tw({"show", Short(c2), "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "1 changed path(s)\n  /acme/app/a.txt\n");
  r = Tw({"show", Short(c2), "--patch"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  // A patch has no such fallback: the command fails and leaves no partial diff on stdout.
  EXPECT_EQ(r.out, "");
}

TEST_F(ShowE2E, ResolutionErrors) {
  Start();
  std::vector<std::string> ids;
  // Enough commits that two share their first four digits.
  std::map<std::string, std::string> byPrefix;
  std::string ambiguous;
  for (int i = 0; ambiguous.empty() && i < 5000; i++) {
    // The file text differs each time, so each commit gets its own id. Four hex digits allow 65536
    // prefixes, and among a few hundred ids a shared one is already likely, so the limit of 5000
    // leaves ample room.
    std::string id = Commit({{"/acme/app/n", File(std::to_string(i))}});
    // emplace leaves an existing entry alone and returns false, which means an earlier commit has
    // the same four digits; the loop then stops.
    auto [it, fresh] = byPrefix.emplace(id.substr(7, 4), id);
    if (!fresh) ambiguous = id.substr(7, 4);
  }
  ASSERT_FALSE(ambiguous.empty());
  RunResult r = Tw({"show", ambiguous});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("COMMIT_PREFIX_AMBIGUOUS"), std::string::npos) << r.Describe();
  EXPECT_NE(r.err.find("hint: Use a longer commit id prefix."), std::string::npos) << r.Describe();
  r = Tw({"show", "--json", ambiguous});
  // JSON errors go to stderr too, and carry a lower-case code of their own instead of the one in
  // the text form.
  EXPECT_EQ(Json::parse(r.err)["error"]["code"], "ambiguous_commit") << r.Describe();

  // Malformed input and a missing commit fall back to the changeset display;
  // without such a changeset the commit's error is reported.
  r = Tw({"show", "--json", "zz-not-hex"});
  EXPECT_EQ(r.exitCode, 1);
  Json err = Json::parse(r.err)["error"];
  EXPECT_EQ(err["code"], "invalid_commit_id") << r.Describe();
  EXPECT_EQ(err["hint"], "Pass a full commit id, sha256:<prefix>, or at least 8 hex characters.");
  // All 64 digits are present, so the id passes the format check and the error is not_found, not
  // invalid_commit_id.
  r = Tw({"show", "--json", "sha256:" + std::string(64, '0')});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Json::parse(r.err)["error"]["code"], "not_found") << r.Describe();
  // Of the four runs so far, just the malformed and the missing id asked for a changeset; an
  // ambiguous prefix is reported without that second lookup.
  EXPECT_EQ(server().journal().Entries("ChangesetService/GetChangeset").size(), 2u);

  // Argument checks come first.
  r = Tw({"show"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "expected 1 argument(s), got 0\nhint: Usage: tw show <commit-id-or-prefix|changeset>\n");
}

}  // namespace
}  // namespace tw::e2e
