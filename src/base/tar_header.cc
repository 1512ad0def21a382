/*
 * Reads the text, number, checksum and pax fields of tar headers from raw bytes. The checksum test
 * reads its stored value through ParseTarNumber, and numbers too large for the result are refused,
 * not wrapped.
 */
#include "base/tar_header.h"

#include <cstring>

namespace tw {

std::string TarString(const char* p, size_t n) { return std::string(p, strnlen(p, n)); }

bool ParseTarNumber(const char* p, size_t n, uint64_t* out) {
  if (n > 0 && (static_cast<unsigned char>(p[0]) & 0x80)) {
    uint64_t v = static_cast<unsigned char>(p[0]) & 0x7f;
    for (size_t i = 1; i < n; ++i) {
      // A value of 2^55 or more is refused before the shift, so results stay below 2^63.
      if (v >> 55) return false;
      v = (v << 8) | static_cast<unsigned char>(p[i]);
    }
    *out = v;
    return true;
  }
  uint64_t v = 0;
  size_t i = 0;
  while (i < n && (p[i] == ' ' || p[i] == 0)) ++i;
  bool any = false;
  for (; i < n && p[i] >= '0' && p[i] <= '7'; ++i) {
    if (v >> 60) return false;
    v = v * 8 + static_cast<uint64_t>(p[i] - '0');
    any = true;
  }
  // Only padding may follow the digits: "0009" stops at the 9 and fails.
  for (; i < n; ++i) {
    if (p[i] != ' ' && p[i] != 0) return false;
  }
  *out = any ? v : 0;
  return true;
}

bool TarChecksumOK(const char* h) {
  uint64_t want = 0;
  if (!ParseTarNumber(h + 148, 8, &want)) return false;
  uint64_t sum = 0;
  for (size_t i = 0; i < kTarBlock; ++i) {
    // The checksum's own eight bytes count as blanks, whatever they hold.
    sum += (i >= 148 && i < 156) ? ' ' : static_cast<unsigned char>(h[i]);
  }
  return sum == want;
}

void ParseTarPax(std::string_view data, std::string* path, std::optional<uint64_t>* size) {
  while (!data.empty()) {
    auto sp = data.find(' ');
    if (sp == std::string_view::npos) return;
    uint64_t len = 0;
    for (char c : data.substr(0, sp)) {
      if (c < '0' || c > '9') return;
      len = len * 10 + static_cast<uint64_t>(c - '0');
      if (len > data.size()) return;
    }
    // The length covers the whole record, its own digits and the blank included: "12 size=123\n"
    // is 12 bytes. Requiring more than sp + 1 also makes each round move forward.
    if (len <= sp + 1 || len > data.size()) return;
    std::string_view rec = data.substr(sp + 1, len - sp - 1);
    if (!rec.empty() && rec.back() == '\n') rec.remove_suffix(1);
    auto eq = rec.find('=');
    if (eq != std::string_view::npos) {
      std::string_view k = rec.substr(0, eq), v = rec.substr(eq + 1);
      if (k == "path") *path = std::string(v);
      if (k == "size") {
        uint64_t n = 0;
        bool ok = !v.empty();
        for (char c : v) {
          // Up to this limit n * 10 + 9 still fits. A bad size leaves *size untouched, and reading
          // goes on with the next record.
          if (c < '0' || c > '9' || n > (UINT64_MAX - 9) / 10) {
            ok = false;
            break;
          }
          n = n * 10 + static_cast<uint64_t>(c - '0');
        }
        if (ok) *size = n;
      }
    }
    data.remove_prefix(len);
  }
}

}  // namespace tw
