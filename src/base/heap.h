// Heap growth for commands that build large in-memory maps (a scan of a
// workspace's files, its snapshots and caches).
#ifndef TW_BASE_HEAP_H_
#define TW_BASE_HEAP_H_

#include <cstddef>

namespace tw {

// Lets the heap grow in steps of about `bytes` backed by transparent huge
// pages where the system offers them on request: tens of megabytes taken in
// small pieces otherwise cost one page fault per 4 KiB on first touch, which
// on some machines is a third of a large scan. Later calls do nothing.
void PrepareLargeHeap(size_t bytes);

// Serves buffers below `bytes` from the heap and keeps up to twice that of
// freed memory: a stream that allocates and frees a message buffer per
// piece otherwise pays a fresh mapping, its page faults and a trim each
// time (a third of reading a large check log over loopback).
void RetainFreedHeap(size_t bytes);

}  // namespace tw

#endif  // TW_BASE_HEAP_H_
