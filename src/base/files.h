// Whole-file reads and atomic replacement, with errors that read like the
// system's ("open /x/y: no such file or directory") and keep the errno, so a
// missing file can be told apart from other failures.
#ifndef TW_BASE_FILES_H_
#define TW_BASE_FILES_H_

#include <sys/types.h>

#include <string>
#include <string_view>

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

// The system's text for an errno, starting in lower case ("permission denied").
std::string ErrnoText(int errnum);
// Whether the chain holds a FileError for a missing file (ENOENT).
bool IsNotExist(const Err& err);
// The errno of the first FileError in the chain, or 0.
int FileErrno(const Err& err);

// The whole file.
Result<std::string> ReadFile(const std::string& path);
// Creates the folder and its missing parents with `mode` (less the umask); an
// existing folder is fine, an existing file in the way is not.
Err MakeDirAll(const std::string& path, mode_t mode);

// Replaces `path` with `bytes` so that readers see the old or the new content,
// never a part: the parent folder is created when missing (0755 when `mode`
// grants group or others anything, else 0700); the bytes go to a hidden
// temporary file beside the target (".<name>.tmp-<random>"), which is synced,
// given `mode` and renamed over the target. On failure the temporary file is
// removed and the target keeps its old content.
Err WriteAtomicFile(const std::string& path, std::string_view bytes, mode_t mode);

// The file parsed as JSON; a missing file fails with IsNotExist true.
Result<Json> ReadJSONFile(const std::string& path);
// The value as two-space indented JSON (<, > and & escaped, as Go's encoder
// does by default) and a newline, through WriteAtomicFile.
Err WriteJSONFile(const std::string& path, const Json& value, mode_t mode);
// The same on one line.
Err WriteCompactJSONFile(const std::string& path, const Json& value, mode_t mode);

}  // namespace tw

#endif  // TW_BASE_FILES_H_
