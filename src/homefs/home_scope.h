// The signed-in user's home slice (the slice `home` of the personal account),
// the read scope the reading commands share, and the rules for paths inside
// the home slice.
#ifndef TW_HOMEFS_HOME_SCOPE_H_
#define TW_HOMEFS_HOME_SCOPE_H_

#include <memory>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "rpc/conn.h"
#include "store/clients.h"

namespace tarnwick::core::v1 {
class Slice;
}

namespace tw::homefs {

inline constexpr const char* kMainRef = "refs/global/main";

// What a reading command works on: one connection, the home slice and the
// head commit that every read of the command names. The connection is
// closed when the scope goes away.
struct homeReadScope {
  homeReadScope();
  ~homeReadScope();
  homeReadScope(homeReadScope&&) noexcept;
  homeReadScope& operator=(homeReadScope&&) noexcept;

  cli::UserConfig cfg;
  rpc::Conn conn;
  std::unique_ptr<tarnwick::core::v1::Slice> slice;
  std::unique_ptr<store::RepositoryServiceClient> repo;
  std::string headCommitID;  // empty for a repository without commits
  Context ctx = Context::Background();  // the command's context with the token
};

// Reads the sign-in (its errors first, nothing dialled), dials, finds the
// home slice and reads the head of refs/global/main.
Result<homeReadScope> homeFSReadScope(const Context& ctx, const cli::Runner& r);

// The home slice on a connection; `ctx` carries the bearer token.
Result<tarnwick::core::v1::Slice> homeSliceOn(const Context& ctx, const rpc::Conn& conn);

// "account:slice" of the slice's ref; empty for none.
std::string homeSliceLabel(const tarnwick::core::v1::Slice* slice);

// The home root: the first included path, cleaned.
Result<std::string> homeSliceRoot(const tarnwick::core::v1::Slice* slice);

// One remote path typed for the home slice, made a clean account-rooted
// path inside it: invalid_path for a relative input (and for the home root
// itself unless `rootAllowed`), outside_home for a path no included path
// holds.
Result<std::string> normalizeHomePath(const tarnwick::core::v1::Slice* slice, const std::string& input,
                                      bool rootAllowed);
// normalizeHomePath for a path to be created (written, made, uploaded, or
// the target of a move): the clean path must also pass the repository path
// rule (no .tw or .git component, no component over 255 bytes).
Result<std::string> normalizeHomeWritePath(const tarnwick::core::v1::Slice* slice, const std::string& input,
                                           bool rootAllowed);

}  // namespace tw::homefs

#endif  // TW_HOMEFS_HOME_SCOPE_H_
