// `tw cache` through the real binary: text and JSON, coded errors, and the
// automatic prune after a command.
#include <fcntl.h>
#include <poll.h>
#include <sys/stat.h>
#include <sys/time.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;
constexpr int64_t kGiB = 1LL << 30;

class CacheE2E : public TwTest {
 protected:
  void SetUp() override { root_ = home() / ".cache" / "tarnwick"; }

  // A sparse object of `size` bytes named by `n`, last used `age` ago.
  std::string object(int n, int64_t size, std::chrono::hours age) {
    std::string digits = std::string(60, 'a') + std::to_string(1000 + n);
    fs::path dir = root_ / "objects" / "sha256" / digits.substr(0, 2) / digits.substr(2, 2);
    fs::create_directories(dir);
    fs::path p = dir / digits;
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0400);
    EXPECT_EQ(::ftruncate(fd, size), 0);
    ::close(fd);
    auto t = std::chrono::system_clock::now() - age;
    time_t secs = std::chrono::system_clock::to_time_t(t);
    struct timeval tv[2] = {{secs, 0}, {secs, 0}};
    ::utimes(p.c_str(), tv);
    return p.string();
  }

  fs::path root_;
};

class CacheCommandE2E : public CacheE2E {};

TEST_F(CacheCommandE2E, StatusOnAFreshMachine) {
  RunResult r = Tw({"cache"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "cache: " + root_.string() +
                       "\nobjects: 0 (0 B)\nlimit: 10.0 GiB (TW_CACHE_MAX)\n"
                       "pinned: 0 (checkpoints and sync conflicts; never pruned)\n");
  EXPECT_TRUE(fs::is_directory(root_ / "objects"));
  EXPECT_TRUE(fs::is_directory(root_ / "tmp"));
  EXPECT_EQ(fs::status(root_).permissions() & fs::perms::all, fs::perms::owner_all);

  SetEnv("TW_CACHE_MAX", "off");
  r = Tw({"cache", "status", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto doc = ParseJSON(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ((*doc)["path"], root_.string());
  EXPECT_EQ((*doc)["max_bytes"], 0);
  EXPECT_EQ((*doc)["objects"], 0);
  EXPECT_EQ((*doc)["pinned"], 0);
}

TEST_F(CacheCommandE2E, PruneTextAndJSON) {
  for (int i = 0; i < 12; i++) object(i, kGiB, std::chrono::hours(8 + i));
  // A fresh stamp: no automatic prune after these commands.
  ::close(::open((root_ / "prune.stamp").c_str(), O_WRONLY | O_CREAT, 0600));
  RunResult r = Tw({"cache", "prune", "--dry-run"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "would remove 4 objects (4.0 GiB) of 12.0 GiB; limit 10.0 GiB\n");

  r = Tw({"cache", "prune", "--json"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  auto doc = ParseJSON(r.out);
  ASSERT_TRUE(doc.ok()) << r.out;
  EXPECT_EQ((*doc)["removed"], 4);
  EXPECT_EQ((*doc)["removed_bytes"], 4 * kGiB);
  EXPECT_EQ((*doc)["dry_run"], false);

  r = Tw({"cache", "prune", "--max", "0"});
  EXPECT_EQ(r.out, "cache limit is off; 8 objects (8.0 GiB) kept\n");
  r = Tw({"cache", "prune"});
  EXPECT_EQ(r.out, "cache is 8.0 GiB, under its 10.0 GiB limit; nothing to prune\n");
}

TEST_F(CacheCommandE2E, Errors) {
  RunResult r = Tw({"cache", "prune", "--max", "2X"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "invalid size \"2X\" (use a number of bytes, or 500M, 10G)\n"
                   "hint: Pass --max as a size such as 2G or 500M.\n");

  r = Tw({"cache", "status", "--json"}, {.env = {{"TW_CACHE_MAX", "lots"}}});
  EXPECT_EQ(r.exitCode, 1);
  auto doc = ParseJSON(r.err);
  ASSERT_TRUE(doc.ok()) << r.err;
  EXPECT_EQ((*doc)["error"]["code"], "invalid_cache_max");

  r = Tw({"cache", "extra"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.err, "unexpected arguments: extra\nhint: Usage: tw cache status|prune\n");
}

// Any command is followed by the hourly automatic prune.
TEST_F(CacheE2E, AutomaticPruneAfterACommand) {
  std::string old = object(1, 4096, std::chrono::hours(10));
  SetEnv("TW_CACHE_MAX", "1K");
  RunResult r = Tw({"version"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(root_ / "prune.stamp"));
  // Within the hour the next command leaves the cache alone.
  std::string next = object(2, 4096, std::chrono::hours(10));
  r = Tw({"version"});
  EXPECT_TRUE(fs::exists(next));
}

// What the pin scan reads could be anything: named pipes, a pin naming
// /dev/zero, a named pipe as the prune stamp. None of them holds a command
// up; each pins nothing and `cache status` reports it once, while a good
// pin beside them still pins.
TEST_F(CacheE2E, PinScanNeverWaitsOnWhatIsNoRegularFile) {
  fs::path mount = home() / ".local/share/tarnwick/mounts/0123456789abcdef";
  for (const char* d : {"tw", "checkpoints", "local"}) fs::create_directories(mount / d);
  std::vector<std::string> fifos = {(mount / "tw/conflicts.json").string(), (mount / "checkpoints/c1.json").string(),
                                    (mount / "local/index").string(), (root_ / "pins/conflicts-0000000000000001").string()};
  fs::create_directories(root_ / "pins");
  for (const auto& f : fifos) ASSERT_EQ(::mkfifo(f.c_str(), 0600), 0) << f;
  WriteFile(root_ / "pins/conflicts-0000000000000002", "/dev/zero");
  std::string kept = object(2, 4096, std::chrono::hours(10));
  fs::path ws = MakeDir("ws");
  fs::create_directories(ws / ".tw");
  WriteFile(ws / ".tw/conflicts.json", R"({"conflicts":[{"path":"/a/x","local_content_hash":"sha256:)" +
                                           fs::path(kept).filename().string() + R"("}]})");
  WriteFile(root_ / "pins/conflicts-0000000000000003", (ws / ".tw/conflicts.json").string());

  RunResult r = Tw({"cache", "status"}, {.timeout = std::chrono::seconds(10)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("pinned: 1 ("), std::string::npos) << r.out;
  std::vector<std::string> want;
  for (const auto& f : fifos) {
    // The layer journal is read by lazyfs, with its own words.
    bool layer = f == (mount / "local/index").string();
    want.push_back(std::string("warning: cache pin scan skipped ") + (layer ? "lazyfs: " : "") + f +
                   " is not a regular file" + (layer ? ": invalid argument" : ""));
  }
  want.push_back("warning: cache pin scan skipped /dev/zero is not a regular file");
  std::vector<std::string> got;
  for (size_t p = 0, nl; (nl = r.err.find('\n', p)) != std::string::npos; p = nl + 1) got.push_back(r.err.substr(p, nl - p));
  std::sort(want.begin(), want.end());
  std::sort(got.begin(), got.end());
  EXPECT_EQ(got, want);

  // The automatic prune after any command runs the same scan, here behind
  // a stamp that is a named pipe: nothing waits, nothing is reported, the
  // unpinned object goes and the pinned one stays.
  std::string old = object(1, 4096, std::chrono::hours(10));
  fs::path stamp = root_ / "prune.stamp";
  fs::remove(stamp);  // the prune after `cache status` stamped it
  ASSERT_EQ(::mkfifo(stamp.c_str(), 0600), 0);
  struct timeval tv[2] = {{1, 0}, {1, 0}};
  ASSERT_EQ(::utimes(stamp.c_str(), tv), 0);
  SetEnv("TW_CACHE_MAX", "1K");
  r = Tw({"version"}, {.timeout = std::chrono::seconds(10)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  EXPECT_FALSE(fs::exists(old));
  EXPECT_TRUE(fs::exists(kept));
}

// A command's text is on its pipe before the automatic prune runs: with a
// large cache to prune, the reader has the text while the last object to
// be removed (the most recently used) is still there.
TEST_F(CacheE2E, OutputIsOnThePipeBeforeTheAutomaticPrune) {
  constexpr int kObjects = 20000;
  fs::path shard = root_ / "objects/sha256/ab/cd";
  fs::create_directories(shard);
  std::string last;
  auto now = std::chrono::system_clock::now();
  for (int i = 0; i < kObjects; i++) {
    std::string name = fmt::format("abcd{:060d}", i);
    last = (shard / name).string();
    int fd = ::open(last.c_str(), O_WRONLY | O_CREAT, 0400);
    ASSERT_GE(fd, 0);
    ASSERT_EQ(::ftruncate(fd, 4096), 0);  // sparse; empty objects weigh nothing to prune
    // Oldest first, all older than the six hours that protect an object.
    time_t secs = std::chrono::system_clock::to_time_t(now - std::chrono::hours(20) + std::chrono::seconds(i));
    struct timespec ts[2] = {{secs, 0}, {secs, 0}};
    ASSERT_EQ(::futimens(fd, ts), 0);
    ::close(fd);
  }
  SetEnv("TW_CACHE_MAX", "1");
  Command cmd = TwCommand({"version"});
  int out[2];
  ASSERT_EQ(::pipe2(out, O_CLOEXEC), 0);
  internal::ChildStreams streams;
  streams.out = out[1];
  auto pid = internal::Spawn(cmd.program, cmd.args, cmd.env, cmd.cwd, streams);
  ::close(out[1]);
  ASSERT_TRUE(pid.ok()) << pid.error().Text();
  struct pollfd pfd = {out[0], POLLIN, 0};
  if (::poll(&pfd, 1, 60000) != 1) {
    internal::KillAndReap(*pid);
    ::close(out[0]);
    FAIL() << "no output within a minute";
  }
  char buf[256];
  ssize_t n = ::read(out[0], buf, sizeof buf);
  bool lastStillThere = fs::exists(last);
  std::string text(buf, n > 0 ? static_cast<size_t>(n) : 0);
  while ((n = ::read(out[0], buf, sizeof buf)) > 0) text.append(buf, static_cast<size_t>(n));
  ::close(out[0]);
  auto status = internal::WaitUntil(*pid, std::chrono::steady_clock::now() + std::chrono::seconds(60));
  if (!status) internal::KillAndReap(*pid);
  ASSERT_TRUE(status.has_value());
  EXPECT_EQ(*status, 0);
  EXPECT_EQ(text.rfind("tw version ", 0), 0u) << text;
  EXPECT_TRUE(lastStillThere) << "the text came only after the prune";
  EXPECT_FALSE(fs::exists(last));  // and the prune did run
}

}  // namespace
}  // namespace tw::e2e
