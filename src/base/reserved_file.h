// Room for a small file taken while the disk has some, so that the file can
// still be put in place when the disk is full: its blocks are written over,
// never grown, and the file is then renamed to its name.
#ifndef TW_BASE_RESERVED_FILE_H_
#define TW_BASE_RESERVED_FILE_H_

#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/err.h"

namespace tw {

// Makes `reserved` in the open folder `dirFd`: `bytes` bytes of `fill`,
// written whole and renamed into place. Errors name `shown`/<name>.
Err ReserveFile(int dirFd, const std::string& reserved, size_t bytes, mode_t mode, const std::string& shown,
                char fill = ' ');

// Writes `data` over the start of `reserved` (a regular file of this user's
// in `dirFd`, not a link, at least as long as `data`), the rest filled with
// `fill` so that no earlier byte stays, and renames it to `name`. No block
// is added to the file, so this works on a full disk. The file is no longer
// reserved afterwards.
Err FillReservedFile(int dirFd, const std::string& reserved, std::string_view data, const std::string& name,
                     const std::string& shown, char fill = ' ');

}  // namespace tw

#endif  // TW_BASE_RESERVED_FILE_H_
