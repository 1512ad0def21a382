// What the kernel keeps of a mount (file pages, attributes, entries and
// names found missing) against the changes the daemon makes beside it: a
// sync, a restore and a rewind show their result at once, through paths
// looked at and files read before them, and names made through the mount
// show at once after they were found missing.
#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <filesystem>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

class KernelCacheE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    SetEnv("TW_READAHEAD", "off");
  }

  // Reads the whole file through a descriptor of its own.
  static std::string readAt(int fd) {
    std::string out;
    char buf[256];
    for (off_t off = 0;;) {
      ssize_t n = ::pread(fd, buf, sizeof buf, off);
      if (n <= 0) break;
      out.append(buf, size_t(n));
      off += n;
    }
    return out;
  }
};

// A sync replaces base files the kernel holds pages of (one of them open
// since before, and read again through that open after the sync), removes
// one, and adds names and a folder that were looked for and missing: every
// path shows the new base at once.
TEST_F(KernelCacheE2E, ASyncShowsTheNewBaseThroughEverythingKeptBefore) {
  // A large file read through the kernel's pages, as small ones are.
  SetEnv("TW_FUSE_PASSTHROUGH", "off");
  const std::string big(100 << 10, 'a'), changed(100 << 10, 'b');
  testserver::Content(server()).Commit({{"/alice/big.bin", file(big)}});
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  // Pages, attributes and entries of what the sync changes, and names it
  // adds found missing (twice: the second is the kernel's answer).
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  EXPECT_EQ(readFile(a / "big.bin"), big);
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n");
  EXPECT_EQ(readFile(a / "src" / "util.go"), "package util\n");
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(fs::exists(a / "new.txt"));
    EXPECT_FALSE(fs::exists(a / "docs"));
    EXPECT_FALSE(fs::exists(a / "src" / ".gitignore"));
  }
  int old = ::open((a / "a.txt").c_str(), O_RDONLY);
  ASSERT_GE(old, 0) << std::strerror(errno);
  int oldBig = ::open((a / "big.bin").c_str(), O_RDONLY);
  ASSERT_GE(oldBig, 0) << std::strerror(errno);

  testserver::Content(server()).Commit({{"/alice/a.txt", file("HELLO\n")},  // the same sizes
                                        {"/alice/big.bin", file(changed)},
                                        {"/alice/src/main.go", file("package main // longer\n")},
                                        {"/alice/src/util.go", std::nullopt},
                                        {"/alice/new.txt", file("new\n")},
                                        {"/alice/docs/x.md", file("# x\n")},
                                        {"/alice/src/.gitignore", file("*.o\n")}});
  RunResult r = TwIn(mnt, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();

  // The open from before reads the bytes it opened; that read must not
  // leave them for the opens after it.
  EXPECT_EQ(readAt(old), "hello\n");
  EXPECT_EQ(readAt(oldBig), big);
  ::close(old);
  ::close(oldBig);
  EXPECT_EQ(readFile(a / "a.txt"), "HELLO\n");
  EXPECT_EQ(readFile(a / "big.bin"), changed);
  EXPECT_EQ(fs::file_size(a / "src" / "main.go"), 23u);
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main // longer\n");
  EXPECT_FALSE(fs::exists(a / "src" / "util.go"));
  EXPECT_EQ(readFile(a / "new.txt"), "new\n");
  EXPECT_EQ(readFile(a / "docs" / "x.md"), "# x\n");
  EXPECT_EQ(readFile(a / "src" / ".gitignore"), "*.o\n");
}

