#include "wsmeta/metadata_commit.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <tuple>
#include <vector>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/test_tmpdir.h"
#include "wsmeta/workspace_meta.h"

namespace tw::wsmeta {
namespace {

std::vector<std::string> namesIn(const std::string& dir) {
  auto names = ReadDirNames(dir);
  EXPECT_TRUE(names);
  std::vector<std::string> out = names ? *names : std::vector<std::string>{};
  std::sort(out.begin(), out.end());
  return out;
}

// What commits killed before their list was complete left goes; the
// metadata files, and the hidden files of other writes, stay. A complete
// list is finished first.
TEST(FinishMetadataCommit, FinishesTheListAndRemovesWhatCommitsLeftHalfWritten) {
  struct Case {
    const char* name;
    bool list;  // a complete list of steps was written
  } cases[] = {{"no list", false}, {"a list", true}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::testing::TempDir tmp;
    const std::string root = tmp.path();
    ASSERT_FALSE(MakeDirAll(twDirOf(root), 0755));
    for (const char* n : {"state.json", "slice.json", "state.json.staged", "conflicts.json.staged",
                          ".state.json.staged.tmp-ab12", ".commit.json.tmp-cd34", ".operation.json.tmp-ef56",
                          ".dependency-tree.json.tmp-0000", "lock"}) {
      ASSERT_FALSE(WriteAtomicFile(twFileOf(root, n), std::string(n) + "\n", 0644));
    }
    if (c.list) {
      ASSERT_FALSE(WriteAtomicFile(twFileOf(root, "commit.json"),
                                   R"({"steps": [{"name": "state.json", "remove": false}]})", 0644));
    }
    ASSERT_FALSE(finishMetadataCommit(root));
    EXPECT_EQ(namesIn(twDirOf(root)),
              (std::vector<std::string>{".dependency-tree.json.tmp-0000", "lock", "slice.json", "state.json"}));
    EXPECT_EQ(*ReadFile(twFileOf(root, "state.json")), c.list ? "state.json.staged\n" : "state.json\n");
  }
}

// A workspace's .tw holding the files of a base before a commit.
class MetadataCommitTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(MakeDirAll(twDirOf(root()), 0755));
    for (const char* n : {"slice.json", "state.json", "conflicts.json"}) {
      ASSERT_FALSE(WriteAtomicFile(twFileOf(root(), n), std::string("old ") + n + "\n", 0644));
    }
  }
  void TearDown() override { setOpenOperation(root(), std::nullopt); }
  const std::string& root() const { return tmp_.path(); }
  std::string text(const std::string& name) const {
    auto t = ReadFile(twFileOf(root(), name));
    return t ? *t : "<" + t.error().Text() + ">";
  }
  bool exists(const std::string& name) const { return std::filesystem::exists(twFileOf(root(), name)); }
  // A new base: slice.json and state.json replaced, conflicts.json removed.
  MetadataCommit newBase() const {
    MetadataCommit c(root());
    c.Put("slice.json", Json{{"slice", "new"}}).Put("state.json", Json{{"state", "new"}}).Remove("conflicts.json");
    return c;
  }
  void expectNewBase() const {
    EXPECT_EQ("{\n  \"slice\": \"new\"\n}\n", text("slice.json"));
    EXPECT_EQ("{\n  \"state\": \"new\"\n}\n", text("state.json"));
    EXPECT_FALSE(exists("conflicts.json"));
  }
  void expectOldBase() const {
    EXPECT_EQ("old slice.json\n", text("slice.json"));
    EXPECT_EQ("old state.json\n", text("state.json"));
    EXPECT_EQ("old conflicts.json\n", text("conflicts.json"));
  }

 private:
  tw::testing::TempDir tmp_;
};

TEST_F(MetadataCommitTest, EveryStepTakesEffectAndNothingIsLeftBeside) {
  ASSERT_FALSE(newBase().Commit());
  expectNewBase();
  EXPECT_EQ(namesIn(twDirOf(root())), (std::vector<std::string>{"slice.json", "state.json"}));
}

