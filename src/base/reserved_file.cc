/*
 * Sets aside room on disk under a reserved name and later writes data into that room, in place,
 * before giving the file its final name. KeepReservedFile makes the room or keeps what is there;
 * FillReservedFile opens it, runs CheckReservedRoom, overwrites it and renames it; FillRoomFor
 * adds a second try on the final name. The room has to exist before it is filled, as filling
 * neither creates nor grows a file.
 */
#include "base/reserved_file.h"

#include <fcntl.h>
#include <stdio.h>
#include <unistd.h>

#include <cerrno>

#include "base/files.h"
#include "base/own_dir.h"

namespace tw {

Err CheckReservedRoom(const struct stat& st, size_t bytes, const std::string& path) {
  if (!S_ISREG(st.st_mode)) return Errorf("{} is not a regular file", path);
  if (st.st_uid != ::geteuid()) return Errorf("{} belongs to another user", path);
  // Written over in place: a file with another name too is someone's data.
  if (st.st_nlink != 1) return Errorf("{} has other names (hard links)", path);
  if (static_cast<uint64_t>(st.st_size) < bytes) {
    return Errorf("{} holds {} bytes, fewer than the {} to write", path, st.st_size, bytes);
  }
  return {};
}

Err ReserveFile(int dirFd, const std::string& reserved, size_t bytes, mode_t mode, const std::string& shown,
                char fill) {
  // Synced: room that a power loss takes back is no room.
  Err e = WriteAtomicFile(FdDirPath(dirFd) + "/" + reserved, std::string(bytes, fill), mode);
  if (!e) return {};
  // Named by the folder's own path, not the descriptor it was written through.
  if (int code = FileErrno(e)) return SysError("write", shown + "/" + reserved, code);
  return MakeError(ShowRealDir(e.Text(), dirFd, shown));
}

Err KeepReservedFile(int dirFd, const std::string& reserved, size_t bytes, mode_t mode, const std::string& shown) {
  struct stat st;
  if (::fstatat(dirFd, reserved.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) {
    // A larger file passes the check but is still replaced, as only the exact size is kept. The
    // bytes it holds are not looked at.
    if (!CheckReservedRoom(st, bytes, shown + "/" + reserved) && static_cast<uint64_t>(st.st_size) == bytes) return {};
    // The name itself goes (a link, never what it names).
    (void)::unlinkat(dirFd, reserved.c_str(), 0);
  }
  return ReserveFile(dirFd, reserved, bytes, mode, shown);
}

Err FillReservedFile(int dirFd, const std::string& reserved, std::string_view data, const std::string& name,
                     const std::string& shown, char fill) {
  const std::string path = shown + "/" + reserved;
  // Without O_CREAT a missing file gives the ENOENT that FillRoomFor looks for, and O_TRUNC would
  // give back the reserved blocks. O_NONBLOCK keeps a FIFO under this name from hanging the open.
  int fd = ::openat(dirFd, reserved.c_str(), O_WRONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return SysError("open", path);
  UniqueFd owned(fd);
  struct stat st;
  if (::fstat(fd, &st) != 0) return SysError("stat", path);
  if (Err e = CheckReservedRoom(st, data.size(), path)) return e;
  std::string whole(data);
  // This never cuts the data, since the check has shown st_size to be at least data.size(): 10
  // bytes in a 64-byte room get 54 of fill.
  whole.resize(static_cast<size_t>(st.st_size), fill);
  size_t done = 0;
  while (done < whole.size()) {
    ssize_t n = ::pwrite(fd, whole.data() + done, whole.size() - done, static_cast<off_t>(done));
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) return SysError("write", path, n < 0 ? errno : EIO);
    done += static_cast<size_t>(n);
  }
  // Closed before the rename, so that a failed close leaves the final name untouched.
  if (Err e = owned.Close(path)) return e;
  if (reserved != name && ::renameat(dirFd, reserved.c_str(), dirFd, name.c_str()) != 0) {
    return FileError("rename", path, errno, shown + "/" + name);
  }
  return {};
}

Err FillRoomFor(int dirFd, const std::string& reserved, std::string_view data, const std::string& name,
                const std::string& shown, char fill) {
  Err e = FillReservedFile(dirFd, reserved, data, name, shown, fill);
  if (!e || !IsNotExist(e)) return e;
  // Both names are the same here, so FillReservedFile skips the rename.
  Err again = FillReservedFile(dirFd, name, data, name, shown, fill);
  // Neither is there: the room is what is missing.
  return again && IsNotExist(again) ? e : again;
}

}  // namespace tw
