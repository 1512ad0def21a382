/*
 * Drives the registry and the guard from outside, through the confined writer and remover, on real
 * files in a temporary folder. A test puts a file on disk, states what the plan saw there, then
 * writes or removes the path and checks the error code and what the file holds afterwards. The
 * registry is shared by the whole process, so the fixture forgets its root after each test. The
 * last test calls the backup directly with an open handle.
 */
#include "workspace/replace_guard.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "store/content_hash.h"
#include "store/test_tmpdir.h"
#include "workspace/confined.h"

namespace tw::workspace {
namespace {

namespace fs = std::filesystem;

// Writes straight to disk and past the guard, as a user's editor would. The stream is a temporary
// that closes at the end of the statement, so the data is there for the next check.
void putText(const fs::path& path, const std::string& data) {
  fs::create_directories(path.parent_path());
  std::ofstream(path, std::ios::binary | std::ios::trunc) << data;
}

// The temporary files tw's writes left in a folder.
std::vector<std::string> tempsIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) {
    if (IsConfinedTempLeaf(e.path().filename().string())) out.push_back(e.path().filename().string());
  }
  return out;
}

std::string text(const fs::path& path) {
  std::ifstream in(path, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}

// For a link, data is the target text, since that is what the guard hashes.
wsmeta::FileState fileState(const std::string& data, uint32_t mode = 0100644) {
  return wsmeta::FileState{store::RawContentHash(data), mode};
}

// An uncoded error and no error both give an empty string, so neither can pass for
// workspace_changed.
std::string guardCode(const Err& e) {
  auto coded = AsError(e);
  return coded ? coded->Code : std::string();
}

Err writeText(const std::string& root, const std::string& rel, const std::string& data, uint32_t mode = 0100644) {
  store::StringReader r(data);
  return WriteConfinedFile(root, rel, mode, r).err;
}

class ReplaceGuardTest : public ::testing::Test {
 protected:
  // The root has to exist before a plan is stated: the registry finds its key with stat and
  // silently records nothing when that fails, which would leave the writes unguarded.
  void SetUp() override {
    root_ = tmp_ / "ws";
    fs::create_directories(root_ + "/.tw");
  }
  // Runs before tmp_ deletes the folder, while the root can still be looked up. An entry left
  // behind is keyed by device and inode, and a later folder that got the same inode would meet
  // this plan.
  void TearDown() override { forgetWorkspaceFiles(root_); }
  fs::path at(const std::string& rel) const { return fs::path(root_) / rel; }
  // With fresh false, a path already planned keeps its first `from` and the record of what was
  // placed; only `to` is replaced.
  void expect(const std::string& rel, std::optional<wsmeta::FileState> from, std::optional<wsmeta::FileState> to,
              bool fresh = true) {
    expectWorkspaceFiles(root_, {wsmeta::OperationFile{rel, std::move(from), std::move(to)}}, fresh);
  }

  store::testing::TempDir tmp_;
  std::string root_;
};

// A planned path is written only while it holds what the plan saw; the
// refusal leaves the file as it is.
TEST_F(ReplaceGuardTest, AWriteChecksThePathAgainstThePlan) {
  struct Case {
    const char* name;
    std::function<void(const fs::path&)> disk;  // the path as the user left it
    // What the scan is said to have seen; none means nothing stood there.
    std::optional<wsmeta::FileState> from;
    bool refused;
  };
  // A link that leaves the workspace is stored as a plain file holding the target text, so the
  // last row plans mode 0120000, finds a regular file with "../../out" and still passes.
  const std::vector<Case> cases = {
      {"unchanged", [](const fs::path& p) { putText(p, "old\n"); }, fileState("old\n"), false},
      {"edited", [](const fs::path& p) { putText(p, "old\nmine\n"); }, fileState("old\n"), true},
      {"made executable",
       [](const fs::path& p) {
         // The bytes are the same, but the execute bit makes it another kind of file, so it is
         // refused before its content is hashed.
         putText(p, "old\n");
         fs::permissions(p, fs::perms::owner_exec, fs::perm_options::add);
       },
       fileState("old\n"), true},
      {"removed", [](const fs::path&) {}, fileState("old\n"), true},
      {"made where nothing was", [](const fs::path& p) { putText(p, "mine\n"); }, std::nullopt, true},
      {"still absent", [](const fs::path&) {}, std::nullopt, false},
      {"replaced by a link", [](const fs::path& p) { fs::create_symlink("elsewhere", p); }, fileState("old\n"), true},
      {"a link as planned",
       [](const fs::path& p) { fs::create_symlink("a.txt", p); }, fileState("a.txt", 0120000), false},
      {"a leaving link written as its text", [](const fs::path& p) { putText(p, "../../out"); },
       fileState("../../out", 0120000), false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Only the folder d is made anew. The root stays, so its registry key does too, and the fresh
    // plan below clears what the previous row placed.
    fs::remove_all(at("d"));
    fs::create_directories(at("d"));
    c.disk(at("d/f"));
    // symlink_status does not follow links, so a dangling link counts as present and is then left
    // out; text() would try to read its target.
    std::string before = fs::exists(fs::symlink_status(at("d/f"))) && !fs::is_symlink(at("d/f")) ? text(at("d/f")) : "";
    expect("d/f", c.from, fileState("new\n"));
    Err e = writeText(root_, "d/f", "new\n");
    if (c.refused) {
      EXPECT_EQ(guardCode(e), "workspace_changed") << e.Text();
      // The message names the command that holds the workspace lock and falls back to "tw" when
      // there is none.
      EXPECT_NE(e.Text().find("d/f changed after tw looked at it, and was left as it is"), std::string::npos)
          << e.Text();
      if (!before.empty()) {
        EXPECT_EQ(text(at("d/f")), before);
      }
    } else {
      EXPECT_FALSE(e) << e.Text();
      EXPECT_EQ(text(at("d/f")), "new\n");
    }
    // Holds for refused writes too: the new content prepared under a hidden name must not stay
    // behind.
    EXPECT_EQ(tempsIn(at("d")), std::vector<std::string>{});
  }
}

// What the command wrote itself may be written again; once the user
// changes it, it is kept. A path no plan names is written as before.
TEST_F(ReplaceGuardTest, AFileWrittenByTheCommandMayBeWrittenAgainUntilTheUserChangesIt) {
  putText(at("a.txt"), "old\n");
  expect("a.txt", fileState("old\n"), fileState("new\n"));
  ASSERT_FALSE(writeText(root_, "a.txt", "new\n"));
  // The disk holds "new\n" and not "x\n", yet the next write passes: the path is already planned,
  // so this `from` is ignored and the file is judged by what the command placed.
  expect("a.txt", fileState("x\n"), fileState("newer\n"), false);
  EXPECT_FALSE(writeText(root_, "a.txt", "newer\n"));
  // The longer file no longer has the status recorded when it was placed, and its hash is not that
  // of "newer\n", so both ways to match fail.
  std::ofstream(at("a.txt"), std::ios::app) << "mine\n";
  Err e = writeText(root_, "a.txt", "newest\n");
  EXPECT_EQ(guardCode(e), "workspace_changed") << e.Text();
  EXPECT_EQ(text(at("a.txt")), "newer\nmine\n");

  putText(at("free.txt"), "anything\n");
  EXPECT_FALSE(writeText(root_, "free.txt", "new\n"));
  // The edited a.txt was refused above; once the plan is forgotten no guard is made, and the same
  // path is overwritten.
  forgetWorkspaceFiles(root_);
  EXPECT_FALSE(writeText(root_, "a.txt", "after\n"));
  EXPECT_EQ(text(at("a.txt")), "after\n");
}

// Each change has no `to`, which makes it a removal. Only kept.txt differs from the plan in
// content, and it has to survive under its own name.
TEST_F(ReplaceGuardTest, ARemovalChecksThePathAgainstThePlan) {
  putText(at("gone.txt"), "old\n");
  putText(at("kept.txt"), "old\nmine\n");
  expectWorkspaceFiles(root_,
                       {wsmeta::OperationFile{"gone.txt", fileState("old\n"), std::nullopt},
                        wsmeta::OperationFile{"kept.txt", fileState("old\n"), std::nullopt},
                        wsmeta::OperationFile{"missing.txt", fileState("old\n"), std::nullopt}},
                       true);
  EXPECT_FALSE(RemoveConfinedFile(root_, "gone.txt"));
  EXPECT_FALSE(fs::exists(at("gone.txt")));
  Err e = RemoveConfinedFile(root_, "kept.txt");
  EXPECT_EQ(guardCode(e), "workspace_changed") << e.Text();
  EXPECT_EQ(text(at("kept.txt")), "old\nmine\n");
  // Gone already: what the removal was for.
  EXPECT_FALSE(RemoveConfinedFile(root_, "missing.txt"));
  // A removal first moves the file to a hidden name; none may remain, whether the file was deleted
  // or refused.
  EXPECT_EQ(tempsIn(at("")), std::vector<std::string>{});
}

// What only a handle still reaches goes to a backup folder of its own,
// read from the start whatever the handle has read.
TEST_F(ReplaceGuardTest, AnOpenFileIsKeptInTheSyncBackup) {
  putText(at("d/f"), "theirs\n");
  UniqueFd fd(::open(at("d/f").c_str(), O_RDONLY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  char buf[4];
  // Moves the handle's offset to 4 of 7 bytes. A backup that read on from there would save only
  // "rs\n".
  ASSERT_EQ(::read(fd.get(), buf, sizeof buf), 4);
  // The name is gone, but the open handle keeps the content readable.
  fs::remove(at("d/f"));
  auto dir = backupOpenFile(root_, "d/f", fd.get());
  ASSERT_TRUE(dir) << dir.error().Text();
  // The returned folder is relative to the root, so at() can resolve it below.
  EXPECT_EQ(dir->rfind(".tw/sync-backup/", 0), 0u) << *dir;
  EXPECT_EQ(text(at(*dir + "/d/f")), "theirs\n");
  EXPECT_EQ(fs::status(at(*dir + "/d/f")).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);
  auto second = backupOpenFile(root_, "d/f", fd.get());
  ASSERT_TRUE(second);
  // A second backup of the same path gets another folder and so cannot overwrite the first.
  EXPECT_NE(*second, *dir);
}

}  // namespace
}  // namespace tw::workspace
