// Byte counts for people.
#include "store/text.h"

#include <fmt/format.h>

namespace tw::store {

std::string HumanBytes(int64_t n) {
  constexpr int64_t kKiB = 1LL << 10, kMiB = 1LL << 20, kGiB = 1LL << 30;
  if (n >= kGiB) return fmt::format("{:.1f} GiB", static_cast<double>(n) / static_cast<double>(kGiB));
  if (n >= kMiB) return fmt::format("{:.1f} MiB", static_cast<double>(n) / static_cast<double>(kMiB));
  if (n < kKiB) return fmt::format("{} B", n);
  return fmt::format("{:.1f} KiB", static_cast<double>(n) / static_cast<double>(kKiB));
}

}  // namespace tw::store