// A commit writes only the files whose bytes (or mode) would change: the
// others keep their inode and time, so that derived forms stamped with them
// stay good and an unchanged workspace is not rewritten. A record of
// written files is still closed by a commit that changes nothing else.
TEST_F(MetadataCommitTest, FilesThatWouldNotChangeAreNotWritten) {
  ASSERT_FALSE(newBase().Commit());
  auto stamp = [&](const std::string& name) {
    struct stat st {};
    EXPECT_EQ(0, ::stat(twFileOf(root(), name).c_str(), &st)) << name;
    return std::make_tuple(st.st_ino, st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_mode & 07777);
  };
  auto slice = stamp("slice.json"), state = stamp("state.json");

  ASSERT_FALSE(newBase().Commit());
  expectNewBase();
  EXPECT_EQ(stamp("slice.json"), slice);
  EXPECT_EQ(stamp("state.json"), state);

  // One changed file among unchanged ones: that one alone is replaced.
  MetadataCommit one(root());
  one.Put("slice.json", Json{{"slice", "new"}}).Put("state.json", Json{{"state", "newer"}}).Remove("conflicts.json");
  ASSERT_FALSE(one.Commit());
  EXPECT_EQ(stamp("slice.json"), slice);
  EXPECT_NE(std::get<0>(stamp("state.json")), std::get<0>(state));
  EXPECT_EQ("{\n  \"state\": \"newer\"\n}\n", text("state.json"));
  EXPECT_EQ(namesIn(twDirOf(root())), (std::vector<std::string>{"slice.json", "state.json"}));

  // The same bytes under another mode are written again, with 0644.
  ASSERT_EQ(0, ::chmod(twFileOf(root(), "slice.json").c_str(), 0600));
  ASSERT_FALSE(newBase().Commit());
  EXPECT_EQ(std::get<3>(stamp("slice.json")), 0644u);
  EXPECT_NE(std::get<0>(stamp("slice.json")), std::get<0>(slice));

  OperationRecord rec;
  rec.Operation = "write";
  ASSERT_FALSE(writeOperationRecord(root(), rec));
  setOpenOperation(root(), rec);
  slice = stamp("slice.json");
  ASSERT_FALSE(newBase().Commit());
  EXPECT_EQ(stamp("slice.json"), slice);
  EXPECT_FALSE(exists("operation.json"));
  EXPECT_FALSE(openOperation(root()).has_value());
}

// A state naming a tree this process has read takes that tree into the
// cache with it, in the same commit; a tree it has not read leaves the
// cache alone (written for another state, so nobody uses it).
TEST_F(MetadataCommitTest, AStateNamingANotedTreeCachesItWithThatState) {
  noteDependencyTree("dep_noted", Json{{"id", "dep_noted"}, {"entries", Json::array()}});
  Json st{{"current_changeset_id", "cs_1"}, {"active_stack_id", "dep_noted"}};
  ASSERT_FALSE(MetadataCommit(root()).Put("state.json", st).Commit());
  auto cache = ReadJSONFile(twFileOf(root(), kDependencyTreeFile));
  ASSERT_TRUE(cache);
  EXPECT_EQ((*cache)["state"], st);
  EXPECT_EQ((*cache)["tree"]["id"], "dep_noted");
  EXPECT_FALSE(exists("commit.json"));

  std::string before = text(kDependencyTreeFile);
  Json other{{"current_changeset_id", "cs_2"}, {"active_stack_id", "dep_unread"}};
  ASSERT_FALSE(MetadataCommit(root()).Put("state.json", other).Commit());
  EXPECT_EQ(text(kDependencyTreeFile), before);
  ASSERT_FALSE(MetadataCommit(root()).Put("slice.json", Json{{"slice", "s"}}).Commit());
  EXPECT_EQ(text(kDependencyTreeFile), before);
}

// A command killed after the list of steps was written and some steps were
// taken leaves the workspace half old, half new; the next command finishes
// the list before it reads anything. A rename that fails half-way leaves
// the same files as such a kill.
TEST_F(MetadataCommitTest, ACommitStoppedAfterItsListIsFinishedByTheNextCommand) {
  ASSERT_FALSE(::unlink(twFileOf(root(), "state.json").c_str()));
  ASSERT_FALSE(MakeDirAll(twFileOf(root(), "state.json") + "/in-the-way", 0755));
  Err e = newBase().Commit();
  ASSERT_TRUE(e);
  EXPECT_EQ("{\n  \"slice\": \"new\"\n}\n", text("slice.json"));
  EXPECT_EQ("old conflicts.json\n", text("conflicts.json"));
  EXPECT_TRUE(exists("commit.json"));
  EXPECT_TRUE(exists("state.json.staged"));

  ASSERT_EQ(0, ::rmdir((twFileOf(root(), "state.json") + "/in-the-way").c_str()));
  ASSERT_EQ(0, ::rmdir(twFileOf(root(), "state.json").c_str()));
  ASSERT_FALSE(finishMetadataCommit(root()));
  expectNewBase();
  EXPECT_EQ(namesIn(twDirOf(root())), (std::vector<std::string>{"slice.json", "state.json"}));
  // Finishing again finds nothing to do.
  ASSERT_FALSE(finishMetadataCommit(root()));
  expectNewBase();
}

