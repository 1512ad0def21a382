// What a lazy workspace's commands and its supervisor hold on to: folders
// kept busy, locks, and state that other commands or processes change.
#include <fcntl.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <climits>
#include <cstring>
#include <thread>

#include "mount_fixture.h"

namespace tw::e2e {
namespace {

class MountHoldsE2E : public MountE2E {
 protected:
  static std::string linkOf(const fs::path& p) {
    char buf[PATH_MAX];
    ssize_t n = ::readlink(p.c_str(), buf, sizeof buf);
    return n < 0 ? std::string() : std::string(buf, size_t(n));
  }

  // A child process that holds `path` in one way until it is killed;
  // returned once it holds it.
  enum class hold { WorkingFolder, OpenFile, RunningProgram };
  static pid_t holdIn(hold how, const std::string& path) {
    if (how == hold::RunningProgram) return runFrom(path);
    int ready[2];
    if (::pipe(ready) != 0) return -1;
    pid_t pid = ::fork();
    if (pid != 0) {
      ::close(ready[1]);
      char c = 0;
      bool held = ::read(ready[0], &c, 1) == 1;
      ::close(ready[0]);
      return held ? pid : -1;
    }
    // Only system calls from here: the test's other threads are gone.
    if (how == hold::WorkingFolder) {
      if (::chdir(path.c_str()) != 0) ::_exit(1);
    } else if (::open(path.c_str(), O_RDONLY) < 0) {
      ::_exit(1);
    }
    if (::write(ready[1], "x", 1) != 1) ::_exit(1);
    for (;;) ::pause();
  }
  // `path` (a copy of sleep) run as a program, once it runs.
  static pid_t runFrom(const std::string& path) {
    pid_t pid = ::fork();
    if (pid == 0) {
      ::execl(path.c_str(), "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    for (int i = 0; i < 200 && linkOf("/proc/" + std::to_string(pid) + "/exe") != path; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return pid;
  }
  // alice:home mounted at "mnt" with an edit, and bound at "other" too (as
  // root): another mount of the workspace, which keeps it served once "mnt"
  // is detached. Waits for the server's end are shortened.
  void mountBoundElsewhere(std::string* mnt, std::string* other) {
    SetEnv("TW_TEST_WAIT_SCALE", "0.05");
    *mnt = mountHome();
    writeFile(fs::path(*mnt) / "alice" / "new.txt", "kept\n");
    *other = MakeDir("other").string();
    ASSERT_EQ(::mount(mnt->c_str(), other->c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
  }

  static void stop(pid_t pid) {
    ::kill(pid, SIGKILL);
    ::waitpid(pid, nullptr, 0);
  }
};

// The supervisor is started from wherever `tw mount` ran; it works from
// "/" so that it keeps no folder busy, and holds none of the caller's
// descriptors. A data home given relative to that folder still works.
TEST_F(MountHoldsE2E, SupervisorKeepsNoFolderOfTheCaller) {
  fs::path caller = MakeDir("caller");
  RunOptions o;
  o.cwd = caller;
  o.env["XDG_DATA_HOME"] = "data";
  std::string mnt = mountDir("mnt");
  RunResult r = Tw({"mount", "alice:home", mnt}, o);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(fs::exists(caller / "data" / "tarnwick" / "mounts"));
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "hello\n");
  int pid = supervisorPid();
  ASSERT_GT(pid, 0);
  fs::path proc = "/proc/" + std::to_string(pid);
  EXPECT_EQ(linkOf(proc / "cwd"), "/");
  // Its own state (under the data home) aside, nothing of the caller's.
  std::string data = (caller / "data").string() + "/";
  for (const auto& fd : fs::directory_iterator(proc / "fd")) {
    std::string target = linkOf(fd.path());
    if (target.starts_with(data)) continue;
    EXPECT_FALSE(target.starts_with(caller.string())) << fd.path() << " -> " << target;
  }
  r = Tw({"unmount", mnt}, o);
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(gone(pid));
  EXPECT_FALSE(mountd::IsMounted(mnt));
}

// Two mounts at once of one folder, one through a link to it: the second
// waits for the first and finds the folder served (already_mounted), instead
// of racing past its checks while the first is listing, which can stack two
// workspaces on the folder.
TEST_F(MountHoldsE2E, MountsThroughALinkAndTheFolderWaitForEachOther) {
  std::string real = mountDir("real");
  fs::path linked = fs::path(real).parent_path() / "linked";
  fs::create_directory_symlink(real, linked);
  // Both listings are slow: the two commands overlap.
  testserver::Fault slow;
  slow.delay = std::chrono::milliseconds(1500);
  slow.times = 2;
  server().faults().Add("RepositoryService/Checkout", slow);
  RunResult a, b;
  std::thread ta([&] { a = Tw({"mount", "alice:home", linked.string(), "--json"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  std::thread tb([&] { b = Tw({"mount", "alice:home", real, "--json"}); });
  ta.join();
  tb.join();
  ASSERT_EQ((a.exitCode == 0) + (b.exitCode == 0), 1) << a.Describe() << b.Describe();
  const RunResult& refused = a.exitCode == 0 ? b : a;
  auto doc = ParseJSON(refused.err);
  ASSERT_TRUE(doc.ok()) << refused.Describe();
  EXPECT_EQ((*doc)["error"]["code"], "already_mounted") << refused.Describe();
  int mounts = 0;
  for (const auto& m : mountd::ParseMountInfo(readFile("/proc/self/mountinfo"))) {
    if (m.MountPoint == real) ++mounts;
  }
  EXPECT_EQ(mounts, 1);
  EXPECT_EQ(readFile(fs::path(real) / "alice" / "a.txt"), "hello\n");
}

// A workspace that a process still uses is not unmounted: umount's "busy",
// naming the process, with the mount, its edits and its serving left as
// they were. Once the process lets go, the unmount goes through.
TEST_F(MountHoldsE2E, UnmountOfAWorkspaceInUseNamesTheProcessAndKeepsTheMount) {
  struct useCase {
    const char* name;
    hold how;
    const char* path;  // under the mount
  };
  const useCase cases[] = {
      {"working folder", hold::WorkingFolder, "alice/src"},
      {"open file", hold::OpenFile, "alice/a.txt"},
      {"program run from it", hold::RunningProgram, "alice/sleep-copy"},
  };
  std::string mnt = mountHome();
  fs::copy_file("/bin/sleep", fs::path(mnt) / "alice" / "sleep-copy");
  fs::permissions(fs::path(mnt) / "alice" / "sleep-copy", fs::perms::owner_all | fs::perms::group_read |
                                                                 fs::perms::group_exec | fs::perms::others_read |
                                                                 fs::perms::others_exec);
  writeFile(fs::path(mnt) / "alice" / "new.txt", "kept\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    pid_t pid = holdIn(c.how, (fs::path(mnt) / c.path).string());
    ASSERT_GT(pid, 0);
    RunResult r = Tw({"unmount", mnt, "--json"});
    stop(pid);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    auto doc = ParseJSON(r.err);
    ASSERT_TRUE(doc.ok()) << r.Describe();
    EXPECT_EQ((*doc)["error"]["code"], "unmount_failed");
    std::string msg = (*doc)["error"]["message"].get<std::string>();
    EXPECT_EQ(msg.rfind(mnt + " is in use by ", 0), 0u) << msg;
    EXPECT_NE(msg.find("(pid " + std::to_string(pid) + ")"), std::string::npos) << msg;
    EXPECT_TRUE(mountd::IsMounted(mnt));
    EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "new.txt"), "kept\n");
  }
  int supervisor = supervisorPid();
  RunResult r = Tw({"unmount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(mountd::IsMounted(mnt));
  EXPECT_TRUE(gone(supervisor));
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "new.txt"), "kept\n");
}

// What holds a workspace beyond a process (here another mount of it) keeps
// it served after the detach: the unmount says so and fails, rather than
// reporting success while the workspace's server goes on.
TEST_F(MountHoldsE2E, UnmountOfAWorkspaceStillServedElsewhereFails) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a mount needs root";
  std::string mnt, other;
  ASSERT_NO_FATAL_FAILURE(mountBoundElsewhere(&mnt, &other));
  int supervisor = supervisorPid();
  RunResult r = Tw({"unmount", mnt});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  EXPECT_NE(r.err.find(mnt + " is unmounted, but its workspace is still in use and served until that ends"),
            std::string::npos)
      << r.Describe();
  EXPECT_EQ(readFile(fs::path(other) / "alice" / "new.txt"), "kept\n");
  ASSERT_EQ(::umount2(other.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  EXPECT_TRUE(gone(supervisor));
  r = Tw({"mount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "new.txt"), "kept\n");
}

// A mount of a workspace still served for what uses its detached mount
// (here a file open through another mount of it) says what holds it
// (workspace_in_use, the process named); once that has gone, the server
// ends and the mount works.
TEST_F(MountHoldsE2E, AMountOfAWorkspaceStillInUseNamesItsUsers) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a mount needs root";
  std::string mnt, other;
  ASSERT_NO_FATAL_FAILURE(mountBoundElsewhere(&mnt, &other));
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 1);
  int fd = ::open((fs::path(other) / "alice" / "new.txt").c_str(), O_RDONLY | O_CLOEXEC);
  ASSERT_GE(fd, 0) << std::strerror(errno);
  ASSERT_EQ(::umount2(other.c_str(), MNT_DETACH), 0) << std::strerror(errno);

  RunResult r = Tw({"mount", mnt, "--json"});
  EXPECT_EQ(r.exitCode, 1) << r.Describe();
  Json err = ParseJSON(r.err).value_or(Json())["error"];
  EXPECT_EQ(err.value("code", ""), "workspace_in_use") << r.err;
  EXPECT_NE(err.value("message", "").find("(pid " + std::to_string(::getpid()) + ")"), std::string::npos) << r.err;
  EXPECT_EQ(err.value("hint", "").rfind("Stop what uses it", 0), 0u) << r.err;
  EXPECT_FALSE(mountd::IsMounted(mnt));

  int supervisor = supervisorPid();
  ::close(fd);
  EXPECT_TRUE(gone(supervisor));
  r = Tw({"mount", mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "new.txt"), "kept\n");
}

// A discard while a mount of the same workspace is under way waits for it
// and finds the workspace served, rather than pulling the state from under
// it (the mount then failed with an uncoded "open .../mount.json"). Here the
// mount is held up by the workspace's old server, still serving another
// mount of it.
TEST_F(MountHoldsE2E, DiscardDuringAMountWaitsForIt) {
  if (::geteuid() != 0) GTEST_SKIP() << "binding a mount needs root";
  std::string mnt, other;
  ASSERT_NO_FATAL_FAILURE(mountBoundElsewhere(&mnt, &other));
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 1);
  RunResult mounted, discarded;
  std::thread tm([&] { mounted = Tw({"mount", mnt, "--json"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  std::thread td([&] { discarded = Tw({"mount", "discard", mnt, "--yes", "--json"}); });
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  ASSERT_EQ(::umount2(other.c_str(), MNT_DETACH), 0) << std::strerror(errno);
  tm.join();
  td.join();
  EXPECT_EQ(mounted.exitCode, 0) << mounted.Describe();
  EXPECT_EQ(discarded.exitCode, 1) << discarded.Describe();
  auto doc = ParseJSON(discarded.err);
  ASSERT_TRUE(doc.ok()) << discarded.Describe();
  EXPECT_EQ((*doc)["error"]["code"], "still_mounted");
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "new.txt"), "kept\n");
}

// A workspace mounted through a link to its folder: the kernel lists the
// folder the link names, and the commands see the workspace mounted there.
TEST_F(MountHoldsE2E, AWorkspaceMountedThroughALinkIsSeenMounted) {
  std::string real = mountDir("real");
  fs::path linked = fs::path(real).parent_path() / "linked";
  fs::create_directory_symlink("real", linked);
  RunResult r = Tw({"mount", "alice:home", linked.string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(mountd::IsMounted(linked.string()));
  r = Tw({"mount", "list"});
  EXPECT_NE(r.out.find("  " + linked.string() + "  (mounted, "), std::string::npos) << r.Describe();
  r = Tw({"unmount", linked.string()});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(mountd::IsMounted(real));
}

// A journal line that decodes but names a path the layer must never hold
// stops the workspace from being mounted with a coded error naming the
// journal and the line; the journal, the lines after it and the local
// contents stay as they were.
TEST_F(MountHoldsE2E, JournalLineWithABadPathIsNamedAndNothingIsCut) {
  struct badLine {
    const char* name;
    const char* line;
  };
  const badLine cases[] = {
      {"climbing", R"({"set":{"/alice/../etc":{"k":"dir"}}})"},
      {"relative", R"({"set":{"alice/x":{"k":"dir"}}})"},
      {"not clean", R"({"set":{"/alice//x":{"k":"dir"}}})"},
      {"root", R"({"set":{"/":{"k":"dir"}}})"},
      {"metadata folder", R"({"set":{"/.tw/state.json":{"k":"whiteout"}}})"},
      {"NUL byte", R"({"set":{"/alice/a\u0000b":{"k":"dir"}}})"},
      {"local content name", R"({"set":{"/alice/y":{"k":"file","m":33188,"l":"ABC"}}})"},
  };
  std::string mnt = mountHome();
  writeFile(fs::path(mnt) / "alice" / "new.txt", "kept\n");
  fs::path local = stateOf(mnt) / "local";
  ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
  const std::string journal = readFile(local / "index");
  ASSERT_FALSE(journal.empty());
  size_t lines = size_t(std::count(journal.begin(), journal.end(), '\n'));
  auto contents = [&] {
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(local / "files")) names.push_back(e.path().filename().string());
    std::sort(names.begin(), names.end());
    return names;
  };
  const auto before = contents();
  ASSERT_FALSE(before.empty());
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string damaged = journal + c.line + "\n" + R"({"set":{"/alice/later":{"k":"dir"}}})" + "\n";
    writeFile(local / "index", damaged);
    RunResult r = Tw({"mount", mnt, "--json"});
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    auto doc = ParseJSON(r.err);
    ASSERT_TRUE(doc.ok()) << r.Describe();
    EXPECT_EQ((*doc)["error"]["code"], "lazy_workspace_damaged");
    std::string msg = (*doc)["error"]["message"].get<std::string>();
    EXPECT_NE(msg.find((local / "index").string() + ", line " + std::to_string(lines + 1) + ": "), std::string::npos)
        << msg;
    EXPECT_FALSE(mountd::IsMounted(mnt));
    EXPECT_EQ(readFile(local / "index"), damaged);
    EXPECT_EQ(contents(), before);
  }
  writeFile(local / "index", journal);
  ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "new.txt"), "kept\n");
}

}  // namespace
}  // namespace tw::e2e
