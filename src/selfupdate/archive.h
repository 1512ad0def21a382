// Taking the program out of a release archive: a gzip-compressed tar for
// Linux and macOS, a zip for Windows. The tar is read as a stream, so a
// small archive that inflates to gigabytes costs no more memory than the
// program it holds.
#ifndef TW_SELFUPDATE_ARCHIVE_H_
#define TW_SELFUPDATE_ARCHIVE_H_

#include <cstddef>
#include <string>
#include <string_view>

#include "base/result.h"

namespace tw::selfupdate {

// The largest program, checksum list and archive taken: 200 MiB.
inline constexpr size_t kMaxReleaseBytes = 200u << 20;

// The program of a release archive: for a ".zip" asset the first entry named
// tw.exe, otherwise the first regular file named tw (in any folder).
Result<std::string> ExtractTW(std::string_view asset, std::string_view archive);
// ExtractTW with another size limit for the program.
Result<std::string> extractTW(std::string_view asset, std::string_view archive, size_t limit);

}  // namespace tw::selfupdate

#endif  // TW_SELFUPDATE_ARCHIVE_H_
