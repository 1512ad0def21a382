// The queues between the tasks of the local import: the producer's commit
// batches on their way to the publisher, and the blob chunks on their way to
// the upload tasks.
#ifndef TW_GITIMPORT_IMPORT_QUEUE_H_
#define TW_GITIMPORT_IMPORT_QUEUE_H_

#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <deque>
#include <mutex>

#include "base/context.h"
#include "base/err.h"

namespace tw::gitimport {

struct ImportQueueOptions {
  size_t capacity = 1;     // items waiting at most
  int64_t byteBudget = 0;  // bytes sent and not yet Done at most (0: no budget)
  // Receive also ends when the context does; otherwise it hands over what
  // is queued until the queue is closed (a consumer that drains after an
  // error).
  bool stopOnCancel = false;
};

// Send waits for room (a count, and a byte budget that an item larger than
// it passes only when nothing else is in flight) and ends with the context's
// error when the context ends; Receive takes items in order and is false
// once the queue is closed and empty.
template <class T>
class ImportQueue {
 public:
  ImportQueue(const Context& ctx, ImportQueueOptions o)
      : ctx_(ctx), o_(o), reg_(ctx.OnCancel([this] { wake(); })) {}

  Err Send(T item, int64_t bytes = 0) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ctx_.Done() || (q_.size() < o_.capacity && roomFor(bytes)); });
    if (Err e = ctx_.Error()) return e;
    inFlight_ += bytes;
    q_.push_back(std::move(item));
    cv_.notify_all();
    return {};
  }
  bool Receive(T* out) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return (o_.stopOnCancel && ctx_.Done()) || closed_ || !q_.empty(); });
    if ((o_.stopOnCancel && ctx_.Done()) || q_.empty()) return false;
    *out = std::move(q_.front());
    q_.pop_front();
    cv_.notify_all();
    return true;
  }
  // Waits until `bytes` more may be held within the budget (or nothing is
  // in flight): a large item is read only when there is room.
  Err WaitRoom(int64_t bytes) {
    std::unique_lock<std::mutex> lock(mu_);
    cv_.wait(lock, [&] { return ctx_.Done() || roomFor(bytes); });
    return ctx_.Error();
  }
  // The item of that many bytes is done with.
  void Done(int64_t bytes) {
    std::lock_guard<std::mutex> lock(mu_);
    inFlight_ -= bytes;
    cv_.notify_all();
  }
  void Close() {
    std::lock_guard<std::mutex> lock(mu_);
    closed_ = true;
    cv_.notify_all();
  }

 private:
  bool roomFor(int64_t bytes) const {
    return o_.byteBudget <= 0 || inFlight_ == 0 || inFlight_ + bytes <= o_.byteBudget;
  }
  void wake() {
    std::lock_guard<std::mutex> lock(mu_);
    cv_.notify_all();
  }
  Context ctx_;
  ImportQueueOptions o_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<T> q_;
  int64_t inFlight_ = 0;
  bool closed_ = false;
  Context::Registration reg_;
};

}  // namespace tw::gitimport

#endif  // TW_GITIMPORT_IMPORT_QUEUE_H_
