#include "mount/listing_attrs.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tw::mount {
namespace {

using std::chrono::seconds;

// Each case: lookups after bare listings at these seconds, then whether a
// listing at `at` carries files' attributes.
TEST(ListingAttrs, AttributesFollowLookupsOfBareFiles) {
  struct Case {
    std::string name;
    std::vector<int> misses;
    int at;
    bool want;
  };
  const std::vector<Case> cases = {
      {"nothing looked up: bare", {}, 0, false},
      {"a few stray lookups: still bare", {0, 1, 2}, 3, false},
      {"a walk that stats what it lists", {0, 0, 0, 0}, 1, true},
      {"held until the hold after the last", {0, 0, 0, 10}, 39, true},
      {"bare again after the hold", {0, 0, 0, 10}, 41, false},
      {"lookups far apart do not add up", {0, 31, 62, 93}, 94, false},
      {"counting starts again after a gap", {0, 31, 32, 33, 34}, 35, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    ListingAttrs rule;
    auto t0 = ListingAttrs::Clock::time_point(seconds(1000));
    for (int s : c.misses) rule.Missed(t0 + seconds(s));
    EXPECT_EQ(rule.FilesWanted(t0 + seconds(c.at)), c.want);
  }
}

// A folder's listing requests: the C library's least for small folders,
// enough for every entry with its attributes in one request up to a
// megabyte.
TEST(ListingBlockSize, FollowsTheFolderSize) {
  const std::vector<std::pair<size_t, size_t>> cases = {
      {0, 32 << 10},       {40, 32 << 10},        {170, 32 << 10},
      {171, 64 << 10},     {400, 128 << 10},      {5000, 1 << 20},
      {100000, 1 << 20},   {SIZE_MAX, 1 << 20},
  };
  for (const auto& [entries, want] : cases) EXPECT_EQ(ListingBlockSize(entries), want) << entries;
}

}  // namespace
}  // namespace tw::mount
