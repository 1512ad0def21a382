// Helpers the account package's files share.
#ifndef TW_AUTH_ACCOUNT_INTERNAL_H_
#define TW_AUTH_ACCOUNT_INTERNAL_H_

#include <string>

#include "auth/account_cmd.h"
#include "cli/session.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "rpc/call.h"

namespace tw::auth::account {

// One call of a service stub on the session, its failure carrying the
// group's hints unless `hints` is false.
template <class Service, class Req, class Resp>
Result<Resp> sessionCall(cli::Session& s, const char* method, const Req& req,
                         grpc::Status (Service::Stub::*fn)(grpc::ClientContext*, const Req&, Resp*),
                         bool hints = true) {
  auto& stub = s.Client<Service>();
  auto resp = rpc::Call(s.Conn(), s.Ctx(), method,
                        [&](grpc::ClientContext& c, Resp* out) -> grpc::Status { return (stub.*fn)(&c, req, out); });
  if (!resp && hints) return cli::WithDomainErrorHints(resp.error(), accountErrorOverrides());
  return resp;
}

// Text unless --quiet; machine output when asked for.
inline Err writeResult(cli::AppPtr app, const cli::Options& opts, const Json& value, const std::string& text) {
  if (opts.JSONOutput()) return app->WriteJSONOutput(opts, value);
  if (!opts.Quiet) app->Stdout() << text;
  return {};
}

// The argument without surrounding white space and one leading "@".
inline std::string stripAt(const std::string& s) {
  std::string t = s;
  if (!t.empty() && t[0] == '@') t.erase(0, 1);
  return t;
}

}  // namespace tw::auth::account

#endif  // TW_AUTH_ACCOUNT_INTERNAL_H_
