// Lazy workspaces served through FUSE by the real binary: tw mount (through
// the background supervisor and in the foreground), reads fetched on first
// use, writes kept in the layer, unmount and re-attach, mount list and mount
// status, and the form without FUSE.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <sstream>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "base/strings.h"
#include "harness/tw_fixture.h"
#include "e2e/mount/mount_fixture.h"
#include "server/fault.h"
#include "mountd/control.h"
#include "mountd/manifest_file.h"
#include "mountd/mount_table.h"
#include "proto/core/v1/repository.pb.h"
#include "server/content_model.h"
#include "store/content_hash.h"

namespace tw::e2e {
namespace {

// One supervisor serves every workspace; an outside unmount ends one of
// them, and the supervisor exits after the last `tw unmount`.
TEST_F(MountE2E, SupervisorServesAllAndExitsAfterTheLast) {
  std::string a = mountDir("a"), b = mountDir("b");
  ASSERT_EQ(Tw({"mount", "alice:home", a}).exitCode, 0);
  int pid = supervisorPid();
  ASSERT_GT(pid, 0);
  ASSERT_EQ(Tw({"mount", "alice:home", b}).exitCode, 0);
  EXPECT_EQ(supervisorPid(), pid);
  EXPECT_EQ(readFile(fs::path(b) / "alice" / "a.txt"), "hello\n");

  RunResult r = RunCommand(Command{"/usr/bin/fusermount3", {"-u", a}, Env(), {}, "", std::chrono::seconds(10)}).value();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(mountd::IsMounted(a));
  r = Tw({"mount", "list"});
  EXPECT_NE(r.out.find(a + "  (not mounted"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find(b + "  (mounted"), std::string::npos) << r.out;
  r = Tw({"unmount", a});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, a + " is not mounted\nhint: Its workspace is kept; tw mount list shows it.\n");

  ASSERT_EQ(Tw({"unmount", b}).exitCode, 0);
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists(home() / ".tarnwick" / "run" / "tw-mountd.pid"));
  EXPECT_FALSE(fs::exists(home() / ".tarnwick" / "run" / "tw-mountd.sock"));
}

// The supervisor runs detached (its own session, none of our streams, a
// 0600 log) beside one socket per workspace in a 0700 runtime folder, and
// an outside unmount of its last workspace ends it and its sockets.
TEST_F(MountE2E, SupervisorIsDetachedAndEndsWithItsLastMount) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  int pid = supervisorPid();
  ASSERT_GT(pid, 0);
  EXPECT_NE(::getsid(pid), ::getsid(0));
  for (int fd : {0, 1}) {
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/" + std::to_string(fd)), "/dev/null") << fd;
  }
  fs::path run = home() / ".tarnwick" / "run";
  EXPECT_EQ(fs::status(run).permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(run / "tw-mountd.log").permissions(), fs::perms(0600));
  fs::path sock = run / ("tw-mount-" + idOf(mnt) + ".sock");
  EXPECT_TRUE(fs::exists(sock));

  RunResult r = RunCommand(Command{"/usr/bin/fusermount3", {"-u", mnt}, Env(), {}, "", std::chrono::seconds(10)}).value();
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(fs::exists(sock));
  EXPECT_FALSE(fs::exists(run / "tw-mountd.sock"));
  EXPECT_FALSE(fs::exists(run / "tw-mountd.pid"));
}

// Whatever was planted at the supervisor's log (a link, a pipe nobody
// reads, a folder) neither holds up the mount nor is written through: the
// supervisor starts with its errors going nowhere.
TEST_F(MountE2E, PlantedSupervisorLogNeitherBlocksNorIsFollowed) {
  struct plantCase {
    const char* name;
    std::function<void(const fs::path& log, const fs::path& outside)> plant;
    std::function<bool(const fs::path& log)> intact;
  };
  const std::vector<plantCase> cases = {
      {"symlink", [](const fs::path& log, const fs::path& outside) { fs::create_symlink(outside, log); },
       [](const fs::path& log) { return fs::is_symlink(fs::symlink_status(log)); }},
      {"fifo", [](const fs::path& log, const fs::path&) { ASSERT_EQ(::mkfifo(log.c_str(), 0600), 0); },
       [](const fs::path& log) { return fs::is_fifo(fs::symlink_status(log)); }},
      {"folder", [](const fs::path& log, const fs::path&) { fs::create_directory(log); },
       [](const fs::path& log) { return fs::is_directory(fs::symlink_status(log)); }},
  };
  fs::path run = home() / ".tarnwick" / "run";
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::create_directories(run);
    fs::permissions(run, fs::perms(0700));
    fs::path outside = MakeDir(std::string("outside-") + c.name) / "victim";
    writeFile(outside, "keep\n");
    c.plant(run / "tw-mountd.log", outside);
    std::string mnt = mountDir(std::string("mnt-") + c.name);
    RunOptions o;
    o.timeout = std::chrono::seconds(60);
    RunResult r = Tw({"mount", "alice:home", mnt}, o);
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "hello\n");
    int pid = supervisorPid();
    ASSERT_GT(pid, 0);
    EXPECT_EQ(fs::read_symlink("/proc/" + std::to_string(pid) + "/fd/2"), "/dev/null");
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
    EXPECT_TRUE(gone(pid));
    EXPECT_TRUE(c.intact(run / "tw-mountd.log"));
    EXPECT_EQ(readFile(outside), "keep\n");
    fs::remove_all(run / "tw-mountd.log");
  }
}

