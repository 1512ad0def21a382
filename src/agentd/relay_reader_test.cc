// The stream reader that hands the reading on: claimed work runs on the
// thread that read its message while another thread reads on, one read at a
// time, and the end of the stream is seen without waiting for the work.
#include "agentd/relay_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <thread>
#include <vector>

#include "base/tasks.h"

namespace tw::agentd {
namespace {

using namespace std::chrono_literals;

// A scripted stream of integers 1..n; 0 is "nothing read".
struct RelayScript {
  int n = 0;
  int next = 1;
  std::atomic<int> reading{0};
  std::atomic<bool> overlapped{false};
  std::mutex mu;
  std::condition_variable cv;
  std::vector<int> handled;
  std::vector<int> worked;
  std::vector<std::thread::id> readBy;  // by message

  bool read(int& m) {
    if (reading.fetch_add(1) != 0) overlapped = true;
    std::this_thread::sleep_for(100us);
    bool ok = next <= n;
    if (ok) {
      m = next++;
      std::lock_guard<std::mutex> lock(mu);
      readBy[m] = std::this_thread::get_id();
    }
    reading.fetch_sub(1);
    return ok;
  }
  void handle(int m) {
    std::lock_guard<std::mutex> lock(mu);
    handled.push_back(m);
    cv.notify_all();
  }
  bool waitHandled(int m) {
    std::unique_lock<std::mutex> lock(mu);
    return cv.wait_for(lock, 10s, [&] {
      for (int h : handled) {
        if (h == m) return true;
      }
      return false;
    });
  }
};

std::shared_ptr<RelayReader<int>> relayOver(TaskThreads& tasks, RelayScript& s,
                                            std::function<std::function<void()>(int)> claim) {
  s.readBy.assign(s.n + 1, std::thread::id());
  return RelayReader<int>::Make([&tasks](std::function<void()> fn) { tasks.Run(std::move(fn)); },
                                [&s](int& m) { return s.read(m); }, std::move(claim),
                                [&s](const int& m) { s.handle(m); });
}

TEST(RelayReader, ClaimedWorkRunsOnItsReaderWhileTheStreamIsReadOn) {
  TaskThreads tasks;
  RelayScript s;
  s.n = 4;
  std::atomic<bool> sawLater{false};
  std::thread::id workedOn;
  auto r = relayOver(tasks, s, [&](int m) -> std::function<void()> {
    if (m != 2) return nullptr;
    return [&] {
      workedOn = std::this_thread::get_id();
      // A turn still running: the messages behind it are read and handled
      // meanwhile (a cancel reaches it).
      sawLater = s.waitHandled(4);
      std::lock_guard<std::mutex> lock(s.mu);
      s.worked.push_back(2);
    };
  });
  r->Start();
  r->Wait();
  tasks.Join();
  EXPECT_TRUE(sawLater);
  EXPECT_EQ(s.handled, (std::vector<int>{1, 3, 4}));
  EXPECT_EQ(s.worked, (std::vector<int>{2}));
  EXPECT_EQ(workedOn, s.readBy[2]);
  EXPECT_NE(s.readBy[3], s.readBy[2]);
}

TEST(RelayReader, TheEndOfTheStreamIsSeenWhileClaimedWorkStillRuns) {
  TaskThreads tasks;
  RelayScript s;
  s.n = 2;
  std::mutex gateMu;
  std::condition_variable gateCv;
  bool open = false;
  std::atomic<bool> workDone{false};
  auto r = relayOver(tasks, s, [&](int m) -> std::function<void()> {
    if (m != 1) return nullptr;
    return [&] {
      std::unique_lock<std::mutex> lock(gateMu);
      gateCv.wait_for(lock, 10s, [&] { return open; });
      workDone = true;
    };
  });
  r->Start();
  r->Wait();
  // The connection's clean-up does not wait for a running turn.
  EXPECT_FALSE(workDone);
  {
    std::lock_guard<std::mutex> lock(gateMu);
    open = true;
  }
  gateCv.notify_all();
  tasks.Join();
  EXPECT_TRUE(workDone);
  EXPECT_EQ(s.handled, (std::vector<int>{2}));
}

TEST(RelayReader, ReadsNeverOverlapAndEveryMessageIsTakenOnce) {
  TaskThreads tasks;
  RelayScript s;
  s.n = 60;
  auto r = relayOver(tasks, s, [&](int m) -> std::function<void()> {
    if (m % 3 != 0) return nullptr;
    return [&s, m] {
      std::this_thread::sleep_for(200us);
      std::lock_guard<std::mutex> lock(s.mu);
      s.worked.push_back(m);
    };
  });
  r->Start();
  r->Wait();
  tasks.Join();
  EXPECT_FALSE(s.overlapped);
  std::vector<int> handledWant;
  for (int m = 1; m <= s.n; ++m) {
    if (m % 3 != 0) handledWant.push_back(m);
  }
  EXPECT_EQ(s.handled, handledWant);
  std::sort(s.worked.begin(), s.worked.end());
  std::vector<int> workedWant;
  for (int m = 3; m <= s.n; m += 3) workedWant.push_back(m);
  EXPECT_EQ(s.worked, workedWant);
}

}  // namespace
}  // namespace tw::agentd