// A commit that fails before its list is complete changes none of the files,
// and leaves the open record of written files on disk: the files changed,
// the metadata did not.
TEST_F(MetadataCommitTest, ACommitFailingBeforeItsListChangesNothing) {
  OperationRecord rec;
  rec.Operation = "write";
  rec.Files.push_back(OperationFile{"a.txt", std::nullopt, FileState{"sha256:aa", 0100644}});
  ASSERT_FALSE(writeOperationRecord(root(), rec));
  setOpenOperation(root(), rec);

  MetadataCommit c(root());
  c.Put("slice.json", Json{{"slice", "new"}}).PutWritten("state.json", [](const std::string&) {
    return MakeError("disk full");
  });
  Err e = c.Commit();
  ASSERT_TRUE(e);
  EXPECT_EQ("disk full", e.Text());
  expectOldBase();
  EXPECT_FALSE(exists("commit.json"));
  EXPECT_TRUE(exists("operation.json"));
  EXPECT_TRUE(hasOpenWriteOperation(root()));
  // The next command's finish drops the staged half.
  ASSERT_FALSE(finishMetadataCommit(root()));
  expectOldBase();
  EXPECT_EQ(namesIn(twDirOf(root())),
            (std::vector<std::string>{"conflicts.json", "operation.json", "slice.json", "state.json"}));
}

