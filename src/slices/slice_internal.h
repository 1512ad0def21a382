// Helpers the slice command files share: one SliceService call on a session,
// the `account:slice` and `account/slice` forms, and the builders of each
// file's commands.
#ifndef TW_SLICES_SLICE_INTERNAL_H_
#define TW_SLICES_SLICE_INTERNAL_H_

#include <memory>
#include <string>
#include <vector>

#include "cli/command.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"

namespace tw::slices {

namespace api = tarnwick::core::v1;
using cli::Command;
using Args = std::vector<std::string>;

// One unary SliceService call on the session's connection and context.
template <class Req, class Resp>
Result<Resp> sliceCall(cli::Session& s, const char* method, const Req& req,
                       grpc::Status (api::SliceService::Stub::*fn)(grpc::ClientContext*, const Req&, Resp*)) {
  auto& stub = s.Client<api::SliceService>();
  return rpc::Call(s.Conn(), s.Ctx(), method,
                   [&](grpc::ClientContext& c, Resp* out) -> grpc::Status { return (stub.*fn)(&c, req, out); });
}

// The slice a reference names (SliceService/ResolveSlice).
inline Result<api::Slice> resolveSliceRef(cli::Session& s, const api::SliceRef& ref) {
  api::ResolveSliceRequest req;
  *req.mutable_ref() = ref;
  return sliceCall(s, "SliceService/ResolveSlice", req, &api::SliceService::Stub::ResolveSlice);
}

inline std::string colonRef(const api::SliceRef& ref) { return ref.account() + ":" + ref.slice(); }
inline std::string slashRef(const api::SliceRef& ref) { return ref.account() + "/" + ref.slice(); }

// Machine output when asked for; else the text unless --quiet.
Err writeResult(const cli::Runner& r, const cli::Options& opts, const Json& value, const std::string& text);

// Each Part's commands, in the order the group lists them.
std::unique_ptr<Command> sliceCreateCommand(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<Command> sliceUpdateCommand(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<Command> sliceDeleteCommand(const cli::Runner& r, cli::Options* opts);
std::vector<std::unique_ptr<Command>> sliceLifecycleCommands(const cli::Runner& r, cli::Options* opts);
std::vector<std::unique_ptr<Command>> sliceMemberCommands(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<Command> sliceMirrorCommand(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<Command> sliceSetCIDaemonCommand(const cli::Runner& r, cli::Options* opts);
std::unique_ptr<Command> sliceSecretCommand(const cli::Runner& r, cli::Options* opts);

}  // namespace tw::slices

#endif  // TW_SLICES_SLICE_INTERNAL_H_
