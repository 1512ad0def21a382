// Session: one authenticated connection for the duration of one command,
// with clients made on first use and the account, slice and changeset
// resolution most commands start with.
#ifndef TW_CLI_SESSION_H_
#define TW_CLI_SESSION_H_

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <typeindex>

#include <grpcpp/channel.h>

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "proto/core/v1/common.pb.h"
#include "rpc/conn.h"
#include "wsmeta/workspace_meta.h"

namespace tarnwick::core::v1 {
class Slice;
class Changeset;
}  // namespace tarnwick::core::v1

namespace tw::cli {

using SliceRef = tarnwick::core::v1::SliceRef;

struct SliceResolveOptions {
  bool FallbackToWorkspace = false;
  std::string MissingCode{};     // default "slice_required"
  std::string MissingMessage{};  // default "--slice is required outside a workspace"
  std::string MissingHint{};     // default "Pass --slice account/slice."
};

// The changeset a command acts on, with the local state read for it.
struct ChangesetTarget {
  UserConfig Config;
  wsmeta::WorkspaceConfig Workspace;
  wsmeta::WorkspaceState State;
  bool HasWorkspace = false;
  std::string ChangesetID;
  bool UsingWorkspaceCurrent = false;
};

class Session {
 public:
  Session(Runner r, UserConfig cfg, rpc::Conn conn, Context callCtx);
  Session(const Session&) = delete;
  Session& operator=(const Session&) = delete;
  ~Session();

  // Closes the connection once; later calls do nothing.
  Err Close();

  const UserConfig& Config() const { return cfg_; }
  const rpc::Conn& Conn() const { return conn_; }
  const Context& Ctx() const { return callCtx_; }
  const Runner& runner() const { return r_; }
  // A child of `ctx` carrying the session's token.
  Context AuthCtx(const Context& ctx) const;

  // The client of a service (AuthService, SliceService, …), made over the
  // session's connection the first time it is asked for.
  template <class Service>
  typename Service::Stub& Client() {
    auto& slot = clients_[std::type_index(typeid(Service))];
    if (!slot) slot = std::shared_ptr<void>(Service::NewStub(conn_.Channel()).release(),
                                            [](void* p) { delete static_cast<typename Service::Stub*>(p); });
    return *static_cast<typename Service::Stub*>(slot.get());
  }

  // The active account when the server confirms it, else the personal one.
  Result<std::string> DefaultAccount();
  // A non-blank input normalised as an account slug; blank: the default.
  Result<std::string> ResolveAccount(const std::string& input);
  // The configured active account when the server lists it, else "".
  Result<std::string> ActiveAccount();
  Result<std::string> PersonalAccountSlug();

  Result<SliceRef> ResolveSliceRef(const std::string& input, bool fallbackToWorkspace);
  Result<SliceRef> ResolveSliceRefWithOptions(const std::string& input, const SliceResolveOptions& opts);
  // A reference, or none for a blank input outside a bound workspace.
  Result<std::optional<SliceRef>> ResolveOptionalSliceRef(const std::string& input);
  // Resolves the reference and asks the server for the slice record.
  Err ResolveSlice(const std::string& input, tarnwick::core::v1::Slice* slice, SliceRef* ref);
  Result<ChangesetTarget> ResolveChangesetTarget(const std::string& selector);
  Err GetChangeset(const std::string& changesetID, tarnwick::core::v1::Changeset* out);

 private:
  Runner r_;
  UserConfig cfg_;
  rpc::Conn conn_;
  Context callCtx_;
  std::map<std::type_index, std::shared_ptr<void>> clients_;
};

using SessionFunc = std::function<Err(Session&)>;

// Reads the sign-in, dials, runs `fn` with the session and closes it.
Err withSession(const Runner& r, const Context& ctx, const SessionFunc& fn);
Err withConfigSession(const Runner& r, const Context& ctx, const SessionFunc& fn, const UserConfig& cfg);
Err withSliceSessionOpts(const Runner& r, const Context& ctx, const std::string& sliceInput,
                         const std::function<Err(Session&, const SliceRef&)>& fn, const SliceResolveOptions& opts);
Err withChangesetSession(const Runner& r, const Context& ctx, const std::string& selector,
                         const std::function<Err(Session&, const ChangesetTarget&)>& fn);

// The slice reference a text names: account:slice, account/slice, or a bare
// slug with the default account.
Result<SliceRef> resolveSliceRefInput(const Runner& r, const Context& ctx, const rpc::Conn* conn,
                                      const std::string& input, const UserConfig& cfg);
// The default account for a slice: the confirmed active account, else the
// personal one; account_required without a connection or a personal account.
Result<std::string> defaultSliceAccount(const Context& ctx, const rpc::Conn* conn, const UserConfig& cfg);
Result<std::string> personalAccountSlug(const Context& ctx, const rpc::Conn& conn);
Result<ChangesetTarget> resolveChangesetTargetWithConfig(const Runner& r, const UserConfig* cfg,
                                                         const std::string& selector);

}  // namespace tw::cli

#endif  // TW_CLI_SESSION_H_
