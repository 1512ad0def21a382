// Folders a program writes and deletes in, opened so that a link someone
// put in place of one is refused rather than followed.
#ifndef TW_BASE_OWN_DIR_H_
#define TW_BASE_OWN_DIR_H_

#include <sys/types.h>

#include <string>

#include "base/files.h"
#include "base/result.h"

namespace tw {

// The folder `name` in the open folder `dirFd`, made with `mode` when
// missing, opened without following a link and held: a link, a file that
// is no folder or a folder of another user is refused ("<shown> is a
// symbolic link", "... is not a folder", "... belongs to another user")
// before anything is changed. The folder is given exactly `mode` through
// the descriptor.
Result<UniqueFd> OpenOwnDirAt(int dirFd, const std::string& name, mode_t mode, const std::string& shown);

// The folder at `path` by OpenOwnDirAt: its parent is made when missing
// and opened as it is; the folder itself is never a link followed.
Result<UniqueFd> OpenOwnDir(const std::string& path, mode_t mode);

// A path naming what is in the open folder `fd` ("/proc/self/fd/N"), for
// calls that take a path.
std::string FdDirPath(int fd);

// `text` with the folder path FdDirPath(fd) replaced by `real`: messages
// name the folder the user knows.
std::string ShowRealDir(std::string text, int fd, const std::string& real);

}  // namespace tw

#endif  // TW_BASE_OWN_DIR_H_
