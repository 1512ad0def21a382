// The workspace forms of `tw diff` and `tw diff --against` through the real
// binary against the test server: a checkout with modified, deleted, moved
// and binary files.
#include <sys/resource.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "harness/process.h"
#include "history_e2e.h"
#include "server/journal.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;

class WorkspaceDiffE2E : public HistoryE2E {
 protected:
  fs::path Checkout() {
    Start();
    base_ = Commit({{"/acme/app/a.txt", File("one\ntwo\nthree\n")},
                    {"/acme/app/old.txt", File("old\n")},
                    {"/acme/app/gone.txt", File("bye\n")},
                    {"/acme/app/img.bin", File(std::string("\0\1\2", 3))}},
                   Info("alice", "base"));
    fs::path ws = MakeDir("ws");
    RunResult r = Tw({"init", "acme:app"}, In(ws));
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    return ws;
  }
  static void Write(const fs::path& p, const std::string& text) { std::ofstream(p, std::ios::binary | std::ios::trunc) << text; }
  // a.txt modified, old.txt moved to moved.txt, gone.txt deleted, img.bin
  // changed.
  static void Edit(const fs::path& ws) {
    Write(ws / "acme/app/a.txt", "one\nTWO\nthree\n");
    fs::rename(ws / "acme/app/old.txt", ws / "acme/app/moved.txt");
    fs::remove(ws / "acme/app/gone.txt");
    Write(ws / "acme/app/img.bin", std::string("\0\1\3", 3));
  }
  std::string base_;
};