// Names found missing come back by the daemon's own changes: a base file
// removed through the mount by a restore, a file of a checkpoint by a
// rewind, and each read at once.
TEST_F(KernelCacheE2E, ARestoreAndARewindBringBackNamesFoundMissing) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  writeFile(a / "mine.txt", "mine\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint", "-m", "with mine"}).exitCode, 0);
  fs::remove(a / "mine.txt");
  fs::remove(a / "src" / "main.go");
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(fs::exists(a / "mine.txt"));
    EXPECT_FALSE(fs::exists(a / "src" / "main.go"));
  }

  RunResult r = TwIn(a, {"restore", "src/main.go"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n");
  EXPECT_FALSE(fs::exists(a / "mine.txt"));

  r = TwIn(mnt, {"rewind", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "mine.txt"), "mine\n");
}

// A name found missing and then made through the mount, in each way a
// name is made there, shows at once; one moved away is missing at once.
TEST_F(KernelCacheE2E, NamesMadeThroughTheMountShowAfterTheyWereMissing) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  const std::vector<std::string> names = {"made", "dir", "lnk", "moved"};
  for (int i = 0; i < 2; i++) {
    for (const auto& n : names) EXPECT_FALSE(fs::exists(a / "src" / n)) << n;
  }
  writeFile(a / "src" / "made", "made\n");
  fs::create_directory(a / "src" / "dir");
  fs::create_symlink("made", a / "src" / "lnk");
  writeFile(a / "elsewhere", "moved\n");
  fs::rename(a / "elsewhere", a / "src" / "moved");
  EXPECT_EQ(readFile(a / "src" / "made"), "made\n");
  EXPECT_TRUE(fs::is_directory(a / "src" / "dir"));
  EXPECT_EQ(readFile(a / "src" / "lnk"), "made\n");
  EXPECT_EQ(readFile(a / "src" / "moved"), "moved\n");
  EXPECT_FALSE(fs::exists(a / "elsewhere"));
}

// A base file mapped before a sync replaced it: a new open shows the new
// base, whatever the mapping read.
TEST_F(KernelCacheE2E, AFileMappedBeforeASyncShowsTheNewBase) {
  SetEnv("TW_FUSE_PASSTHROUGH", "off");
  std::string mnt = mountHome();
  fs::path f = fs::path(mnt) / "alice" / "a.txt";
  EXPECT_EQ(readFile(f), "hello\n");
  int fd = ::open(f.c_str(), O_RDONLY);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  void* map = ::mmap(nullptr, 4096, PROT_READ, MAP_SHARED, fd, 0);
  ASSERT_NE(map, MAP_FAILED) << std::strerror(errno);
  testserver::Content(server()).Commit({{"/alice/a.txt", file("HELLO\n")}});
  RunResult r = TwIn(mnt, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The mapping faults its page in after the sync.
  volatile char first = static_cast<const char*>(map)[0];
  (void)first;
  EXPECT_EQ(readFile(f), "HELLO\n");
  ::munmap(map, 4096);
  ::close(fd);
  EXPECT_EQ(readFile(f), "HELLO\n");
}

// Names found missing and then made by a hard link, or a folder made and
// removed again: each shows its truth at once.
TEST_F(KernelCacheE2E, LinksAndRemovedFoldersAfterNamesFoundMissing) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  for (int i = 0; i < 2; i++) {
    EXPECT_FALSE(fs::exists(a / "src" / "linked"));
    EXPECT_FALSE(fs::exists(a / "gone"));
  }
  std::error_code ec;
  fs::create_hard_link(a / "a.txt", a / "src" / "linked", ec);
  EXPECT_EQ(fs::exists(a / "src" / "linked"), !ec) << ec.message();
  fs::create_directory(a / "gone");
  EXPECT_TRUE(fs::is_directory(a / "gone"));
  fs::remove(a / "gone");
  EXPECT_FALSE(fs::exists(a / "gone"));
  testserver::Content(server()).Commit({{"/alice/gone/x", file("x\n")}});
  ASSERT_EQ(TwIn(mnt, {"sync"}).exitCode, 0);
  EXPECT_EQ(readFile(a / "gone" / "x"), "x\n");
}

// More names found missing than the kernel is told to keep: the first and
// the last of them show at once when a sync brings them.
TEST_F(KernelCacheE2E, NamesPastTheKeptOnesShowAfterASync) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  const int n = (1 << 16) + 100;
  struct stat st;
  for (int i = 0; i < n; i++) {
    ASSERT_NE(::stat((a / ("m" + std::to_string(i))).c_str(), &st), 0);
  }
  for (int i : {0, n - 1}) ASSERT_NE(::stat((a / ("m" + std::to_string(i))).c_str(), &st), 0);
  testserver::Content(server()).Commit({{"/alice/m0", file("0\n")}, {"/alice/m" + std::to_string(n - 1), file("1\n")}});
  ASSERT_EQ(TwIn(mnt, {"sync"}).exitCode, 0);
  EXPECT_EQ(readFile(a / "m0"), "0\n");
  EXPECT_EQ(readFile(a / ("m" + std::to_string(n - 1))), "1\n");
}