// The commit that records the new metadata closes the record of the files a
// command changed in the same step; a lazy workspace's move closes only with
// its new base.
TEST_F(MetadataCommitTest, ClosesTheOpenRecordWithTheMetadataItRecords) {
  struct Case {
    const char* name;
    const char* operation;
    const char* file;  // the one file the commit writes
    bool closes;
  } cases[] = {
      {"written files, any commit", "write", "state.json", true},
      {"a move, its new base", "move", "base_snapshot.json", true},
      {"a move, another file", "move", "state.json", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    OperationRecord rec;
    rec.Operation = c.operation;
    ASSERT_FALSE(writeOperationRecord(root(), rec));
    setOpenOperation(root(), rec);
    ASSERT_FALSE(MetadataCommit(root()).Put(c.file, Json{{"new", true}}).Commit());
    EXPECT_EQ("{\n  \"new\": true\n}\n", text(c.file));
    EXPECT_EQ(!c.closes, exists("operation.json"));
    EXPECT_EQ(!c.closes, openOperation(root()).has_value());
    EXPECT_FALSE(exists("commit.json"));
    setOpenOperation(root(), std::nullopt);
    ASSERT_FALSE(removeOperationRecord(root()));
  }
}

TEST(OperationRecord, RoundTripsThroughItsFile) {
  tw::testing::TempDir tmp;
  const std::string root = tmp.path();
  auto none = readOperationRecord(root);
  ASSERT_TRUE(none) << none.error().Text();
  EXPECT_FALSE(none->has_value());

  OperationRecord rec;
  rec.Operation = "write";
  rec.Command = "tw sync";
  rec.Pid = 4321;
  rec.Started = "2024-05-06T07:08:09Z";
  rec.Target = "base sha256:abc";
  rec.FromBase = "sha256:old";
  rec.Files = {
      {"new.txt", std::nullopt, FileState{"sha256:11", 0100644}},
      {"gone.sh", FileState{"sha256:22", 0100755}, std::nullopt},
      {"dir/link", FileState{"sha256:33", 0120000}, FileState{"", 0120000}},
  };
  rec.Folders = {"acme", "acme/app"};
  rec.Forward = OperationForward{"cs_1", "ps_2", Json{{"conflicts", Json::array({"a"})}}, "stk_7", "c_9", "", ""};
  ASSERT_FALSE(writeOperationRecord(root, rec));
  // One line: the record is written once per command, read at every start.
  std::string text = *ReadFile(twFileOf(root, "operation.json"));
  EXPECT_EQ(text.find('\n'), text.size() - 1);
  auto back = readOperationRecord(root);
  ASSERT_TRUE(back) << back.error().Text();
  ASSERT_TRUE(back->has_value());
  EXPECT_EQ(rec.ToJSON(), (*back)->ToJSON());
  EXPECT_EQ(0120000u, (*back)->Files[2].To->Mode);
  EXPECT_EQ("", (*back)->Files[2].To->Hash);
  EXPECT_FALSE((*back)->Files[0].From);
  EXPECT_EQ(rec.Folders, (*back)->Folders);
  EXPECT_EQ("stk_7", (*back)->Forward->StackID);
  EXPECT_EQ("c_9", (*back)->Forward->BaseCommitID);
  EXPECT_FALSE((*back)->Forward->First);

  // A create's first patchset, asked for and not answered.
  rec.Forward->PatchsetID.clear();
  rec.Forward->First = true;
  ASSERT_FALSE(writeOperationRecord(root, rec));
  back = readOperationRecord(root);
  ASSERT_TRUE(back && back->has_value());
  EXPECT_TRUE((*back)->Forward->First);
  EXPECT_EQ("", (*back)->Forward->PatchsetID);
  rec.Forward->First = false;
  rec.Forward->PatchsetID = "ps_2";

  // A forward move without conflicts keeps "none" (conflicts.json removed)
  // apart from an empty document.
  rec.Forward->Conflicts.reset();
  ASSERT_FALSE(writeOperationRecord(root, rec));
  back = readOperationRecord(root);
  ASSERT_TRUE(back && back->has_value());
  ASSERT_TRUE((*back)->Forward);
  EXPECT_FALSE((*back)->Forward->Conflicts);
  // A move within one tree names none: state.json keeps its tree.
  rec.Forward->StackID.clear();
  ASSERT_FALSE(writeOperationRecord(root, rec));
  EXPECT_EQ(std::string::npos, ReadFile(twFileOf(root, "operation.json"))->find("stack_id"));

  ASSERT_FALSE(removeOperationRecord(root));
  ASSERT_FALSE(removeOperationRecord(root));
  none = readOperationRecord(root);
  ASSERT_TRUE(none);
  EXPECT_FALSE(none->has_value());
}

// A record that cannot be read is never taken for "nothing to put back".
TEST(OperationRecord, ADamagedRecordFailsNamingItsFile) {
  struct Case {
    const char* name;
    const char* text;
    const char* want;  // in the error
  } cases[] = {
      {"cut short", R"({"operation":"write","files":[{"path":"a")", "reading "},
      {"empty", "", "reading "},
      {"not an object", R"(["write"])", "expected a JSON object"},
      {"a file without a path", R"({"operation":"write","files":[{"from":null,"to":null}]})", "a file needs a path"},
      {"a state without a mode", R"({"files":[{"path":"a","from":{"content_hash":"x"}}]})",
       "must hold content_hash and mode"},
      {"a negative mode", R"({"files":[{"path":"a","to":{"content_hash":"x","mode":-1}}]})",
       "must hold content_hash and mode"},
      {"a hash that is no text", R"({"files":[{"path":"a","to":{"content_hash":7,"mode":33188}}]})",
       "must hold content_hash and mode"},
      {"an absolute file path", R"({"operation":"write","files":[{"path":"/some/abs.txt","from":null,"to":null}]})",
       "not a clean workspace-relative path"},
      {"a file path climbing out", R"({"operation":"write","files":[{"path":"a/../../x","from":null,"to":null}]})",
       "not a clean workspace-relative path"},
      {"a file path not cleaned", R"({"operation":"write","files":[{"path":"a//b","from":null,"to":null}]})",
       "not a clean workspace-relative path"},
      {"a file path of the root", R"({"operation":"write","files":[{"path":".","from":null,"to":null}]})",
       "not a clean workspace-relative path"},
      {"an empty file path", R"({"operation":"write","files":[{"path":"","from":null,"to":null}]})",
       "not a clean workspace-relative path"},
      {"a file path in .tw", R"({"operation":"write","files":[{"path":".TW/state.json","from":null,"to":null}]})",
       "lies in .tw or .git"},
      {"an absolute folder", R"({"operation":"init","files":[],"folders":["/etc"]})",
       "not a clean workspace-relative path"},
      {"a first patchset that is no flag", R"({"files":[],"forward":{"changeset_id":"cs","first_patchset":"yes"}})",
       "first_patchset must be true or false"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    tw::testing::TempDir tmp;
    ASSERT_FALSE(MakeDirAll(twDirOf(tmp.path()), 0755));
    std::string path = twFileOf(tmp.path(), "operation.json");
    ASSERT_FALSE(WriteAtomicFile(path, c.text, 0644));
    auto rec = readOperationRecord(tmp.path());
    ASSERT_FALSE(rec);
    EXPECT_NE(std::string::npos, rec.error().Text().find(path)) << rec.error().Text();
    EXPECT_NE(std::string::npos, rec.error().Text().find(c.want)) << rec.error().Text();
  }
}

}  // namespace
}  // namespace tw::wsmeta
