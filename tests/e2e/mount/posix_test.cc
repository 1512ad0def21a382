// What programs expect of a file system, through a lazy mount: a folder
// listed while its entries are removed yields every entry once (a tree
// removal that lists and deletes as it goes empties it), a file removed
// while open keeps working through its descriptor (temporary files), and a
// reader or writer waiting on a stalled server can be killed (each reader
// of a shared fetch alone), a stalled
// fetch ends in EIO while a slow one is waited for, and reads resume once a
// restarted server is back or once the server closed the connections.
#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cerrno>
#include <cstring>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "e2e/mount/mount_fixture.h"

namespace tw::e2e {
namespace {

class PosixE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    SetEnv("TW_READAHEAD", "off");
  }
};

// Lists the folder and removes each entry as it is read, as Python's
// scandir loop over unlink does; the names it saw.
std::set<std::string> listAndRemove(const fs::path& dir) {
  std::set<std::string> seen;
  DIR* d = ::opendir(dir.c_str());
  EXPECT_NE(d, nullptr) << std::strerror(errno);
  if (d == nullptr) return seen;
  while (dirent* de = ::readdir(d)) {
    std::string name = de->d_name;
    if (name == "." || name == "..") continue;
    EXPECT_TRUE(seen.insert(name).second) << "listed twice: " << name;
    EXPECT_EQ(::unlinkat(::dirfd(d), name.c_str(), 0), 0) << name << ": " << std::strerror(errno);
  }
  ::closedir(d);
  return seen;
}

TEST_F(PosixE2E, FoldersListedWhileTheirEntriesAreRemoved) {
  // Base files too: their removals are whiteouts of the layer.
  std::map<std::string, std::optional<FileChange>> base;
  for (int i = 0; i < 1000; i++) base["/alice/based/f" + std::to_string(i)] = file("b" + std::to_string(i) + "\n");
  for (int i = 0; i < 300; i++) base["/alice/tree/base/x" + std::to_string(i)] = file("t\n");
  testserver::Content(server()).Commit(base);
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";

  fs::create_directory(a / "local");
  for (int i = 0; i < 5000; i++) writeFile(a / "local" / ("entry-" + std::to_string(i)), "x");
  for (int i = 0; i < 500; i++) writeFile(a / "based" / ("new-" + std::to_string(i)), "n");
  for (int d = 0; d < 10; d++) {
    fs::create_directories(a / "tree" / ("d" + std::to_string(d)) / "deeper");
    for (int i = 0; i < 200; i++) writeFile(a / "tree" / ("d" + std::to_string(d)) / ("f" + std::to_string(i)), "y");
  }

  struct Case {
    const char* name;
    fs::path dir;
    size_t entries;
  } cases[] = {
      {"5,000 local files", a / "local", 5000},
      {"base files and local ones", a / "based", 1500},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(listAndRemove(c.dir).size(), c.entries);
    EXPECT_TRUE(fs::is_empty(c.dir));
    EXPECT_EQ(::rmdir(c.dir.c_str()), 0) << std::strerror(errno);
  }
  // A tree removal that lists and deletes as it goes (rm -rf,
  // remove_dir_all).
  std::error_code ec;
  EXPECT_EQ(fs::remove_all(a / "tree", ec), 2000u + 300 + 10 * 2 + 2) << ec.message();
  EXPECT_FALSE(ec) << ec.message();
  EXPECT_FALSE(fs::exists(a / "tree"));
  RunResult rm = Tw({"status"}, RunOptions{.cwd = mnt});
  EXPECT_EQ(rm.exitCode, 0) << rm.Describe();
}

