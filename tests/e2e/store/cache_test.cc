// `tw cache` through the real binary: text and JSON, coded errors, and the
// automatic prune after a command.
#include <fcntl.h>
#include <sys/time.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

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

}  // namespace
}  // namespace tw::e2e
