// Per-key locks: callers locking the same key are served one at a time,
// different keys never wait for each other, and a wait gives up when the
// caller's context ends. An entry exists only while someone holds or waits
// for its key, so the map never grows with keys nobody uses.
#ifndef TW_KEYLOCK_KEYLOCK_H_
#define TW_KEYLOCK_KEYLOCK_H_

#include <condition_variable>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>

#include "base/context.h"
#include "base/result.h"

namespace tw::keylock {

class Locker {
 public:
  // Frees the lock on its first call; later calls do nothing.
  using Release = std::function<void()>;

  // Holds the key's lock once it returns a release function. When the
  // context ends first: the context's own error, not wrapped. The lock is not
  // re-entrant: locking a key the caller holds waits until the context ends.
  Result<Release> LockContext(const Context& ctx, const std::string& key);

  // The number of keys held or waited for, and the holder and waiters of
  // one key (for tests).
  size_t Keys() const;
  int Refs(const std::string& key) const;

 private:
  struct Entry {
    bool held = false;
    int refs = 0;  // the holder and the waiters
    std::condition_variable cv;
  };
  // Drops one reference of `key`'s entry under mu_; removes it at zero.
  void unref(const std::string& key, const std::shared_ptr<Entry>& e);

  mutable std::mutex mu_;
  std::map<std::string, std::shared_ptr<Entry>> locks_;
};

}  // namespace tw::keylock

#endif  // TW_KEYLOCK_KEYLOCK_H_
