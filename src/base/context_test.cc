/*
 * Exercises contexts through their public calls: how cancellation, deadlines and values pass from
 * parent to child, and how callbacks and sleeps end. Cancelling runs the registered callbacks on
 * the calling thread before it returns, so children can be checked right after it. Expiry is
 * noticed when a context is asked, not by a timer, so the deadline checks ask or sleep. Some tests
 * add threads to race cancellation against dropped registrations, waits and new children.
 */
#include "base/context.h"

#include <atomic>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(Context, BackgroundIsNeverDone) {
  Context bg = Context::Background();
  EXPECT_FALSE(bg.Error());
  EXPECT_FALSE(bg.Deadline().has_value());
  bool ran = false;
  auto reg = bg.OnCancel([&] { ran = true; });
  EXPECT_FALSE(ran);
  auto start = Clock::now();
  // Background has no node to cancel, so this takes the branch of Sleep that waits on a local
  // condition variable for the full time.
  EXPECT_FALSE(bg.Sleep(5ms));
  EXPECT_GE(Clock::now() - start, 5ms);
}

TEST(Context, CancelFlowsDownNotUp) {
  auto [parent, cancelParent] = Context::Background().WithCancel();
  Context withValue = parent.WithToken("t");
  // The token node has no cancel state of its own, so child registers with parent, the nearest
  // ancestor that has.
  auto [child, cancelChild] = withValue.WithCancel();
  auto [grandchild, cancelGrandchild] = child.WithCancel();
  auto [sibling, cancelSibling] = parent.WithCancel();

  cancelChild();
  EXPECT_TRUE(child.Error().Is(Canceled()));
  EXPECT_TRUE(grandchild.Error().Is(Canceled()));
  EXPECT_FALSE(parent.Error());
  EXPECT_FALSE(sibling.Error());
  EXPECT_FALSE(withValue.Error());

  cancelParent();
  cancelParent();  // twice does nothing
  EXPECT_TRUE(parent.Error().Is(Canceled()));
  EXPECT_TRUE(withValue.Done());
  EXPECT_TRUE(sibling.Done());

  // A child made from a cancelled parent starts cancelled.
  auto [late, cancelLate] = withValue.WithCancel();
  EXPECT_TRUE(late.Error().Is(Canceled()));
}

TEST(Context, Deadlines) {
  auto now = Clock::now();
  auto [outer, c1] = Context::Background().WithDeadline(now + 1h);
  auto [earlier, c2] = outer.WithDeadline(now + 1min);
  auto [later, c3] = outer.WithDeadline(now + 2h);
  EXPECT_EQ(now + 1h, *outer.Deadline());
  EXPECT_EQ(now + 1min, *earlier.Deadline());
  EXPECT_EQ(now + 1h, *later.Deadline());  // a child never outlives its parent
  EXPECT_EQ(now + 1h, *later.WithToken("x").Deadline());
  EXPECT_FALSE(earlier.Error());

  auto [past, c4] = outer.WithDeadline(now - 1s);
  EXPECT_TRUE(past.Error().Is(DeadlineExceeded()));
  // Cancelling after the deadline passed keeps the deadline as the cause.
  c4();
  EXPECT_TRUE(past.Error().Is(DeadlineExceeded()));
  EXPECT_FALSE(outer.Error());

  // An expired parent deadline reaches children made later.
  auto [short1, c5] = Context::Background().WithTimeout(1ms);
  std::this_thread::sleep_for(2ms);
  auto [child, c6] = short1.WithCancel();
  EXPECT_TRUE(child.Error().Is(DeadlineExceeded()));
  // Cancelling the parent now passes its cause down.
  c5();
  // The callback that links child to short1 passes on short1's error, not a plain Canceled().
  EXPECT_TRUE(child.Error().Is(DeadlineExceeded()));
}

TEST(Context, WithoutCancelKeepsValuesOnly) {
  auto [parent, cancel] = Context::Background().WithToken("t").WithTimeout(50ms);
  Context detached = parent.WithoutCancel();
  // The search for a cancellable ancestor stops at the detached node, so child links to nothing
  // above it and ends just through childCancel.
  auto [child, childCancel] = detached.WithCancel();
  cancel();
  EXPECT_TRUE(parent.Done());
  EXPECT_FALSE(detached.Done());
  EXPECT_FALSE(child.Done());
  EXPECT_FALSE(detached.Deadline().has_value());
  EXPECT_EQ(detached.Token(), "t");
  childCancel();
  EXPECT_TRUE(child.Done());
}

