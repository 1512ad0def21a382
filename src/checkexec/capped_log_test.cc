/*
 * Checks the capped log byte for byte around the sizes where head, tail and marker begin to
 * matter, and that stopping a null process is no error.
 */
#include "checkexec/capped_log.h"

#include <gtest/gtest.h>

namespace tw::checkexec {
namespace {

constexpr size_t H = cappedBuffer::kHeadBytes, T = cappedBuffer::kTailBytes;

// Output made of distinct bytes at each offset, so any slip shows.
std::string pattern(size_t n, size_t from = 0) {
  std::string s(n, '\0');
  // 23 shares no factor with powers of two, so a slip by such a size shows: 4096 bytes shift the
  // letters by 2.
  for (size_t i = 0; i < n; ++i) s[i] = static_cast<char>('a' + (from + i) % 23);
  return s;
}

TEST(CappedBuffer, Boundaries) {
  struct Case {
    size_t total;
    size_t chunk;  // written in pieces of this size
    bool marker;
  };
  // Exactly H + T bytes are kept whole; one more brings the marker with a count of 1. Each edge is
  // written both in pieces and at once, since a block longer than the tail is trimmed first.
  for (const Case& c : std::vector<Case>{{0, 1, false},
                                         {H, 1000, false},
                                         {H + T, 4096, false},
                                         {H + T, H + T, false},
                                         {H + T + 1, 777, true},
                                         {H + T + 1, H + T + 1, true},
                                         {3 * (H + T) + 5, 65536, true}}) {
    std::string all = pattern(c.total);
    cappedBuffer b;
    for (size_t off = 0; off < c.total; off += c.chunk) b.Write(std::string_view(all).substr(off, c.chunk));
    std::string got = b.String();
    if (!c.marker) {
      EXPECT_EQ(got, all) << c.total << "/" << c.chunk;
      continue;
    }
    std::string want = all.substr(0, H) + "\n[check log truncated: " + std::to_string(c.total - H - T) +
                       " bytes omitted]\n" + all.substr(c.total - T);
    EXPECT_EQ(got, want) << c.total << "/" << c.chunk;
  }
}

TEST(CappedBuffer, OneLargeWriteKeepsHeadAndTail) {
  std::string mib = pattern(1 << 20);
  cappedBuffer b;
  b.Write(mib);
  std::string got = b.String();
  EXPECT_EQ(got.substr(0, H), mib.substr(0, H));
  // The write leaves 1015808 bytes after the head, of which the last 229376 survive and 786432 are
  // omitted.
  EXPECT_EQ(got.substr(got.size() - T), mib.substr(mib.size() - T));
  EXPECT_NE(got.find("[check log truncated: " + std::to_string((1 << 20) - H - T) + " bytes omitted]"),
            std::string::npos);
}

TEST(KillProcessGroup, NothingForANeverStartedCommand) { EXPECT_FALSE(killProcessGroup(nullptr)); }

}  // namespace
}  // namespace tw::checkexec
