#include "keylock/keylock.h"

#include <atomic>

namespace tw::keylock {

void Locker::unref(const std::string& key, const std::shared_ptr<Entry>& e) {
  if (--e->refs == 0) locks_.erase(key);
}

Result<Locker::Release> Locker::LockContext(const Context& ctx, const std::string& key) {
  std::shared_ptr<Entry> e;
  {
    std::lock_guard<std::mutex> lock(mu_);
    auto& slot = locks_[key];
    if (!slot) slot = std::make_shared<Entry>();
    e = slot;
    ++e->refs;
  }
  // A cancellation wakes the waiters of this key so that they can see it.
  // Registered without mu_ held: it runs at once when the context has
  // already ended, and takes mu_ itself.
  Context::Registration reg = ctx.OnCancel([this, e] {
    std::lock_guard<std::mutex> lock(mu_);
    e->cv.notify_all();
  });
  std::unique_lock<std::mutex> lock(mu_);
  while (e->held) {
    if (Err err = ctx.Error()) {
      unref(key, e);
      lock.unlock();
      return err;
    }
    // Deadlines are not signalled: wait until the deadline at most.
    if (auto deadline = ctx.Deadline()) {
      e->cv.wait_until(lock, *deadline);
    } else {
      e->cv.wait(lock);
    }
  }
  e->held = true;
  lock.unlock();

  auto once = std::make_shared<std::atomic<bool>>(false);
  return Release([this, key, e, once] {
    if (once->exchange(true)) return;
    std::lock_guard<std::mutex> lock(mu_);
    e->held = false;
    e->cv.notify_one();
    unref(key, e);
  });
}

size_t Locker::Keys() const {
  std::lock_guard<std::mutex> lock(mu_);
  return locks_.size();
}

int Locker::Refs(const std::string& key) const {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = locks_.find(key);
  return it == locks_.end() ? 0 : it->second->refs;
}

}  // namespace tw::keylock
