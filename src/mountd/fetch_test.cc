/*
 * Checks how entries are cut into pieces, how totals and errors of the pieces are combined, and
 * when a retry goes on or stops. The fetch functions are stand-alone lambdas that return made-up
 * totals, so no server is needed. They run on several threads at once, so a lambda that records
 * what it saw takes a lock. The retry cases count the calls of a lambda and look at the error that
 * comes back.
 */
#include "mountd/fetch.h"

#include <mutex>

#include <gtest/gtest.h>

#include "base/coded_error.h"

namespace tw::mountd {
namespace {

using namespace std::chrono_literals;

TEST(FetchConcurrently, Pieces) {
  struct Case {
    size_t n;
    std::vector<size_t> pieces;
  } cases[] = {{0, {}}, {1, {1}}, {4, {1, 1, 1, 1}}, {5, {2, 2, 1}}, {9, {3, 3, 3}}, {10, {3, 3, 3, 1}}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.n);
    std::vector<lazyfs::BaseEntry> entries(c.n);
    for (size_t i = 0; i < c.n; ++i) entries[i].Path = "/" + std::to_string(i);
    std::mutex mu;
    std::vector<std::vector<std::string>> seen;
    // Each call reports its piece's length as Files and ten times that as Bytes, so a lost or
    // doubled piece shows in the totals.
    auto got = FetchConcurrently(Context::Background(), entries, [&](const Context&, const std::vector<lazyfs::BaseEntry>& p) {
      std::lock_guard lock(mu);
      std::vector<std::string> paths;
      for (const auto& e : p) paths.push_back(e.Path);
      seen.push_back(paths);
      return FetchTotals{static_cast<int64_t>(p.size()), 10 * static_cast<int64_t>(p.size()), {}};
    });
    EXPECT_FALSE(got.err);
    EXPECT_EQ(got.Files, static_cast<int64_t>(c.n));
    EXPECT_EQ(got.Bytes, 10 * static_cast<int64_t>(c.n));
    // Tasks finish in any order; sorting puts the pieces back in entry order. This works on text
    // because the paths end at "/9", with one digit each.
    std::sort(seen.begin(), seen.end());
    std::vector<size_t> sizes;
    for (const auto& s : seen) sizes.push_back(s.size());
    // Sorting through reverse iterators puts the largest first, the way the expected sizes are
    // written.
    std::sort(sizes.rbegin(), sizes.rend());
    EXPECT_EQ(sizes, c.pieces);
    // Consecutive pieces, in order.
    size_t next = 0;
    for (const auto& s : seen) {
      for (const auto& p : s) EXPECT_EQ(p, "/" + std::to_string(next++));
    }
  }
}

TEST(FetchConcurrently, FailingPieceDoesNotStopOthers) {
  std::vector<lazyfs::BaseEntry> entries(8);
  for (size_t i = 0; i < entries.size(); ++i) entries[i].Path = "/" + std::to_string(i);
  auto got = FetchConcurrently(Context::Background(), entries, [](const Context&, const std::vector<lazyfs::BaseEntry>& p) {
    // Eight entries make four pieces of two, and "/2" starts the second. The other three report 2
    // files each, hence the 6 below.
    if (p[0].Path == "/2") return FetchTotals{0, 0, MakeError("piece failed")};
    return FetchTotals{2, 2, {}};
  });
  EXPECT_EQ(got.Files, 6);
  EXPECT_EQ(got.err.Text(), "piece failed");
}

TEST(RetryUnavailable, Attempts) {
  const std::vector<Clock::duration> pauses{1ms, 1ms, 1ms};
  int calls = 0;
  Err e = RetryUnavailable(Context::Background(), pauses, [&] {
    ++calls;
    return Err(StatusError(StatusCode::Unavailable, "down " + std::to_string(calls)));
  });
  EXPECT_EQ(calls, 4);
  EXPECT_EQ(e.Text(), "rpc error: code = Unavailable desc = down 4");

  calls = 0;
  e = RetryUnavailable(Context::Background(), pauses, [&] {
    ++calls;
    return Err(StatusError(StatusCode::NotFound, "gone"));
  });
  EXPECT_EQ(calls, 1);

  calls = 0;
  e = RetryUnavailable(Context::Background(), pauses, [&] { return ++calls < 3 ? Err(StatusError(StatusCode::Unavailable, "")) : Err(); });
  EXPECT_FALSE(e);
  EXPECT_EQ(calls, 3);

  auto [ctx, cancel] = Context::Background().WithCancel();
  calls = 0;
  // With pauses of an hour, a retry that ignored the cancelled context would hang the test instead
  // of passing slowly.
  e = RetryUnavailable(ctx, {1h, 1h}, [&, cancel = cancel] {
    if (++calls == 1) cancel();
    return Err(StatusError(StatusCode::Unavailable, "down"));
  });
  EXPECT_EQ(calls, 1) << "an ended context stops the retries";
  EXPECT_EQ(StatusCodeOf(e), StatusCode::Unavailable) << "and never replaces the error";
  EXPECT_EQ(ListingRetryPauses().size(), 3u);
}

}  // namespace
}  // namespace tw::mountd