// A file removed while open: fstat, ftruncate, pwrite and pread through the
// descriptor work until it is closed, and nothing of it shows after.
TEST_F(PosixE2E, FilesRemovedWhileOpenKeepWorking) {
  std::string mnt = mountHome();
  fs::path a = fs::path(mnt) / "alice";
  struct Case {
    const char* name;
    const char* file;
    int flags;
    std::string start;  // what the open file holds before it is written
  } cases[] = {
      {"a new temporary file", "tmp-new", O_CREAT | O_EXCL | O_RDWR, ""},
      {"a base file opened to read and write", "a.txt", O_RDWR, "hello\n"},
      {"a base file opened to write", "src/main.go", O_WRONLY, "package main\n"},
      {"a written file", "written.txt", O_CREAT | O_RDWR, "written\n"},
  };
  writeFile(a / "written.txt", "written\n");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    fs::path p = a / c.file;
    int fd = ::open(p.c_str(), c.flags | O_CLOEXEC, 0600);
    ASSERT_GE(fd, 0) << std::strerror(errno);
    ASSERT_EQ(::unlink(p.c_str()), 0) << std::strerror(errno);
    EXPECT_FALSE(fs::exists(p));

    struct stat st{};
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, off_t(c.start.size()));
    EXPECT_TRUE(S_ISREG(st.st_mode));
    EXPECT_EQ(::pwrite(fd, "XY", 2, 1), 2) << std::strerror(errno);
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, off_t(std::max<size_t>(c.start.size(), 3)));
    EXPECT_EQ(::ftruncate(fd, 2), 0) << std::strerror(errno);
    ASSERT_EQ(::fstat(fd, &st), 0) << std::strerror(errno);
    EXPECT_EQ(st.st_size, 2);
    EXPECT_EQ(::ftruncate(fd, 5), 0) << std::strerror(errno);
    if ((c.flags & O_ACCMODE) == O_RDWR) {
      char buf[8] = {};
      ASSERT_EQ(::pread(fd, buf, sizeof buf, 0), 5) << std::strerror(errno);
      std::string want = c.start.empty() ? std::string(1, '\0') : c.start.substr(0, 1);
      want += "X";
      want.resize(5, '\0');
      EXPECT_EQ(std::string(buf, 5), want);
    }
    EXPECT_EQ(::close(fd), 0);
    EXPECT_FALSE(fs::exists(p));
  }
  // The base files are deleted edits; the temporary ones left nothing.
  RunResult r = Tw({"status", "--json"}, RunOptions{.cwd = mnt});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out.find("tmp-new"), std::string::npos) << r.out;
  EXPECT_EQ(r.out.find("written.txt"), std::string::npos) << r.out;
  EXPECT_NE(r.out.find("a.txt"), std::string::npos) << r.out;
}

