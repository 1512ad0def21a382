/*
 * Checks the parser on fixed text, then the lookup and the forced detach against the running
 * system's own mounts. The detach test makes its mounts itself, so it needs root and skips where a
 * mount or /dev/fuse cannot be had.
 */
#include "mountd/mount_table.h"

#include <fcntl.h>
#include <sys/mount.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/test_tmpdir.h"

namespace tw::mountd {
namespace {

// The second line has two optional fields before the lone dash, so type and source must be counted
// from the dash and not from the line's start. In its mount point \040 decodes to a space and \134
// to a backslash. The third line has fewer than seven fields and is dropped.
TEST(MountTable, Parse) {
  auto m = ParseMountInfo(
      "21 27 0:20 / /proc rw,relatime - proc proc rw\n"
      "90 27 0:50 / /home/a\\040b\\134c rw shared:5 master:1 - fuse.tw tw rw,user_id=0\n"
      "short line\n");
  ASSERT_EQ(m.size(), 2u);
  EXPECT_EQ(m[0].MountPoint, "/proc");
  EXPECT_EQ(m[1].MountPoint, "/home/a b\\c");
  EXPECT_EQ(m[1].FSType, "fuse.tw");
  EXPECT_EQ(m[1].Source, "tw");
}

TEST(MountTable, IsMounted) {
  tw::testing::TempDir tmp;
  EXPECT_TRUE(IsMounted("/proc"));
  EXPECT_TRUE(IsMounted("/proc/"));
  EXPECT_FALSE(IsMounted(tmp.path()));
  // A fresh folder is not in the table, so this ends before a type is checked or a command run.
  auto e = ForceUnmount(tmp.path());
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Code, "unmount_failed");
}

// Only this program's mounts are detached: a tmpfs stays, a fuse.tw mount
// (here one with no server behind it, as a killed daemon leaves it) goes.
TEST(MountTable, ForceUnmountDetachesOnlyOurs) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount";
  tw::testing::TempDir tmp;
  const std::string other = tmp / "tmpfs";
  ASSERT_FALSE(MakeDirAll(other, 0700));
  if (::mount("tw-test", other.c_str(), "tmpfs", 0, "size=1m") != 0) GTEST_SKIP() << "mount: " << ErrnoText(errno);
  Err e = ForceUnmount(other);
  ASSERT_TRUE(e);
  EXPECT_EQ(AsError(e)->Code, "unmount_refused");
  EXPECT_TRUE(IsMounted(other));
  ASSERT_EQ(::umount2(other.c_str(), MNT_DETACH), 0);

  const std::string ours = tmp / "fuse";
  ASSERT_FALSE(MakeDirAll(ours, 0700));
  int dev = ::open("/dev/fuse", O_RDWR | O_CLOEXEC);
  if (dev < 0) GTEST_SKIP() << "no /dev/fuse";
  // rootmode is read as octal: 40000 is the type bits of a directory.
  std::string opts = "fd=" + std::to_string(dev) + ",rootmode=40000,user_id=0,group_id=0";
  if (::mount("tw", ours.c_str(), "fuse.tw", MS_NOSUID | MS_NODEV, opts.c_str()) != 0) {
    ::close(dev);
    GTEST_SKIP() << "fuse mount: " << ErrnoText(errno);
  }
  ::close(dev);  // the server is gone: a dead mount
  ASSERT_TRUE(IsMounted(ours));
  EXPECT_FALSE(ForceUnmount(ours));
  EXPECT_FALSE(IsMounted(ours));
}

}  // namespace
}  // namespace tw::mountd
