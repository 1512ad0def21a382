// The rule for when the mount's listings carry their files' attributes.
#include "mount/listing_attrs.h"

namespace tw::mount {

bool ListingAttrs::FilesWanted(Clock::time_point now) const {
  return now.time_since_epoch().count() < until_.load(std::memory_order_relaxed);
}

void ListingAttrs::Missed(Clock::time_point now) {
  std::lock_guard lock(mu_);
  bool recent = misses_ > 0 && now - lastMiss_ <= kHold;
  misses_ = recent ? misses_ + 1 : 1;
  lastMiss_ = now;
  if (misses_ >= kMisses) until_.store((now + kHold).time_since_epoch().count(), std::memory_order_relaxed);
}

size_t ListingBlockSize(size_t entries) {
  // An entry with its attributes takes about 150 bytes and its name.
  constexpr size_t kPerEntry = 192, kLeast = 32 << 10, kMost = 1 << 20;
  size_t size = kLeast;
  while (size < kMost && size / kPerEntry < entries) size <<= 1;
  return size;
}

}  // namespace tw::mount
