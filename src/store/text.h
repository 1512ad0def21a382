// Byte counts for people.
#ifndef TW_STORE_TEXT_H_
#define TW_STORE_TEXT_H_

#include <cstdint>
#include <string>

namespace tw::store {

// "%.1f GiB", "%.1f MiB", "%.1f KiB" or "%d B", by the largest unit reached.
std::string HumanBytes(int64_t n);

}  // namespace tw::store

#endif  // TW_STORE_TEXT_H_
