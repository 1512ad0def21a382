// Byte counts for people.
#ifndef TW_STORE_TEXT_H_
#define TW_STORE_TEXT_H_

#include <cstdint>
#include <string>
#include <string_view>

#include "base/err.h"

namespace tw::store {

// "%.1f GiB", "%.1f MiB", "%.1f KiB" or "%d B", by the largest unit reached.
std::string HumanBytes(int64_t n);

// A failure for want of room (ENOSPC, EDQUOT) while `what` (as "a
// checkpoint") wrote about `needed` bytes: the coded disk_full saying how
// much it needs and how much the file system has free, rather than calling
// the disk full; any other error unchanged. `measure` says what `needed` is.
Err ExplainNoRoom(Err err, std::string_view what, int64_t needed,
                  std::string_view measure = "the size of the local edits");

}  // namespace tw::store

#endif  // TW_STORE_TEXT_H_
