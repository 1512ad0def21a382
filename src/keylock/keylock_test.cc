/*
 * Exercises the per-key lock with real threads and short timeouts. The tests take a key, let a
 * second caller wait for it, and then end the wait by a release, a cancel or a deadline. Refs()
 * tells a test when another thread has joined the queue, so no test has to guess with a sleep how
 * long that takes. The tests that end with nobody on a key also check that Keys() is back to 0.
 */
#include "keylock/keylock.h"

#include <atomic>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace tw::keylock {
namespace {

using namespace std::chrono_literals;

// Waits (briefly yielding) until `n` callers hold or wait for `key`.
void waitRefs(const Locker& l, const std::string& key, int n) {
  while (l.Refs(key) != n) std::this_thread::sleep_for(1ms);
}

TEST(KeylockTest, SameKeyWaitsForTheRelease) {
  Locker l;
  auto first = l.LockContext(Context::Background(), "img");
  ASSERT_TRUE(first.ok());

  // A waiter that gives up hands back its own reference only: the count goes from 2 to 1, and the
  // holder still has the lock.
  auto [ctx, cancel] = Context::Background().WithTimeout(20ms);
  auto timedOut = l.LockContext(ctx, "img");
  ASSERT_FALSE(timedOut.ok());
  EXPECT_TRUE(timedOut.error().Is(DeadlineExceeded())) << timedOut.error().Text();
  EXPECT_EQ(l.Refs("img"), 1);

  // The flag is set before the first release runs, so a waiter that got the lock in turn must read
  // true. sawRelease can be a plain bool because it is read only after join.
  std::atomic<bool> released{false};
  bool sawRelease = false;
  std::thread waiter([&] {
    auto second = l.LockContext(Context::Background(), "img");
    sawRelease = released.load();
    ASSERT_TRUE(second.ok());
    (*second)();
  });
  // Two references mean the holder plus the thread, so the release below happens with the second
  // caller already counted.
  waitRefs(l, "img", 2);
  released = true;
  (*first)();
  waiter.join();
  EXPECT_TRUE(sawRelease);
  EXPECT_EQ(l.Keys(), 0u);
}

TEST(KeylockTest, DifferentKeysDoNotWait) {
  Locker l;
  auto a = l.LockContext(Context::Background(), "a");
  auto b = l.LockContext(Context::Background(), "b");
  ASSERT_TRUE(a.ok());
  ASSERT_TRUE(b.ok());
  EXPECT_EQ(l.Keys(), 2u);
  (*a)();
  (*b)();
  EXPECT_EQ(l.Keys(), 0u);
}

TEST(KeylockTest, CancelledWaiterLeavesNoEntry) {
  Locker l;
  auto holder = l.LockContext(Context::Background(), "k");
  ASSERT_TRUE(holder.ok());
  auto [ctx, cancel] = Context::Background().WithCancel();
  Err got;
  std::thread waiter([&, c = ctx] {
    auto r = l.LockContext(c, "k");
    if (r.ok()) (*r)();
    else got = r.error();
  });
  // Cancelling only after the thread is counted makes it a waiter on a held key; on a free key
  // LockContext would succeed without looking at the context.
  waitRefs(l, "k", 2);
  cancel();
  waiter.join();
  EXPECT_TRUE(got.Is(Canceled())) << got.Text();
  EXPECT_EQ(l.Refs("k"), 1);  // the holder keeps the lock

  auto [ctx2, cancel2] = Context::Background().WithTimeout(10ms);
  EXPECT_FALSE(l.LockContext(ctx2, "k").ok());
  (*holder)();
  EXPECT_EQ(l.Keys(), 0u);
  // A context that has ended: either outcome is allowed, but nothing stays.
  auto r = l.LockContext(ctx, "k");
  // The context is looked at only while the key is held, so a free key is granted here even though
  // ctx was cancelled, and the grant has to be released.
  if (r.ok()) (*r)();
  EXPECT_EQ(l.Keys(), 0u);
}

TEST(KeylockTest, SecondReleaseDoesNothing) {
  Locker l;
  auto a = l.LockContext(Context::Background(), "k");
  ASSERT_TRUE(a.ok());
  (*a)();
  auto c = l.LockContext(Context::Background(), "k");
  ASSERT_TRUE(c.ok());
  (*a)();  // must not free c's lock
  // Each grant has its own once flag, and a's is already set, so the second call returns before it
  // touches the entry that c now holds.
  EXPECT_EQ(l.Refs("k"), 1);
  auto [ctx, cancel] = Context::Background().WithTimeout(10ms);
  auto d = l.LockContext(ctx, "k");
  EXPECT_FALSE(d.ok());
  (*c)();
  (*c)();
  EXPECT_EQ(l.Keys(), 0u);
  auto e = l.LockContext(Context::Background(), "k");
  ASSERT_TRUE(e.ok());
  (*e)();
}

TEST(KeylockTest, NotReentrant) {
  Locker l;
  auto a = l.LockContext(Context::Background(), "k");
  ASSERT_TRUE(a.ok());
  auto [ctx, cancel] = Context::Background().WithTimeout(10ms);
  auto again = l.LockContext(ctx, "k");
  ASSERT_FALSE(again.ok());
  EXPECT_TRUE(again.error().Is(DeadlineExceeded()));
  (*a)();
}

// Many callers on a few keys: one holder per key at a time, and the map is
// empty once all have gone, including the ones that gave up.
TEST(KeylockTest, ContentionKeepsExclusionAndEmptiesTheMap) {
  Locker l;
  constexpr int kKeys = 3;
  std::atomic<int> inside[kKeys] = {};
  std::atomic<bool> overlap{false};
  std::vector<std::thread> threads;
  // Twelve threads do 200 rounds each over three keys. Every fifth round waits 50us at most, so
  // grants and timeouts mix on the same entries.
  for (int t = 0; t < 12; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 200; ++i) {
        int k = (t + i) % kKeys;
        Context ctx = Context::Background();
        Context::CancelFunc cancel;
        if (i % 5 == 0) std::tie(ctx, cancel) = Context::Background().WithTimeout(50us);
        auto r = l.LockContext(ctx, "key" + std::to_string(k));
        if (!r.ok()) continue;
        // fetch_add gives the count before the add, so anything but 0 means another thread is
        // inside the same key.
        if (inside[k].fetch_add(1) != 0) overlap = true;
        std::this_thread::yield();
        inside[k].fetch_sub(1);
        (*r)();
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_FALSE(overlap);
  EXPECT_EQ(l.Keys(), 0u);
}

}  // namespace
}  // namespace tw::keylock
