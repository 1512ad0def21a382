// The cache commands' run functions: text and JSON, limits, coded errors.
#include "store/cache_cmd.h"

#include <fcntl.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <filesystem>
#include <sstream>

#include "base/coded_error.h"
#include "base/files.h"
#include "store/cache_prune.h"
#include "store/paths.h"
#include "store/test_tmpdir.h"
#include "store/text.h"

namespace tw::store {
namespace {

using testing::SetAge;
using testing::TempDir;
// Calls the run functions directly, with a runner whose home is a temporary directory and whose
// output is a string stream, and compares the exact text, JSON or error. object() plants files of
// whole GiB that have a length but no written data, so limits of many gigabytes can be tested.
// Some tests set TW_CACHE_MAX in the process environment, so the fixture clears it both before and
// after. HumanBytes is tested at the end without the fixture.
constexpr int64_t kGiB = 1LL << 30;

class CacheCmdTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::unsetenv("TW_CLIENT_CACHE_DIR");
    ::unsetenv("TARNWICK_CLIENT_CACHE_DIR");
    ::unsetenv("TW_CACHE_MAX");
    // Together with the unset directory variables, this keeps the commands off the real cache of
    // whoever runs the tests.
    r_.Home = tmp_.path();
    r_.Env = std::map<std::string, std::string>{};
    r_.Stdout = &out_;
    // This has to match the default place under the home: object() writes here directly, while the
    // commands work the path out for themselves.
    root_ = tmp_.path() + "/.cache/tarnwick";
  }
  void TearDown() override { ::unsetenv("TW_CACHE_MAX"); }

  // A sparse object of `gib` GiB named by `n`, last used `age` ago.
  void object(int n, int64_t gib, std::chrono::seconds age) {
    auto c = ObjectCache::New(root_).value();
    // Sixty zeros and four digits make the 64 digits of a hash. The file's bytes do not match that
    // name, which is fine only because these tests never read an object back.
    std::string digits = std::string(60, '0') + fmt::format("{:04d}", n);
    std::string p = c.Path("sha256:" + digits).value();
    ASSERT_FALSE(MakeDirAll(ParentDir(p), 0700));
    int fd = ::open(p.c_str(), O_WRONLY | O_CREAT, 0400);
    // Setting the length writes no data, so a file system with sparse files gives it next to no
    // disk space.
    ASSERT_EQ(::ftruncate(fd, gib * kGiB), 0);
    ::close(fd);
    SetAge(p, age);
  }
  std::string text() {
    std::string s = out_.str();
    // Emptying the stream lets each check see only what was printed since the last one.
    out_.str("");
    return s;
  }

  TempDir tmp_;
  std::ostringstream out_;
  cli::Runner r_;
  cli::Options opts_;
  std::string root_;
};

TEST_F(CacheCmdTest, StatusOfAFreshMachine) {
  ASSERT_FALSE(runCacheStatus(r_, opts_));
  EXPECT_EQ(text(), "cache: " + root_ +
                        "\nobjects: 0 (0 B)\nlimit: 10.0 GiB (TW_CACHE_MAX)\n"
                        "pinned: 0 (checkpoints and sync conflicts; never pruned)\n");
  // The empty string stands for the root itself; a status alone is enough to create all three
  // directories.
  for (const char* d : {"", "/objects", "/tmp"}) EXPECT_TRUE(std::filesystem::is_directory(root_ + d)) << d;

  opts_.Format = "json";
  ::setenv("TW_CACHE_MAX", "off", 1);
  ASSERT_FALSE(runCacheStatus(r_, opts_));
  // A limit that is off appears as 0 in JSON, where the text form prints "off".
  EXPECT_EQ(text(), "{\n  \"bytes\": 0,\n  \"max_bytes\": 0,\n  \"objects\": 0,\n  \"path\": \"" + root_ +
                        "\",\n  \"pinned\": 0\n}\n");
}

