// The fields of a tar header block (ustar, GNU and pax forms), for the
// readers that unpack archives as they arrive.
#ifndef TW_BASE_TAR_HEADER_H_
#define TW_BASE_TAR_HEADER_H_

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace tw {

inline constexpr size_t kTarBlock = 512;

// A text field: up to its first NUL.
std::string TarString(const char* p, size_t n);
// A numeric field: octal digits with spaces and NULs around them, or a
// big-endian binary number when the first byte has its high bit set.
bool ParseTarNumber(const char* p, size_t n, uint64_t* out);
// Whether a header block's checksum field matches its bytes.
bool TarChecksumOK(const char* header);
// The path and size records of a pax extended header ("len key=value\n"
// records); the others are passed over, and reading stops at the first
// malformed record.
void ParseTarPax(std::string_view data, std::string* path, std::optional<uint64_t>* size);

}  // namespace tw

#endif  // TW_BASE_TAR_HEADER_H_
