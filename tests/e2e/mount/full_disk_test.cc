// A lazy workspace whose data and cache folders lie on a small file system
// that fills up: reading its status needs no room for the edits, a command
// that must write names the full file system and what frees it, and once
// room is made everything works again without filling it anew.
#include <sys/mount.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

int64_t bytesUnder(const fs::path& dir) {
  int64_t n = 0;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator(dir, ec); it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (it->is_regular_file(ec)) n += int64_t(it->file_size(ec));
  }
  return n;
}

class FullDiskE2E : public MountE2E {
 protected:
  void TearDown() override {
    MountE2E::TearDown();
    // After the supervisor is gone: nothing holds the file system then.
    int pid = supervisorPid();
    if (pid > 0) (void)gone(pid);
    if (!disk_.empty()) (void)::umount2(disk_.c_str(), MNT_DETACH);
  }

  // A tmpfs of `size` for the data and cache homes; false when this system
  // will not mount one.
  bool smallDisk(const std::string& size) {
    fs::path dir = MakeDir("disk");
    if (::mount("tmpfs", dir.c_str(), "tmpfs", 0, ("size=" + size).c_str()) != 0) {
      why_ = std::string("cannot mount a tmpfs here: ") + std::strerror(errno);
      return false;
    }
    disk_ = dir.string();
    SetEnv("XDG_DATA_HOME", (dir / "data").string());
    SetEnv("XDG_CACHE_HOME", (dir / "cache").string());
    return true;
  }

  // Fills the file system with a file of its own until nothing more fits.
  void fill() {
    std::ofstream out(fs::path(disk_) / "filler", std::ios::binary);
    std::string mib(1 << 20, 'f');
    while (out.write(mib.data(), mib.size())) out.flush();
  }

  std::string disk_;
  std::string why_;
};

TEST_F(FullDiskE2E, StatusNeedsNoRoomForTheEditsAndAFullDiskIsNamed) {
  if (!smallDisk("48m")) GTEST_SKIP() << why_;
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  std::vector<std::string> edited;
  for (int i = 0; i < 4; i++) {
    std::string name = "big" + std::to_string(i) + ".bin";
    writeFile(a / name, std::string(3 << 20, char('a' + i)));
    edited.push_back("/alice/" + name);
  }
  const fs::path cache = fs::path(disk_) / "cache";
  const int64_t cached = bytesUnder(cache);

  fill();
  RunResult r = TwIn(mnt, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["changed_paths"], Json(edited));
  // A checkpoint copies the edits into the cache: there is no room for it.
  r = TwIn(mnt, {"checkpoint", "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json err = ParseJSON(r.err).value_or(Json())["error"];
  EXPECT_EQ(err["code"], "disk_full") << r.err;
  // It says how much room the edits need, not that the disk is full: the
  // cache's copy and the checkpoint's own, both on this file system.
  EXPECT_EQ(err["message"].get<std::string>().rfind(
                "a checkpoint needs about 24.0 MiB free (twice the size of the local edits: the cache's copy and the "
                "checkpoint's own), and the file system that holds ",
                0),
            0u)
      << err;
  EXPECT_EQ(err["hint"], "Free about 24.0 MiB there, then run the command again.") << err;
  EXPECT_EQ(readFile(a / "big0.bin"), std::string(3 << 20, 'a'));
  // The failed checkpoint kept nothing of what it had stored.
  EXPECT_EQ(bytesUnder(cache), cached) << "a failed checkpoint left contents in the cache";
  EXPECT_EQ(bytesUnder(stateOf(mnt) / "checkpoints"), 0) << "a failed checkpoint left contents it kept";

  fs::remove(fs::path(disk_) / "filler");
  r = TwIn(mnt, {"status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(ParseOut(r)["changed_paths"], Json(edited));
  EXPECT_EQ(bytesUnder(cache), cached) << "status copied the edits into the cache";
  r = TwIn(mnt, {"checkpoint"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
}

}  // namespace
}  // namespace tw::e2e
