/*
 * Folds whole 32-byte blocks into four lanes, then the lanes and the last 0 to 31 bytes into one
 * word.
 */
#include "base/cache_checksum.h"

#include <cstring>

namespace tw {
namespace {

uint64_t mixWord(uint64_t h) {
  h ^= h >> 32;
  h *= 0xd6e8feb86659fd93ull;
  h ^= h >> 32;
  return h;
}

}  // namespace

uint64_t CacheChecksum(std::string_view bytes) {
  // Four lanes of 8-byte words, so that the multiplications overlap.
  constexpr uint64_t k = 0x9E3779B97F4A7C15ull;
  uint64_t lane[4] = {k, k ^ 1, k ^ 2, k ^ 3};
  const char* p = bytes.data();
  size_t n = bytes.size();
  while (n >= 32) {
    for (int i = 0; i < 4; ++i) {
      uint64_t w;
      std::memcpy(&w, p + 8 * i, 8);
      lane[i] = (lane[i] ^ w) * k;
      lane[i] ^= lane[i] >> 29;
    }
    p += 32;
    n -= 32;
  }
  // Starting from the length keeps apart inputs that differ only in trailing zero bytes, since the
  // last word is padded with zeros: "a" and "a\0" load the same w.
  uint64_t h = bytes.size();
  for (uint64_t l : lane) h = mixWord(h ^ l) * k;
  while (n > 0) {
    uint64_t w = 0;
    size_t take = n < 8 ? n : 8;
    std::memcpy(&w, p, take);
    h = mixWord(h ^ w) * k;
    p += take;
    n -= take;
  }
  return mixWord(h);
}

}  // namespace tw