// A new workspace's listing is asked for at most four times while the
// server is unavailable; a fourth refusal fails the mount and leaves no
// workspace behind.
TEST_F(MountE2E, ListingRetriesWhileTheServerIsUnavailable) {
  struct Case {
    const char* name;
    int refusals;
    int exitCode;
  };
  for (const Case& c : {Case{"three refusals", 3, 0}, Case{"four refusals", 4, 1}}) {
    SCOPED_TRACE(c.name);
    server().journal().Clear();
    server().faults().Add("RepositoryService/Checkout",
                          testserver::Fault{grpc::StatusCode::UNAVAILABLE, "busy", c.refusals, {}});
    std::string mnt = mountDir(std::string("m") + std::to_string(c.refusals));
    RunResult r = Tw({"mount", "alice:home", mnt});
    EXPECT_EQ(r.exitCode, c.exitCode) << r.Describe();
    EXPECT_EQ(server().journal().Entries("RepositoryService/Checkout").size(), 4u);
    EXPECT_EQ(mountd::IsMounted(mnt), c.exitCode == 0);
    EXPECT_EQ(lazyRecordFor(mnt), c.exitCode == 0);
    server().faults().Clear();
  }
}

// A killed supervisor leaves a dead mount; mounting the directory again
// clears it and serves the workspace again, edits included.
TEST_F(MountE2E, DeadMountIsClearedAndServedAgain) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  writeFile(fs::path(mnt) / "alice" / "kept.txt", "kept\n");
  int pid = supervisorPid();
  ASSERT_GT(pid, 0);
  ::kill(pid, SIGKILL);
  ASSERT_TRUE(gone(pid));
  EXPECT_TRUE(mountd::IsMounted(mnt));
  RunResult r = Tw({"mount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "kept.txt"), "kept\n");
  EXPECT_NE(supervisorPid(), pid);
}

// SIGTERM to the supervisor unmounts everything it serves.
TEST_F(MountE2E, SigtermUnmountsAll) {
  std::string a = mountDir("a"), b = mountDir("b");
  ASSERT_EQ(Tw({"mount", "alice:home", a}).exitCode, 0);
  ASSERT_EQ(Tw({"mount", "alice:home", b}).exitCode, 0);
  int pid = supervisorPid();
  ::kill(pid, SIGTERM);
  ASSERT_TRUE(gone(pid));
  EXPECT_FALSE(mountd::IsMounted(a));
  EXPECT_FALSE(mountd::IsMounted(b));
}

// `tw unmount X && tw mount X` re-attaches at once, also while the old
// server still ends (here: a slow background fetch in flight), whether the
// supervisor keeps serving others or exits after this last one.
TEST_F(MountE2E, MountRightAfterUnmountReattaches) {
  struct Case {
    const char* name;
    bool another;  // a second workspace keeps the supervisor serving
  };
  for (const Case& c : {Case{"last workspace", false}, Case{"beside another", true}}) {
    SCOPED_TRACE(c.name);
    std::string mnt = mountDir(std::string("re-") + (c.another ? "b" : "a"));
    std::string other = c.another ? mountDir("other") : "";
    if (c.another) {
      ASSERT_EQ(Tw({"mount", "alice:home", other}).exitCode, 0);
    }
    // A content no case fetched yet, for the background fetch to be slow on.
    testserver::Content(server()).Commit({{std::string("/alice/") + (c.another ? "b" : "a") + ".new", file(c.name)}});
    server().faults().Add("RepositoryService/ReadFiles",
                          testserver::Fault{grpc::StatusCode::OK, "", 1, std::chrono::milliseconds(4000)});
    ASSERT_EQ(Tw({"mount", "--prefetch", "alice/**", "alice:home", mnt}).exitCode, 0);
    for (int i = 0; i < 2000 && server().faults().Pending("RepositoryService/ReadFiles") != 0; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server().faults().Pending("RepositoryService/ReadFiles"), 0);
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
    auto started = std::chrono::steady_clock::now();
    RunResult r = Tw({"mount", mnt});
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    // Not held up by the slow fetch of the server that ended.
    EXPECT_LT(std::chrono::steady_clock::now() - started, std::chrono::milliseconds(3500));
    EXPECT_TRUE(mountd::IsMounted(mnt));
    EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "src" / "main.go"), "package main\n");
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
    if (c.another) {
      ASSERT_EQ(Tw({"unmount", other}).exitCode, 0);
    }
    int pid = supervisorPid();
    if (pid > 0) {
      ASSERT_TRUE(gone(pid));
    }
  }
}

// --foreground serves in the command's own process until tw unmount;
// --debug-fuse logs the requests.
TEST_F(MountE2E, ForegroundServesUntilUnmount) {
  std::string mnt = mountDir("fg");
  auto pty = TwPty({"mount", "--foreground", "--debug-fuse", "alice:home", mnt});
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->Expect("mounted alice:home at " + mnt + "; serving until tw unmount")) << pty->Output();
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "hello\n");
  ASSERT_TRUE(pty->Expect("fuse: open /alice/a.txt")) << pty->Output();
  RunResult r = Tw({"mount", "--foreground", mnt});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_NE(r.err.find("is already a mount point"), std::string::npos) << r.err;
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  RunResult done = pty->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.Describe();
  EXPECT_EQ(supervisorPid(), 0);
}