TEST_F(CacheCmdTest, PruneTexts) {
  // The ages run from 10 to 18 hours, all past the six-hour protection, so only the size, 9 GiB
  // against 10, keeps these objects.
  for (int i = 0; i < 9; i++) object(i, 1, std::chrono::hours(10 + i));
  ASSERT_FALSE(runCachePrune(r_, opts_, "", false));
  EXPECT_EQ(text(), "cache is 9.0 GiB, under its 10.0 GiB limit; nothing to prune\n");

  for (int i = 9; i < 12; i++) object(i, 1, std::chrono::hours(10 + i));
  ASSERT_FALSE(runCachePrune(r_, opts_, "", true));
  // Pruning aims at four fifths of the limit, 8 GiB, so 4 of the 12 objects go. The real run that
  // follows reports the same numbers, which shows the dry run removed nothing.
  EXPECT_EQ(text(), "would remove 4 objects (4.0 GiB) of 12.0 GiB; limit 10.0 GiB\n");
  ASSERT_FALSE(runCachePrune(r_, opts_, "", false));
  EXPECT_EQ(text(), "removed 4 objects (4.0 GiB) of 12.0 GiB; limit 10.0 GiB\n");

  // Everything left is recent: the cache stays above a lower limit.
  for (int i = 0; i < 12; i++) object(i, 1, std::chrono::hours(1));
  ASSERT_FALSE(runCachePrune(r_, opts_, "2G", false));
  EXPECT_EQ(text(), "removed 0 objects (0 B) of 12.0 GiB; limit 2.0 GiB\n"
                    "still 12.0 GiB: the rest was used in the last 6h0m0s or is pinned\n");

  ASSERT_FALSE(runCachePrune(r_, opts_, "0", false));
  EXPECT_EQ(text(), "cache limit is off; 12 objects (12.0 GiB) kept\n");

  opts_.Format = "json";
  // Sizes use binary units: 11G is 11 times 1073741824, or 11811160064 bytes.
  ASSERT_FALSE(runCachePrune(r_, opts_, "11G", true));
  EXPECT_EQ(text(), "{\n  \"bytes\": 12884901888,\n  \"dry_run\": true,\n  \"max_bytes\": 11811160064,\n"
                    "  \"objects\": 12,\n  \"pinned\": 0,\n  \"removed\": 0,\n  \"removed_bytes\": 0\n}\n");
}

TEST_F(CacheCmdTest, InvalidSizes) {
  struct Case {
    const char* name;
    const char* env;
    const char* max;
    bool status;
    // An empty code marks a case whose error must be a plain one: prune passes on a bad
    // TW_CACHE_MAX unwrapped, while status adds a code and hint.
    std::string code, message, hint;
  } cases[] = {
      {"status, bad TW_CACHE_MAX", "lots", "", true, "invalid_cache_max",
       "invalid size \"lots\" (use a number of bytes, or 500M, 10G)", "Set TW_CACHE_MAX to a size such as 10G, or off."},
      {"status, negative TW_CACHE_MAX", "-1G", "", true, "invalid_cache_max",
       "invalid size \"-1G\" (use a number of bytes, or 500M, 10G)", "Set TW_CACHE_MAX to a size such as 10G, or off."},
      {"prune, bad --max", "", "2X", false, "invalid_cache_max",
       "invalid size \"2X\" (use a number of bytes, or 500M, 10G)", "Pass --max as a size such as 2G or 500M."},
      {"prune, bad TW_CACHE_MAX", "lots", "", false, "", "invalid size \"lots\" (use a number of bytes, or 500M, 10G)",
       ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ::setenv("TW_CACHE_MAX", c.env, 1);
    Err e = c.status ? runCacheStatus(r_, opts_) : runCachePrune(r_, opts_, c.max, false);
    ASSERT_TRUE(e);
    auto coded = AsError(e);
    if (c.code.empty()) {
      EXPECT_FALSE(coded);
      EXPECT_EQ(e.Text(), c.message);
    } else {
      ASSERT_TRUE(coded);
      EXPECT_EQ(coded->Code, c.code);
      EXPECT_EQ(coded->Message, c.message);
      EXPECT_EQ(coded->Hint, c.hint);
    }
  }
}

// 1023 is the last value shown in bytes and 1024 the first in KiB; above that there is one
// decimal, so 1536 / 1024 prints as 1.5. Negative numbers stay in bytes.
TEST(HumanBytesTest, Units) {
  const struct {
    int64_t n;
    const char* want;
  } cases[] = {{0, "0 B"},           {1023, "1023 B"},         {1024, "1.0 KiB"}, {1536, "1.5 KiB"},
               {1 << 20, "1.0 MiB"}, {1LL << 30, "1.0 GiB"}, {-5, "-5 B"}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    EXPECT_EQ(HumanBytes(c.n), c.want);
  }
}

}  // namespace
}  // namespace tw::store
