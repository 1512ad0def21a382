// Causes and sentinels of the layer's errors.
#include "lazyfs/errors.h"

#include <cerrno>

#include "base/files.h"

namespace tw::lazyfs {

// Builds each standard cause afresh from its errno on every call, to be recognised by number,
// whereas the two message-only sentinels are built once and handed out by reference.
Err ErrNotExist() { return BareErrno(ENOENT); }
Err ErrInvalid() { return BareErrno(EINVAL); }
Err ErrNotDir() { return BareErrno(ENOTDIR); }
Err ErrIsDir() { return BareErrno(EISDIR); }
Err ErrExist() { return BareErrno(EEXIST); }
Err ErrNotEmpty() { return BareErrno(ENOTEMPTY); }
Err ErrReadOnly() { return BareErrno(EROFS); }
Err ErrNameTooLong() { return BareErrno(ENAMETOOLONG); }

bool IsInvalid(const Err& err) { return FileErrno(err) == EINVAL; }

// The static is built on the first call, even when several threads arrive together.
const Err& ErrOtherBase() {
  static const Err e = MakeError("local layer belongs to another base commit");
  return e;
}

const Err& ErrLayerBusy() {
  static const Err e = MakeError("the local layer is in use by another process");
  return e;
}

}  // namespace tw::lazyfs