// No extended attributes are kept, and the kernel learns it from the first
// question: the writes after it cost no xattr round trip each (it asks for
// security.capability before every write otherwise).
TEST_F(MountE2E, WritesAskForNoExtendedAttributes) {
  std::string mnt = mountDir("fg");
  auto pty = TwPty({"mount", "--foreground", "--debug-fuse", "alice:home", mnt});
  ASSERT_TRUE(pty);
  ASSERT_TRUE(pty->Expect("serving until tw unmount")) << pty->Output();
  fs::path root = fs::path(mnt) / "alice";
  for (const char* name : {"one.txt", "two.txt", "a.txt"}) {
    int fd = ::open((root / name).c_str(), O_WRONLY | O_CREAT | O_APPEND, 0644);
    ASSERT_GE(fd, 0) << name;
    for (int i = 0; i < 3; i++) ASSERT_EQ(::write(fd, "x\n", 2), 2) << name;
    ::close(fd);
  }
  char value[8];
  EXPECT_EQ(::getxattr((root / "a.txt").c_str(), "user.x", value, sizeof value), -1);
  EXPECT_EQ(errno, EOPNOTSUPP);
  EXPECT_EQ(readFile(root / "one.txt"), "x\nx\nx\n");
  EXPECT_EQ(readFile(root / "a.txt"), "hello\nx\nx\nx\n");
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  RunResult done = pty->Wait();
  EXPECT_EQ(done.exitCode, 0) << done.Describe();
  size_t asked = 0;
  for (size_t at = 0; (at = done.out.find("fuse: getxattr", at)) != std::string::npos; at++) asked++;
  EXPECT_LE(asked, 1u) << done.out;
  EXPECT_NE(done.out.find("fuse: write /alice/one.txt"), std::string::npos) << done.out;
}

// The paths of every ReadFiles batch so far, each batch sorted.
std::vector<std::vector<std::string>> readBatches(testserver::TestServer& s) {
  std::vector<std::vector<std::string>> out;
  for (const auto& e : s.journal().Entries("RepositoryService/ReadFiles")) {
    auto req = e.Request<tarnwick::core::v1::ReadFilesRequest>();
    std::vector<std::string> paths(req.paths().begin(), req.paths().end());
    std::sort(paths.begin(), paths.end());
    out.push_back(paths);
  }
  return out;
}

using Batches = std::vector<std::vector<std::string>>;

// A first read fetches its file alone and brings the small files beside it
// in a batch of their own; listing a folder fetches its files ahead unless
// TW_READAHEAD=off; --prefetch patterns are fetched in the background once
// mounted.
TEST_F(MountE2E, BatchesReadaheadAndPrefetch) {
  SetEnv("TW_READAHEAD", "off");
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  server().journal().Clear();
  fs::directory_iterator(fs::path(mnt) / "alice" / "bin");  // no readahead
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "src" / "main.go"), "package main\n");
  ASSERT_TRUE(server().journal().WaitFor("RepositoryService/ReadFiles", 2, std::chrono::seconds(10)));
  EXPECT_EQ(readBatches(server()), (Batches{{"/alice/src/main.go"}, {"/alice/src/util.go"}}));
  // The file beside it is in: reading it asks the server nothing.
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "src" / "util.go"), "package util\n");
  EXPECT_EQ(readBatches(server()).size(), 2u);
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  int pid = supervisorPid();
  if (pid > 0) {
    ASSERT_TRUE(gone(pid));
  }

  // A new supervisor with readahead on.
  UnsetEnv("TW_READAHEAD");
  std::string other = mountDir("other");
  ASSERT_EQ(Tw({"mount", "alice:home", other}).exitCode, 0);
  server().journal().Clear();
  for (const auto& e : fs::directory_iterator(fs::path(other) / "alice")) (void)e;
  ASSERT_TRUE(server().journal().WaitFor("RepositoryService/ReadFiles", 1, std::chrono::seconds(10)));
  EXPECT_EQ(readBatches(server()), (Batches{{"/alice/a.txt"}}));

  std::string pre = mountDir("pre");
  server().journal().Clear();
  ASSERT_EQ(Tw({"mount", "--prefetch", "alice/bin/**", "alice:home", pre}).exitCode, 0);
  ASSERT_TRUE(server().journal().WaitFor("RepositoryService/ReadFiles", 1, std::chrono::seconds(10)));
  EXPECT_EQ(readBatches(server()), (Batches{{"/alice/bin/run.sh"}}));
  Json st = statusJSON(pre);
  EXPECT_EQ(st["prefetch"], Json::array({"alice/bin/**"}));
}

// A path shows the same inode number and, for a base file, the same times
// in every mount of the workspace, so that tools that remember files by
// their status (git's index) find them unchanged after a remount; an edit
// shows its own time.
TEST_F(MountE2E, StatusOfAPathIsTheSameAfterARemount) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  fs::path a = fs::path(mnt) / "alice";
  auto status = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p << ": " << std::strerror(errno);
    return st;
  };
  struct stat file = status(a / "a.txt"), other = status(a / "src" / "main.go"), dir = status(a / "src");
  EXPECT_NE(file.st_ino, other.st_ino);
  EXPECT_NE(file.st_ino, dir.st_ino);
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  struct stat again = status(a / "a.txt");
  EXPECT_EQ(again.st_ino, file.st_ino);
  EXPECT_EQ(again.st_mtim.tv_sec, file.st_mtim.tv_sec);
  EXPECT_EQ(again.st_mtim.tv_nsec, file.st_mtim.tv_nsec);
  EXPECT_EQ(again.st_ctim.tv_nsec, file.st_ctim.tv_nsec);
  EXPECT_EQ(status(a / "src").st_ino, dir.st_ino);

  writeFile(a / "a.txt", "edited\n");
  struct stat edited = status(a / "a.txt");
  EXPECT_EQ(edited.st_ino, file.st_ino);
  EXPECT_FALSE(edited.st_mtim.tv_sec == file.st_mtim.tv_sec && edited.st_mtim.tv_nsec == file.st_mtim.tv_nsec);
}