TEST_F(WorkspaceDiffE2E, ModifiedDeletedMovedAndBinaryFiles) {
  fs::path ws = Checkout();
  // A clean workspace: nothing, a headline of 0, and JSON without diff.
  RunResult r = Tw({"diff"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
  r = Tw({"diff", "--stat"}, In(ws));
  EXPECT_EQ(r.out, "0 changed path(s)\n");
  r = Tw({"diff", "--json"}, In(ws));
  EXPECT_EQ(Json::parse(r.out).dump(),
            Json({{"workspace", "acme:app"}, {"base_commit_id", base_}, {"changed_path_count", 0},
                  {"changed_paths", Json::array()}})
                .dump());

  Edit(ws);
  r = Tw({"diff", "-U", "0"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "diff --git a/acme/app/a.txt b/acme/app/a.txt\n--- a/acme/app/a.txt\n+++ b/acme/app/a.txt\n"
            "@@ -2,1 +2,1 @@\n-two\n+TWO\n"
            "diff --git a/acme/app/gone.txt b/acme/app/gone.txt\ndeleted file mode 100644\n--- a/acme/app/gone.txt\n"
            "+++ /dev/null\n@@ -1,1 +0,0 @@\n-bye\n"
            "diff --git a/acme/app/img.bin b/acme/app/img.bin\nindex 8352675..1592e5c 100644\n"
            "Binary files a/acme/app/img.bin and b/acme/app/img.bin "
            "differ\n"
            "diff --git a/acme/app/moved.txt b/acme/app/moved.txt\nnew file mode 100644\n--- /dev/null\n"
            "+++ b/acme/app/moved.txt\n@@ -0,0 +1,1 @@\n+old\n"
            "diff --git a/acme/app/old.txt b/acme/app/old.txt\ndeleted file mode 100644\n--- a/acme/app/old.txt\n"
            "+++ /dev/null\n@@ -1,1 +0,0 @@\n-old\n");
  r = Tw({"diff", "--name-only", "--stat"}, In(ws));
  EXPECT_EQ(r.out, "/acme/app/a.txt\n/acme/app/gone.txt\n/acme/app/img.bin\n/acme/app/moved.txt\n/acme/app/old.txt\n");
  r = Tw({"diff", "--stat"}, In(ws));
  EXPECT_EQ(r.out, "5 changed path(s), +2 -3\n"
                   "  modified  /acme/app/a.txt      +1 -1\n"
                   "  deleted   /acme/app/gone.txt   -1\n"
                   "  modified  /acme/app/img.bin    binary\n"
                   "  added     /acme/app/moved.txt  +1\n"
                   "  deleted   /acme/app/old.txt    -1\n");
  r = Tw({"diff", "--json", "-U", "0"}, In(ws));
  Json doc = Json::parse(r.out);
  EXPECT_EQ(doc["changed_path_count"], 5);
  EXPECT_NE(doc["diff"].get<std::string>().find("@@ -1,3 +1,3 @@\n one\n-two\n+TWO\n three\n"), std::string::npos);
}

TEST_F(WorkspaceDiffE2E, BaseContentsInTheCacheNeedNoServerCall) {
  fs::path ws = Checkout();  // init leaves every base content in the cache
  Write(ws / "acme/app/a.txt", "changed\n");
  fs::remove(ws / "acme/app/gone.txt");
  server().journal().Clear();
  RunResult r = Tw({"diff"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("+changed\n"), std::string::npos) << r.out;
  EXPECT_TRUE(server().journal().Entries().empty()) << server().journal().Entries()[0].method;

  // An added file costs one read at the base, which finds nothing.
  Write(ws / "acme/app/new.txt", "n\n");
  r = Tw({"diff", "--name-only"}, In(ws));
  r = Tw({"diff"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(server().journal().Entries("RepositoryService/ReadFile").size(), 1u);
}

// A 512 MiB sparse file in place of a small binary one: status and diff pass
// over it in bounded memory (the peak of every child so far stays far below
// its size), and the diff names its Git blob id as git does.
TEST_F(WorkspaceDiffE2E, AHugeSparseFileIsNeverHeldWhole) {
  fs::path ws = Checkout();
  constexpr uintmax_t kSize = uintmax_t{512} << 20;
  const fs::path big = ws / "acme/app/img.bin";
  fs::resize_file(big, 0);
  fs::resize_file(big, kSize);
  RunResult r = Tw({"status"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("/acme/app/img.bin"), std::string::npos) << r.out;
  r = Tw({"diff"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  struct rusage ru {};
  ASSERT_EQ(::getrusage(RUSAGE_CHILDREN, &ru), 0);
  EXPECT_LT(ru.ru_maxrss, 160 * 1024) << "peak resident KiB of a child";
  // The object the scan kept in the cache is as sparse as the file.
  std::string out = r.out;
  int objects = 0;
  for (const auto& e : fs::recursive_directory_iterator(home())) {
    if (!e.is_regular_file() || e.file_size() != kSize) continue;
    objects++;
    struct stat st {};
    ASSERT_EQ(::stat(e.path().c_str(), &st), 0);
    EXPECT_LT(st.st_blocks * 512, 16 << 20) << e.path();
  }
  EXPECT_EQ(objects, 1);
  r = Tw({"diff", "--stat"}, In(ws));
  EXPECT_EQ(r.out, "1 changed path(s)\n  modified  /acme/app/img.bin  binary\n");

  Command git;
  git.program = "/usr/bin/git";
  git.args = {"hash-object", big.string()};
  git.env = Env();
  auto id = RunCommand(git);
  ASSERT_TRUE(id.ok() && id->exitCode == 0);
  EXPECT_EQ(out, "diff --git a/acme/app/img.bin b/acme/app/img.bin\nindex 8352675.." + id->out.substr(0, 7) +
                     " 100644\nBinary files a/acme/app/img.bin and b/acme/app/img.bin differ\n");
}

// A large text file cut short by another program while `tw diff` runs: the
// diff never maps the workspace file (touching pages cut from a mapping ends
// the process with SIGBUS). Where the scan kept the content, the diff shows
// that; where it must copy the file and the file shrinks first, it refuses
// with a coded error.
TEST_F(WorkspaceDiffE2E, ALargeFileCutShortDuringTheDiff) {
  Start();
  std::string text;
  for (int i = 0; i < 500000; i++) text += "line " + std::to_string(i) + "\n";  // about 6 MiB
  Commit({{"/acme/app/big.txt", File(text)}}, Info("alice", "base"));
  fs::path ws = MakeDir("ws");
  RunResult r = Tw({"init", "acme:app"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  const fs::path big = ws / "acme/app/big.txt";
  std::string edited = text;
  edited.replace(edited.find("line 7\n"), 7, "LINE seven\n");
  Write(big, edited);
  // Old enough for the stat cache to vouch for it later on.
  fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::minutes(5));

  auto run = TwPaused({"diff", "-U", "0"}, "diff-side-mapped:1", In(ws));
  ASSERT_TRUE(run);
  fs::resize_file(big, 1000);
  run->Resume();
  r = run->Wait();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "diff --git a/acme/app/big.txt b/acme/app/big.txt\n--- a/acme/app/big.txt\n"
                   "+++ b/acme/app/big.txt\n@@ -8,1 +8,1 @@\n-line 7\n+LINE seven\n");

  // The content kept by the scan gone from the cache and the file vouched
  // for by the stat cache: the diff copies it and finds it shorter.
  Write(big, edited);
  fs::last_write_time(big, fs::file_time_type::clock::now() - std::chrono::minutes(5));
  r = Tw({"status"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  int removed = 0;
  for (const auto& e : fs::recursive_directory_iterator(home())) {
    if (e.is_regular_file() && e.file_size() == edited.size() && e.path() != big) removed += fs::remove(e.path());
  }
  ASSERT_EQ(removed, 1);
  run = TwPaused({"diff"}, "diff-side-copy:1", In(ws));
  ASSERT_TRUE(run);
  fs::resize_file(big, 1000);
  run->Resume();
  r = run->Wait();
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find(big.string() + " changed while tw read it\nhint: Run the command again once the file is "
                                      "written."),
            std::string::npos)
      << r.err;

  // Left alone, the file shows as it now is.
  Write(big, edited);
  r = Tw({"diff", "-U", "0"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("-line 7\n+LINE seven\n"), std::string::npos) << r.out;
}

TEST_F(WorkspaceDiffE2E, AgainstAChangesetFromTheWorkspace) {
  fs::path ws = Checkout();
  auto put = server().Control("changeset.put", Json::parse(R"({"id": "cs_other00001", "title": "Other",
      "authoring_slice": {"account": "acme", "slice": "app"},
      "patchsets": [{"id": "ps_o", "number": 1, "base_commit_id": ")" + base_ + R"(",
        "file_edits": [{"op": "upsert", "path": "/acme/app/a.txt", "data": "one\n2\nthree\n"},
                       {"op": "upsert", "path": "/acme/app/z.txt", "data": "z\n"}]}]})"));
  ASSERT_TRUE(put) << put.error().Text();
  // No local edits and no current changeset: no paths at all.
  RunResult r = Tw({"diff", "--against", "cs_other00001", "--json"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(Json::parse(r.out).dump(),
            Json({{"source", "acme:app"}, {"against_changeset_id", "cs_other00001"}, {"against_handle", "other00001"},
                  {"against_title", "Other"}, {"overlapping_path_count", 0}, {"overlapping_paths", Json::array()},
                  {"against_only_paths", {"/acme/app/a.txt", "/acme/app/z.txt"}}})
                .dump());

  Edit(ws);
  r = Tw({"diff", "--against", "cs_other00001", "-U", "0"}, In(ws));
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out,
            "comparing acme:app against other00001 (\"Other\"): 1 overlapping path(s) (4 ours-only, 1 theirs-only)\n"
            "diff --git a/acme/app/a.txt b/acme/app/a.txt\n--- a/acme/app/a.txt\n+++ b/acme/app/a.txt\n"
            "@@ -2,1 +2,1 @@\n-2\n+TWO\n");

  // Outside a workspace, the workspace source fails after the other
  // changeset was fetched.
  r = Tw({"diff", "--against", "cs_other00001"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("not in a tarnwick workspace"), std::string::npos) << r.Describe();
}

}  // namespace
}  // namespace tw::e2e