// Waits (10 s at most) for the child to end; whether it did.
bool reaped(pid_t child, int* status) {
  for (int i = 0; i < 1000; i++) {
    pid_t got = ::waitpid(child, status, WNOHANG);
    if (got == child) return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

// A reader of a file whose content the server is slow to send (stalled
// far beyond the wait below), killed while it waits, ends at once: the
// mount answers its interrupted open instead of holding it until the
// server answers. The next reader gets the content once the server does.
TEST_F(PosixE2E, AReaderWaitingOnAStalledServerCanBeKilled) {
  std::string mnt = mountHome();
  const fs::path file = fs::path(mnt) / "alice" / "a.txt";
  for (const char* method : {"BlobService/ReadBlobStream", "RepositoryService/ReadFiles"}) {
    server().faults().Add(method, testserver::Fault{grpc::StatusCode::OK, "", 1, std::chrono::seconds(30)});
  }
  pid_t child = ::fork();
  ASSERT_GE(child, 0);
  if (child == 0) {
    int fd = ::open(file.c_str(), O_RDONLY);
    char buf[16];
    _exit(fd >= 0 && ::read(fd, buf, sizeof buf) > 0 ? 0 : 1);
  }
  // Killed once its fetch is under way (a fault is taken as its call comes).
  for (int i = 0; i < 2000 && server().faults().Pending("BlobService/ReadBlobStream") +
                                      server().faults().Pending("RepositoryService/ReadFiles") == 2;
       i++) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  ASSERT_EQ(::kill(child, SIGKILL), 0);
  int status = 0;
  pid_t got = 0;
  for (int i = 0; i < 1000 && got == 0; i++) {
    got = ::waitpid(child, &status, WNOHANG);
    if (got == 0) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  EXPECT_EQ(got, child) << "the killed reader still waits for the server";
  if (got == 0) (void)::waitpid(child, &status, 0);
  EXPECT_TRUE(WIFSIGNALED(status));
  server().faults().Clear();
  EXPECT_EQ(readFile(file), "hello\n");
}


// A child that reads the file and ends 0 when it got `want`.
pid_t startReader(const fs::path& file, const std::string& want) {
  pid_t child = ::fork();
  if (child == 0) {
    int fd = ::open(file.c_str(), O_RDONLY);
    char buf[64];
    ssize_t n = fd >= 0 ? ::read(fd, buf, sizeof buf) : -1;
    _exit(n >= 0 && std::string(buf, size_t(n)) == want ? 0 : 1);
  }
  return child;
}

// Two readers wait for one content the server is slow to send. Killing
// either ends that one at once and leaves the fetch to the other, which
// gets the content from that same call; killing both cancels the call, and
// the next reader fetches the content anew.
TEST_F(PosixE2E, ReadersWaitingForOneFetchAreInterruptedAlone) {
  testserver::Content(server()).Commit({
      {"/alice/r1/f", file("one\n")},
      {"/alice/r2/f", file("two\n")},
      {"/alice/r3/f", file("three\n")},
  });
  std::string mnt = mountHome();
  const fs::path a = fs::path(mnt) / "alice";
  constexpr const char* kRead = "RepositoryService/ReadFiles";
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    std::vector<int> killed;  // which of the two readers
  } cases[] = {
      {"the reader that started the fetch", "r1/f", "one\n", {0}},
      {"the reader that joined it", "r2/f", "two\n", {1}},
      {"both readers", "r3/f", "three\n", {0, 1}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = a / c.file;
    const size_t callsBefore = server().journal().Entries(kRead).size();
    const int64_t fetchesBefore = statusJSON(mnt)["daemon"]["fetches"].get<int64_t>();
    // Slow, not stalled: the call answers after the delay unless cancelled.
    const auto delay = c.killed.size() == 2 ? std::chrono::seconds(60) : std::chrono::seconds(5);
    server().faults().Add(kRead, testserver::Fault{grpc::StatusCode::OK, "", 1, delay});
    pid_t readers[2];
    readers[0] = startReader(p, c.content);
    ASSERT_GE(readers[0], 0);
    for (int i = 0; i < 2000 && server().faults().Pending(kRead) == 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server().faults().Pending(kRead), 0) << "the read fetched nothing";
    readers[1] = startReader(p, c.content);
    ASSERT_GE(readers[1], 0);
    // Both wait once the mount counts two reads waiting for a fetch.
    int64_t fetches = 0;
    for (int i = 0; i < 100 && fetches < fetchesBefore + 2; i++) {
      fetches = statusJSON(mnt)["daemon"]["fetches"].get<int64_t>();
      if (fetches < fetchesBefore + 2) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    ASSERT_EQ(fetches, fetchesBefore + 2);
    for (int k : c.killed) ASSERT_EQ(::kill(readers[k], SIGKILL), 0);
    for (int k : c.killed) {
      int status = 0;
      bool ended = reaped(readers[k], &status);
      EXPECT_TRUE(ended) << "killed reader " << k << " still waits";
      if (!ended) (void)::waitpid(readers[k], &status, 0);
      EXPECT_TRUE(WIFSIGNALED(status));
    }
    if (c.killed.size() == 1) {
      const int other = 1 - c.killed[0];
      int status = 0;
      ASSERT_EQ(::waitpid(readers[other], &status, 0), readers[other]);
      EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << "the other reader did not get the content";
      auto calls = server().journal().Entries(kRead);
      ASSERT_EQ(calls.size(), callsBefore + 1) << "the fetch was made again";
      EXPECT_EQ(calls.back().code, grpc::StatusCode::OK) << calls.back().message;
    } else {
      // Cancelled with its last reader: the server sees the call end long
      // before its delay would.
      auto calls = server().journal().Entries(kRead);
      for (int i = 0; i < 1000 && calls.size() == callsBefore; i++) {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        calls = server().journal().Entries(kRead);
      }
      ASSERT_EQ(calls.size(), callsBefore + 1) << "the fetch went on with no reader left";
      EXPECT_EQ(calls.back().code, grpc::StatusCode::CANCELLED) << calls.back().message;
      EXPECT_EQ(readFile(p), c.content);
    }
    server().faults().Clear();
  }
}

// A process that changes a base file the server is slow to send (a size
// set, or the first change through an open that deferred its copy) waits
// for the fetch as a reader does, and is killed as one: the mount answers
// its interrupted request at once. Nothing of the change is made.
TEST_F(PosixE2E, AWriterWaitingOnAStalledServerCanBeKilled) {
  testserver::Content(server()).Commit({
      {"/alice/t1/f", file("one\n")},
      {"/alice/t2/f", file("two\n")},
      {"/alice/t3/f", file("three\n")},
  });
  std::string mnt = mountHome();
  const fs::path a = fs::path(mnt) / "alice";
  struct Case {
    const char* name;
    const char* file;
    const char* content;
    bool (*change)(const char* path);
  } cases[] = {
      {"truncate by path", "t1/f", "one\n", [](const char* p) { return ::truncate(p, 2) == 0; }},
      {"ftruncate of a deferred open", "t2/f", "two\n",
       [](const char* p) {
         int fd = ::open(p, O_WRONLY);
         return fd >= 0 && ::ftruncate(fd, 2) == 0;
       }},
      {"first write of a deferred open", "t3/f", "three\n",
       [](const char* p) {
         int fd = ::open(p, O_WRONLY);
         return fd >= 0 && ::pwrite(fd, "X", 1, 0) == 1;
       }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const std::string path = (a / c.file).string();
    server().faults().Add("RepositoryService/ReadFiles",
                          testserver::Fault{grpc::StatusCode::OK, "", 1, std::chrono::seconds(30)});
    pid_t child = ::fork();
    ASSERT_GE(child, 0);
    if (child == 0) _exit(c.change(path.c_str()) ? 0 : 1);
    // Killed once its fetch is under way (a fault is taken as its call comes).
    for (int i = 0; i < 2000 && server().faults().Pending("RepositoryService/ReadFiles") == 1; i++) {
      std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    ASSERT_EQ(server().faults().Pending("RepositoryService/ReadFiles"), 0) << "the change fetched nothing";
    ASSERT_EQ(::kill(child, SIGKILL), 0);
    int status = 0;
    bool ended = reaped(child, &status);
    EXPECT_TRUE(ended) << "the killed process still waits for the server";
    if (!ended) (void)::waitpid(child, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status));
  }
  server().faults().Clear();
  for (const auto& c : cases) EXPECT_EQ(readFile(a / c.file), c.content) << c.name;
  RunResult st = Tw({"status", "--json"}, RunOptions{.cwd = mnt});
  ASSERT_EQ(st.exitCode, 0) << st.Describe();
  EXPECT_EQ(ParseOut(st.out)["changed_paths"], Json::array()) << st.out;
}

// A server that stalls ends a fetch with EIO once it has sent nothing for
// the transfer's silence limit (2 s in tests), whether the file comes in one
// batch read or a blob stream, and the mount server's log names the file.
// The next read gets the content once the server answers.
TEST_F(PosixE2E, AStalledFetchEndsInEIOAndALogLineNamingTheFile) {
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  const std::string big(5 << 20 | 7, 'b');
  testserver::Content(server()).Commit({{"/alice/big/blob.bin", file(big)}});
  std::string mnt = mountHome();
  const fs::path log = home() / ".tarnwick" / "run" / "tw-mountd.log";
  struct Case {
    const char* name;
    const char* file;
    const char* method;
  } cases[] = {
      {"a small file (one batch read)", "alice/a.txt", "RepositoryService/ReadFiles"},
      {"a large file (a blob stream)", "alice/big/blob.bin", "BlobService/ReadBlobStream"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const fs::path p = fs::path(mnt) / c.file;
    // Far longer than the limit: only the limit ends the wait.
    server().faults().Add(c.method, testserver::Fault{grpc::StatusCode::OK, "", 1, std::chrono::minutes(10)});
    errno = 0;
    int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
    EXPECT_EQ(fd, -1);
    EXPECT_EQ(errno, EIO) << std::strerror(errno);
    if (fd >= 0) ::close(fd);
    std::string logged = readFile(log);
    EXPECT_NE(logged.find("tw mount: reading " + p.string() + " failed (answered EIO): "), std::string::npos)
        << logged;
    server().faults().Clear();
  }
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "hello\n");
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "big" / "blob.bin"), big);
}

// A server that sends slowly but keeps sending is waited for, however long
// the whole download takes: six messages 0.7 s apart, against a silence
// limit of 2 s.
TEST_F(PosixE2E, ASlowDownloadThatMovesIsNeverCut) {
  SetEnv("TW_TEST_WAIT_SCALE", "0");
  const std::string big(5 << 20 | 9, 's');
  testserver::Content(server()).Commit({{"/alice/big/slow.bin", file(big)}});
  std::string mnt = mountHome();
  testserver::Fault slow;
  slow.pace = std::chrono::milliseconds(700);
  server().faults().Add("BlobService/ReadBlobStream", slow);
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "big" / "slow.bin"), big);
  auto calls = server().journal().Entries("BlobService/ReadBlobStream");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_TRUE(calls[0].faulted);
  EXPECT_EQ(calls[0].code, grpc::StatusCode::OK) << calls[0].message;
  EXPECT_EQ(calls[0].responseSizes.size(), 6u);
}

// The server restarted while the mount serves: reads of files not cached
// fail while it is away and work again as soon as it is back, on a
// connection dialed anew rather than the lost one.
TEST_F(PosixE2E, ReadsResumeOnceARestartedServerIsBack) {
  std::string mnt = mountHome();
  const fs::path a = fs::path(mnt) / "alice";
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  server().Stop();
  errno = 0;
  int fd = ::open((a / "bin" / "run.sh").c_str(), O_RDONLY | O_CLOEXEC);
  EXPECT_EQ(fd, -1);
  EXPECT_EQ(errno, EIO) << std::strerror(errno);
  if (fd >= 0) ::close(fd);
  ASSERT_FALSE(server().Start());
  EXPECT_EQ(readFile(a / "bin" / "run.sh"), "#!/bin/sh\necho hi\n");
  EXPECT_EQ(readFile(a / "src" / "main.go"), "package main\n");
}

// The server closed its side of the mount's connections while they were
// idle (the mount's sockets wait in CLOSE-WAIT until it notices) and closes
// the first connection made again, as a server coming back does: reads of
// files not cached work at once, by the reader's own fetch and by the batch
// fetched beside it, on connections dialed anew, not after the lost
// connection's backoff; twice, so that the new connections recover as well.
TEST_F(PosixE2E, ReadsWorkAfterTheServerClosedTheConnections) {
  std::string mnt = mountHome();
  const fs::path a = fs::path(mnt) / "alice";
  EXPECT_EQ(readFile(a / "a.txt"), "hello\n");
  struct Case {
    fs::path file;
    const char* text;
  } rounds[] = {
      {a / "bin" / "run.sh", "#!/bin/sh\necho hi\n"},
      {a / "src" / "main.go", "package main\n"},
  };
  for (const auto& c : rounds) {
    SCOPED_TRACE(c.file);
    ASSERT_GT(server().DropConnections(1), 0);
    // In a child of its own: a read that hangs is ended, not waited for.
    Command cat{"/bin/cat", {c.file.string()}, {}, {}, {}, std::chrono::seconds(30)};
    auto r = RunCommand(cat);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_FALSE(r->timedOut);
    EXPECT_EQ(r->exitCode, 0) << r->Describe();
    EXPECT_EQ(r->out, c.text);
  }
  EXPECT_EQ(readFile(a / "src" / "util.go"), "package util\n");
  EXPECT_EQ(statusJSON(mnt)["daemon"].value("errors", int64_t{0}), 0) << statusJSON(mnt).dump();
}

}  // namespace
}  // namespace tw::e2e