// A listing opened before a change and read after it shows the change: the
// attributes its entries carry are taken again once the layer changed, or
// the kernel would keep the old ones.
TEST_F(MountE2E, ListingOpenedBeforeAChangeShowsIt) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  fs::path src = fs::path(mnt) / "alice" / "src";
  DIR* d = ::opendir(src.c_str());
  ASSERT_NE(d, nullptr) << std::strerror(errno);
  ASSERT_EQ(::truncate((src / "main.go").c_str(), 0), 0) << std::strerror(errno);
  std::vector<std::string> names;
  while (dirent* e = ::readdir(d)) names.emplace_back(e->d_name);
  ::closedir(d);
  std::sort(names.begin(), names.end());
  EXPECT_EQ(names, (std::vector<std::string>{".", "..", "main.go", "util.go"}));
  struct stat st{};
  ASSERT_EQ(::stat((src / "main.go").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 0);
  ASSERT_EQ(::stat((src / "util.go").c_str(), &st), 0) << std::strerror(errno);
  EXPECT_EQ(st.st_size, 13);
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
}

// The daemon's restore drops local edits, and the kernel sees the base again
// at once, though it may keep entries, attributes and the base contents it
// was handed on first open.
TEST_F(MountE2E, RestoreShowsTheBaseAgain) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  fs::path a = fs::path(mnt) / "alice";
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  int fd = ::open((a / "a.txt").c_str(), O_WRONLY | O_TRUNC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::write(fd, "changed, and longer\n", 20), 20);
  ::close(fd);
  EXPECT_EQ(readFile(a / "a.txt"), "changed, and longer\n");
  writeFile(a / "fresh.txt", "x");
  fs::remove(a / "src" / "main.go");
  EXPECT_EQ(fs::file_size(a / "a.txt"), 20u);
  EXPECT_FALSE(fs::exists(a / "src" / "main.go"));
  // Listings the kernel keeps are dropped by the restore too.
  auto names = [](const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  };
  EXPECT_EQ(names(a / "src"), std::vector<std::string>{"util.go"});
  EXPECT_EQ(names(a / "src"), std::vector<std::string>{"util.go"});
  std::string id = ParseJSON(readFile(fs::path(mnt) / ".tw" / "lazy.json")).value()["id"].get<std::string>();
  mountd::ControlRequest req;
  req.Op = "restore";
  req.Paths = {"/alice/a.txt", "/alice/src"};
  auto res = mountd::CallDaemon((home() / ".tarnwick" / "run").string(), id, req);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.reply.Changed, 2);
  EXPECT_EQ(fs::file_size(a / "a.txt"), 6u);
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  EXPECT_TRUE(fs::exists(a / "src" / "main.go"));
  EXPECT_EQ(names(a / "src"), (std::vector<std::string>{"main.go", "util.go"}));
  EXPECT_TRUE(fs::exists(a / "fresh.txt"));
  EXPECT_EQ(names(a), (std::vector<std::string>{"a.txt", "bin", "fresh.txt", "link", "src"}));
  req.Paths = {"/"};
  res = mountd::CallDaemon((home() / ".tarnwick" / "run").string(), id, req);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.reply.Changed, 1);
  EXPECT_FALSE(fs::exists(a / "fresh.txt"));
  EXPECT_EQ(names(a), (std::vector<std::string>{"a.txt", "bin", "link", "src"}));

  // Single paths: the listings around them show the base again.
  writeFile(a / "other.txt", "y");
  fs::remove(a / "bin" / "run.sh");
  EXPECT_EQ(names(a), (std::vector<std::string>{"a.txt", "bin", "link", "other.txt", "src"}));
  EXPECT_EQ(names(a / "bin"), std::vector<std::string>{});
  req.Paths = {"/alice/bin/run.sh", "/alice/other.txt"};
  res = mountd::CallDaemon((home() / ".tarnwick" / "run").string(), id, req);
  ASSERT_FALSE(res.err) << res.err.Text();
  EXPECT_EQ(res.reply.Changed, 2);
  EXPECT_EQ(names(a / "bin"), std::vector<std::string>{"run.sh"});
  EXPECT_EQ(names(a), (std::vector<std::string>{"a.txt", "bin", "link", "src"}));
}

// Contents are fetched only from the server the workspace was listed from:
// a sign-in naming another server is refused, and no token is sent.
TEST_F(MountE2E, ContentsOnlyFromTheWorkspacesServer) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  int pid = supervisorPid();
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  ASSERT_TRUE(gone(pid));
  std::string addr = Env().at("TW_SERVER_ADDR");
  std::string other = "localhost" + addr.substr(addr.rfind(':'));
  RunOptions opts;
  opts.env = {{"TW_SERVER_ADDR", other}};
  ASSERT_EQ(Tw({"mount", mnt}, opts).exitCode, 0);
  server().journal().Clear();
  int fd = ::open((fs::path(mnt) / "alice" / "a.txt").c_str(), O_RDONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EIO);
  EXPECT_EQ(server().journal().Entries("RepositoryService/ReadFiles").size(), 0u);
  RunResult r = Tw({"mount", "status", mnt});
  EXPECT_NE(r.out.find("errors 1, last: signed in to " + other + ", but this lazy workspace comes from " + addr),
            std::string::npos)
      << r.out;
}

