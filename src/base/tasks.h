// A group of tasks on a bounded number of threads that stops at the first
// failure, like Go's errgroup with WithContext and SetLimit.
#ifndef TW_BASE_TASKS_H_
#define TW_BASE_TASKS_H_

#include <condition_variable>
#include <cstddef>
#include <deque>
#include <functional>
#include <mutex>
#include <thread>
#include <vector>

#include "base/context.h"
#include "base/err.h"

namespace tw {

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

// Runs fn(ctx, i) for i in [0, n) on at most `limit` threads; the first
// failure cancels the rest and is returned.
Err ParallelFor(const Context& parent, size_t n, int limit, const std::function<Err(const Context&, size_t)>& fn);

}  // namespace tw

#endif  // TW_BASE_TASKS_H_
