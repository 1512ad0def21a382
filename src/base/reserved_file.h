// Room for a small file taken while the disk has some, so that the file can
// still be put in place when the disk is full: its blocks are written over,
// never grown, and the file is then renamed to its name.
#ifndef TW_BASE_RESERVED_FILE_H_
#define TW_BASE_RESERVED_FILE_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <string>
#include <string_view>

#include "base/err.h"

namespace tw {

// Whether the file `st` describes (at `path`) is room that `bytes` bytes
// may be written over in place: a regular file of this user's, no link,
// with no other name (that would be someone's data), at least that long.
// The error says why not.
Err CheckReservedRoom(const struct stat& st, size_t bytes, const std::string& path);

// Makes `reserved` in the open folder `dirFd`: `bytes` bytes of `fill`,
// written whole, synced and renamed into place. Errors name `shown`/<name>.
Err ReserveFile(int dirFd, const std::string& reserved, size_t bytes, mode_t mode, const std::string& shown,
                char fill = ' ');

// Keeps `reserved` as room of exactly `bytes` bytes: room already there is
// left as it is, anything else at that name (a pipe, a link, a file with
// other names, one of another size) is replaced by new room.
Err KeepReservedFile(int dirFd, const std::string& reserved, size_t bytes, mode_t mode, const std::string& shown);

// Writes `data` over the start of `reserved` (room as CheckReservedRoom
// says), the rest filled with `fill` so that no earlier byte stays, and
// renames it to `name` (`reserved` may be `name` itself: a file put there
// from room is room again). No block is added to the file, so this works
// on a full disk. The file is no longer reserved afterwards.
Err FillReservedFile(int dirFd, const std::string& reserved, std::string_view data, const std::string& name,
                     const std::string& shown, char fill = ' ');

// Puts `data` at `name` in the room kept for it on a full disk: `reserved`
// when it is there, else `name` itself when it stands as room (put there
// from room before), written over in place.
Err FillRoomFor(int dirFd, const std::string& reserved, std::string_view data, const std::string& name,
                const std::string& shown, char fill = ' ');

}  // namespace tw

#endif  // TW_BASE_RESERVED_FILE_H_