// A directory keeps its workspace: other slices are refused, the same slice
// in any spelling re-attaches.
TEST_F(MountE2E, DirectoryBelongsToItsWorkspace) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  server().journal().Clear();
  RunResult r = Tw({"mount", "alice:other", mnt});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, mnt + " belongs to the lazy workspace of alice:home\nhint: Use another directory, or tw mount "
                         "alice:home " + mnt + " to re-attach it.\n");
  for (std::string spelling : {"ALICE/home", "Home"}) {
    r = Tw({"mount", spelling, mnt});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  }
  EXPECT_EQ(server().journal().Entries("RepositoryService/Checkout").size(), 0u);
  r = Tw({"mount", "status", mnt, "--json"});
  auto doc = ParseJSON(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ((*doc)["daemon"], nullptr);
  EXPECT_FALSE(doc->contains("local_edits"));
}

// Damaged state that cannot be mended is a coded error, and nothing is
// served.
TEST_F(MountE2E, DamagedStateIsACodedError) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  fs::path mounts = home() / ".local" / "share" / "tarnwick" / "mounts";
  fs::path state = fs::directory_iterator(mounts)->path();
  for (const auto& e : fs::directory_iterator(state)) {
    if (e.path().filename().string().rfind("manifest-", 0) == 0) writeFile(e.path(), "{\"Path\":\n");
  }
  // The manifest is listed again from the server, which refuses here.
  server().faults().Add("RepositoryService/Checkout",
                        testserver::Fault{grpc::StatusCode::PERMISSION_DENIED, "no", 1, std::chrono::milliseconds(0)});
  RunResult r = Tw({"mount", mnt, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  auto doc = ParseJSON(r.err);
  ASSERT_TRUE(doc.ok()) << r.err;
  EXPECT_EQ((*doc)["error"]["code"], "lazy_workspace_damaged") << r.err;
  EXPECT_FALSE(mountd::IsMounted(mnt));

  // A listing with a .tw segment makes no workspace.
  testserver::Content(server()).Commit({{"/alice/sub/.tw/x", file("x")}});
  std::string other = mountDir("other");
  r = Tw({"mount", "alice:home", other, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  doc = ParseJSON(r.err);
  ASSERT_TRUE(doc.ok()) << r.err;
  EXPECT_EQ((*doc)["error"]["code"], "reserved_path") << r.err;
  EXPECT_FALSE(lazyRecordFor(other));
}

// A content the server has lost fails its reader with EIO and is counted.
TEST_F(MountE2E, LostContentIsAnErrorForTheReader) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  // Every read of a content (batch, single file, blob stream) is refused.
  server().faults().Add("*", testserver::Fault{grpc::StatusCode::NOT_FOUND, "gone", testserver::Fault::kAlways, {}});
  int fd = ::open((fs::path(mnt) / "alice" / "a.txt").c_str(), O_RDONLY);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EIO);
  server().faults().Clear();
  Json st = statusJSON(mnt);
  EXPECT_EQ(st["daemon"]["errors"], 1) << st.dump();
  RunResult r = Tw({"mount", "status", mnt});
  EXPECT_NE(r.out.find("errors 1, last: "), std::string::npos) << r.out;
  // The next open fetches again.
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "hello\n");
}

// One content the server lost (NotFound) or serves damaged fails only its
// own readers, with EIO, counted by mount status: a reader of another file
// of the batch that failed over it still gets its file.
TEST_F(MountE2E, OneBadContentFailsOnlyItsReaders) {
  struct Case {
    const char* dir;
    std::function<void(const std::string& hash)> spoil;
  };
  const Case cases[] = {
      {"lost", [&](const std::string& h) { Control("content.behaviour", Json{{"lost_contents", Json::array({h})}}); }},
      {"damaged", [&](const std::string& h) { Control("content.corrupt_blob", Json{{"content_hash", h}}); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    testserver::Content(server()).Commit({
        {std::string("/alice/") + c.dir + "/a.go", file(std::string("package a // ") + c.dir + "\n")},
        {std::string("/alice/") + c.dir + "/b.go", file(std::string("package b // ") + c.dir + "\n")},
        {std::string("/alice/") + c.dir + "/c.go", file(std::string("package c // ") + c.dir + "\n")},
    });
  }
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  int errors = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.dir);
    c.spoil(store::RawContentHash(std::string("package b // ") + c.dir + "\n"));
    // The batch of the files beside a.go (b.go, c.go) is slow, so that the
    // reader of c.go waits for it.
    server().faults().Add("RepositoryService/ReadFiles",
                          testserver::Fault{grpc::StatusCode::OK, "", 1, std::chrono::milliseconds(500), 1});
    fs::path dir = fs::path(mnt) / "alice" / c.dir;
    EXPECT_EQ(readFile(dir / "a.go"), std::string("package a // ") + c.dir + "\n");
    EXPECT_EQ(readFile(dir / "c.go"), std::string("package c // ") + c.dir + "\n");
    int fd = ::open((dir / "b.go").c_str(), O_RDONLY);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EIO);
    if (fd >= 0) ::close(fd);
    EXPECT_EQ(statusJSON(mnt)["daemon"]["errors"], ++errors);
    server().faults().Clear();
  }
}

