/*
 * Runs TaskGroup, ParallelFor and TaskThreads on real threads, with short sleeps and counters to
 * see what ran and on which thread. Tasks write to locals captured by reference, through atomics
 * or a mutex where several may run together. The checks rely on Wait and Join: both return after
 * the queued work has ended, so the locals can then be read plainly and go out of scope.
 */
#include "base/tasks.h"

#include <atomic>
#include <condition_variable>
#include <mutex>
#include <set>
#include <stdexcept>

#include <gtest/gtest.h>

namespace tw {
namespace {

using namespace std::chrono_literals;

TEST(TaskGroup, RunsEveryTaskWithinTheLimit) {
  for (int limit : {1, 3, 8}) {
    SCOPED_TRACE(limit);
    TaskGroup g(Context::Background(), limit);
    std::atomic<int> running{0}, maxRunning{0}, done{0};
    std::mutex mu;
    std::set<std::thread::id> threads;
    for (int i = 0; i < 24; ++i) {
      g.Go([&](const Context& ctx) -> Err {
        int now = ++running;
        int seen = maxRunning.load();
        // A failed exchange reloads seen, so the loop ends once this count is stored or another
        // task has stored one at least as high.
        while (now > seen && !maxRunning.compare_exchange_weak(seen, now)) {
        }
        {
          std::lock_guard<std::mutex> lock(mu);
          threads.insert(std::this_thread::get_id());
        }
        std::this_thread::sleep_for(1ms);
        --running;
        ++done;
        return {};
      });
    }
    EXPECT_FALSE(g.Wait());
    EXPECT_EQ(24, done);
    EXPECT_LE(maxRunning, limit);
    EXPECT_LE(threads.size(), static_cast<size_t>(limit));
    EXPECT_TRUE(g.context().Error().Is(Canceled()));  // ended with Wait
  }
}

TEST(TaskGroup, FirstFailureCancelsTheOthers) {
  auto start = Clock::now();
  TaskGroup g(Context::Background(), 2);
  Err otherResult;
  g.Go([&](const Context& ctx) {
    otherResult = ctx.Sleep(1h);
    return otherResult;
  });
  g.Go([](const Context& ctx) -> Err {
    std::this_thread::sleep_for(10ms);
    return MakeError("upload failed");
  });
  std::atomic<int> late{0};
  for (int i = 0; i < 5; ++i) {
    g.Go([&](const Context&) -> Err {
      ++late;
      return {};
    });
  }
  // The failing task stores its error before it cancels the context, so the Canceled that the
  // sleeper then returns comes second and cannot replace "upload failed".
  Err err = g.Wait();
  ASSERT_TRUE(err);
  EXPECT_EQ("upload failed", err.Text());
  EXPECT_TRUE(otherResult.Is(Canceled()));
  EXPECT_EQ(0, late);  // both workers were busy until the failure dropped them
  EXPECT_LT(Clock::now() - start, 10s);
}

TEST(TaskGroup, QueuedTasksAfterAFailureAreDropped) {
  TaskGroup g(Context::Background(), 1);
  std::atomic<int> ran{0};
  g.Go([](const Context&) -> Err { return MakeError("first"); });
  for (int i = 0; i < 10; ++i) {
    g.Go([&](const Context&) -> Err {
      ++ran;
      return MakeError("later");
    });
  }
  EXPECT_EQ("first", g.Wait().Text());
  EXPECT_EQ(0, ran);
  // After Wait, Go would run a task on the calling thread, but it looks for a stored failure first
  // and drops this one.
  g.Go([&](const Context&) -> Err {
    ++ran;
    return {};
  });
  EXPECT_EQ(0, ran);
}

TEST(TaskGroup, ParentCancellationReachesTasks) {
  auto [parent, cancel] = Context::Background().WithCancel();
  TaskGroup g(parent, 2);
  g.Go([](const Context& ctx) { return ctx.Sleep(1h); });
  std::this_thread::sleep_for(5ms);
  cancel();
  EXPECT_TRUE(g.Wait().Is(Canceled()));
}

TEST(TaskGroup, ExceptionsBecomeErrors) {
  TaskGroup g(Context::Background(), 2);
  g.Go([](const Context&) -> Err { throw std::runtime_error("boom"); });
  EXPECT_EQ("task failed: boom", g.Wait().Text());
}

TEST(TaskGroup, NestedGoAndDestructorWaits) {
  std::atomic<int> done{0};
  {
    TaskGroup g(Context::Background(), 0);
    // The destructor may already be waiting when this task calls Go. Before the group is marked
    // closing, nested tasks are queued and drained by the workers; after that, Go runs them right
    // here. Either way 3 nested + 1 outer = 4.
    g.Go([&](const Context&) -> Err {
      for (int i = 0; i < 3; ++i) {
        g.Go([&](const Context&) -> Err {
          std::this_thread::sleep_for(2ms);
          ++done;
          return {};
        });
      }
      ++done;
      return {};
    });
  }
  EXPECT_EQ(4, done);
}

TEST(ParallelFor, VisitsEveryIndexOrStopsAtAFailure) {
  std::atomic<long> sum{0};
  EXPECT_FALSE(ParallelFor(Context::Background(), 100, 4, [&](const Context&, size_t i) -> Err {
    sum += static_cast<long>(i);
    return {};
  }));
  EXPECT_EQ(4950, sum);

  Err err = ParallelFor(Context::Background(), 100, 1, [&](const Context&, size_t i) -> Err {
    if (i == 5) return Errorf("item {}", i);
    return {};
  });
  EXPECT_EQ("item 5", err.Text());
  EXPECT_FALSE(ParallelFor(Context::Background(), 0, 4, [](const Context&, size_t) -> Err { return MakeError("x"); }));
}

// Every task runs at once, even with parked threads about: tasks that wait
// for one another must never queue behind each other.
TEST(TaskThreads, NoTaskWaitsForAnother) {
  TaskThreads pool;
  // Rounds after the first meet fewer parked threads than they have tasks.
  for (int kTasks : {1, 6, 2, 8}) {
    SCOPED_TRACE(kTasks);
    std::mutex mu;
    std::condition_variable cv;
    int arrived = 0;
    std::atomic<int> passed{0};
    for (int i = 0; i < kTasks; ++i) {
      pool.Run([&] {
        std::unique_lock<std::mutex> lock(mu);
        ++arrived;
        cv.notify_all();
        // Waiting releases mu so that others can arrive. If a task were stuck behind this one,
        // arrived would stay below kTasks, the wait would time out and passed would fall short.
        if (cv.wait_for(lock, 5s, [&] { return arrived == kTasks; })) ++passed;
      });
    }
    pool.Join();
    EXPECT_EQ(kTasks, passed);
  }
}

TEST(TaskThreads, AParkedThreadTakesTheNextTask) {
  TaskThreads pool;
  std::thread::id first, second;
  std::atomic<bool> done{false};
  pool.Run([&] {
    first = std::this_thread::get_id();
    done = true;
  });
  // The task sets done before its worker counts itself idle, so both are awaited. A Run in that
  // gap would find no parked thread and start a new one.
  for (int i = 0; i < 5000 && !(done && pool.Idle() == 1); ++i) std::this_thread::sleep_for(1ms);
  ASSERT_EQ(1u, pool.Idle());
  pool.Run([&] { second = std::this_thread::get_id(); });
  pool.Join();
  EXPECT_EQ(first, second);
  EXPECT_EQ(0u, pool.Idle());
}

TEST(TaskThreads, IdleThreadsEndAndJoinWaitsForNestedTasks) {
  TaskThreads pool(1ms);
  std::atomic<int> done{0};
  // This task counts as busy while it queues the nested ones, so Join cannot find the queue empty
  // and nobody busy before they have been queued.
  pool.Run([&] {
    for (int i = 0; i < 3; ++i) {
      pool.Run([&] {
        std::this_thread::sleep_for(2ms);
        ++done;
      });
    }
    ++done;
  });
  pool.Join();
  EXPECT_EQ(4, done);
  // Threads that ended while idle are joined by the next Run.
  std::this_thread::sleep_for(20ms);
  EXPECT_EQ(0u, pool.Idle());
  pool.Run([&] { ++done; });
  pool.Join();
  EXPECT_EQ(5, done);
}

}  // namespace
}  // namespace tw
