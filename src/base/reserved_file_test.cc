#include "base/reserved_file.h"

#include <fcntl.h>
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

}  // namespace
}  // namespace tw
