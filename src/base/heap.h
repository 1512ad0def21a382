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

// Makes malloc keep about 2 MiB of freed memory at the top of its heap
// instead of 128 KiB, as glibc does by itself once the program has freed a
// block that large which it had mapped on its own; its own later raising
// goes on. A call that sets up and frees a few hundred KiB each time (gRPC's
// gzip) otherwise faults those pages in afresh on every call, about a
// millisecond each. Later calls, and calls after RetainFreedHeap, do
// nothing.
void KeepSmallFreedHeap();

}  // namespace tw

#endif  // TW_BASE_HEAP_H_
