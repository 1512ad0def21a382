// Task groups: a lazily grown pool of worker threads over one queue; task
// threads that are reused while they stay parked.
#include "base/tasks.h"

#include <sched.h>

#include <exception>

namespace tw {

int AvailableProcessors() {
  cpu_set_t set;
  if (::sched_getaffinity(0, sizeof set, &set) == 0) {
    int n = CPU_COUNT(&set);
    if (n > 0) return n;
  }
  return static_cast<int>(std::max(1u, std::thread::hardware_concurrency()));
}

TaskGroup::TaskGroup(const Context& parent, int limit) : ctx_(parent), limit_(limit > 0 ? limit : 0) {
  auto [ctx, cancel] = parent.WithCancel();
  ctx_ = ctx;
  cancel_ = cancel;
  if (limit_ == 0) limit_ = std::max(1u, std::thread::hardware_concurrency());
}

TaskGroup::~TaskGroup() { (void)Wait(); }

void TaskGroup::Go(Task task) {
  std::unique_lock<std::mutex> lock(mu_);
  if (first_) return;
  if (closing_) {
    // Wait has already returned: run it here, so nothing is lost.
    lock.unlock();
    runOne(task);
    return;
  }
  queue_.push_back(std::move(task));
  if (idle_ == 0 && threads_.size() < limit_) {
    threads_.emplace_back([this] { worker(); });
  } else {
    cv_.notify_one();
  }
}

void TaskGroup::runOne(Task& task) {
  Err err;
  try {
    err = task(ctx_);
  } catch (const std::exception& e) {
    err = Errorf("task failed: {}", e.what());
  } catch (...) {
    err = MakeError("task failed: unknown exception");
  }
  if (!err) return;
  bool first = false;
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (!first_) {
      first_ = err;
      first = true;
      queue_.clear();
    }
  }
  if (first) cancel_();
}

void TaskGroup::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (queue_.empty()) {
      if (closing_) return;
      ++idle_;
      cv_.wait(lock, [this] { return !queue_.empty() || closing_; });
      --idle_;
      continue;
    }
    Task task = std::move(queue_.front());
    queue_.pop_front();
    lock.unlock();
    runOne(task);
    task = nullptr;  // drop its captures outside the lock
    lock.lock();
  }
}

Err TaskGroup::Wait() {
  std::vector<std::thread> threads;
  {
    std::lock_guard<std::mutex> lock(mu_);
    closing_ = true;
    threads.swap(threads_);
  }
  cv_.notify_all();
  for (auto& t : threads) t.join();
  cancel_();
  std::lock_guard<std::mutex> lock(mu_);
  return first_;
}

Err ParallelFor(const Context& parent, size_t n, int limit, const std::function<Err(const Context&, size_t)>& fn) {
  TaskGroup group(parent, limit);
  for (size_t i = 0; i < n; ++i) {
    group.Go([&fn, i](const Context& ctx) { return fn(ctx, i); });
  }
  return group.Wait();
}

void TaskThreads::Run(std::function<void()> task) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    reapLocked();
    queue_.push_back(std::move(task));
    // Each queued task has a parked thread of its own or gets a new one.
    if (queue_.size() > idle_) {
      ++live_;
      std::thread t([this] { worker(); });
      threads_.emplace(t.get_id(), std::move(t));
      return;
    }
  }
  // Woken after the lock is let go: a thread woken under it would find the
  // lock held and sleep again, and the caller would wake it twice.
  cv_.notify_one();
}

void TaskThreads::worker() {
  std::unique_lock<std::mutex> lock(mu_);
  for (;;) {
    if (!queue_.empty()) {
      std::function<void()> task = std::move(queue_.front());
      queue_.pop_front();
      ++busy_;
      lock.unlock();
      task();
      task = nullptr;  // what it holds goes before the task counts as done
      lock.lock();
      --busy_;
      if (busy_ == 0 && queue_.empty()) doneCv_.notify_all();
      continue;
    }
    if (stopping_) break;
    ++idle_;
    bool woken = cv_.wait_for(lock, idleLimit_, [&] { return !queue_.empty() || stopping_; });
    --idle_;
    if (!woken) break;
  }
  --live_;
  exited_.push_back(std::this_thread::get_id());
  doneCv_.notify_all();
}

void TaskThreads::reapLocked() {
  // These threads have left worker() and need nothing more of the lock.
  for (const auto& id : exited_) {
    auto it = threads_.find(id);
    if (it == threads_.end()) continue;
    it->second.join();
    threads_.erase(it);
  }
  exited_.clear();
}

void TaskThreads::Join() {
  std::unique_lock<std::mutex> lock(mu_);
  doneCv_.wait(lock, [&] { return queue_.empty() && busy_ == 0; });
  stopping_ = true;
  cv_.notify_all();
  doneCv_.wait(lock, [&] { return live_ == 0; });
  reapLocked();
  stopping_ = false;
}

size_t TaskThreads::Idle() const {
  std::lock_guard<std::mutex> lock(mu_);
  return idle_;
}

}  // namespace tw
