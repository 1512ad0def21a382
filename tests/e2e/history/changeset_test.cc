// The changeset forms of `tw show` and `tw diff`, and `tw diff --against`,
// through the real binary against the test server's changesets.
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>

#include "harness/process.h"
#include "history_e2e.h"
#include "proto/core/v1/changeset.pb.h"

namespace tw::e2e {
namespace {

// Puts changesets straight into the test server and checks what tw show and tw diff print for
// them. A test calls Start, then commits a base and puts a changeset whose patchsets name that
// base's id, which is only known once the commit exists. Some cases are compared with exact text;
// others are held against the diff of commits making the same change, or handed to git apply in a
// scratch tree. The server's journal shows which requests a run caused, and the fault control
// makes a chosen one fail.
class ChangesetE2E : public HistoryE2E {
 protected:
  // cs_aaaa000011112222 (handle aaaa000011): patchset 1 edits a.txt,
  // patchset 2 edits a.txt again and adds b.txt, on a base holding a.txt
  // and c.txt.
  std::string base;
  // Needs a started server. The base is committed first because both patchsets carry its id. The
  // quotes in the title matter to the expected texts: show prints them as they are, diff --against
  // escapes them.
  void SeedChangesets() {
    base = Commit({{"/acme/app/a.txt", File("a1\na2\na3\n")}, {"/acme/app/c.txt", File("c\n")}}, Info("alice", "base"));
    Put(R"({"id": "cs_aaaa000011112222", "title": "First \"one\"", "status": "open",
            "authoring_slice": {"account": "acme", "slice": "app"},
            "patchsets": [
              {"id": "ps_1", "number": 1, "base_commit_id": ")" + base + R"(",
               "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "data": "a1\nA2\na3\n"}]},
              {"id": "ps_2", "number": 2, "base_commit_id": ")" + base + R"(",
               "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "data": "a1\nTWO\na3\n"},
                              {"op": "upsert", "path": "/acme/app/b.txt", "data": "b\n"}]}]})");
  }
  // A failed ASSERT_TRUE returns from Put only, so the calling test is marked failed but runs on.
  void Put(const std::string& json) {
    auto r = server().Control("changeset.put", Json::parse(json));
    ASSERT_TRUE(r) << r.error().Text();
  }
};

TEST_F(ChangesetE2E, ShowFallsBackToTheChangeset) {
  Start();
  SeedChangesets();
  // A cs_ argument is never looked up as a commit.
  RunResult r = Tw({"show", "cs_aaaa000011112222"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("changeset: aaaa000011\nstatus: open\ntitle: First \"one\"\n"), std::string::npos) << r.out;
  EXPECT_TRUE(server().journal().Entries("RepositoryService/ResolveCommit").empty());

  // A bare handle is a commit prefix first; no such commit: the changeset.
  r = Tw({"show", "aaaa000011", "--patch", "-U", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "diff --git a/acme/app/a.txt b/acme/app/a.txt\n--- a/acme/app/a.txt\n+++ b/acme/app/a.txt\n"
            "@@ -2,1 +2,1 @@\n-a2\n+TWO\n"
            "diff --git a/acme/app/b.txt b/acme/app/b.txt\nnew file mode 100644\n--- /dev/null\n+++ b/acme/app/b.txt\n"
            "@@ -0,0 +1,1 @@\n+b\n");
  // The journal still holds the whole test: the cs_ run added no lookup, so the one entry is from
  // the bare handle.
  EXPECT_EQ(server().journal().Entries("RepositoryService/ResolveCommit").size(), 1u);

  r = Tw({"show", "https://web.test/cs/aaaa000011", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Json::parse(r.out)["id"], "cs_aaaa000011112222");

  // Neither a commit nor a changeset: the commit's error.
  r = Tw({"show", "bbbb000011", "--json"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(Json::parse(r.err)["error"]["code"], "not_found") << r.Describe();
  EXPECT_NE(Json::parse(r.err)["error"]["message"].get<std::string>().find("no commit matches"), std::string::npos) << r.err;

  // The changeset found but its diff failing: that failure, with its hint,
  // not "no commit matches".
  Control("fault", {{"method", "ChangesetService/DiffChangeset"}, {"code", "Unavailable"}, {"message", "diff store down"},
                    {"times", -1}});
  r = Tw({"show", "aaaa000011", "--stat"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err.find("no commit matches"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("diff store down"), std::string::npos) << r.err;
  EXPECT_NE(r.err.find("\nhint: "), std::string::npos) << r.err;
  // The fault has times -1, so it would also fail the next run of the same command.
  Control("clear_faults");
  r = Tw({"show", "aaaa000011", "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "2 changed path(s), +2 -1\n  modified  /acme/app/a.txt  +1 -1\n  added     /acme/app/b.txt  +1\n");
}

TEST_F(ChangesetE2E, DiffOfAChangesetItsPatchsetsAndTheWorkspaceCurrent) {
  Start();
  SeedChangesets();
  RunResult r = Tw({"diff", "cs_aaaa000011112222", "--from", "1", "--to", "2", "-U", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // Here the old side is patchset 1, so the removed line is its A2, not the base's a2. b.txt is
  // absent from patchset 1 and so counts as new.
  EXPECT_EQ(r.out,
            "diff --git a/acme/app/a.txt b/acme/app/a.txt\n--- a/acme/app/a.txt\n+++ b/acme/app/a.txt\n"
            "@@ -2,1 +2,1 @@\n-A2\n+TWO\n"
            "diff --git a/acme/app/b.txt b/acme/app/b.txt\nnew file mode 100644\n--- /dev/null\n+++ b/acme/app/b.txt\n"
            "@@ -0,0 +1,1 @@\n+b\n");
  r = Tw({"diff", "cs_aaaa000011112222", "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "2 changed path(s), +2 -1\n  modified  /acme/app/a.txt  +1 -1\n  added     /acme/app/b.txt  +1\n");
  r = Tw({"diff", "cs_aaaa000011112222", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["changeset_id"], "cs_aaaa000011112222");
  EXPECT_EQ(doc["to_patchset_id"], "ps_2");
  // Without --from the old side is the base commit, so there is no patchset to name.
  EXPECT_FALSE(doc.contains("from_patchset_id"));
  EXPECT_NE(doc["diff"].get<std::string>().find("@@ -1,3 +1,3 @@\n a1\n-a2\n+TWO\n a3\n"), std::string::npos);

  // Eight hexadecimal digits: a commit first, then the changeset whose id
  // they begin (the server takes a prefix that names one changeset).
  r = Tw({"diff", "aaaa0000", "--name-only"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "/acme/app/a.txt\n/acme/app/b.txt\n");
  r = Tw({"diff", "bbbb0000", "--name-only"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();  // neither a commit nor a changeset

  // No argument with --from/--to: the workspace's current changeset.
  std::filesystem::path ws = MakeDir("ws");
  // The workspace is built by hand: .tw/slice.json ties the folder to acme/app, and the current
  // changeset is read from .tw/state.json, which is first left out to get the error.
  std::filesystem::create_directories(ws / ".tw");
  std::ofstream(ws / ".tw/slice.json") << R"({"account": "acme", "slice": "app", "included_paths": ["/acme/app"]})";
  r = Tw({"diff", "--from", "1", "--to", "2", "--name-only"}, In(ws));
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "no current changeset in workspace\nhint: Run tw cs create first or pass a changeset id.\n");
  std::ofstream(ws / ".tw/state.json") << R"({"current_changeset_id": "cs_aaaa000011112222"})";
  r = Tw({"diff", "--from", "1", "--to", "2", "--name-only"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "/acme/app/a.txt\n/acme/app/b.txt\n");
}

// The server's changeset diff shows what the commit diffs show: modes, a
// link as mode 120000 and the marker of a missing final newline.
TEST_F(ChangesetE2E, DiffOfAChangesetShowsModesLinksAndMissingNewlines) {
  Start();
  std::string base = Commit({{"/acme/app/c.txt", File("c\n")}}, Info("alice", "base"));
  // JSON has no octal numbers, so modes are decimal: 33261 is octal 100755 and 40960 is octal
  // 120000. c.txt keeps its text and changes only its mode; n.txt gives no mode and gets 100644.
  Put(R"({"id": "cs_cccc000011112222", "title": "Modes", "status": "open",
          "authoring_slice": {"account": "acme", "slice": "app"},
          "patchsets": [{"id": "ps_1", "number": 1, "base_commit_id": ")" + base + R"(",
            "file_edits": [{"op": "upsert", "path": "/acme/app/c.txt", "data": "c\n", "mode": 33261},
                           {"op": "upsert", "path": "/acme/app/ln", "data": "c.txt", "mode": 40960},
                           {"op": "upsert", "path": "/acme/app/n.txt", "data": "no newline"}]}]})");
  RunResult r = Tw({"diff", "cs_cccc000011112222"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A change of mode alone has no ---/+++ lines and no hunk. A link's content is its target,
  // c.txt, without a newline, so it gets the marker as well.
  EXPECT_EQ(r.out,
            "diff --git a/acme/app/c.txt b/acme/app/c.txt\nold mode 100644\nnew mode 100755\n"
            "diff --git a/acme/app/ln b/acme/app/ln\nnew file mode 120000\n--- /dev/null\n+++ b/acme/app/ln\n"
            "@@ -0,0 +1,1 @@\n+c.txt\n\\ No newline at end of file\n"
            "diff --git a/acme/app/n.txt b/acme/app/n.txt\nnew file mode 100644\n--- /dev/null\n+++ b/acme/app/n.txt\n"
            "@@ -0,0 +1,1 @@\n+no newline\n\\ No newline at end of file\n");
  r = Tw({"diff", "cs_cccc000011112222", "--stat"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "3 changed path(s), +2 -0\n  modified  /acme/app/c.txt  mode 100644 -> 100755\n"
                   "  added     /acme/app/ln     +1\n  added     /acme/app/n.txt  +1\n");
}

// A changeset that moves a folder shows as the commit that lands it: every
// file below the old name deleted and added below the new one, in a patch
// git applies.
TEST_F(ChangesetE2E, AFolderMoveShowsAsTheCommitThatLandsIt) {
  Start();
  const std::map<std::string, std::string> files = {{"x.txt", "x1\nx2\n"}, {"y.txt", "y\n"}, {"sub/z.txt", "z\n"}};
  Changes before, after;
  // One loop fills both sides so they cannot drift apart: before holds the files under A, after
  // deletes them (nullopt) and adds the same data under B. sub/z.txt makes sure nested folders
  // move too.
  for (const auto& [name, data] : files) {
    before["/acme/app/A/" + name] = File(data);
    after["/acme/app/A/" + name] = std::nullopt;
    after["/acme/app/B/" + name] = File(data);
  }
  std::string base = Commit(before, Info("alice", "base"));
  Put(R"({"id": "cs_dddd000011112222", "title": "Move", "status": "open",
          "authoring_slice": {"account": "acme", "slice": "app"},
          "patchsets": [{"id": "ps_1", "number": 1, "base_commit_id": ")" + base + R"(",
            "file_edits": [{"op": "rename", "old_path": "/acme/app/A", "path": "/acme/app/B"}]}]})");
  // This commit stands for the landed move. It is made on top of base, so its diff to its parent
  // covers the same change as the patchset's single rename.
  std::string landed = Commit(after, Info("alice", "Move"));
  for (const char* form : {"--stat", "-p"}) {
    RunResult cs = Tw({"show", "cs_dddd000011112222", form});
    ASSERT_EQ(cs.exitCode, 0) << cs.Describe();
    RunResult commit = Tw({"show", landed, form});
    ASSERT_EQ(commit.exitCode, 0) << commit.Describe();
    EXPECT_EQ(cs.out, commit.out) << form;
    if (std::string(form) != "-p") {
      // Three files deleted and three added are 6 paths. They hold 2 + 1 + 1 = 4 lines, removed
      // once and added once.
      EXPECT_EQ(cs.out.substr(0, cs.out.find('\n')), "6 changed path(s), +4 -4");
      continue;
    }
    // git apply needs the old files in place, so the base tree is rebuilt on disk. Only the -p run
    // gets this far, since --stat prints no patch.
    std::filesystem::path tree = MakeDir("tree");
    for (const auto& [name, data] : files) {
      std::filesystem::create_directories((tree / "acme/app/A" / name).parent_path());
      std::ofstream(tree / "acme/app/A" / name) << data;
    }
    std::ofstream(tree / "move.patch") << cs.out;
    Command git;
    git.program = "/usr/bin/git";
    git.args = {"apply", "move.patch"};
    git.cwd = tree;
    git.env = Env();
    auto applied = RunCommand(git);
    ASSERT_TRUE(applied.ok());
    EXPECT_EQ(applied->exitCode, 0) << applied->err;
    // git removes a folder that a patch leaves empty, so A must be gone, sub included.
    EXPECT_FALSE(std::filesystem::exists(tree / "acme/app/A"));
    for (const auto& [name, data] : files) {
      std::ifstream in(tree / "acme/app/B" / name);
      std::string got((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
      EXPECT_EQ(got, data) << name;
    }
  }
}

// A diff larger than any one answer can carry: the new file alone is above
// the transport's message limit, beside a one-line append.
TEST_F(ChangesetE2E, ADiffAboveTheMessageLimitShowsAndApplies) {
  Start();
  std::string huge;
  huge.reserve(140u << 20);
  char line[32];
  // A row is 14 bytes, so the loop ends after 10186167 rows, just above 136 MiB. Nine digits leave
  // room for that count, which keeps rows equally long and distinct, and the 140 MiB reserve
  // spares regrowing the string.
  for (int i = 0; huge.size() < (136u << 20); i++) {
    int n = std::snprintf(line, sizeof line, "row %09d\n", i);
    huge.append(line, static_cast<size_t>(n));
  }
  base = Commit({{"/acme/app/a.txt", File("a1\na2\n")}}, Info("alice", "base"));
  // huge.txt is left without data here, and its content is set on the parsed object below, so the
  // text is never spliced into a JSON literal and parsed. Put is bypassed for the same reason,
  // since it takes JSON text.
  Json cs = Json::parse(R"({"id": "cs_eeee000011112222", "title": "Huge", "status": "open",
          "authoring_slice": {"account": "acme", "slice": "app"},
          "patchsets": [{"id": "ps_1", "number": 1, "file_edits": [
            {"op": "upsert", "path": "/acme/app/a.txt", "data": "a1\na2\na3\n"},
            {"op": "upsert", "path": "/acme/app/huge.txt"}]}]})");
  cs["patchsets"][0]["base_commit_id"] = base;
  cs["patchsets"][0]["file_edits"][1]["data"] = huge;
  auto put = server().Control("changeset.put", cs);
  ASSERT_TRUE(put) << put.error().Text();
  // Drops the copy of the huge text held in the JSON before tw runs; huge itself is kept for the
  // comparison at the end.
  cs = Json();

  RunOptions slow;
  slow.timeout = std::chrono::minutes(3);
  RunResult r = Tw({"show", "cs_eeee000011112222", "-p"}, slow);
  // The message gives exit code and stderr only; output of this size would bury the failure.
  ASSERT_EQ(r.exitCode, 0) << "exit " << r.exitCode << "\n" << r.err;
  EXPECT_EQ(r.err, "");
  // Rows of the new file gain a leading +, so a complete patch is larger than the 136 MiB of huge.
  EXPECT_GT(r.out.size(), size_t{128} << 20);
  std::filesystem::path tree = MakeDir("tree");
  std::filesystem::create_directories(tree / "acme/app");
  std::ofstream(tree / "acme/app/a.txt") << "a1\na2\n";
  std::ofstream(tree / "huge.patch", std::ios::binary) << r.out;
  // The patch is on disk by now, so the result's memory is released before git runs.
  r = RunResult();
  Command git;
  git.program = "/usr/bin/git";
  git.args = {"apply", "huge.patch"};
  git.cwd = tree;
  git.env = Env();
  auto applied = RunCommand(git);
  ASSERT_TRUE(applied.ok());
  ASSERT_EQ(applied->exitCode, 0) << applied->err;
  auto read = [&](const char* name) {
    std::ifstream in(tree / "acme/app" / name, std::ios::binary);
    return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  };
  EXPECT_EQ(read("a.txt"), "a1\na2\na3\n");
  // EXPECT_TRUE on == is used because EXPECT_EQ would print both strings on a mismatch.
  EXPECT_TRUE(read("huge.txt") == huge) << "huge.txt differs after git apply";
}

// A file whose base is large is diffed here from both sides, as a commit
// diff is, not asked of the server (whose whole-file text would carry every
// line of it): the text is the commit diff's of the same change, in path
// order among the files the server diffs.
TEST_F(ChangesetE2E, ALargeBaseFileIsDiffedAsACommitIs) {
  Start();
  std::string big;
  char line[32];
  // At 14 bytes a row this is 374492 rows, just over 5 MiB.
  for (int i = 0; big.size() < (5u << 20); i++) {
    int n = std::snprintf(line, sizeof line, "row %09d\n", i);
    big.append(line, static_cast<size_t>(n));
  }
  base = Commit({{"/acme/app/a.txt", File("a1\na2\n")}, {"/acme/app/big.txt", File(big)}}, Info("alice", "base"));
  // The same three edits as the changeset below, made as a commit, give the reference text.
  // big.txt sorts between a.txt and c.txt, so a diff worked out apart from the other two has to be
  // put back in the middle.
  const std::string next = Commit({{"/acme/app/a.txt", File("a1\nA2\n")},
                                   {"/acme/app/big.txt", File(big + "appended\n")},
                                   {"/acme/app/c.txt", File("c\n")}},
                                  Info("alice", "next"));
  Json cs = Json::parse(R"({"id": "cs_eeee000011112222", "title": "Big", "status": "open",
          "authoring_slice": {"account": "acme", "slice": "app"},
          "patchsets": [{"id": "ps_1", "number": 1, "file_edits": [
            {"op": "upsert", "path": "/acme/app/a.txt", "data": "a1\nA2\n"},
            {"op": "upsert", "path": "/acme/app/big.txt"},
            {"op": "upsert", "path": "/acme/app/c.txt", "data": "c\n"}]}]})");
  cs["patchsets"][0]["base_commit_id"] = base;
  cs["patchsets"][0]["file_edits"][1]["data"] = big + "appended\n";
  auto put = server().Control("changeset.put", cs);
  ASSERT_TRUE(put) << put.error().Text();
  cs = Json();

  struct form {
    std::vector<std::string> changeset, commits;
  };
  // Both commands of a pair must print the same text. The second pair also checks that show -p
  // honours -U as diff does.
  const form forms[] = {
      {{"diff", "cs_eeee000011112222"}, {"diff", base, next}},
      {{"show", "cs_eeee000011112222", "-p", "-U", "1"}, {"diff", base, next, "-U", "1"}},
      {{"diff", "cs_eeee000011112222", "--stat"}, {"diff", base, next, "--stat"}},
  };
  for (const form& f : forms) {
    SCOPED_TRACE(f.changeset[0] + " " + f.changeset.back());
    server().journal().Clear();
    RunResult want = Tw(f.commits);
    ASSERT_EQ(want.exitCode, 0) << want.Describe();
    RunResult r = Tw(f.changeset);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, want.out);
    // The file must appear in the output even though the loop below expects no request to name it;
    // without this check, leaving it out of both runs would go unnoticed.
    EXPECT_NE(r.out.find("big.txt"), std::string::npos) << r.out;
    for (const auto& e : server().journal().Entries("ChangesetService/DiffChangeset")) {
      const auto req = e.Request<tarnwick::core::v1::DiffChangesetRequest>();
      for (const auto& p : req.paths()) EXPECT_NE(p, "/acme/app/big.txt");
    }
  }
}

TEST_F(ChangesetE2E, AgainstAnotherChangeset) {
  Start();
  SeedChangesets();
  // The other changeset: edits a.txt its own way, moves c.txt away, and
  // touches d.txt.
  Put(R"({"id": "cs_bbbb000022223333", "title": "Other", "authoring_slice": {"account": "acme", "slice": "app"},
          "patchsets": [{"id": "ps_9", "number": 1, "base_commit_id": ")" + base + R"(",
            "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "data": "a1\nX\na3\n"},
                           {"op": "rename", "old_path": "/acme/app/c.txt", "path": "/acme/app/e.txt"},
                           {"op": "upsert", "path": "/acme/app/d.txt", "data": "d\n"}]}]})");
  RunResult r = Tw({"diff", "cs_aaaa000011112222", "--against", "cs_bbbb000022223333", "-U", "0"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A rename counts under both names, so the other side touches a, c, d and e, ours a and b: a.txt
  // overlaps, b.txt is ours alone, and the other three are theirs. Only the overlap is diffed,
  // with the other changeset as the old side, hence -X and +TWO.
  EXPECT_EQ(r.out,
            "comparing aaaa000011 against bbbb000022 (\"Other\"): 1 overlapping path(s) (1 ours-only, 3 theirs-only)\n"
            "diff --git a/acme/app/a.txt b/acme/app/a.txt\n--- a/acme/app/a.txt\n+++ b/acme/app/a.txt\n"
            "@@ -2,1 +2,1 @@\n-X\n+TWO\n");

  r = Tw({"diff", "cs_aaaa000011112222", "--against", "cs_bbbb000022223333", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["source"], "aaaa000011");
  EXPECT_EQ(doc["against_title"], "Other");
  EXPECT_EQ(doc["overlapping_paths"], Json::parse(R"(["/acme/app/a.txt"])"));
  EXPECT_EQ(doc["our_only_paths"], Json::parse(R"(["/acme/app/b.txt"])"));
  EXPECT_EQ(doc["against_only_paths"], Json::parse(R"(["/acme/app/c.txt", "/acme/app/d.txt", "/acme/app/e.txt"])"));
  EXPECT_NE(doc["diff"].get<std::string>().find("@@ -1,3 +1,3 @@\n a1\n-X\n+TWO\n a3\n"), std::string::npos);

  r = Tw({"diff", "cs_aaaa000011112222", "--against", "cs_aaaa000011112222"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "comparing aaaa000011 against aaaa000011 (\"First \\\"one\\\"\"): 2 overlapping path(s) (0 ours-only, "
            "0 theirs-only)\noverlapping path(s) have identical file contents\n");

  // A path moved away by a rename is absent on that side: against itself,
  // c.txt is absent on both sides, which is no difference (a block of no
  // lines would make the text unusable by git apply and patch).
  r = Tw({"diff", "cs_bbbb000022223333", "--against", "cs_bbbb000022223333", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  Json same = Json::parse(r.out);
  EXPECT_EQ(same["overlapping_paths"],
            Json::parse(R"(["/acme/app/a.txt", "/acme/app/c.txt", "/acme/app/d.txt", "/acme/app/e.txt"])"));
  // With no difference the diff key is left out rather than given as empty text.
  EXPECT_FALSE(same.contains("diff")) << r.out;

  r = Tw({"diff", "cs_aaaa000011112222", "--against", "cs_bbbb000022223333", "--name-only"});
  EXPECT_EQ(r.out, "/acme/app/a.txt\n");

  // This changeset has no patchsets, so it has no contents to compare. The two runs put it on
  // either side, and the error says which: target after --against, source as the first argument.
  Put(R"({"id": "cs_cccc", "authoring_slice": {"account": "acme", "slice": "app"}})");
  r = Tw({"diff", "cs_aaaa000011112222", "--against", "cs_cccc"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "target changeset cs_cccc has no current patchset\n");
  r = Tw({"diff", "cs_cccc", "--against", "cs_aaaa000011112222"});
  EXPECT_EQ(r.err, "source changeset cs_cccc has no current patchset\n");
}

}  // namespace
}  // namespace tw::e2e
