/*
 * Runs clearInterruptedInitAt and planInitCheckout against real temporary folders and a hand-built
 * init record. The clearing cases lay out files under a root, pass in the record directly, then
 * compare what is left on disk or the exact refusal text. Nothing reads the stub JSON files under
 * .tw: they only show whether .tw was removed or kept. The planning test touches no disk and
 * checks how listing entries become the record's files and folders.
 */
#include "workspace/init_leftovers.h"

#include <sys/stat.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <fstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "store/content_hash.h"
#include "store/test_tmpdir.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

// Creates missing parents and truncates an existing file, so a case can call it again on the same
// path to change the content. The temporary stream closes at the end of its statement, so the data
// is written out before the call returns.
void putLeftover(const fs::path& p, const std::string& data) {
  fs::create_directories(p.parent_path());
  std::ofstream(p) << data;
}

// The record of an init (process 4242) that was to write acme/app/a.txt
// ("a"), acme/app/run.sh ("#!", executable) and the empty folder
// acme/app/empty; `listed` false: a record that lists nothing.
wsmeta::OperationRecord initRecord(bool listed) {
  wsmeta::OperationRecord rec;
  rec.Operation = "init";
  rec.Command = "tw init acme:app";
  rec.Pid = 4242;
  // Without files or folders the walk recognises no folder, so acme is reported whole as "acme/"
  // and never entered.
  if (!listed) return rec;
  rec.Files = {{"acme/app/a.txt", std::nullopt, wsmeta::FileState{store::RawContentHash("a"), 0100644}},
               {"acme/app/run.sh", std::nullopt, wsmeta::FileState{store::RawContentHash("#!"), 0100755}}};
  // Only the empty folder needs naming: acme and acme/app follow from the file paths, whose
  // parents the walk adds itself.
  rec.Folders = {"acme/app/empty"};
  return rec;
}

