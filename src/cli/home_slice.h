// The signed-in user's home slice: the personal account's slice "home".
// Defined beside personalAccountSlug (session.cc); the history commands and
// the home-slice file commands share it.
#ifndef TW_CLI_HOME_SLICE_H_
#define TW_CLI_HOME_SLICE_H_

#include "base/context.h"
#include "base/err.h"
#include "rpc/conn.h"

namespace tarnwick::core::v1 {
class Slice;
}  // namespace tarnwick::core::v1

namespace tw::cli {

// NotFound or PermissionDenied become no_home_slice; other failures,
// including those of finding the personal account, stay as they are.
Err personalHomeSlice(const Context& ctx, const rpc::Conn& conn, tarnwick::core::v1::Slice* out);

}  // namespace tw::cli

#endif  // TW_CLI_HOME_SLICE_H_
