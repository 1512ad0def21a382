// The signed-in user's home slice (the slice `home` of the personal account)
// and the rules for paths inside it.
#ifndef TW_HOMEFS_HOME_SCOPE_H_
#define TW_HOMEFS_HOME_SCOPE_H_

#include <string>

#include "base/context.h"
#include "base/result.h"
#include "rpc/conn.h"

namespace tarnwick::core::v1 {
class Slice;
}

namespace tw::homefs {

// The home slice of the caller's personal account. NotFound and
// PermissionDenied become no_home_slice; the personal account's own errors
// (no_account) and other failures come back unchanged. `ctx` carries the
// bearer token.
Result<tarnwick::core::v1::Slice> personalHomeSlice(const Context& ctx, const rpc::Conn& conn);

// The home root: the first included path, cleaned.
Result<std::string> homeSliceRoot(const tarnwick::core::v1::Slice* slice);

// One remote path typed for the home slice, made a clean account-rooted
// path inside it: invalid_path for a relative input (and for the home root
// itself unless `rootAllowed`), outside_home for a path no included path
// holds.
Result<std::string> normalizeHomePath(const tarnwick::core::v1::Slice* slice, const std::string& input,
                                      bool rootAllowed);

}  // namespace tw::homefs

#endif  // TW_HOMEFS_HOME_SCOPE_H_
