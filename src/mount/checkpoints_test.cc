/*
 * Runs the checkpoint store on real files under a temporary home and checks what ends up on disk.
 * The fixture fills in a runner, a lazy workspace record and a config by hand, so no mount is
 * served, and hands edits straight to takeCheckpointWithState instead of having them listed. Tests
 * then read the result back through checkpoints() or the raw JSON, and some plant files of their
 * own between two calls to see how numbering and decoding cope. The last test needs no files and
 * covers looking a checkpoint up by name.
 */
#include "mount/checkpoints.h"

#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <set>
#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/filepath.h"
#include "base/files.h"
#include "base/test_tmpdir.h"
#include "store/cache_cmd.h"
#include "store/content_hash.h"

namespace tw::mount {
namespace {

// The fixture writes under this id through lazy_ and reads back under it through checkpointDir and
// checkpoints, so both sides must use the same one.
constexpr const char* kID = "00112233445566aa";
constexpr const char* kBase = "sha256:1111111111111111111111111111111111111111111111111111111111111111";

// An error without a code gives an empty string, so a comparison with an expected code fails
// instead of dereferencing nothing.
std::string codeOf(const Err& e) {
  auto c = AsError(e);
  return c ? c->Code : "";
}

// The mode carries the type bits as st_mode does: 0100644 is a regular file, 0120000 a link. The
// defaults leave hash and mode unset.
workspace::v1::FileEdit edit(std::string op, std::string path, std::string hash = "", uint32_t mode = 0) {
  workspace::v1::FileEdit e;
  e.set_op(std::move(op));
  e.set_path(std::move(path));
  e.set_content_hash(std::move(hash));
  e.set_mode(mode);
  return e;
}

// GoogleTest builds a new fixture for each test, so every test starts with an empty home and its
// first checkpoint is number 1.
class CheckpointStore : public ::testing::Test {
 protected:
  void SetUp() override {
    r_.Home = home_.path();
    r_.Env = std::map<std::string, std::string>{};
    r_.Stderr = &err_;
    // Home, Env and Stderr are filled in before this line because the workspace takes the runner
    // as it is now; a later change to r_ would not reach it.
    lazy_.runner = r_;
    lazy_.id = kID;
    lazy_.root = home_.path() + "/ws";
    lazy_.rec.ID = kID;
    lazy_.rec.BaseCommit = kBase;
    // An Err tests true when it holds an error, so ASSERT_FALSE means success here. The folder d
    // later serves as a source that is no regular file.
    ASSERT_FALSE(MakeDirAll(lazy_.root + "/acct/web/d", 0755));
    ws_.Account = "acct";
    ws_.Slice = "web";
    ws_.IncludedPaths = {"/acct/web"};
    cache_ = *store::objectCache(r_);
  }

  // A checkpoint of the given edits (their contents already cached).
  Result<takenCheckpoint> take(const workspace::FileEdits& edits, bool automatic, const std::string& message = "") {
    // The list goes in empty with loaded false, so the store reads the existing checkpoints from
    // disk itself. That is how one call sees what the call before it wrote.
    workspace::workspaceEdits w;
    w.edits = edits;
    return takeCheckpointWithState(Context::Background(), ws_, lazy_, message, automatic, {}, false, &w);
  }
  std::string dir() { return *checkpointDir(r_, kID); }
  std::vector<int64_t> numbers() {
    std::vector<int64_t> out;
    auto list = checkpoints(r_, kID);
    EXPECT_TRUE(list);
    for (const auto& c : *list) out.push_back(c.Number);
    return out;
  }

