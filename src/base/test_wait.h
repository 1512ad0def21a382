// Bounded waits for tests of things that must end (a waiter released, a
// thread woken): a test whose thread never ends fails instead of hanging.
#ifndef TW_BASE_TEST_WAIT_H_
#define TW_BASE_TEST_WAIT_H_

#include <chrono>
#include <condition_variable>
#include <functional>
#include <memory>
#include <mutex>
#include <thread>
#include <utility>

namespace tw {

// A thread a test waits for at most a limit. One that has not ended when
// the test is done is left running: `fn` must own (by value or shared
// pointer) everything it touches.
class BoundedThread {
 public:
  explicit BoundedThread(std::function<void()> fn) : state_(std::make_shared<state>()) {
    thread_ = std::thread([s = state_, fn = std::move(fn)] {
      fn();
      std::lock_guard<std::mutex> lock(s->mu);
      s->done = true;
      s->cv.notify_all();
    });
  }
  BoundedThread(const BoundedThread&) = delete;
  BoundedThread& operator=(const BoundedThread&) = delete;
  ~BoundedThread() {
    if (!thread_.joinable()) return;
    if (ended()) {
      thread_.join();
    } else {
      thread_.detach();
    }
  }

  // Whether the thread ends within `limit` from now; joined when it does.
  bool EndsWithin(std::chrono::milliseconds limit) {
    std::unique_lock<std::mutex> lock(state_->mu);
    if (!state_->cv.wait_for(lock, limit, [&] { return state_->done; })) return false;
    lock.unlock();
    if (thread_.joinable()) thread_.join();
    return true;
  }

 private:
  struct state {
    std::mutex mu;
    std::condition_variable cv;
    bool done = false;
  };
  bool ended() {
    std::lock_guard<std::mutex> lock(state_->mu);
    return state_->done;
  }
  std::shared_ptr<state> state_;
  std::thread thread_;
};

// How long a test waits for something that should end at once.
inline constexpr std::chrono::milliseconds kEndsSoon{10000};

}  // namespace tw

#endif  // TW_BASE_TEST_WAIT_H_
