// Large cached files read by the kernel straight from the object cache
// (FUSE passthrough), through a foreground mount whose --debug-fuse log
// shows each passthrough open, each backing id closed and each read that
// still reaches the server.
#include <fcntl.h>
#include <sys/mman.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <regex>
#include <set>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "e2e/mount/mount_fixture.h"
#include "harness/pty_session.h"
#include "harness/tw_fixture.h"
#include "server/content_model.h"

namespace tw::e2e {
namespace {

// The backing ids of the log's passthrough opens and of its closes.
struct BackingLog {
  std::vector<int> opened;
  std::set<int> closed;
};

BackingLog backingLog(const std::string& out) {
  BackingLog log;
  static const std::regex line(R"(fuse: passthrough (closed )?(\d+))");
  for (auto it = std::sregex_iterator(out.begin(), out.end(), line); it != std::sregex_iterator(); ++it) {
    int id = std::stoi((*it)[2]);
    if ((*it)[1].matched) {
      log.closed.insert(id);
    } else {
      log.opened.push_back(id);
    }
  }
  return log;
}

class PassthroughE2E : public MountE2E {
 protected:
  void SetUp() override {
    MountE2E::SetUp();
    // Not a multiple of the page size: the end of the file is read as well.
    big_ = testserver::ContentModel::GeneratedData((1 << 20) + 123, 1);
    testserver::Content(server()).Commit({{"/alice/big/one.bin", file(big_)}});
    bigPath_ = "/alice/big/one.bin";
  }

  // alice:home served in the foreground with every request logged.
  std::unique_ptr<PtySession> serve(const std::string& mnt) {
    auto pty = TwPty({"mount", "--foreground", "--debug-fuse", "alice:home", mnt});
    EXPECT_TRUE(pty);
    if (pty) {
      EXPECT_TRUE(pty->Expect("serving until tw unmount")) << pty->Output();
    }
    return pty;
  }

  // Whether the mount asked for passthrough and the kernel took it; if not
  // (a kernel without it, a server without the right to register backing
  // files: every read is served, as the last test checks), the mount is
  // stopped.
  bool passthroughOn(const std::string& mnt, PtySession& pty) {
    std::error_code ec;
    (void)fs::status(fs::path(mnt) / "alice", ec);  // the INIT exchange is over
    // Its line is written before the INIT reply; the terminal may not have
    // been read that far yet.
    const std::string line = "fuse: init passthrough";
    if (pty.Output().find(line) != std::string::npos || pty.Expect(line, std::chrono::seconds(3)) ||
        pty.Output().find(line) != std::string::npos) {
      return true;
    }
    stop(mnt, pty);
    return false;
  }

  // Unmounts and returns everything the server logged.
  std::string stop(const std::string& mnt, PtySession& pty) {
    EXPECT_EQ(Tw({"unmount", mnt}).exitCode, 0);
    RunResult done = pty.Wait();
    EXPECT_EQ(done.exitCode, 0) << done.Describe();
    return done.out;
  }

  // Reads the log until `done` holds of it (10 s at most).
  template <class Pred>
  bool logUntil(PtySession& pty, Pred done) {
    auto until = std::chrono::steady_clock::now() + std::chrono::seconds(10);
    while (!done(pty.Output())) {
      if (std::chrono::steady_clock::now() > until) return false;
      (void)pty.Expect("\n", std::chrono::milliseconds(50));
    }
    return true;
  }

