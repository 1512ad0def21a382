// Whole-file reads and atomic replacement, folder listing and owned
// descriptors, with errors that read like the system's ("open /x/y: no such
// file or directory") and keep the errno, so a missing file can be told apart
// from other failures.
#ifndef TW_BASE_FILES_H_
#define TW_BASE_FILES_H_

#include <sys/stat.h>
#include <sys/types.h>

#include <cerrno>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "base/err.h"
#include "base/json.h"
#include "base/result.h"

namespace tw {

// A failed file-system call: "op path: reason", or "op path newPath: reason"
// for calls on two paths (rename).
class FileError : public ErrorNode {
 public:
  FileError(std::string op, std::string path, int errnum, std::string newPath = {})
      : op_(std::move(op)), path_(std::move(path)), newPath_(std::move(newPath)), errnum_(errnum) {}
  std::string Text() const override;
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }
  int errnum() const { return errnum_; }

 private:
  std::string op_, path_, newPath_;
  int errnum_;
};

// A failed system call `op` on `path` as a FileError; `errnum` defaults to
// the errno the call left.
Err SysError(std::string_view op, const std::string& path, int errnum = errno);

// The system's text for an errno, starting in lower case ("permission denied").
std::string ErrnoText(int errnum);
// The errno alone as an error ("no such file or directory"), for causes that
// name no file; IsNotExist and FileErrno see it like a FileError.
Err BareErrno(int errnum);
// Whether the chain holds a FileError for a missing file (ENOENT).
bool IsNotExist(const Err& err);
// The errno of the first FileError in the chain, or 0.
int FileErrno(const Err& err);

// An owned file descriptor, closed when it goes.
class UniqueFd {
 public:
  UniqueFd() = default;
  explicit UniqueFd(int fd) : fd_(fd) {}
  UniqueFd(UniqueFd&& o) noexcept : fd_(std::exchange(o.fd_, -1)) {}
  UniqueFd& operator=(UniqueFd&& o) noexcept;
  UniqueFd(const UniqueFd&) = delete;
  UniqueFd& operator=(const UniqueFd&) = delete;
  ~UniqueFd();

  int get() const { return fd_; }
  bool valid() const { return fd_ >= 0; }
  // Gives up ownership without closing.
  int release() { return std::exchange(fd_, -1); }
  // Closes now and reports a failed close ("close path: ..."), which can be
  // the first sign of a failed write; nothing to close is no error.
  Err Close(const std::string& path);

 private:
  int fd_ = -1;
};

// Writes all of `data` to `fd`, resuming after short writes and interrupts;
// errors name `path`.
Err WriteAll(int fd, std::string_view data, const std::string& path);

// The whole file.
Result<std::string> ReadFile(const std::string& path);
// A file's bytes: read into memory, or mapped from a file only tw writes
// (MapFileBytes). The one owner of a mapping: it is unmapped when the last
// holder goes.
class FileBytes {
 public:
  FileBytes() = default;
  FileBytes(FileBytes&& o) noexcept;
  FileBytes& operator=(FileBytes&& o) noexcept;
  FileBytes(const FileBytes&) = delete;
  FileBytes& operator=(const FileBytes&) = delete;
  ~FileBytes();

  std::string_view view() const { return map_ != nullptr ? std::string_view(map_, size_) : std::string_view(text_); }
  bool mapped() const { return map_ != nullptr; }

 private:
  friend Result<FileBytes> ReadFileBytes(const std::string& path, struct stat* st);
  friend Result<FileBytes> ReadRegularFileBytes(const std::string& path, struct stat* st);
  friend Result<FileBytes> MapFileBytes(int fd, const std::string& shown);
  std::string text_;
  char* map_ = nullptr;
  size_t size_ = 0;
};
// ReadFile that stops once more than `maxBytes` have come (a device or a
// pipe may never end) and returns what `tooLarge` makes instead.
Result<std::string> ReadFileUpTo(const std::string& path, size_t maxBytes, const std::function<Err()>& tooLarge);
// The whole file, as ReadFile, read from one open file. `st`, when given,
// receives the metadata of the file read (zeroed when it could not be had).
Result<FileBytes> ReadFileBytes(const std::string& path, struct stat* st = nullptr);
// ReadFileBytes for files anyone could have put in place of ours (a
// workspace's metadata): opened without following a symbolic link and
// without waiting on a named pipe or device; anything but a regular file
// fails before a byte is read ("open p: too many levels of symbolic links",
// "p is not a regular file").
Result<FileBytes> ReadRegularFileBytes(const std::string& path, struct stat* st = nullptr);
// An open regular file's bytes mapped, pages read as they are first touched
// and never copied onto the heap. Only for a file no one but tw writes, and
// tw only whole and renamed into place (its object cache): a mapped file
// cut short meanwhile kills the reader with SIGBUS. `shown` names it in
// errors.
Result<FileBytes> MapFileBytes(int fd, const std::string& shown);
// The whole file when it is a regular file of at most `maxBytes`, for files
// anyone could have put in place of ours: it is opened without following a
// symbolic link and without waiting on a named pipe or device, and anything
// else fails ("open p: too many levels of symbolic links", "p is not a
// regular file", "p is larger than N bytes") before reading a byte.
Result<std::string> ReadRegularFile(const std::string& path, size_t maxBytes);
// The one way to open a file anyone could have replaced, for reading:
// O_NONBLOCK on the open, so that a named pipe or a device in its place
// never blocks the open (nor the first read), and a regular file gets
// blocking reads back. `flags` adds to O_RDONLY|O_CLOEXEC (O_NOFOLLOW to
// refuse a link, with ELOOP). `st`, when given, receives the metadata. The
// open's errors keep the errno and name `shown`; the kind is left to the
// caller.
Result<UniqueFd> OpenNoWaitAt(int dirFd, const std::string& name, int flags, const std::string& shown,
                              struct stat* st = nullptr);
