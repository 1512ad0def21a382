// Small text helpers shared by the store's messages and parsers.
#ifndef TW_STORE_TEXT_H_
#define TW_STORE_TEXT_H_

#include <string>
#include <string_view>

namespace tw::store {

// The text in double quotes with Go-style escapes, as messages quote input.
std::string Quote(std::string_view s);
// Removes white space (blank, tab, CR, LF, VT, FF) at both ends.
std::string_view TrimSpace(std::string_view s);
// "%.1f GiB", "%.1f MiB", "%.1f KiB" or "%d B", by the largest unit reached.
std::string HumanBytes(int64_t n);

}  // namespace tw::store

#endif  // TW_STORE_TEXT_H_
