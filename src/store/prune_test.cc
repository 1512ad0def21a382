// Pruning of the object cache and the command line's prune settings, on
// sparse object files so that gigabytes cost nothing.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>

#include "base/files.h"
#include "store/cache_pins.h"
#include "store/cache_prune.h"
#include "store/content_hash.h"
#include "store/object_cache.h"
#include "store/paths.h"
#include "store/test_tmpdir.h"

namespace tw::store {
namespace {

using testing::AgeSeconds;
using testing::SetAge;
using testing::TempDir;
namespace fs = std::filesystem;
constexpr int64_t kGiB = 1LL << 30;

// A hash whose digits start with `shard` (4 digits) and end with `n`.
std::string hashFor(const std::string& shard, int n) {
  // Always 64 digits: "ab00" with n = 12 gives ab00, 58 zeros and 12. The first four digits pick
  // the shard folders ab/00, so a test decides which objects share a folder.
  std::string digits = shard + std::string(60, '0');
  std::string tail = std::to_string(n);
  digits.replace(64 - tail.size(), tail.size(), tail);
  return "sha256:" + digits;
}

// Puts a sparse object of `size` bytes, last used `age` ago.
void putSparse(const ObjectCache& c, const std::string& hash, int64_t size, std::chrono::seconds age) {
  std::string p = c.Path(hash).value();
  ASSERT_FALSE(MakeDirAll(ParentDir(p), 0700));
  int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0400);
  ASSERT_GE(fd, 0);
  // Growing the file this way sets the size that lstat reports without writing any data.
  ASSERT_EQ(::ftruncate(fd, size), 0);
  ::close(fd);
  // Must come last: ftruncate changes the modification time, which Prune takes as the last use.
  SetAge(p, age);
}

// Whether the object file is there, without refreshing its last-use time.
bool present(const ObjectCache& c, const std::string& hash) { return fs::exists(c.Path(hash).value()); }

void writeFile(const std::string& path, const std::string& data) {
  ASSERT_FALSE(MakeDirAll(ParentDir(path), 0700));
  std::ofstream(path, std::ios::binary) << data;
}

// Gives each test a home folder of its own, with cache_ opened on the root that env_ leads to, so
// objects put through cache_ are those pruneObjectCache(env_, ...) works on. The variables are
// cleared first to keep the calling shell's settings out of the tests.
class PruneTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TW_CLIENT_CACHE_DIR");
    ::unsetenv("TARNWICK_CLIENT_CACHE_DIR");
    ::unsetenv("TW_CACHE_MAX");
    env_.homeDir = tmp_.path();
    // Answers every name with an empty string. A test that needs TW_CACHE_MAX sets it in the
    // process environment instead.
    env_.getenv = [](const std::string&) { return std::string(); };
    cache_ = ObjectCache::New(objectCacheRoot(env_)).value();
  }
  TempDir tmp_;
  RunnerEnv env_;
  ObjectCache cache_;
};

// A limit argument of -1 leaves the limit to the settings, here the default of 10 GiB. The objects
// are 10 to 18 hours old, so it is the limit and not their age that keeps them.
TEST_F(PruneTest, UnderTheLimitNothingGoes) {
  for (int i = 0; i < 9; i++) putSparse(cache_, hashFor("aa00", i), kGiB, std::chrono::hours(10 + i));
  auto run = pruneObjectCache(env_, -1, false).value();
  EXPECT_EQ(run.limit, 10 * kGiB);
  EXPECT_EQ(run.result.Objects, 9);
  EXPECT_EQ(run.result.Bytes, 9 * kGiB);
  EXPECT_EQ(run.result.Removed, 0);
  EXPECT_EQ(cache_.Usage().value().Objects, 9);
}

