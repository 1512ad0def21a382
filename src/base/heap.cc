// Large heap steps with huge pages (what glibc's malloc.hugetlb tunable
// does, asked for from inside the process).
#include "base/heap.h"

#include <malloc.h>
#include <sys/mman.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <mutex>
#include <vector>

namespace tw {
namespace {

constexpr uintptr_t kHugePage = uintptr_t{2} << 20;

}  // namespace

void PrepareLargeHeap(size_t bytes) {
  static std::once_flag once;
  std::call_once(once, [bytes] {
    size_t pad = std::clamp<size_t>(bytes, 8 * kHugePage, 128 * kHugePage);
    // The heap keeps what it grew by instead of giving it back on each free.
    if (mallopt(M_TOP_PAD, static_cast<int>(pad)) != 1 || mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * pad)) != 1) {
      return;
    }
    // Make it grow now, by pieces that stay below the mmap threshold, so the
    // new range is known and can be advised.
    void* start = ::sbrk(0);
    std::vector<void*> pieces;
    for (int i = 0; i < 64 && ::sbrk(0) == start; i++) {
      void* p = std::malloc(32 << 10);
      if (p == nullptr) break;
      pieces.push_back(p);
    }
    void* end = ::sbrk(0);
    for (void* p : pieces) std::free(p);
    auto from = (reinterpret_cast<uintptr_t>(start) + kHugePage - 1) & ~(kHugePage - 1);
    auto to = reinterpret_cast<uintptr_t>(end) & ~(kHugePage - 1);
    // Without transparent huge pages on request this fails and changes
    // nothing: the heap then grows as before.
    if (to > from) ::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
  });
}

void RetainFreedHeap(size_t bytes) {
  int n = static_cast<int>(std::min<size_t>(bytes, size_t{1} << 29));
  (void)mallopt(M_MMAP_THRESHOLD, n);
  (void)mallopt(M_TRIM_THRESHOLD, 2 * n);
}

void KeepSmallFreedHeap() {
  static std::once_flag once;
  std::call_once(once, [] {
    // Above the first mmap threshold, so glibc maps it, and volatile, so the
    // pair is not optimised away: freeing it raises the thresholds.
    constexpr size_t kBlock = size_t{1} << 20;
    void* volatile p = std::malloc(kBlock);
    std::free(p);
  });
}

}  // namespace tw
