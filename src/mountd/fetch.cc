// Retries of unavailable server calls and concurrent fetching of pieces.
#include "mountd/fetch.h"

#include <algorithm>
#include <mutex>
#include <thread>

#include "base/coded_error.h"

namespace tw::mountd {

// At most this many fetch functions run at once.
constexpr size_t kFetchTasks = 4;

std::vector<Clock::duration> ListingRetryPauses() {
  using namespace std::chrono_literals;
  // If each attempt fails, the waits add up to 3 seconds, not counting the calls themselves.
  return {250ms, 750ms, 2s};
}

Err RetryUnavailable(const Context& ctx, const std::vector<Clock::duration>& pauses, const std::function<Err()>& fn) {
  // Runs before any check, so `fn` is called once even with no pauses or an ended context.
  Err last = fn();
  for (auto pause : pauses) {
    if (!last || StatusCodeOf(last) != StatusCode::Unavailable || ctx.Done()) break;
    if (ctx.Sleep(pause)) break;
    last = fn();
  }
  return last;
}

FetchTotals FetchConcurrently(const Context& ctx, const std::vector<lazyfs::BaseEntry>& entries, const FetchFunc& fetch) {
  FetchTotals total;
  if (entries.empty()) return total;
  const size_t workers = std::min(entries.size(), kFetchTasks);
  // Rounded up so that no entry is left over, which can take fewer tasks than `workers`: 5 entries
  // give per = 2 and three pieces of 2, 2 and 1.
  const size_t per = (entries.size() + workers - 1) / workers;
  std::mutex mu;
  std::vector<std::thread> tasks;
  for (size_t start = 0; start < entries.size(); start += per) {
    std::vector<lazyfs::BaseEntry> piece(entries.begin() + start,
                                         entries.begin() + std::min(entries.size(), start + per));
    // The piece moves into the task because the local ends with this loop pass; the rest is
    // captured by reference and lives until the joins below.
    tasks.emplace_back([&, piece = std::move(piece)] {
      FetchTotals r = fetch(ctx, piece);
      std::lock_guard lock(mu);
      total.Files += r.Files;
      total.Bytes += r.Bytes;
      if (r.err && !total.err) total.err = r.err;
    });
  }
  for (auto& t : tasks) t.join();
  return total;
}

}  // namespace tw::mountd