TEST_F(PruneTest, OverTheLimitOldestGoFirstDownToFourFifths) {
  // Twelve 1 GiB objects, the oldest 18 hours, none pinned.
  for (int i = 0; i < 12; i++) putSparse(cache_, hashFor(i < 6 ? "ab00" : "ab01", i), kGiB, std::chrono::hours(7 + i));
  auto run = pruneObjectCache(env_, -1, false).value();
  // 12 GiB is above the limit of 10 GiB, so the run goes down to 10 / 5 * 4 = 8 GiB, which takes
  // four objects.
  EXPECT_EQ(run.result.Removed, 4);
  EXPECT_EQ(run.result.RemovedBytes, 4 * kGiB);
  // Object i is 7 + i hours old, so the four oldest are 8 to 11 and those below 8 remain.
  for (int i = 0; i < 12; i++) EXPECT_EQ(present(cache_, hashFor(i < 6 ? "ab00" : "ab01", i)), i < 8) << i;
  EXPECT_EQ(cache_.Usage().value().Bytes, 8 * kGiB);
  // The shard that lost some of its objects stays.
  EXPECT_TRUE(fs::exists(cache_.objectsDir() + "/ab/01"));
}

// Objects 1, 2 and 3 are each referenced from a different place: a conflicts file, a checkpoint
// and a layer journal. Object 4 is referenced nowhere and stays only because of its age.
TEST_F(PruneTest, PinnedAndRecentObjectsStay) {
  // A conflicts file of a full workspace, pinned through a pin file.
  std::string ws = tmp_ / "ws/.tw/conflicts.json";
  writeFile(ws, R"({"conflicts":[{"path":"/a/x","base_content_hash":")" + hashFor("cc00", 1) + R"("}]})");
  pinConflictContent(env_, ws);
  // A lazy workspace's checkpoint and layer journal.
  std::string mount = mountStateDir(env_, "0123456789abcdef").value();
  writeFile(mount + "/checkpoints/1.json", R"({"number":1,"edits":[{"op":"upsert","path":"/a/y","content_hash":")" +
                                               hashFor("cc00", 2) + R"("}]})");
  // The second journal line sets /a/w to null, which ends the reference to object 9 made by the
  // first line. Object 3 stays referenced through /a/z.
  writeFile(mount + "/local/index",
            R"({"snapshot":true,"base":"sha256:b","set":{"/a/z":{"k":"ref","h":")" + hashFor("cc00", 3) +
                R"("},"/a/w":{"k":"ref","h":")" + hashFor("cc00", 9) + "\"}}}\n" +
                R"({"set":{"/a/w":null}})" "\n");

  putSparse(cache_, hashFor("cc00", 1), 4 * kGiB, std::chrono::hours(30));
  putSparse(cache_, hashFor("cc00", 2), 4 * kGiB, std::chrono::hours(29));
  putSparse(cache_, hashFor("cc00", 3), 4 * kGiB, std::chrono::hours(28));
  putSparse(cache_, hashFor("cc00", 9), 1 * kGiB, std::chrono::hours(27));  // no longer referenced
  putSparse(cache_, hashFor("cc00", 4), 4 * kGiB, std::chrono::hours(1));   // too recent

  auto run = pruneObjectCache(env_, -1, false).value();
  // Of 17 GiB in all, the run passes over 1, 2 and 3 as pinned, removes 9 and stops at 4, which is
  // too recent. It ends at 16 GiB, above its target of 8: pins and age win over the limit.
  EXPECT_EQ(run.result.Kept, 3);
  EXPECT_EQ(run.result.Removed, 1);
  EXPECT_EQ(run.result.RemovedBytes, kGiB);
  EXPECT_FALSE(present(cache_, hashFor("cc00", 9)));
  for (int i : {1, 2, 3, 4}) EXPECT_TRUE(present(cache_, hashFor("cc00", i))) << i;
}