  tw::testing::TempDir home_;
  cli::Runner r_;
  std::ostringstream err_;
  workspace::lazyWorkspace lazy_;
  workspace::Config ws_;
  store::ObjectCache cache_;
};

TEST_F(CheckpointStore, FirstCheckpointAndItsFile) {
  EXPECT_TRUE(checkpoints(r_, kID)->empty());
  auto skipped = take({}, true);
  ASSERT_TRUE(skipped) << skipped.error().Text();
  // Nothing to save and automatic: no file is written, and the record keeps its default number 0.
  EXPECT_FALSE(skipped->written);
  EXPECT_EQ(skipped->record.Number, 0);

  // Caching the content first means the upserted path need not exist in the workspace. The
  // delete's hash "hd" is cached nowhere, which shows that a delete is recorded without looking
  // for its content.
  std::string h = cache_.PutBytes("x")->ContentHash;
  auto taken = take({edit("upsert", "/acct/web/a<b>&", h, 0100644), edit("delete", "/acct/web/gone", "hd", 0100755)},
                    false, "  first  ");
  ASSERT_TRUE(taken) << taken.error().Text();
  EXPECT_TRUE(taken->written);
  EXPECT_EQ(taken->record.Number, 1);
  struct stat st{};
  ASSERT_EQ(::stat(dir().c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0700u);
  ASSERT_EQ(::stat((dir() + "/1.json").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  // Modes are written in decimal: 0100644 is 32768 + 420 = 33188, and 0100755 is 32768 + 493 =
  // 33261. The message has lost its outer spaces, and the members auto, definition_hash and
  // included_paths are absent because they are false or empty here.
  std::string want = "{\n  \"number\": 1,\n  \"created_at\": \"" + taken->record.CreatedAt +
                     "\",\n  \"message\": \"first\",\n  \"base_commit\": \"" + kBase +
                     "\",\n  \"edits\": [\n    {\n      \"op\": \"upsert\",\n      \"path\": "
                     "\"/acct/web/a\\u003cb\\u003e\\u0026\",\n      \"content_hash\": \"" +
                     h +
                     "\",\n      \"mode\": 33188\n    },\n    {\n      \"op\": \"delete\",\n      \"path\": "
                     "\"/acct/web/gone\",\n      \"content_hash\": \"hd\",\n      \"mode\": 33261\n    }\n  ]\n}\n";
  EXPECT_EQ(*ReadFile(dir() + "/1.json"), want);
  // Twenty characters ending in Z fit a UTC time in whole seconds, YYYY-MM-DDThh:mm:ssZ, with no
  // fraction.
  EXPECT_EQ(taken->record.CreatedAt.size(), 20u);
  EXPECT_EQ(taken->record.CreatedAt.back(), 'Z');

  // A user checkpoint without edits is written, with an empty list.
  auto empty = take({}, false, " ");
  ASSERT_TRUE(empty);
  EXPECT_EQ(empty->record.Number, 2);
  // The message of one space trims to nothing and its member is left out, while edits stays as an
  // empty array.
  std::string text = *ReadFile(dir() + "/2.json");
  EXPECT_NE(text.find("\"edits\": []"), std::string::npos) << text;
  EXPECT_EQ(text.find("message"), std::string::npos) << text;
  EXPECT_EQ(text.find("auto"), std::string::npos) << text;
}

TEST_F(CheckpointStore, AutomaticCheckpointEqualToTheNewestIsSkipped) {
  std::string a = cache_.PutBytes("a")->ContentHash, b = cache_.PutBytes("b")->ContentHash;
  workspace::FileEdits edits = {edit("upsert", "/acct/web/a", a, 0100644), edit("upsert", "/acct/web/b", b, 0100644)};
  ASSERT_TRUE(take(edits, true)->written);
  auto again = take(edits, true);
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->written);
  // A skipped checkpoint returns the newest existing record, so the caller still has a number to
  // refer to.
  EXPECT_EQ(again->record.Number, 1);
  // Another order, or another base, is written.
  EXPECT_TRUE(take({edits[1], edits[0]}, true)->written);
  lazy_.rec.BaseCommit = "sha256:2222222222222222222222222222222222222222222222222222222222222222";
  // The edits are those of checkpoint 2 in the same order, so the changed base alone makes this
  // one worth writing.
  EXPECT_TRUE(take({edits[1], edits[0]}, true)->written);
  EXPECT_EQ(numbers(), (std::vector<int64_t>{1, 2, 3}));
}

// A checkpoint keeps the slice definition its base was listed under (a
// fork records it with that base); files written before it was kept read
// without one. The same edits on the same commit listed under another
// definition are another base.
TEST_F(CheckpointStore, TheDefinitionOfTheBaseIsKept) {
  lazy_.rec.DefinitionHash = "sdh_wide";
  lazy_.rec.IncludedPaths = {"/acct/web", "/acct/bin"};
  std::string h = cache_.PutBytes("x")->ContentHash;
  workspace::FileEdits edits = {edit("upsert", "/acct/web/x", h, 0100644)};
  ASSERT_TRUE(take(edits, true)->written);
  std::string text = *ReadFile(dir() + "/1.json");
  EXPECT_NE(text.find("\"base_commit\": \"" + std::string(kBase) +
                      "\",\n  \"definition_hash\": \"sdh_wide\",\n  \"included_paths\": [\n    \"/acct/web\",\n"
                      "    \"/acct/bin\"\n  ],\n  \"edits\""),
            std::string::npos)
      << text;
  EXPECT_FALSE(take(edits, true)->written);
  // Edits and commit stay the same; only the definition and its paths change, and that is enough
  // for a second checkpoint.
  lazy_.rec.DefinitionHash = "sdh_narrow";
  lazy_.rec.IncludedPaths = {"/acct/web"};
  ASSERT_TRUE(take(edits, true)->written);

  // Written by hand in the older form, without the definition members. As number 3 it becomes the
  // newest, the one the last take below is compared with.
  ASSERT_FALSE(WriteAtomicFile(dir() + "/3.json", "{\"number\": 3, \"base_commit\": \"" + std::string(kBase) +
                                               "\", \"edits\": [{\"op\": \"upsert\", \"path\": \"/acct/web/x\", "
                                               "\"content_hash\": \"" + h + "\", \"mode\": 33188}]}\n",
                         0600));
  auto list = checkpoints(r_, kID);
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 3u);
  EXPECT_EQ((*list)[0].DefinitionHash, "sdh_wide");
  EXPECT_EQ((*list)[0].IncludedPaths, (std::vector<std::string>{"/acct/web", "/acct/bin"}));
  EXPECT_EQ((*list)[1].IncludedPaths, (std::vector<std::string>{"/acct/web"}));
  EXPECT_TRUE((*list)[2].DefinitionHash.empty());
  EXPECT_TRUE((*list)[2].IncludedPaths.empty());
  // Equal to an older checkpoint without a definition: nothing to tell
  // them apart by, so it is not written again.
  EXPECT_FALSE(take(edits, true)->written);
}

// Numbers go on past unreadable files; the number inside a file counts,
// not its name; other names are ignored.
TEST_F(CheckpointStore, NumberingPastUnreadableFiles) {
  // Checkpoints a user asks for are written even when equal to the newest, so six empty ones take
  // the numbers 1 to 6.
  for (int i = 0; i < 6; i++) ASSERT_TRUE(take({}, false)->written);
  ASSERT_FALSE(WriteAtomicFile(dir() + "/7.json", "{not json", 0600));
  ASSERT_FALSE(WriteAtomicFile(dir() + "/notes.txt", "{\"number\": 99}", 0600));
  auto next = take({}, false);
  ASSERT_TRUE(next);
  // The name 7.json is taken although its content cannot be decoded, so the next free number is 8.
  EXPECT_EQ(next->record.Number, 8);
  ASSERT_FALSE(WriteAtomicFile(dir() + "/x.json", "{\"number\": 12, \"edits\": []}", 0600));
  // 7 is missing because its file does not decode, 99 because notes.txt is no .json file; 12 comes
  // from inside x.json.
  EXPECT_EQ(numbers(), (std::vector<int64_t>{1, 2, 3, 4, 5, 6, 8, 12}));
}

TEST_F(CheckpointStore, PruneKeepsUserCheckpoints) {
  std::string h = cache_.PutBytes("p")->ContentHash;
  // Three of the 53 are the user's (i = 0, 10 and 52), which leaves exactly the 50 automatic ones
  // that are kept, so nothing is pruned yet. At i = 11 the mode equals that of i = 9 but not that
  // of the user's i = 10, so the comparison must be with the newest of either kind.
  for (int i = 0; i < 53; i++) {
    bool user = i == 0 || i == 10 || i == 52;
    // Automatic checkpoints differ from the newest by their mode.
    auto t = take({edit("upsert", "/acct/web/p", h, i % 2 ? 0100755 : 0100644)}, !user);
    ASSERT_TRUE(t && t->written) << i;
  }
  EXPECT_EQ(numbers().size(), 53u);
  // The 51st automatic checkpoint pushes out the oldest automatic one, number 2, so the total
  // stays at 53. The returned list must already show the removal.
  auto t = take({edit("upsert", "/acct/web/q", h, 0100644)}, true);
  ASSERT_TRUE(t && t->written);
  auto list = *checkpoints(r_, kID);
  EXPECT_EQ(list.size(), 53u);
  EXPECT_EQ(t->list.size(), 53u);
  EXPECT_EQ(list.front().Number, 1);  // a user checkpoint
  EXPECT_EQ(list[1].Number, 3);       // 2 was the oldest automatic one
  EXPECT_EQ(std::count_if(list.begin(), list.end(), [](const auto& c) { return !c.Auto; }), 3);
}

TEST_F(CheckpointStore, TwoProcessesGetDistinctNumbers) {
  std::vector<pid_t> kids;
  for (int k = 0; k < 2; k++) {
    pid_t pid = ::fork();
    ASSERT_GE(pid, 0);
    if (pid == 0) {
      for (int i = 0; i < 25; i++) {
        // The child leaves by _exit so that neither GoogleTest's teardown nor the copied fixture's
        // destructors run in it; the parent still needs the folder. A failure travels back as the
        // exit status, since an assertion failing in the child would not be counted in the parent.
        if (!take({}, false)) ::_exit(1);
      }
      ::_exit(0);
    }
    kids.push_back(pid);
  }
  for (pid_t pid : kids) {
    int status = 0;
    ASSERT_EQ(::waitpid(pid, &status, 0), pid);
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
  }
  auto got = numbers();
  // Two processes times 25 makes 50. They are user checkpoints, so pruning removes none, and a
  // number lost to the other process must lead to the next free one.
  EXPECT_EQ(got.size(), 50u);
  EXPECT_EQ(std::set<int64_t>(got.begin(), got.end()).size(), 50u);
}

// Contents missing from the cache are read from the workspace: a link's
// target text, a regular file's bytes; anything else writes no checkpoint.
TEST_F(CheckpointStore, CapturesContentsFromTheWorkspace) {
  // The target does not exist, and symlink does not check it. The content saved for a link is its
  // target text, so the link must not be followed.
  ASSERT_EQ(::symlink("d/target", (lazy_.root + "/acct/web/l").c_str()), 0);
  ASSERT_FALSE(WriteAtomicFile(lazy_.root + "/acct/web/f", "file bytes", 0644));
  std::string linkHash = store::RawContentHash("d/target");
  std::string fileHash = store::RawContentHash("file bytes");
  ASSERT_FALSE(cache_.Exists(linkHash));
  auto t = take({edit("upsert", "/acct/web/l", linkHash, 0120000), edit("upsert", "/acct/web/f", fileHash, 0100644)},
                true);
  ASSERT_TRUE(t) << t.error().Text();
  EXPECT_EQ(*cache_.Read(linkHash), "d/target");
  EXPECT_EQ(*cache_.Read(fileHash), "file bytes");

  // The hash is not cached, so the content has to come from the workspace, where d is a folder.
  // The call fails, and the numbers 1 and 2 at the end show that it used none up.
  auto folder = take({edit("upsert", "/acct/web/d", store::RawContentHash("dir"), 0100644)}, false);
  ASSERT_FALSE(folder);
  EXPECT_EQ(folder.error().Text(), "checkpoint source /acct/web/d is not a regular file");

  // A file written since its edit was listed is saved as it was read,
  // and the checkpoint names what was stored.
  auto changed = take({edit("upsert", "/acct/web/f", store::RawContentHash("older bytes"), 0100644)}, false);
  ASSERT_TRUE(changed) << changed.error().Text();
  ASSERT_EQ(changed->record.Edits.size(), 1u);
  EXPECT_EQ(changed->record.Edits[0].ContentHash, fileHash);
  EXPECT_EQ(numbers(), (std::vector<int64_t>{1, 2}));
}

TEST(CheckpointNames, Find) {
  // The gap between 3 and 10 lets the name 9 be a valid number that is not there. "010" must find
  // 10, so names are read as decimal and not as octal 8.
  std::vector<checkpointRecord> list(2);
  list[0].Number = 3;
  list[1].Number = 10;
  struct Case {
    const char* name;
    int64_t number;  // 0: refused with code
    const char* code;
  } cases[] = {
      {"3", 3, ""},    {" 3 ", 3, ""},  {"#3", 3, ""},  {"+3", 3, ""}, {"010", 10, ""},
      {"three", 0, "invalid_checkpoint"}, {"#", 0, "invalid_checkpoint"}, {"9", 0, "checkpoint_not_found"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto got = findCheckpointIn(list, c.name);
    if (c.number) {
      ASSERT_TRUE(got) << got.error().Text();
      EXPECT_EQ(got->Number, c.number);
    } else {
      ASSERT_FALSE(got);
      EXPECT_EQ(codeOf(got.error()), c.code);
    }
  }
  // With an empty list even a well-formed number gets its own code, apart from the one for a
  // number that is missing among others.
  EXPECT_EQ(codeOf(findCheckpointIn({}, "3").error()), "no_checkpoints");
  EXPECT_EQ(AsError(findCheckpointIn(list, "9").error())->Message, "no checkpoint 9 in this workspace");
}

}  // namespace
}  // namespace tw::mount
