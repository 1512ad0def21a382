// A lazy workspace used as a local folder through the real mount: modes
// and times are kept (chmod, umask, a private key, touch -d, cp -a, tar x,
// rsync -a), calls that change nothing succeed, names a folder cannot take
// are refused, and restore and rewind leave what a checkout would.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

using std::chrono::seconds;

mode_t modeOf(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return st.st_mode & 07777;
}

int64_t mtimeNs(const fs::path& p) {
  struct stat st{};
  EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
  return int64_t(st.st_mtim.tv_sec) * 1000000000 + st.st_mtim.tv_nsec;
}

int64_t nowNs() {
  return std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::system_clock::now().time_since_epoch())
      .count();
}

size_t localContents(const fs::path& state) {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator(state / "local" / "files")) ++n;
  return n;
}

class LocalFolderE2E : public MountE2E {
 protected:
  RunResult run(const std::string& program, const std::vector<std::string>& args, const fs::path& cwd = {}) {
    auto r = RunCommand(Command{program, args, Env(), cwd, "", seconds(60)});
    EXPECT_TRUE(r.ok()) << r.error().Text();
    return r ? *r : RunResult{};
  }
  void remount(const std::string& mnt) {
    ASSERT_EQ(Tw({"unmount", mnt}).exitCode, 0);
    ASSERT_EQ(Tw({"mount", mnt}).exitCode, 0);
  }
};