// Each case: what stands in the folder besides .tw, and whether the
// clear takes all of it or refuses naming the rest.
TEST(ClearInterruptedInitTest, RemovesOnlyWhatTheRecordSaysTheInitWrote) {
  struct tc {
    const char* name;
    bool listed;
    std::function<void(const fs::path&)> make;
    std::string others;  // empty: cleared
  };
  auto initWrote = [](const fs::path& root) {
    putLeftover(root / "acme/app/a.txt", "a");
    putLeftover(root / "acme/app/run.sh", "#!");
    // This gives 0744 where the record says 0100755, and the case still expects the file to be
    // cleared: the owner's execute bit has to count, not the exact permission bits.
    fs::permissions(root / "acme/app/run.sh", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
    fs::create_directories(root / "acme/app/empty");
  };
  const std::vector<tc> cases = {
      {"all it wrote", true, initWrote, ""},
      {"part of it, with its temporary file", true,
       [](const fs::path& root) {
         putLeftover(root / "acme/app/a.txt", "a");
         // The 4242 in the name matches the record's process, which makes this the init's own
         // temporary file. Its half-written content does not matter, as the walk compares content
         // only for paths the record lists.
         putLeftover(root / "acme/app/.run.sh.tw-new-4242-0badf00d", "#");
       },
       ""},
      {"a file of the user's beside", true,
       [&](const fs::path& root) {
         initWrote(root);
         putLeftover(root / "NOTES.txt", "n");
       },
       "NOTES.txt"},
      {"a file it wrote, changed since", true,
       [&](const fs::path& root) {
         initWrote(root);
         // The path is in the record but the content hash no longer matches, so the file counts as
         // the user's.
         putLeftover(root / "acme/app/a.txt", "mine");
       },
       "acme/app/a.txt"},
      {"a file it wrote, no longer executable", true,
       [&](const fs::path& root) {
         initWrote(root);
         // The content stays as recorded; the lost execute bit alone must turn the file into one
         // to keep.
         fs::permissions(root / "acme/app/run.sh", fs::perms::owner_read | fs::perms::owner_write);
       },
       "acme/app/run.sh"},
      {"a folder of the user's, and another process's temporary file", true,
       [&](const fs::path& root) {
         initWrote(root);
         // The walk sorts each folder by name and finishes acme/app before it reaches acme/mine,
         // which fixes the order of the two names in the expected message.
         fs::create_directories(root / "acme/mine");
         putLeftover(root / "acme/app/.a.txt.tw-new-777-0badf00d", "x");
       },
       "acme/app/.a.txt.tw-new-777-0badf00d, acme/mine/"},
      {"a record that lists nothing", false, initWrote, "acme/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    store::testing::TempDir tmp;
    fs::path root = tmp.path();
    fs::create_directories(root / ".tw");
    putLeftover(root / ".tw/operation.json", "{}");
    c.make(root);
    Err e = clearInterruptedInitAt(root.string(), initRecord(c.listed), "tw init acme:app again here");
    if (c.others.empty()) {
      ASSERT_FALSE(e) << e.Text();
      // With no lock file in .tw the whole of .tw goes too; the root folder itself stays.
      EXPECT_TRUE(fs::is_empty(root));
      continue;
    }
    auto coded = AsError(e);
    ASSERT_TRUE(coded) << e.Text();
    EXPECT_EQ(coded->Code, "workspace_not_empty");
    EXPECT_EQ(coded->Message, "the unfinished checkout an interrupted tw init acme:app (process 4242) left in " +
                                  root.string() + " also holds what it did not write: " + c.others +
                                  "; nothing was removed");
    // The closing bracket appears in the hint only when a move command could be built, so this
    // also checks that the command was not empty.
    EXPECT_NE(coded->Hint.find("), then run tw init acme:app again here."), std::string::npos) << coded->Hint;
    EXPECT_TRUE(fs::exists(root / ".tw/operation.json"));
  }
}

// The lock file the clearing init holds stays: removed, another init would
// take a new one and run beside it.
TEST(ClearInterruptedInitTest, KeepsTheLockFileItsCallerHolds) {
  store::testing::TempDir tmp;
  fs::path root = tmp.path();
  putLeftover(root / ".tw/operation.json", "{}");
  putLeftover(root / ".tw/state.json", "{}");
  putLeftover(root / ".tw/lock", "{}");
  putLeftover(root / "acme/app/a.txt", "a");
  Err e = clearInterruptedInitAt(root.string(), initRecord(true), "tw init acme:app again here");
  ASSERT_FALSE(e) << e.Text();
  EXPECT_FALSE(fs::exists(root / "acme"));
  std::vector<std::string> left;
  for (const auto& entry : fs::recursive_directory_iterator(root)) left.push_back(fs::relative(entry.path(), root));
  // Directory iteration has no fixed order, so the list is sorted before it is compared.
  std::sort(left.begin(), left.end());
  EXPECT_EQ(left, (std::vector<std::string>{".tw", ".tw/lock"}));
}

TEST(ClearInterruptedInitTest, PlansTheCheckoutsFilesAndFolders) {
  Config ws;
  ws.Account = "acme";
  ws.Slice = "app";
  ws.IncludedPaths = std::vector<std::string>{"/acme/app"};
  store::Listing entries(3);
  entries[0].set_path("/acme/app/d/a.txt");
  entries[0].set_kind(v1::ENTRY_KIND_FILE);
  // No mode is set on this entry; a mode of 0 must be planned as a plain file, 0100644.
  entries[0].set_content_hash("sha256:aa");
  entries[1].set_path("/acme/app/bin/run");
  entries[1].set_kind(v1::ENTRY_KIND_FILE);
  entries[1].set_content_hash("sha256:bb");
  entries[1].set_mode(0100755);
  // Only e/f is listed, yet e is expected as well, because each planned folder brings its parents
  // along.
  entries[2].set_path("/acme/app/e/f");
  entries[2].set_kind(v1::ENTRY_KIND_DIRECTORY);
  wsmeta::OperationRecord rec;
  planInitCheckout(ws, entries, rec);
  ASSERT_EQ(rec.Files.size(), 2u);
  EXPECT_EQ(rec.Files[0].Path, "acme/app/d/a.txt");
  EXPECT_FALSE(rec.Files[0].From);
  EXPECT_EQ(rec.Files[0].To->Mode, 0100644u);
  EXPECT_EQ(rec.Files[1].To->Mode, 0100755u);
  EXPECT_EQ(rec.Folders, (std::vector<std::string>{"acme", "acme/app", "acme/app/bin", "acme/app/d", "acme/app/e",
                                                   "acme/app/e/f"}));
}

}  // namespace
}  // namespace tw::workspace
