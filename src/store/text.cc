// Quoting, trimming and byte counts for people.
#include "store/text.h"

#include <fmt/format.h>

namespace tw::store {

std::string Quote(std::string_view s) {
  std::string out = "\"";
  for (unsigned char c : s) {
    switch (c) {
      case '"': out += "\\\""; break;
      case '\\': out += "\\\\"; break;
      case '\a': out += "\\a"; break;
      case '\b': out += "\\b"; break;
      case '\f': out += "\\f"; break;
      case '\n': out += "\\n"; break;
      case '\r': out += "\\r"; break;
      case '\t': out += "\\t"; break;
      case '\v': out += "\\v"; break;
      default:
        if (c < 0x20 || c == 0x7f) {
          out += fmt::format("\\x{:02x}", c);
        } else {
          out += static_cast<char>(c);
        }
    }
  }
  return out + "\"";
}

std::string_view TrimSpace(std::string_view s) {
  auto space = [](char c) { return c == ' ' || c == '\t' || c == '\r' || c == '\n' || c == '\v' || c == '\f'; };
  while (!s.empty() && space(s.front())) s.remove_prefix(1);
  while (!s.empty() && space(s.back())) s.remove_suffix(1);
  return s;
}

std::string HumanBytes(int64_t n) {
  constexpr int64_t kKiB = 1LL << 10, kMiB = 1LL << 20, kGiB = 1LL << 30;
  if (n >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n >= kMiB) return fmt::format("{:.1f} MiB", static_cast<double>(n) / static_cast<double>(kMiB));
  if (n < kKiB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KiB", static_cast<double>(n) / static_cast<double>(kKiB));
}

}  // namespace tw::store