// What a user sets is what the files show, across a remount; only the
// execute bit is an edit. A key made in the workspace is one ssh accepts.
TEST_F(LocalFolderE2E, ModesAreKeptAndPrivateFilesStayPrivate) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  mode_t old = ::umask(077);
  writeFile(a / "umask.txt", "made under umask 077\n");
  ::umask(old);
  int fd = ::open((a / "private.txt").c_str(), O_CREAT | O_WRONLY, 0600);
  ASSERT_GE(fd, 0);
  ::close(fd);
  ASSERT_EQ(::chmod((a / "a.txt").c_str(), 0600), 0);
  ASSERT_EQ(::chmod((a / "src" / "main.go").c_str(), 04755), 0);
  ASSERT_EQ(::chmod((a / "src" / "util.go").c_str(), 0), 0);
  ASSERT_EQ(::mkdir((a / "secret").c_str(), 0700), 0);
  ASSERT_EQ(::chmod((a / "bin").c_str(), 0750), 0);
  struct Want {
    fs::path path;
    mode_t mode;
  };
  const Want wants[] = {{a / "umask.txt", 0600},      {a / "private.txt", 0600}, {a / "a.txt", 0600},
                        {a / "src" / "main.go", 04755}, {a / "src" / "util.go", 0}, {a / "secret", 0700},
                        {a / "bin", 0750},              {a / "bin" / "run.sh", 0755}};
  for (int pass = 0; pass < 2; ++pass) {
    for (const auto& w : wants) EXPECT_EQ(modeOf(w.path), w.mode) << w.path << " pass " << pass;
    if (pass == 0) remount(mnt);
  }
  RunResult r = TwIn(mnt, {"status"});
  EXPECT_NE(r.out.find("modified  /alice/src/main.go"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("/alice/a.txt"), std::string::npos) << "a mode without the execute bit is no edit\n" << r.out;

  if (!fs::exists("/usr/bin/ssh-keygen")) GTEST_SKIP() << "no ssh-keygen";
  r = run("/usr/bin/ssh-keygen", {"-q", "-t", "ed25519", "-N", "", "-f", (a / "id_test").string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(modeOf(a / "id_test"), 0600);
  // Loading the key refuses one that others may read.
  r = run("/usr/bin/ssh-keygen", {"-y", "-f", (a / "id_test").string()});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
}

// Times set are kept, without copying a file of the base into the layer;
// cp -a, tar x and rsync -a into the workspace keep times and modes, and a
// second rsync finds nothing to send. A chown to oneself succeeds.
TEST_F(LocalFolderE2E, TimesAreKeptAndCopiesKeepThem) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  ASSERT_EQ(readFile(a / "a.txt"), "hello\n");
  const size_t before = localContents(stateOf(mnt));
  RunResult r = run("/usr/bin/touch", {"-d", "2001-02-03 04:05:06.5", (a / "a.txt").string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  timespec times[2] = {{981173106, 0}, {981173107, 123456789}};
  ASSERT_EQ(::utimensat(AT_FDCWD, (a / "src").c_str(), times, 0), 0);
  r = run("/usr/bin/touch", {(a / "src" / "util.go").string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(localContents(stateOf(mnt)), before) << "a times-only change copies nothing";
  EXPECT_EQ(::chown((a / "a.txt").c_str(), ::getuid(), ::getgid()), 0) << "a chown that changes nothing";
  remount(mnt);
  EXPECT_EQ(mtimeNs(a / "a.txt"), 981173106500000000);
  EXPECT_EQ(mtimeNs(a / "src"), 981173107123456789);
  EXPECT_GT(mtimeNs(a / "src" / "util.go"), nowNs() - int64_t(600) * 1000000000);
  EXPECT_EQ(TwIn(mnt, {"status"}).out.find("/alice/a.txt"), std::string::npos);

  // A tree with times and modes of its own, copied in three ways.
  fs::path tree = MakeDir("tree");
  fs::create_directories(tree / "d");
  writeFile(tree / "d" / "f.txt", "f\n");
  writeFile(tree / "run", "#!/bin/sh\n");
  ASSERT_EQ(::chmod((tree / "run").c_str(), 0750), 0);
  ASSERT_EQ(::chmod((tree / "d" / "f.txt").c_str(), 0640), 0);
  for (const fs::path& p : {tree / "d" / "f.txt", tree / "run", tree / "d"}) {
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), times, 0), 0);
  }
  fs::path archive = MakeDir("archive") / "tree.tar";
  ASSERT_EQ(run("/bin/tar", {"cf", archive.string(), "-C", tree.string(), "."}).exitCode, 0);
  fs::create_directory(a / "tarred");
  fs::create_directory(a / "synced");
  struct Copy {
    const char* name;
    std::string program;
    std::vector<std::string> args;
    fs::path to;
    int64_t resolution;  // of the times it keeps, in nanoseconds
  } copies[] = {
      {"cp -a", "/bin/cp", {"-a", tree.string(), (a / "copied").string()}, a / "copied", 1},
      // A tar archive keeps whole seconds.
      {"tar x", "/bin/tar", {"xf", archive.string(), "-C", (a / "tarred").string()}, a / "tarred", 1000000000},
      {"rsync -a", "/usr/bin/rsync", {"-a", tree.string() + "/", (a / "synced").string() + "/"}, a / "synced", 1},
  };
  for (const auto& c : copies) {
    SCOPED_TRACE(c.name);
    if (!fs::exists(c.program)) continue;
    r = run(c.program, c.args);
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(readFile(c.to / "d" / "f.txt"), "f\n");
    EXPECT_EQ(modeOf(c.to / "run"), 0750);
    EXPECT_EQ(modeOf(c.to / "d" / "f.txt"), 0640);
    for (const fs::path& p : {c.to / "d" / "f.txt", c.to / "run", c.to / "d"}) {
      EXPECT_EQ(mtimeNs(p) / c.resolution, 981173107123456789 / c.resolution) << p;
    }
  }
  if (fs::exists("/usr/bin/rsync")) {
    r = run("/usr/bin/rsync", {"-a", "--stats", tree.string() + "/", (a / "synced").string() + "/"});
    EXPECT_NE(r.out.find("Number of regular files transferred: 0"), std::string::npos) << r.out;
  }
}

// An open for writing copies the file into the layer at its first write,
// not before: one that writes nothing copies nothing, and reads, writes,
// appends and fsync through the open see what a local file shows.
TEST_F(LocalFolderE2E, AnOpenForWritingCopiesAtItsFirstWrite) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  const size_t before = localContents(stateOf(mnt));
  int fd = ::open((a / "a.txt").c_str(), O_WRONLY);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  EXPECT_EQ(localContents(stateOf(mnt)), before);

  fd = ::open((a / "a.txt").c_str(), O_RDWR);
  ASSERT_GE(fd, 0);
  char buf[16] = {};
  EXPECT_EQ(::pread(fd, buf, 5, 0), 5);
  EXPECT_EQ(std::string(buf, 5), "hello");
  EXPECT_EQ(localContents(stateOf(mnt)), before);
  EXPECT_EQ(::pwrite(fd, "J", 1, 0), 1);
  EXPECT_EQ(::pread(fd, buf, sizeof buf, 0), 6);
  EXPECT_EQ(std::string(buf, 6), "Jello\n");
  EXPECT_EQ(::fsync(fd), 0);
  ::close(fd);
  EXPECT_EQ(localContents(stateOf(mnt)), before + 1);
  EXPECT_EQ(readFile(a / "a.txt"), "Jello\n");

  fd = ::open((a / "src" / "main.go").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  EXPECT_EQ(::write(fd, "// x\n", 5), 5);
  ::close(fd);
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n// x\n");
  RunResult r = TwIn(mnt, {"status"});
  EXPECT_NE(r.out.find("/alice/a.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("/alice/src/main.go"), std::string::npos) << r.out;
}

// fallocate allocates; a name longer than a folder takes is refused as a
// local file system refuses it, and nothing is kept of it. Folders show a
// size and a link from each folder in them.
TEST_F(LocalFolderE2E, FallocateLongNamesAndFolderAttributes) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  RunResult r = run("/usr/bin/fallocate", {"-l", "1M", (a / "big").string()});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(fs::file_size(a / "big"), 1u << 20);

  const std::string longest(255, 'n');
  int fd = ::open((a / longest).c_str(), O_CREAT | O_WRONLY, 0644);
  EXPECT_GE(fd, 0);
  ::close(fd);
  for (size_t n : {256u, 4000u}) {
    SCOPED_TRACE(n);
    std::string name(n, 'n');
    EXPECT_EQ(::open((a / name).c_str(), O_CREAT | O_WRONLY, 0644), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::mkdir((a / name).c_str(), 0755), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
    EXPECT_EQ(::rename((a / "a.txt").c_str(), (a / name).c_str()), -1);
    EXPECT_EQ(errno, ENAMETOOLONG);
  }
  EXPECT_EQ(readFile(stateOf(mnt) / "local" / "index").find(std::string(256, 'n')), std::string::npos);

  struct stat st{};
  ASSERT_EQ(::stat(a.c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 4u) << "., .., bin and src";
  EXPECT_EQ(st.st_size, 4096);
  fs::create_directory(a / "src" / "new");
  ASSERT_EQ(::stat((a / "src").c_str(), &st), 0);
  EXPECT_EQ(st.st_nlink, 3u);
}

// A sparse file shows the blocks its content holds, as in a local folder:
// a base file once fetched (the cache keeps its holes), a file written in
// the mount, and the same through an open descriptor.
TEST_F(LocalFolderE2E, SparseFilesShowTheBlocksTheyHold) {
  const size_t kSize = 16u << 20;
  std::string sparse(kSize, '\0');
  sparse.replace(0, 5, "head\n");
  sparse.replace(kSize - 5, 5, "tail\n");
  testserver::Content(server()).Commit({{"/alice/sparse.bin", file(sparse)}});
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  auto blocks = [](const fs::path& p) {
    struct stat st{};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return int64_t(st.st_blocks);
  };
  const int64_t whole = int64_t(kSize / 512);
  ASSERT_EQ(readFile(a / "sparse.bin"), sparse);
  EXPECT_LT(blocks(a / "sparse.bin"), whole / 8) << "the fetched object keeps its holes";

  // Written in the mount: a hole, then a byte.
  int fd = ::open((a / "made.bin").c_str(), O_CREAT | O_RDWR, 0644);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::pwrite(fd, "x", 1, off_t(kSize) - 1), 1);
  struct stat st{};
  ASSERT_EQ(::fstat(fd, &st), 0);
  EXPECT_EQ(st.st_size, off_t(kSize));
  EXPECT_LT(int64_t(st.st_blocks), whole / 8);
  ::close(fd);
  EXPECT_EQ(fs::file_size(a / "made.bin"), kSize);
  EXPECT_LT(blocks(a / "made.bin"), whole / 8);
  EXPECT_GT(blocks(a / "made.bin"), 0);
  // A dense file written in the mount shows all of its blocks.
  writeFile(a / "dense.bin", std::string(1 << 20, 'd'));
  EXPECT_GE(blocks(a / "dense.bin"), (1 << 20) / 512);
}

// tw restore --all from a folder the restore empties: the edits go, the
// folder the shell stands in stays, the recorded conflicts are cleared, and
// the restored file looks newly written. The same for a restore of the
// folder the shell stands in.
TEST_F(LocalFolderE2E, RestoreFromASubfolderKeepsTheWorkingFolder) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  const int64_t start = nowNs();
  writeFile(a / "a.txt", "changed\n");
  fs::create_directories(a / "newdir" / "sub");
  writeFile(a / "newdir" / "sub" / "f", "x\n");
  writeFile(fs::path(mnt) / ".tw" / "conflicts.json",
            R"({"conflicts": [{"path": "/alice/a.txt", "conflict_class": "content"}]})" "\n");

  RunResult r = TwIn(a / "newdir" / "sub", {"restore", "--all"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "undid 2 local edits; they match the base again\n");
  EXPECT_TRUE(fs::is_directory(a / "newdir" / "sub"));
  EXPECT_FALSE(fs::exists(a / "newdir" / "sub" / "f"));
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  EXPECT_GE(mtimeNs(a / "a.txt"), start);
  EXPECT_FALSE(fs::exists(fs::path(mnt) / ".tw" / "conflicts.json"));
  r = TwIn(a / "newdir" / "sub", {"status"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find("conflicts"), std::string::npos) << r.out;

  writeFile(a / "newdir" / "g", "y\n");
  r = TwIn(a / "newdir", {"restore", "."});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_TRUE(fs::is_directory(a / "newdir"));
  EXPECT_FALSE(fs::exists(a / "newdir" / "g"));
}

// A shell that stays in a folder while a restore runs from it keeps working
// there: tw status from it still finds the workspace, for a restore of
// everything and of a folder above the shell's.
TEST_F(LocalFolderE2E, AShellStandingInARestoredFolderKeepsItsFolder) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  const std::string tw = TwCommand({}).program.string();
  for (const std::string& restore : std::vector<std::string>{"--all", a.string() + "/nd"}) {
    SCOPED_TRACE(restore);
    fs::create_directories(a / "nd" / "sub");
    writeFile(a / "nd" / "sub" / "x.txt", "x\n");
    writeFile(a / "a.txt", "changed\n");
    std::string script = "cd '" + (a / "nd" / "sub").string() + "' && '" + tw + "' restore " + restore +
                         " >/dev/null && readlink /proc/$$/cwd && exec '" + tw + "' status";
    RunResult r = run("/bin/sh", {"-c", script});
    ASSERT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.out.substr(0, r.out.find('\n')), (a / "nd" / "sub").string());
    EXPECT_NE(r.out.find("workspace: alice:home"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(a / "nd" / "sub" / "x.txt"));
    ASSERT_EQ(TwIn(mnt, {"restore", "--all"}).exitCode, 0);
  }
}

// A restore of a file that a process holds open for writing is refused and
// changes nothing: what the process wrote before and after it stays, across
// a remount; once the file is closed, the restore goes through.
TEST_F(LocalFolderE2E, RestoreRefusesAFileOpenForWriting) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  int fd = ::open((a / "a.txt").c_str(), O_WRONLY | O_APPEND);
  ASSERT_GE(fd, 0);
  ASSERT_EQ(::write(fd, "one\n", 4), 4);
  for (const std::vector<std::string>& args :
       {std::vector<std::string>{"restore", "a.txt", "--json"}, {"restore", ".", "--json"}, {"restore", "--all", "--json"}}) {
    SCOPED_TRACE(args[1]);
    RunResult r = TwIn(a, args);
    EXPECT_EQ(r.exitCode, 1) << r.Describe();
    Json err = ParseJSON(r.err).value_or(Json())["error"];
    EXPECT_EQ(err["code"], "restore_failed") << r.err;
    EXPECT_EQ(err["message"].get<std::string>().rfind("/alice/a.txt is open for writing: ", 0), 0u) << r.err;
    EXPECT_EQ(err["hint"].get<std::string>().rfind("Close /alice/a.txt in the program writing it (or let it finish), "
                                                   "then run tw restore ",
                                                   0),
              0u)
        << r.err;
  }
  ASSERT_EQ(::write(fd, "two\n", 4), 4);
  ASSERT_EQ(::close(fd), 0);
  EXPECT_EQ(readFile(a / "a.txt"), "hello\none\ntwo\n");
  remount(mnt);
  EXPECT_EQ(readFile(a / "a.txt"), "hello\none\ntwo\n");
  RunResult r = TwIn(a, {"restore", "a.txt"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
}

// A rewind to a checkpoint that deleted a folder leaves no empty folder, and
// the files it puts back look newly written.
TEST_F(LocalFolderE2E, RewindLeavesNoEmptyFoldersAndShowsFilesAsNew) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  fs::remove_all(a / "src");
  writeFile(a / "a.txt", "mine\n");
  ASSERT_EQ(TwIn(mnt, {"checkpoint"}).exitCode, 0);
  ASSERT_EQ(TwIn(mnt, {"restore", "--all"}).exitCode, 0);
  ASSERT_TRUE(fs::exists(a / "src" / "main.go"));
  const int64_t start = nowNs();
  RunResult r = TwIn(mnt, {"rewind", "1"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(a / "src"));
  EXPECT_EQ(readFile(a / "a.txt"), "mine\n");
  EXPECT_GE(mtimeNs(a / "a.txt"), start);
  // And back: the folder and its files return, newly written.
  ASSERT_EQ(TwIn(mnt, {"restore", "--all"}).exitCode, 0);
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n");
  EXPECT_GE(mtimeNs(a / "src" / "main.go"), start);
}

}  // namespace
}  // namespace tw::e2e
