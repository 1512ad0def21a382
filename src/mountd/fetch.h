// Companions of the lazy-workspace code: the retry of server calls that
// report Unavailable, and base files fetched by up to four tasks.
#ifndef TW_MOUNTD_FETCH_H_
#define TW_MOUNTD_FETCH_H_

#include <cstdint>
#include <functional>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "lazyfs/manifest.h"

namespace tw::mountd {

// The pauses between the attempts of a listing for a new or forked
// workspace: four attempts in all.
std::vector<Clock::duration> ListingRetryPauses();

// Calls `fn`, and again after each pause while it fails with the server
// status Unavailable and the context lasts; returns its last error.
Err RetryUnavailable(const Context& ctx, const std::vector<Clock::duration>& pauses, const std::function<Err()>& fn);

struct FetchTotals {
  int64_t Files = 0;
  int64_t Bytes = 0;
  Err err;
};

using FetchFunc = std::function<FetchTotals(const Context&, const std::vector<lazyfs::BaseEntry>&)>;

// Cuts the entries, in order, into at most 4 pieces of equal length (the
// last may be shorter) and fetches each on its own task; returns the totals
// and the first error reported. A failing piece does not stop the others.
FetchTotals FetchConcurrently(const Context& ctx, const std::vector<lazyfs::BaseEntry>& entries, const FetchFunc& fetch);

}  // namespace tw::mountd

#endif  // TW_MOUNTD_FETCH_H_
