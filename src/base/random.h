// Random bytes and identifiers from the system's cryptographic source.
#ifndef TW_BASE_RANDOM_H_
#define TW_BASE_RANDOM_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw {

// `n` bytes from the kernel's random source; fails only when it does.
Result<std::string> RandomBytes(size_t n);
// `n` random bytes as 2n lowercase hexadecimal digits.
Result<std::string> RandomHex(size_t n);
// The prefix, "_" and 32 lowercase hexadecimal digits of 16 random bytes.
Result<std::string> RandomID(std::string_view prefix);

}  // namespace tw

#endif  // TW_BASE_RANDOM_H_
