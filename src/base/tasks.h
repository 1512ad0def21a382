// A group of tasks on a bounded number of threads that stops at the first
// failure, like Go's errgroup with WithContext and SetLimit.
#ifndef TW_BASE_TASKS_H_
#define TW_BASE_TASKS_H_

#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/err.h"

namespace tw {

// The processors this process may run on (its affinity), at least 1.
int AvailableProcessors();

class TaskGroup {
 public:
  using Task = std::function<Err(const Context&)>;

  // At most `limit` tasks run at once, each on one of at most `limit`
  // threads started as needed (limit < 1 means one per processor).
  TaskGroup(const Context& parent, int limit);
  ~TaskGroup();  // waits for the tasks
  TaskGroup(const TaskGroup&) = delete;
  TaskGroup& operator=(const TaskGroup&) = delete;

  // The context the tasks get: cancelled by the first failure, by the
  // parent, and when Wait returns.
  const Context& context() const { return ctx_; }

  // Queues a task. After a failure, tasks that have not started yet are
  // dropped; a task that throws counts as failed.
  void Go(Task task);

  // Waits for every queued task and returns the first failure.
  Err Wait();

 private:
  void worker();
  void runOne(Task& task);

  Context ctx_;
  Context::CancelFunc cancel_;
  size_t limit_;

  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Task> queue_;
  std::vector<std::thread> threads_;
  size_t idle_ = 0;
  bool closing_ = false;
  Err first_;
};

// Runs every task at once on a thread of its own, like a detached thread
// per task, but a thread that has finished its task stays parked for a
// while and takes the next one: a steady stream of short tasks costs a
// wake-up instead of a thread start (and a fresh stack) each. No task ever
// waits for another: with no parked thread free a new one starts.
class TaskThreads {
 public:
  explicit TaskThreads(std::chrono::milliseconds idleLimit = std::chrono::seconds(60)) : idleLimit_(idleLimit) {}
  ~TaskThreads() { Join(); }
  TaskThreads(const TaskThreads&) = delete;
  TaskThreads& operator=(const TaskThreads&) = delete;

  void Run(std::function<void()> task);
  // Waits for every task, those started meanwhile by tasks too, and ends
  // the threads. Run may be used again afterwards.
  void Join();
  // Threads parked for a task (tests).
  size_t Idle() const;

 private:
  void worker();
  void reapLocked();

  std::chrono::milliseconds idleLimit_;
  mutable std::mutex mu_;
  std::condition_variable cv_;      // workers: a task, or stop
  std::condition_variable doneCv_;  // Join: tasks done, threads ended
  std::deque<std::function<void()>> queue_;
  std::map<std::thread::id, std::thread> threads_;
  std::vector<std::thread::id> exited_;  // ended, not yet joined
  size_t idle_ = 0;
  size_t busy_ = 0;
  size_t live_ = 0;
  bool stopping_ = false;
};

// Runs fn(ctx, i) for i in [0, n) on at most `limit` threads; the first
// failure cancels the rest and is returned.
Err ParallelFor(const Context& parent, size_t n, int limit, const std::function<Err(const Context&, size_t)>& fn);

}  // namespace tw

#endif  // TW_BASE_TASKS_H_