// The same, refusing anything but a regular file: "<shown> is not a
// regular file" (NotRegularFile in the chain).
Result<UniqueFd> OpenRegularFileAt(int dirFd, const std::string& name, int flags, const std::string& shown,
                                   struct stat* st = nullptr);
// The check of OpenRegularFileAt for a descriptor opened with O_NONBLOCK
// elsewhere (a confined open): refused unless regular, else made blocking.
Err KeepRegularFile(int fd, const std::string& shown, struct stat* st = nullptr);
// A file that is not regular where one was required.
class NotRegularFile : public ErrorNode {
 public:
  explicit NotRegularFile(std::string shown) : shown_(std::move(shown)) {}
  std::string Text() const override { return shown_ + " is not a regular file"; }

 private:
  std::string shown_;
};

// The names in the folder, without "." and "..", in no particular order.
Result<std::vector<std::string>> ReadDirNames(const std::string& dir);
// The same for an open folder, named `shown` in errors; reads through a
// duplicate of the descriptor, which the caller keeps.
Result<std::vector<std::string>> ReadDirNamesAt(int dirFd, const std::string& shown);
// One entry of a folder listing: its name and the type the file system
// gave with it (a DT_ value of dirent.h; DT_UNKNOWN when it gave none).
struct DirEntry {
  std::string name;
  unsigned char type = 0;
};
// The entries of an open folder, without "." and "..", in no particular
// order, read from the descriptor itself (from its start) in large pieces.
Result<std::vector<DirEntry>> ReadDirEntriesAt(int dirFd, const std::string& shown);
// Creates the folder and its missing parents with `mode` (less the umask); an
// existing folder is fine, an existing file in the way is not.
Err MakeDirAll(const std::string& path, mode_t mode);
// MakeDirAll, then sets the folder's mode to exactly `mode` whatever the umask
// or an earlier mode.
Err EnsureDirMode(const std::string& path, mode_t mode);

// How a file is replaced whole.
struct AtomicWriteOptions {
  // Sync the bytes before the rename, so that the new content outlives a
  // crash of the machine. Caches that are rebuilt when lost go without.
  bool sync = true;
};

// A file written in pieces that replaces its target only when committed, as
// WriteAtomicFile does: the parent folder is made when missing, the bytes go
// to a hidden temporary file beside the target (".<name>.tmp-<random>"),
// and Commit syncs it (unless told not to), gives it its mode and renames it
// over the target. Dropped without a successful Commit, it removes the
// temporary file.
class AtomicFileWriter {
 public:
  static Result<AtomicFileWriter> Create(const std::string& path, mode_t mode, AtomicWriteOptions opts = {});
  AtomicFileWriter(AtomicFileWriter&& o) noexcept;
  AtomicFileWriter& operator=(AtomicFileWriter&& o) noexcept;
  ~AtomicFileWriter();

  Err Write(std::string_view data);
  Err Commit();
  const std::string& TempPath() const { return temp_; }
  // The temporary file's descriptor until Commit (for an fstat of what was
  // written); the writer keeps it.
  int Fd() const { return fd_.get(); }

 private:
  AtomicFileWriter() = default;
  void discard();
  std::string path_, temp_;
  mode_t mode_ = 0;
  AtomicWriteOptions opts_;
  UniqueFd fd_;
};

// Replaces `path` with `bytes` so that readers see the old or the new content,
// never a part: the parent folder is created when missing (0755 when `mode`
// grants group or others anything, else 0700); the bytes go to a hidden
// temporary file beside the target (".<name>.tmp-<random>"), which is synced,
// given `mode` and renamed over the target. On failure the temporary file is
// removed and the target keeps its old content.
Err WriteAtomicFile(const std::string& path, std::string_view bytes, mode_t mode, AtomicWriteOptions opts = {});

// The file parsed as JSON; a missing file fails with IsNotExist true.
Result<Json> ReadJSONFile(const std::string& path);
// The value as two-space indented JSON (<, > and & escaped, as Go's encoder
// does by default) and a newline, through WriteAtomicFile.
Err WriteJSONFile(const std::string& path, const Json& value, mode_t mode);
// The same on one line.
Err WriteCompactJSONFile(const std::string& path, const Json& value, mode_t mode);

}  // namespace tw

#endif  // TW_BASE_FILES_H_
