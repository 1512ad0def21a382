#include "base/reserved_file.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/files.h"
#include "base/test_tmpdir.h"

namespace tw {
namespace {

namespace fs = std::filesystem;

std::string slurp(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// The room is taken whole, then written over and renamed: the file has the
// data, the rest of the room filled, and nothing of the room is left under
// its own name. What is not room of ours (a link, a folder, too small a
// file, none) is refused, naming it, and the name is not made.
TEST(ReservedFile, FilledOverItsRoomAndRenamedOrRefused) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());

  ASSERT_FALSE(ReserveFile(fd.get(), "r.slot", 16, 0600, dir.string()));
  EXPECT_EQ(slurp(dir / "r.slot"), std::string(16, ' '));
  EXPECT_EQ(fs::status(dir / "r.slot").permissions() & fs::perms::all, fs::perms(0600));
  ASSERT_FALSE(FillReservedFile(fd.get(), "r.slot", "{\"a\":1}", "r.json", dir.string()));
  EXPECT_EQ(slurp(dir / "r.json"), "{\"a\":1}" + std::string(9, ' '));
  EXPECT_FALSE(fs::exists(dir / "r.slot"));

  struct Case {
    std::string name;
    std::string make;  // "link", "folder", "small", "" (none)
    std::string why;
  };
  const std::vector<Case> cases = {
      {"link.slot", "link", "too many levels of symbolic links"},
      {"folder.slot", "folder", "is a directory"},
      {"small.slot", "small", "holds 4 bytes, fewer than the 7 to write"},
      {"none.slot", "", "no such file or directory"},
      {"hard.slot", "hardlink", "has other names (hard links)"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path at = dir / c.name;
    if (c.make == "link") {
      std::ofstream(dir / "target") << std::string(64, ' ');
      fs::create_symlink(dir / "target", at);
    } else if (c.make == "folder") {
      fs::create_directory(at);
    } else if (c.make == "small") {
      std::ofstream(at) << "1234";
    } else if (c.make == "hardlink") {
      // Another name of the user's file: writing over it would change that file.
      std::ofstream(dir / "target") << std::string(64, ' ');
      fs::create_hard_link(dir / "target", at);
    }
    Err e = FillReservedFile(fd.get(), c.name, "{\"b\":2}", "out.json", dir.string());
    ASSERT_TRUE(e);
    EXPECT_NE(e.Text().find(at.string()), std::string::npos) << e.Text();
    EXPECT_NE(e.Text().find(c.why), std::string::npos) << e.Text();
    EXPECT_FALSE(fs::exists(dir / "out.json"));
  }
  EXPECT_EQ(slurp(dir / "target"), std::string(64, ' '));
}

// Room is kept as it is only when it is room of its size; anything else at
// its name is replaced, never written through.
TEST(ReservedFile, KeptRoomIsReplacedUnlessItIsRoomOfItsSize) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  const std::string precious(64, 'p');
  struct Case {
    std::string make;  // what stands at the name before
    bool kept;         // the same file afterwards, else new room
  };
  const std::vector<Case> cases = {
      {"", false}, {"room", true}, {"larger", false}, {"fifo", false}, {"link", false}, {"hardlink", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.make.empty() ? "none" : c.make);
    const fs::path at = dir / "r.room";
    std::error_code ec;
    fs::remove(at, ec);
    std::ofstream(dir / "target") << precious;
    if (c.make == "room") std::ofstream(at) << std::string(16, ' ');
    if (c.make == "larger") std::ofstream(at) << std::string(17, ' ');
    if (c.make == "fifo") {
      ASSERT_EQ(::mkfifo(at.c_str(), 0600), 0);
    }
    if (c.make == "link") fs::create_symlink(dir / "target", at);
    if (c.make == "hardlink") fs::create_hard_link(dir / "target", at);
    struct stat before {};
    ::lstat(at.c_str(), &before);
    ASSERT_FALSE(KeepReservedFile(fd.get(), "r.room", 16, 0600, dir.string()));
    struct stat after {};
    ASSERT_EQ(::lstat(at.c_str(), &after), 0);
    EXPECT_TRUE(S_ISREG(after.st_mode));
    EXPECT_EQ(after.st_size, 16);
    EXPECT_EQ(after.st_nlink, 1u);
    // Replaced room may get the same inode number back: what it is shows it.
    if (c.kept) {
      EXPECT_EQ(after.st_ino, before.st_ino);
    }
    EXPECT_EQ(slurp(dir / "target"), precious);
  }
}

// Once its room is used, a record put there from it is room again: written
// over in place; with neither, the room is what is said missing.
TEST(ReservedFile, ARecordFromRoomIsWrittenOverInPlace) {
  testing::TempDir tmp;
  const fs::path dir = tmp.path();
  UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  ASSERT_TRUE(fd.valid());
  ASSERT_FALSE(ReserveFile(fd.get(), "r.room", 16, 0600, dir.string()));
  ASSERT_FALSE(FillRoomFor(fd.get(), "r.room", "{\"a\":1}", "r.json", dir.string()));
  EXPECT_FALSE(fs::exists(dir / "r.room"));
  ASSERT_FALSE(FillRoomFor(fd.get(), "r.room", "{\"b\":22}", "r.json", dir.string()));
  EXPECT_EQ(slurp(dir / "r.json"), "{\"b\":22}" + std::string(8, ' '));
  Err tooLong = FillRoomFor(fd.get(), "r.room", std::string(17, 'x'), "r.json", dir.string());
  ASSERT_TRUE(tooLong);
  EXPECT_NE(tooLong.Text().find("holds 16 bytes, fewer than the 17 to write"), std::string::npos) << tooLong.Text();
  EXPECT_EQ(slurp(dir / "r.json"), "{\"b\":22}" + std::string(8, ' '));
  Err none = FillRoomFor(fd.get(), "s.room", "{}", "s.json", dir.string());
  ASSERT_TRUE(none);
  EXPECT_TRUE(IsNotExist(none));
  EXPECT_NE(none.Text().find((dir / "s.room").string()), std::string::npos) << none.Text();
}

}  // namespace
}  // namespace tw
