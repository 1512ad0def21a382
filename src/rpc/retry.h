// Retry rules for unary calls that fail with Unavailable, and the coded
// explanation of a call the retry layer gave up on.
#ifndef TW_RPC_RETRY_H_
#define TW_RPC_RETRY_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/coded_error.h"
#include "base/err.h"

namespace tw::rpc {

// The package of the server API; short names get it when made full.
inline constexpr std::string_view kAPIPackage = "tarnwick.core.v1";

// "/tarnwick.core.v1.BlobService/UploadBlobs" → "BlobService/UploadBlobs".
// Without a "/" after the first character the input comes back unchanged.
std::string rpcMethodName(std::string_view fullMethod);
// A full method path stays; "Service/Method" gets the API package:
// "/tarnwick.core.v1.Service/Method".
std::string fullMethodPath(std::string_view method);
// Reads and blob uploads may be repeated; "FeedbackService/ResolveFeedback"
// never is.
bool rpcRetrySafe(std::string_view fullMethod);

// What the retry layer returns when it gives up on Unavailable. Its text is
// the last error's; the status stays reachable through the chain.
struct rpcUnavailableError : ErrorNode {
  std::string method;  // short name
  int attempts = 0;
  bool safe = false;
  Err err;

  rpcUnavailableError(std::string m, int n, bool s, Err e)
      : method(std::move(m)), attempts(n), safe(s), err(std::move(e)) {}
  std::string Text() const override { return err.Text(); }
  std::string TerminalText() const override { return err.TerminalText(); }
  Err Unwrap() const override { return err; }
};

// server_unavailable (safe method, retried) or connection_dropped (unsafe,
// not retried) when the chain holds an rpcUnavailableError.
std::optional<Error> explainUnavailable(const Err& err);

}  // namespace tw::rpc

#endif  // TW_RPC_RETRY_H_