// A process asks for a missing name over and over while a sync brings it:
// once the sync returned, the name is there.
TEST_F(KernelCacheE2E, ANameAskedForDuringASyncShowsOnceItReturns) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  for (int round = 0; round < 5; round++) {
    std::string name = "r" + std::to_string(round);
    std::atomic<bool> stop{false};
    std::thread asker([&] {
      struct stat st;
      while (!stop) (void)::stat((a / name).c_str(), &st);
    });
    testserver::Content(server()).Commit({{"/alice/" + name, file("r\n")}});
    RunResult r = TwIn(mnt, {"sync"});
    stop = true;
    asker.join();
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_TRUE(fs::exists(a / name)) << name;
  }
}

// A missing name looked for, then the workspace unmounted and mounted
// again after the main line brought it, and a killed server's.
TEST_F(KernelCacheE2E, AMountAgainShowsNamesBroughtMeanwhile) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  for (int i = 0; i < 2; i++) EXPECT_FALSE(fs::exists(a / "later"));
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  for (int i = 0; i < 2; i++) EXPECT_FALSE(fs::exists(a / "later"));
  int pid = supervisorPid();
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(gone(pid));
  RunResult r = Tw({"mount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  for (int i = 0; i < 2; i++) EXPECT_FALSE(fs::exists(a / "later"));
  testserver::Content(server()).Commit({{"/alice/later", file("l\n")}});
  ASSERT_EQ(TwIn(mnt, {"sync"}).exitCode, 0);
  EXPECT_EQ(readFile(a / "later"), "l\n");
}

// A sync that makes a file a folder, a folder a file and a file a link,
// each looked at before: each path shows its new kind at once.
TEST_F(KernelCacheE2E, ASyncChangingAPathsKindShowsTheNewKind) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n");
  EXPECT_TRUE(fs::is_directory(a / "bin"));
  EXPECT_EQ(readFile(a / "bin" / "run.sh"), "#!/bin/sh\necho hi\n");
  testserver::Content(server()).Commit({{"/alice/a.txt", std::nullopt},
                                        {"/alice/a.txt/x", file("x\n")},
                                        {"/alice/bin/run.sh", std::nullopt},
                                        {"/alice/bin", file("bin\n")},
                                        {"/alice/src/main.go", link("util.go")}});
  RunResult r = TwIn(mnt, {"sync"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::error_code ec;
  EXPECT_TRUE(fs::is_directory(a / "a.txt", ec)) << ec.message();
  EXPECT_EQ(readFile(a / "a.txt" / "x"), "x\n");
  EXPECT_TRUE(fs::is_regular_file(a / "bin", ec)) << ec.message();
  EXPECT_EQ(readFile(a / "bin"), "bin\n");
  EXPECT_TRUE(fs::is_symlink(a / "src" / "main.go", ec)) << ec.message();
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package util\n");
}

// A restore of paths whose kind was changed through the mount (a folder
// made a file, a file a folder) shows the base's kinds at once.
TEST_F(KernelCacheE2E, ARestoreBringsBackAPathsKind) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n");
  fs::remove_all(a / "src");
  writeFile(a / "src", "now a file\n");
  fs::remove(a / "a.txt");
  fs::create_directory(a / "a.txt");
  EXPECT_EQ(readFile(a / "src"), "now a file\n");
  EXPECT_TRUE(fs::is_directory(a / "a.txt"));
  RunResult r = TwIn(mnt, {"restore", "alice/src", "alice/a.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  std::error_code ec;
  EXPECT_TRUE(fs::is_directory(a / "src", ec)) << ec.message();
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n");
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
}

}  // namespace
}  // namespace tw::e2e