  std::string big_;
  std::string bigPath_;
};

// The first open fetches the file, then it and later opens are read by the
// kernel from the cache object: read or mapped, the bytes are the
// server's and no read request reaches the mount server. Small files and
// `.tw` are served as before.
TEST_F(PassthroughE2E, LargeFilesAreReadFromTheCacheObject) {
  std::string mnt = mountDir("mnt");
  auto pty = serve(mnt);
  ASSERT_TRUE(pty);
  if (!passthroughOn(mnt, *pty)) GTEST_SKIP() << "this kernel or process has no FUSE passthrough";
  fs::path big = fs::path(mnt) / "alice" / "big" / "one.bin";
  EXPECT_EQ(readFile(big), big_);
  ASSERT_TRUE(pty->Expect("fuse: passthrough ")) << pty->Output();
  {
    int fd = ::open(big.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    void* p = ::mmap(nullptr, big_.size(), PROT_READ, MAP_PRIVATE, fd, 0);
    ASSERT_NE(p, MAP_FAILED);
    EXPECT_EQ(std::string(static_cast<const char*>(p), big_.size()), big_);
    ::munmap(p, big_.size());
    ::close(fd);
  }
  EXPECT_EQ(readFile(fs::path(mnt) / "alice" / "a.txt"), "hello\n");
  EXPECT_NE(readFile(fs::path(mnt) / ".tw" / "lazy.json").find("\"id\""), std::string::npos);
  RunResult status = Tw({"mount", "status", mnt});
  EXPECT_NE(status.out.find("opens 3,"), std::string::npos) << status.Describe();
  std::string out = stop(mnt, *pty);
  EXPECT_EQ(backingLog(out).opened.size(), 2u) << out;
  EXPECT_EQ(out.find("fuse: read " + bigPath_), std::string::npos) << out;
}

// A passthrough reader's reads never reach the server, so the file is not
// changed in place while one holds it: an open for writing (which would
// be served by a new inode, the reader going on with the base without a
// word) and a truncation are refused with ETXTBSY, and nothing changes.
// Once the reader is gone, writes through a shared mapping and write(2)
// go to the layer: fresh reads see them and the cache object keeps the
// base.
TEST_F(PassthroughE2E, NoChangeInPlaceBesideAPassthroughReader) {
  std::string mnt = mountDir("mnt");
  auto pty = serve(mnt);
  ASSERT_TRUE(pty);
  if (!passthroughOn(mnt, *pty)) GTEST_SKIP() << "this kernel or process has no FUSE passthrough";
  fs::path big = fs::path(mnt) / "alice" / "big" / "one.bin";
  int reader = ::open(big.c_str(), O_RDONLY);
  ASSERT_GE(reader, 0);
  std::string head(4096, '\0');
  ASSERT_EQ(::pread(reader, head.data(), head.size(), 0), ssize_t(head.size()));
  ASSERT_TRUE(pty->Expect("fuse: passthrough ")) << pty->Output();

  for (int flags : {O_RDWR, O_WRONLY, O_WRONLY | O_TRUNC}) {
    SCOPED_TRACE(flags);
    EXPECT_EQ(::open(big.c_str(), flags), -1);
    EXPECT_EQ(errno, ETXTBSY) << std::strerror(errno);
  }
  EXPECT_EQ(::truncate(big.c_str(), 10), -1);
  EXPECT_EQ(errno, ETXTBSY) << std::strerror(errno);
  EXPECT_TRUE(readFile(big) == big_);
  std::string all(big_.size() + 10, '\0');
  ASSERT_EQ(::pread(reader, all.data(), all.size(), 0), ssize_t(big_.size()));
  all.resize(big_.size());
  EXPECT_TRUE(all == big_);
  EXPECT_EQ(statusJSON(mnt)["local_edits"], 0);
  ::close(reader);

  int rw = -1;
  for (int i = 0; i < 100 && rw < 0; i++) {
    // The reader's release reaches the server on its own time.
    rw = ::open(big.c_str(), O_RDWR);
    if (rw < 0) std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  ASSERT_GE(rw, 0) << std::strerror(errno);
  void* p = ::mmap(nullptr, big_.size(), PROT_READ | PROT_WRITE, MAP_SHARED, rw, 0);
  ASSERT_NE(p, MAP_FAILED) << std::strerror(errno);
  std::memcpy(p, "mapped", 6);
  ASSERT_EQ(::msync(p, big_.size(), MS_SYNC), 0) << std::strerror(errno);
  ::munmap(p, big_.size());
  ASSERT_EQ(::pwrite(rw, "written", 7, 8192), 7) << std::strerror(errno);
  ASSERT_EQ(::close(rw), 0);
  std::string edited = big_;
  edited.replace(0, 6, "mapped");
  edited.replace(8192, 7, "written");
  EXPECT_TRUE(readFile(big) == edited);
  EXPECT_EQ(statusJSON(mnt)["local_edits"], 1);

  // The cache's object of the base holds the base still.
  std::string hash = testserver::ContentModel::ContentHash(big_);
  std::string name = hash.substr(hash.find(':') + 1);
  size_t objects = 0;
  for (const auto& f : fs::recursive_directory_iterator(home())) {
    if (!f.is_regular_file() || f.path().filename() != name) continue;
    objects++;
    EXPECT_TRUE(readFile(f.path()) == big_) << f.path();
  }
  EXPECT_EQ(objects, 1u);
  std::string out = stop(mnt, *pty);
  EXPECT_NE(out.find("fuse: busy " + bigPath_), std::string::npos) << out;
}

// Opens held at once share one backing id; every id is closed with the
// last open that uses it, however many opens come and go.
TEST_F(PassthroughE2E, BackingIDsAreClosedWithTheirLastOpen) {
  std::string mnt = mountDir("mnt");
  auto pty = serve(mnt);
  ASSERT_TRUE(pty);
  if (!passthroughOn(mnt, *pty)) GTEST_SKIP() << "this kernel or process has no FUSE passthrough";
  fs::path big = fs::path(mnt) / "alice" / "big" / "one.bin";
  std::vector<int> held;
  for (int i = 0; i < 10; i++) {
    held.push_back(::open(big.c_str(), O_RDONLY));
    ASSERT_GE(held.back(), 0);
  }
  ASSERT_TRUE(logUntil(*pty, [](const std::string& o) { return backingLog(o).opened.size() >= 10; }))
      << pty->Output();
  std::vector<int> ids = backingLog(pty->Output()).opened;
  EXPECT_EQ(std::set<int>(ids.begin(), ids.end()).size(), 1u) << pty->Output();
  for (int fd : held) ::close(fd);
  for (int i = 0; i < 30; i++) {
    int fd = ::open(big.c_str(), O_RDONLY);
    ASSERT_GE(fd, 0);
    char c;
    EXPECT_EQ(::read(fd, &c, 1), 1);
    ::close(fd);
  }
  auto balanced = [](const std::string& o) {
    BackingLog log = backingLog(o);
    return log.opened.size() == 40 && std::set<int>(log.opened.begin(), log.opened.end()) == log.closed;
  };
  EXPECT_TRUE(logUntil(*pty, balanced)) << pty->Output();
  stop(mnt, *pty);
}

// Without passthrough (turned off here, as where the kernel or the
// process's rights refuse it) the same file is read through the server.
TEST_F(PassthroughE2E, ReadsGoThroughTheServerWithoutPassthrough) {
  SetEnv("TW_FUSE_PASSTHROUGH", "off");
  std::string mnt = mountDir("mnt");
  auto pty = serve(mnt);
  ASSERT_TRUE(pty);
  fs::path big = fs::path(mnt) / "alice" / "big" / "one.bin";
  EXPECT_EQ(readFile(big), big_);
  EXPECT_EQ(readFile(big), big_);
  std::string out = stop(mnt, *pty);
  EXPECT_NE(out.find("fuse: read " + bigPath_), std::string::npos) << out;
  EXPECT_EQ(out.find("fuse: passthrough"), std::string::npos) << out;
}

}  // namespace
}  // namespace tw::e2e