TEST_F(PruneTest, DryRunRemovesOnlyStaleTemporaryFiles) {
  putSparse(cache_, hashFor("dd00", 1), 3 * kGiB, std::chrono::hours(10));
  putSparse(cache_, hashFor("dd01", 2), 1 * kGiB, std::chrono::hours(9));
  writeFile(cache_.tmpDir() + "/object-stale", "x");
  // The two temporary files lie an hour to either side of the 24-hour cutoff, so only the first
  // may go.
  SetAge(cache_.tmpDir() + "/object-stale", std::chrono::hours(25));
  writeFile(cache_.tmpDir() + "/object-young", "x");
  SetAge(cache_.tmpDir() + "/object-young", std::chrono::hours(23));

  auto dry = pruneObjectCache(env_, 2 * kGiB, true).value();
  // 4 GiB against a limit of 2 GiB: the older object of 3 GiB is enough to get below four fifths
  // of the limit. A dry run reports this removal but leaves the file, as the next check shows.
  EXPECT_EQ(dry.result.Removed, 1);
  EXPECT_EQ(dry.result.RemovedBytes, 3 * kGiB);
  EXPECT_TRUE(present(cache_, hashFor("dd00", 1)));
  EXPECT_FALSE(fs::exists(cache_.tmpDir() + "/object-stale"));
  EXPECT_TRUE(fs::exists(cache_.tmpDir() + "/object-young"));

  // The dry run left both objects in place, so the same call without it must report the same
  // removal.
  auto real = pruneObjectCache(env_, 2 * kGiB, false).value();
  EXPECT_EQ(real.result.Removed, 1);
  // Both shard levels of the removed object go; the other shard stays.
  EXPECT_FALSE(fs::exists(cache_.objectsDir() + "/dd/00"));
  EXPECT_TRUE(fs::exists(cache_.objectsDir() + "/dd/01"));
  // rmdir is tried on dd too, but fails because 01 is still inside.
  EXPECT_TRUE(fs::exists(cache_.objectsDir() + "/dd"));
}

TEST_F(PruneTest, LimitOffAndTargets) {
  putSparse(cache_, hashFor("ee00", 1), 10, std::chrono::hours(10));
  // A limit of 0 turns pruning off; it does not mean that the cache must be emptied.
  auto off = pruneObjectCache(env_, 0, false).value();
  EXPECT_EQ(off.result.Removed, 0);
  // 9 bytes give a target of 4: the 10-byte object must go.
  PruneOptions o;
  o.MaxBytes = 9;
  EXPECT_EQ(cache_.Prune(o).value().Removed, 1);
}

// Follows a pin through its life: made for a conflicts file, kept while the folder of that file
// exists, and dropped by cachePins once the folder is gone.
TEST_F(PruneTest, PinFileOfDeletedWorkspaceIsRemoved) {
  std::string ws = tmp_ / "gone/.tw/conflicts.json";
  writeFile(ws, R"({"conflicts":[{"path":"/a/x","local_content_hash":"sha256:l"}]})");
  pinConflictContent(env_, ws);
  std::string pins = objectCacheRoot(env_) + "/pins";
  ASSERT_EQ(std::distance(fs::directory_iterator(pins), fs::directory_iterator()), 1);
  auto pin = fs::directory_iterator(pins)->path().string();
  EXPECT_EQ(pin.substr(pin.rfind('/') + 1, 10), "conflicts-");
  // The file name is "conflicts-", 10 characters, and 16 more.
  EXPECT_EQ(pin.size() - pin.rfind('/') - 1, 10u + 16u);
  // The pin holds the path of the conflicts file and not the hashes, so the pinned hashes follow
  // that file as it changes.
  EXPECT_EQ(ReadFile(pin).value(), ws);
  EXPECT_EQ(cachePins(env_).count("sha256:l"), 1u);

  fs::remove(ws);  // the workspace keeps its .tw: the pin stays, pinning nothing
  EXPECT_TRUE(cachePins(env_).empty());
  EXPECT_TRUE(fs::exists(pin));
  // Now the .tw folder is gone too, so the next cachePins call removes the pin file itself.
  fs::remove_all(tmp_ / "gone");
  EXPECT_TRUE(cachePins(env_).empty());
  EXPECT_FALSE(fs::exists(pin));
}

// A pin is replaced whole, never written through what stands at its name.
TEST_F(PruneTest, PinFileIsReplacedNotWrittenInPlace) {
  std::string ws = tmp_ / "ws/.tw/conflicts.json";
  writeFile(ws, R"({"conflicts":[{"path":"/a/x","local_content_hash":"sha256:l"}]})");
  pinConflictContent(env_, ws);
  std::string pins = objectCacheRoot(env_) + "/pins";
  auto pin = fs::directory_iterator(pins)->path().string();
  std::string other = tmp_ / "other.txt";
  writeFile(other, "someone else's file");
  // A link to another file takes the pin's place. Writing the pin in place would follow the link
  // and overwrite other.txt.
  fs::remove(pin);
  fs::create_symlink(other, pin);

  pinConflictContent(env_, ws);
  EXPECT_EQ(ReadFile(other).value(), "someone else's file");
  EXPECT_FALSE(fs::is_symlink(pin));
  EXPECT_EQ(ReadFile(pin).value(), ws);
  EXPECT_EQ(cachePins(env_).count("sha256:l"), 1u);
}

