#include "mount/list_ahead.h"

#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "lazyfs/testing.h"

namespace tw::mount {
namespace {

using lazyfs::testing::File;

TEST(FoldersAfter, FollowTheWalkInPathOrder) {
  // Implied folders; "b" holds a file before its folder "b/c", "b-x" sorts
  // after "b"; "/top" and "/z/empty" hold no file.
  auto m = lazyfs::testing::MustManifest(
      "c", {File("/a/b/f", "h"), File("/a/b/c/g", "h"), File("/a/b/c/d/h", "h"), File("/a/b-x/f", "h"),
            File("/a/e/f", "h"), File("/a/top", "h"), File("/z/f", "h"), lazyfs::testing::Dir("/z/empty")});
  struct Case {
    const char* name;
    const char* dir;
    size_t n;
    std::vector<std::string> want;
  } cases[] = {
      {"own folders first", "/a/b", 2, {"/a/b/c", "/a/b/c/d"}},
      {"then beside and up", "/a/b", 10, {"/a/b/c", "/a/b/c/d", "/a/b-x", "/a/e", "/z", "/z/empty"}},
      {"deepest climbs every level", "/a/b/c/d", 3, {"/a/b-x", "/a/e", "/z"}},
      {"last folder", "/z/empty", 4, {}},
      {"root lists all", "/", 3, {"/a", "/a/b", "/a/b/c"}},
      {"none wanted", "/a", 0, {}},
      {"a file", "/a/top", 4, {}},
      {"unknown", "/nope", 4, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(FoldersAfter(*m, c.dir, c.n), c.want);
  }
}

TEST(ListAheadQueue, NearestFirstAndHeldUntilDone) {
  ListAheadQueue q(3);
  EXPECT_TRUE(q.Push({"/far", 5}));
  EXPECT_TRUE(q.Push({"/near", 1}));
  EXPECT_TRUE(q.Push({"/now", 0, true}));
  EXPECT_FALSE(q.Push({"/more", 0}));  // full
  auto got = q.Pop();
  ASSERT_TRUE(got);
  EXPECT_EQ(got->dir, "/now");
  EXPECT_TRUE(got->walk);
  // Popped but not done: still held, not queued twice.
  EXPECT_FALSE(q.Push({"/now", 0}));
  q.Done("/now");
  EXPECT_TRUE(q.Push({"/now", 1}));
  // Equal ranks keep the order they came in.
  std::vector<std::string> order;
  while (auto next = q.Pop()) order.push_back(next->dir);
  EXPECT_EQ(order, (std::vector<std::string>{"/near", "/now", "/far"}));
  EXPECT_TRUE(q.Empty());
}

TEST(ListAheadQueue, AWalkReachingAWaitingFolderMovesItUp) {
  ListAheadQueue q(2);
  EXPECT_TRUE(q.Push({"/a", 1}));
  EXPECT_TRUE(q.Push({"/b", 2}));
  EXPECT_FALSE(q.Push({"/b", 2}));  // no nearer
  // Full, but /b is only moved: it comes first and keeps the walk mark.
  EXPECT_TRUE(q.Push({"/b", 0, true}));
  EXPECT_FALSE(q.Push({"/b", 1}));
  auto first = q.Pop();
  ASSERT_TRUE(first);
  EXPECT_EQ(first->dir, "/b");
  EXPECT_EQ(first->rank, 0u);
  EXPECT_TRUE(first->walk);
  EXPECT_FALSE(q.Push({"/b", 0, true}));  // being listed
  auto second = q.Pop();
  ASSERT_TRUE(second);
  EXPECT_EQ(second->dir, "/a");
  EXPECT_FALSE(q.Pop());
}

TEST(WalkSignal, ASecondFolderSoonAfterTheFirstIsAWalk) {
  using std::chrono::milliseconds;
  WalkSignal w;
  WalkSignal::Clock::time_point t{};
  EXPECT_FALSE(w.Started(t));  // one folder alone
  EXPECT_TRUE(w.Started(t + milliseconds(5)));
  EXPECT_TRUE(w.Started(t + milliseconds(5) + WalkSignal::kGap));
  // Long after the last one: a new start, not a walk yet.
  EXPECT_FALSE(w.Started(t + milliseconds(6) + 2 * WalkSignal::kGap));
  EXPECT_TRUE(w.Started(t + milliseconds(7) + 2 * WalkSignal::kGap));
}

}  // namespace
}  // namespace tw::mount
