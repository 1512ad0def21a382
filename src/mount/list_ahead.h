// Which folders the mount lists ahead of a walk, and in which order.
#ifndef TW_MOUNT_LIST_AHEAD_H_
#define TW_MOUNT_LIST_AHEAD_H_

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <utility>
#include <vector>

#include "lazyfs/manifest.h"

namespace tw::mount {

// Up to `n` folders of the manifest that follow `dir` in depth-first byte
// order (its own folders first, then those after it beside it, then those
// after its parent, and so on): where a walk in path order, such as git's
// index check, goes after `dir`. Empty when `dir` is not a folder.
std::vector<std::string> FoldersAfter(const lazyfs::Manifest& m, std::string_view dir, size_t n);

// A folder to list ahead; `walk`: the folders after it come next.
struct ListAheadItem {
  std::string dir;
  uint32_t rank = 0;
  bool walk = false;
};

// Folders waiting to be listed ahead, nearest first (lowest rank, then in
// the order queued). A folder stays held from Push until Done, so that a
// folder being listed is not queued again meanwhile; one pushed again
// while it waits moves up to the nearer rank (a walk got there before its
// listing). Not locked: its owner holds its own lock.
class ListAheadQueue {
 public:
  explicit ListAheadQueue(size_t capacity) : capacity_(capacity) {}

  // False when the queue is full, or the folder is being listed or waits
  // at a rank as near.
  bool Push(ListAheadItem item);
  // The nearest waiting folder, still held; nullopt when none waits.
  std::optional<ListAheadItem> Pop();
  // The folder was listed (or given up): it may be queued again.
  void Done(const std::string& dir) { held_.erase(dir); }
  bool Empty() const { return waiting_.empty(); }

 private:
  size_t capacity_;
  uint64_t seq_ = 0;
  using key = std::pair<uint32_t, uint64_t>;
  std::map<key, ListAheadItem> waiting_;
  // Held folders with their place in waiting_, none once popped.
  std::unordered_map<std::string, std::optional<key>> held_;
};

// Whether the folders after a listed-ahead folder are listed too: only
// when another folder started a listing shortly before, the sign of a walk
// over many folders. A tool that reads a few files of one folder lists
// that folder alone. Not locked, as the queue.
class WalkSignal {
 public:
  using Clock = std::chrono::steady_clock;
  static constexpr Clock::duration kGap = std::chrono::seconds(2);

  // A folder's lookups started its listing now: true when the one before
  // came at most kGap earlier.
  bool Started(Clock::time_point now);

 private:
  std::optional<Clock::time_point> last_;
};

}  // namespace tw::mount

#endif  // TW_MOUNT_LIST_AHEAD_H_