// The object of 4096 bytes is above the 1K limit and old enough to go, so whether it is still
// present tells whether a prune ran.
TEST_F(PruneTest, AutomaticPruneAtMostHourly) {
  ::setenv("TW_CACHE_MAX", "1K", 1);
  std::string root = objectCacheRoot(env_);
  putSparse(cache_, hashFor("ff00", 1), 4096, std::chrono::hours(10));
  maybePruneObjectCache(env_);
  EXPECT_FALSE(present(cache_, hashFor("ff00", 1)));
  EXPECT_LT(AgeSeconds(root + "/prune.stamp"), 60);
  struct stat st;
  ::stat((root + "/prune.stamp").c_str(), &st);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  putSparse(cache_, hashFor("ff00", 2), 4096, std::chrono::hours(10));
  maybePruneObjectCache(env_);  // stamp is fresh: nothing happens
  EXPECT_TRUE(present(cache_, hashFor("ff00", 2)));
  // Just past the hour, so the stamp no longer holds back the next run.
  SetAge(root + "/prune.stamp", std::chrono::minutes(61));
  maybePruneObjectCache(env_);
  EXPECT_FALSE(present(cache_, hashFor("ff00", 2)));

  // No cache at all: nothing is created.
  RunnerEnv other{tmp_ / "nobody", env_.getenv};
  maybePruneObjectCache(other);
  EXPECT_FALSE(fs::exists(tmp_ / "nobody"));
  ::unsetenv("TW_CACHE_MAX");
}

// Units are powers of 1024 in either case, with or without B or iB, and spaces are allowed: "1.5K"
// is 1.5 * 1024 = 1536. A fraction of a byte is dropped, so "0.5" gives 0. Signs, hexadecimal,
// words, a unit alone and values beyond int64_t are errors.
TEST(ParseByteSizeTest, Table) {
  struct Case {
    const char* in;
    int64_t want;  // -1: error
  } cases[] = {
      {"10G", 10737418240}, {"10g", 10737418240}, {"10GB", 10737418240}, {"10GiB", 10737418240},
      {"10 gib", 10737418240}, {"1.5K", 1536}, {"2048", 2048}, {"2048B", 2048}, {" 500M ", 524288000},
      {"1T", 1LL << 40}, {"0", 0}, {"1e3", 1000}, {"0.5", 0},
      {"-1G", -1}, {"lots", -1}, {"", -1}, {"G", -1}, {"inf", -1}, {"nan", -1}, {"0x10", -1}, {"1e30", -1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    auto r = parseByteSize(c.in);
    if (c.want < 0) {
      ASSERT_FALSE(r.ok());
      // The message quotes the input as it was given, spaces and all.
      EXPECT_EQ(r.error().Text(), std::string("invalid size \"") + c.in + "\" (use a number of bytes, or 500M, 10G)");
    } else {
      ASSERT_TRUE(r.ok()) << r.error().Text();
      EXPECT_EQ(*r, c.want);
    }
  }
}

// An unset and an empty variable both mean the default of 10 GiB. "off" may have spaces around it
// but must be in lower case, unlike the units of a size.
TEST(ObjectCacheLimitTest, Environment) {
  RunnerEnv env;
  struct Case {
    const char* value;
    int64_t want;  // -1: error
  } cases[] = {{nullptr, 10 * kGiB}, {"", 10 * kGiB}, {" off ", 0}, {"OFF", -1}, {"2G", 2 * kGiB}, {"-5", -1}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.value ? c.value : "(unset)");
    // A null value stands for an unset variable, a case apart from the empty string.
    if (c.value) {
      ::setenv("TW_CACHE_MAX", c.value, 1);
    } else {
      ::unsetenv("TW_CACHE_MAX");
    }
    auto r = objectCacheLimit(env);
    EXPECT_EQ(r.ok() ? *r : -1, c.want);
  }
  ::unsetenv("TW_CACHE_MAX");
}

}  // namespace
}  // namespace tw::store
