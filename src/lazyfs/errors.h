// The errors of the layer: path errors of lookups and opens, and the causes
// callers test for.
#ifndef TW_LAZYFS_ERRORS_H_
#define TW_LAZYFS_ERRORS_H_

#include <string>

#include "base/err.h"

namespace tw::lazyfs {

// A failed operation on one path of the layer: "op path: cause".
class PathError : public ErrorNode {
 public:
  PathError(std::string op, std::string path, Err cause)
      : op_(std::move(op)), path_(std::move(path)), cause_(std::move(cause)) {}
  std::string Text() const override { return op_ + " " + path_ + ": " + cause_.Text(); }
  Err Unwrap() const override { return cause_; }
  const std::string& op() const { return op_; }
  const std::string& path() const { return path_; }

 private:
  std::string op_, path_;
  Err cause_;
};

// The standard causes, as bare errnos so that IsNotExist and FileErrno see
// them: "no such file or directory", "invalid argument", "not a directory",
// "is a directory", "file exists", "directory not empty", "read-only file
// system", "file name too long".
Err ErrNotExist();
Err ErrInvalid();
Err ErrNotDir();
Err ErrIsDir();
Err ErrExist();
Err ErrNotEmpty();
Err ErrReadOnly();
Err ErrNameTooLong();
// Whether the chain holds the invalid-argument cause.
bool IsInvalid(const Err& err);

// "local layer belongs to another base commit": Open found a journal
// recorded on another base. Compared with Err::Is.
const Err& ErrOtherBase();

// Another process holds the layer (a mount daemon serving it, or a second
// reader that repairs it). Compared with Err::Is.
const Err& ErrLayerBusy();

}  // namespace tw::lazyfs

#endif  // TW_LAZYFS_ERRORS_H_