TEST_F(MountE2E, ServesReadsWritesAndKeepsEditsAcrossUnmount) {
  std::string mnt = mountDir("mnt");
  RunResult r = Tw({"mount", "alice:home", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(mountd::IsMounted(mnt));
  EXPECT_NE(r.out.find("mounted alice:home at " + mnt + " (5 files, fetched on first read; edits stay on this "
                       "machine until tw create)\n"),
            std::string::npos)
      << r.out;
  EXPECT_NE(r.err.find("listing alice:home...\n"), std::string::npos) << r.err;

  // Base files, implied folders, modes, links and .tw.
  fs::path root(mnt);
  EXPECT_EQ(readFile(root / "alice" / "a.txt"), "hello\n");
  EXPECT_EQ(readFile(root / "alice" / "src" / "main.go"), "package main\n");
  EXPECT_TRUE(fs::is_directory(root / "alice" / "src"));
  EXPECT_NE(fs::status(root / "alice" / "bin" / "run.sh").permissions() & fs::perms::owner_exec, fs::perms::none);
  EXPECT_EQ(fs::read_symlink(root / "alice" / "link"), "a.txt");
  EXPECT_TRUE(fs::exists(root / ".tw" / "slice.json"));
  auto lazy = ParseJSON(readFile(root / ".tw" / "lazy.json"));
  ASSERT_TRUE(lazy.ok());
  std::string id = (*lazy)["id"].get<std::string>();
  EXPECT_FALSE(fs::exists(root / "alice" / ".tw"));

  // Each kind of change.
  writeFile(root / "alice" / "new.txt", "new\n");
  { std::ofstream app(root / "alice" / "a.txt", std::ios::app); app << "more\n"; }
  fs::create_directory(root / "alice" / "docs");
  fs::rename(root / "alice" / "src" / "util.go", root / "alice" / "docs" / "util.go");
  fs::remove(root / "alice" / "bin" / "run.sh");
  fs::create_symlink("new.txt", root / "alice" / "newlink");
  EXPECT_EQ(readFile(root / "alice" / "a.txt"), "hello\nmore\n");
  EXPECT_EQ(readFile(root / "alice" / "docs" / "util.go"), "package util\n");
  EXPECT_FALSE(fs::exists(root / "alice" / "src" / "util.go"));
  // Hard links and devices are refused.
  EXPECT_NE(::link((root / "alice" / "new.txt").c_str(), (root / "alice" / "hard").c_str()), 0);
  EXPECT_NE(::mkfifo((root / "alice" / "fifo").c_str(), 0644), 0);
  // .tw is written through.
  writeFile(root / ".tw" / "conflicts.json", "{}\n");

  Json st = statusJSON(mnt);
  EXPECT_EQ(st["mounted"], true);
  EXPECT_EQ(st["id"], id);
  // a.txt, new.txt, newlink, util.go moved (delete + add), run.sh deleted.
  EXPECT_EQ(st["local_edits"], 6) << st.dump();
  EXPECT_GE(st["daemon"]["fetched_files"].get<int64_t>(), 2);
  EXPECT_EQ(st["daemon"]["errors"], 0);

  // The daemon's edits: sorted by path, and the digest of its base files
  // equals that of the workspace's base_snapshot.json.
  mountd::ControlRequest editsReq;
  editsReq.Op = "edits";
  auto edits = mountd::CallDaemon((home() / ".tarnwick" / "run").string(), id, editsReq);
  ASSERT_FALSE(edits.err) << edits.err.Text();
  std::vector<std::string> editPaths;
  for (const auto& e : edits.reply.Edits) editPaths.push_back(e.Op + " " + e.Path);
  EXPECT_EQ(editPaths, (std::vector<std::string>{"upsert /alice/a.txt", "delete /alice/bin/run.sh",
                                                 "upsert /alice/docs/util.go", "upsert /alice/new.txt",
                                                 "upsert /alice/newlink", "delete /alice/src/util.go"}));
  auto snap = ParseJSON(readFile(root / ".tw" / "base_snapshot.json"));
  ASSERT_TRUE(snap.ok());
  mountd::FileDigest digest;
  for (const auto& [path, f] : (*snap)["files"].items()) {
    digest.Add(path, f["content_hash"].get<std::string>(), f["mode"].get<uint32_t>());
  }
  EXPECT_EQ(edits.reply.BaseFilesDigest, digest.Text());
  EXPECT_EQ(edits.reply.BaseFiles.size(), 5u);
  // Asked for the edited paths only: the base files of the edits that
  // have one, the same digest.
  editsReq.BaseFiles = mountd::kEditedBaseFiles;
  auto edited = mountd::CallDaemon((home() / ".tarnwick" / "run").string(), id, editsReq);
  ASSERT_FALSE(edited.err) << edited.err.Text();
  std::vector<std::string> basePaths;
  for (const auto& [p, f] : edited.reply.BaseFiles) basePaths.push_back(p);
  EXPECT_EQ(basePaths, (std::vector<std::string>{"/alice/a.txt", "/alice/bin/run.sh", "/alice/src/util.go"}));
  EXPECT_EQ(edited.reply.BaseFilesDigest, digest.Text());
  EXPECT_EQ(edited.reply.Edits.size(), edits.reply.Edits.size());

  r = Tw({"mount", "list"});
  EXPECT_EQ(r.out.find(id + "  alice:home  " + mnt + "  (mounted, 5 files, commit "), 0u) << r.out;

  r = Tw({"unmount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(mountd::IsMounted(mnt));
  EXPECT_EQ(r.out, "unmounted " + mnt + "; the workspace is kept (tw mount alice:home " + mnt +
                       " re-attaches it, tw workspace delete " + mnt + " deletes it)\n");
  r = Tw({"mount", "status", mnt});
  EXPECT_EQ(r.out.find("alice:home at " + mnt + ": not mounted\nworkspace " + id), 0u) << r.out;

  // Mounting the directory again re-attaches the same workspace, edits
  // included.
  r = Tw({"mount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(root / "alice" / "new.txt"), "new\n");
  EXPECT_EQ(readFile(root / "alice" / "a.txt"), "hello\nmore\n");
  EXPECT_FALSE(fs::exists(root / "alice" / "bin" / "run.sh"));
  EXPECT_EQ(readFile(root / ".tw" / "conflicts.json"), "{}\n");
  EXPECT_EQ(statusJSON(mnt)["local_edits"], 6);
}

// Truncate, chmod (the mode shown as set; only the execute bit is an edit)
// and rmdir go through the layer;
// ownership, extended attributes and devices are refused with a plain
// errno; the mount is made with default_permissions, never allow_other.
TEST_F(MountE2E, TruncateChmodRmdirAndRefusals) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  fs::path root = fs::path(mnt) / "alice";

  fs::resize_file(root / "a.txt", 2);
  EXPECT_EQ(readFile(root / "a.txt"), "he");
  fs::permissions(root / "src" / "main.go", fs::perms(0700));
  fs::permissions(root / "bin" / "run.sh", fs::perms(0600));
  EXPECT_EQ(fs::status(root / "src" / "main.go").permissions(), fs::perms(0700));
  EXPECT_EQ(fs::status(root / "bin" / "run.sh").permissions(), fs::perms(0600));
  fs::create_directory(root / "docs");
  EXPECT_EQ(::rmdir((root / "docs").c_str()), 0);
  EXPECT_FALSE(fs::exists(root / "docs"));
  EXPECT_NE(::rmdir((root / "src").c_str()), 0);
  EXPECT_EQ(errno, ENOTEMPTY);

  struct Refusal {
    const char* name;
    std::function<int()> call;
    int err;
  };
  std::string a = (root / "a.txt").string();
  const Refusal refusals[] = {
      {"chown", [&] { return ::chown(a.c_str(), 1234, 1234); }, EPERM},
      {"setxattr", [&] { return ::setxattr(a.c_str(), "user.x", "1", 1, 0); }, ENOTSUP},
      {"device", [&] { return ::mknod((root / "dev").c_str(), S_IFCHR | 0600, makedev(1, 3)); }, EPERM},
      {"hard link", [&] { return ::link(a.c_str(), (root / "hard").c_str()); }, EPERM},
  };
  for (const auto& c : refusals) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.call(), -1);
    EXPECT_EQ(errno, c.err);
  }
  char value[8];
  EXPECT_EQ(::getxattr(a.c_str(), "user.x", value, sizeof value), -1);

  std::string options;
  std::ifstream mounts("/proc/self/mounts");
  for (std::string line; std::getline(mounts, line);) {
    if (line.find(" " + mnt + " fuse.tw ") != std::string::npos) options = line;
  }
  EXPECT_NE(options.find("default_permissions"), std::string::npos) << options;
  EXPECT_EQ(options.find("allow_other"), std::string::npos) << options;

  // Each change is a journal record and an edit.
  std::string journal = readFile(stateOf(mnt) / "local" / "index");
  for (const char* p : {"/alice/a.txt", "/alice/src/main.go", "/alice/bin/run.sh"}) {
    EXPECT_NE(journal.find(p), std::string::npos) << p;
  }
  mountd::ControlRequest req;
  req.Op = "edits";
  auto edits = mountd::CallDaemon((home() / ".tarnwick" / "run").string(), idOf(mnt), req);
  ASSERT_FALSE(edits.err) << edits.err.Text();
  std::vector<std::string> got;
  for (const auto& e : edits.reply.Edits) got.push_back(e.Op + " " + e.Path + " " + std::to_string(e.Mode));
  EXPECT_EQ(got, (std::vector<std::string>{"upsert /alice/a.txt 33188", "upsert /alice/bin/run.sh 33188",
                                           "upsert /alice/src/main.go 33261"}));
}

TEST_F(MountE2E, ReadOnlyRefusesWritesButNotTw) {
  std::string mnt = mountDir("ro");
  RunResult r = Tw({"mount", "--read-only", "alice:home", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  fs::path root(mnt);
  EXPECT_EQ(readFile(root / "alice" / "a.txt"), "hello\n");
  int fd = ::open((root / "alice" / "x").c_str(), O_WRONLY | O_CREAT, 0644);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EROFS);
  EXPECT_NE(::unlink((root / "alice" / "a.txt").c_str()), 0);
  EXPECT_EQ(errno, EROFS);
  writeFile(root / ".tw" / "state.json", "{}\n");
  EXPECT_EQ(readFile(root / ".tw" / "state.json"), "{}\n");
  r = Tw({"mount", "status", mnt});
  EXPECT_NE(r.out.find(": mounted read-only\n"), std::string::npos) << r.out;
}

// Links of the server that could lead outside the mount (or into .tw) are
// shown as files holding their target text, as a checkout writes them.
TEST_F(MountE2E, EscapingServerLinksAreFiles) {
  testserver::Content(server()).Commit({
      {"/alice/abs", link("/etc/passwd")},
      {"/alice/up", link("../../etc")},
      {"/alice/src/meta", link("../../.tw/slice.json")},
      {"/alice/src/back", link("../a.txt")},
      {"/alice/src/late", link("sub/../../a.txt")},
  });
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  fs::path a = fs::path(mnt) / "alice";
  struct Case {
    fs::path path;
    bool link;
    std::string text;
  };
  for (const Case& c : std::vector<Case>{{a / "abs", false, "/etc/passwd"},
                                         {a / "up", false, "../../etc"},
                                         {a / "src" / "meta", false, "../../.tw/slice.json"},
                                         {a / "src" / "late", false, "sub/../../a.txt"},
                                         {a / "src" / "back", true, "../a.txt"},
                                         {a / "link", true, "a.txt"}}) {
    EXPECT_EQ(fs::is_symlink(c.path), c.link) << c.path;
    if (c.link) {
      EXPECT_EQ(fs::read_symlink(c.path), c.text);
    } else {
      EXPECT_EQ(readFile(c.path), c.text) << c.path;
    }
  }
  // Written, it becomes an ordinary local file.
  { std::ofstream app(a / "abs", std::ios::app); app << "!"; }
  EXPECT_EQ(readFile(a / "abs"), "/etc/passwd!");
}

TEST_F(MountE2E, ConcurrentReadersFetchOnce) {
  std::string mnt = mountDir("mnt");
  ASSERT_EQ(Tw({"mount", "alice:home", mnt}).exitCode, 0);
  server().journal().Clear();
  std::vector<std::thread> readers;
  std::vector<std::string> got(8);
  for (int i = 0; i < 8; i++) {
    readers.emplace_back([&, i] { got[i] = readFile(fs::path(mnt) / "alice" / "src" / "main.go"); });
  }
  for (auto& t : readers) t.join();
  for (const auto& g : got) EXPECT_EQ(g, "package main\n");
  ASSERT_TRUE(server().journal().WaitFor("RepositoryService/ReadFiles", 2, std::chrono::seconds(10)));
  // The file once, the one beside it once.
  EXPECT_EQ(readBatches(server()), (Batches{{"/alice/src/main.go"}, {"/alice/src/util.go"}}));
}

TEST_F(MountE2E, RefusalsBeforeAnyServerCall) {
  std::string full = MakeDir("full").string();
  writeFile(fs::path(full) / "f", "x");
  struct Case {
    std::vector<std::string> args;
    std::string code;
  };
  std::vector<Case> cases = {
      {{"mount", "--prefetch", "a/[b", "alice:home", MakeDir("p").string()}, "invalid_args"},
      {{"mount", "alice:home", full}, "mount_dir_not_empty"},
      {{"mount", MakeDir("none").string()}, "slice_required"},
      {{"mount", "--workspace", "0123456789abcdef", MakeDir("w").string()}, "not_a_lazy_workspace"},
      {{"mount"}, "invalid_args"},
      {{"unmount", MakeDir("u").string()}, "not_a_lazy_workspace"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(Join(c.args, " "));
    std::vector<std::string> args = c.args;
    args.push_back("--json");
    RunResult r = Tw(args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    auto doc = ParseJSON(r.err);
    ASSERT_TRUE(doc.ok()) << r.err;
    EXPECT_EQ((*doc)["error"]["code"], c.code) << r.err;
  }
  EXPECT_EQ(server().journal().Entries("RepositoryService/Checkout").size(), 0u);
  RunResult r = Tw({"mount", "list"});
  EXPECT_EQ(r.out, "no lazy workspaces; tw mount <slice> <dir> makes one\n");
  r = Tw({"mount", "list", "--json"});
  EXPECT_EQ(r.out, "{\n  \"workspaces\": []\n}\n");
}

// Without /dev/fuse the first mount prepares everything, fails with
// mount_unsupported and leaves only the (empty) mount directory.
TEST_F(MountE2E, WithoutFuseTheMountIsUnsupported) {
  fs::path empty = MakeDir("hide") / "fuse";
  writeFile(empty, "");
  std::string mnt = (fs::path(MakeDir("base")) / "new").string();
  Command cmd = TwCommand({"mount", "alice:home", mnt});
  std::vector<std::string> args = {"-m", "sh", "-c", "mount --bind \"$0\" /dev/fuse && exec \"$@\"",
                                   empty.string(), cmd.program.string()};
  args.insert(args.end(), cmd.args.begin(), cmd.args.end());
  cmd.program = "/usr/bin/unshare";
  cmd.args = args;
  auto run = RunCommand(cmd);
  ASSERT_TRUE(run.ok());
  EXPECT_EQ(run->exitCode, 1) << run->Describe();
  EXPECT_EQ(run->err, "listing alice:home...\nmounting alice:home (5 files) at " + mnt +
                          "...\ntw mount needs FUSE, which this system does not have\nhint: Use tw init for a full "
                          "checkout.\n");
  EXPECT_TRUE(fs::is_directory(mnt));
  EXPECT_TRUE(fs::is_empty(mnt));
  EXPECT_EQ(Tw({"mount", "list"}).out, "no lazy workspaces; tw mount <slice> <dir> makes one\n");
}

}  // namespace
}  // namespace tw::e2e