TEST(Context, Values) {
  struct Progress {
    int n;
  };
  Context bg = Context::Background();
  EXPECT_EQ(nullptr, bg.Value<Progress>());
  EXPECT_EQ("", bg.Token());
  EXPECT_FALSE(bg.Insecure());

  Context a = bg.WithValue(std::make_shared<const Progress>(Progress{1})).WithToken("secret").WithInsecure(true);
  auto [b, cancel] = a.WithCancel();
  // Values are looked up by type from the node outwards, and each With call makes a new node, so a
  // and b keep theirs.
  Context c = b.WithValue(std::make_shared<const Progress>(Progress{2})).WithInsecure(false);
  EXPECT_EQ(1, a.Value<Progress>()->n);
  EXPECT_EQ(1, b.Value<Progress>()->n);
  EXPECT_EQ(2, c.Value<Progress>()->n);  // the nearest wins
  EXPECT_EQ("secret", c.Token());
  EXPECT_TRUE(b.Insecure());
  EXPECT_FALSE(c.Insecure());
  EXPECT_EQ("", bg.Token());
}

TEST(Context, OnCancel) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  Context valued = ctx.WithToken("x");
  int runs = 0, dropped = 0;
  auto reg = valued.OnCancel([&] { ++runs; });
  {
    auto gone = ctx.OnCancel([&] { ++dropped; });
  }
  Context::Registration moved;
  {
    auto r = ctx.OnCancel([&] { ++runs; });
    // Moving empties r, so its destructor at the end of the block unregisters nothing and the
    // callback lives on in moved.
    moved = std::move(r);
  }
  EXPECT_EQ(0, runs);
  cancel();
  cancel();
  // One run each for reg and moved; the second cancel() returns early because the error is already
  // set.
  EXPECT_EQ(2, runs);
  EXPECT_EQ(0, dropped);

  // Already cancelled: runs at once.
  bool now = false;
  auto late = ctx.OnCancel([&] { now = true; });
  EXPECT_TRUE(now);

  // A deadline does not trigger callbacks.
  auto [timed, c2] = Context::Background().WithTimeout(1ms);
  bool fired = false;
  auto r2 = timed.OnCancel([&] { fired = true; });
  // Sleep shortens the hour to the 1ms deadline and returns without cancelling the node, which is
  // what would run callbacks.
  EXPECT_TRUE(timed.Sleep(1h).Is(DeadlineExceeded()));
  EXPECT_FALSE(fired);
}

TEST(Context, DroppingARegistrationWaitsForItsRunningCallback) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::atomic<bool> started{false}, finished{false};
  std::optional<Context::Registration> reg;
  reg.emplace(ctx.OnCancel([&] {
    started = true;
    std::this_thread::sleep_for(50ms);
    finished = true;
  }));
  std::thread canceller([c = cancel] { c(); });
  while (!started) std::this_thread::yield();
  // Once started is set, the callback has left the map and is running, so reset() has to wait for
  // it rather than just erase it.
  reg.reset();  // must not return while the callback still runs
  EXPECT_TRUE(finished);
  canceller.join();
}

TEST(Context, CallbackMayDropItsOwnRegistration) {
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::optional<Context::Registration> reg;
  bool ran = false;
  reg.emplace(ctx.OnCancel([&] {
    ran = true;
    // Runs on the cancelling thread, which the registration recognises as the runner and so does
    // not wait; waiting for itself would never end.
    reg.reset();
  }));
  cancel();
  EXPECT_TRUE(ran);
  EXPECT_FALSE(reg.has_value());
}

TEST(Context, SleepEndsEarly) {
  auto start = Clock::now();
  auto [ctx, cancel] = Context::Background().WithCancel();
  Context valued = ctx.WithToken("x");
  std::thread t([c = cancel] {
    std::this_thread::sleep_for(20ms);
    c();
  });
  // Also an unbounded wait, which must not overflow.
  EXPECT_TRUE(valued.Sleep(Clock::duration::max()).Is(Canceled()));
  t.join();
  EXPECT_TRUE(ctx.Sleep(1h).Is(Canceled()));

  auto [timed, c2] = Context::Background().WithTimeout(20ms);
  EXPECT_TRUE(timed.Sleep(1h).Is(DeadlineExceeded()));
  EXPECT_LT(Clock::now() - start, 10s);

  auto [live, c3] = Context::Background().WithCancel();
  EXPECT_FALSE(live.Sleep(1ms));
  // A negative time puts the end in the past, so Sleep returns at once, with no error as live is
  // not cancelled.
  EXPECT_FALSE(live.Sleep(-1s));
}

TEST(Context, ConcurrentCancelAndChildren) {
  for (int round = 0; round < 20; ++round) {
    auto [root, cancel] = Context::Background().WithCancel();
    std::atomic<int> seen{0};
    std::vector<std::thread> threads;
    for (int i = 0; i < 4; ++i) {
      threads.emplace_back([&, r = root] {
        for (int k = 0; k < 50; ++k) {
          auto [child, c] = r.WithCancel();
          auto reg = child.OnCancel([&] { ++seen; });
          if (k % 2) c();
          (void)child.Error();
        }
      });
    }
    // May land while the threads still make children, so registering races with the loop that runs
    // callbacks; a child made too late is cancelled inside WithCancel.
    cancel();
    for (auto& t : threads) t.join();
    EXPECT_TRUE(root.Error().Is(Canceled()));
    auto [after, c] = root.WithCancel();
    EXPECT_TRUE(after.Done());
  }
}

}  // namespace
}  // namespace tw
