// Retry rules and the explanation of calls the retry layer gave up on.
#include "rpc/retry.h"

#include <array>

#include <fmt/format.h>

namespace tw::rpc {

namespace {

// Judges by name alone whether a call may be repeated, and words the error for a call that was
// given up. rpcRetrySafe shortens its input with rpcMethodName, tries the two exact lists and only
// then the prefixes. explainUnavailable does not consult these tables again: it goes by the safe
// flag stored in the rpcUnavailableError.
constexpr std::array<std::string_view, 2> kAlwaysSafe = {"BlobService/UploadBlob", "BlobService/UploadBlobs"};
// ResolveFeedback starts with "Resolve" but changes state.
constexpr std::array<std::string_view, 1> kNeverSafe = {"FeedbackService/ResolveFeedback"};
// Compared case-sensitively as plain text, so a new state-changing method whose name starts with
// one of these needs an entry in kNeverSafe.
constexpr std::array<std::string_view, 6> kSafePrefixes = {"Get", "List", "Read", "Resolve", "Validate", "Check"};

}  // namespace

std::string rpcMethodName(std::string_view fullMethod) {
  std::string_view s = fullMethod;
  if (s.starts_with('/')) s.remove_prefix(1);
  auto slash = s.find('/');
  // Returns the input rather than s, so "/noslash" keeps its slash.
  if (slash == std::string_view::npos) return std::string(fullMethod);
  std::string_view service = s.substr(0, slash);
  std::string_view method = s.substr(slash + 1);
  // Cuts at the last dot: "grpc.health.v1.Health" becomes "Health".
  if (auto dot = service.rfind('.'); dot != std::string_view::npos) service.remove_prefix(dot + 1);
  return fmt::format("{}/{}", service, method);
}

std::string fullMethodPath(std::string_view method) {
  if (method.starts_with('/')) return std::string(method);
  return fmt::format("/{}.{}", kAPIPackage, method);
}

bool rpcRetrySafe(std::string_view fullMethod) {
  std::string name = rpcMethodName(fullMethod);
  for (auto m : kAlwaysSafe) {
    if (name == m) return true;
  }
  for (auto m : kNeverSafe) {
    if (name == m) return false;
  }
  std::string_view method = name;
  // Only the method part may match, or a service named "ListService" would have its writes
  // repeated too.
  if (auto slash = method.rfind('/'); slash != std::string_view::npos) method.remove_prefix(slash + 1);
  for (auto p : kSafePrefixes) {
    if (method.starts_with(p)) return true;
  }
  // An unrecognised name is not repeated, since sending a write again could apply it twice.
  return false;
}

std::optional<Error> explainUnavailable(const Err& err) {
  const auto* u = err.As<rpcUnavailableError>();
  if (!u) return std::nullopt;
  const StatusError* st = StatusOf(err);
  // Without a status in the chain the parentheses in the message stay empty.
  std::string msg = st ? st->message : std::string();
  Error out;
  if (u->safe) {
    out.Code = "server_unavailable";
    out.Message = fmt::format("could not reach the server: the connection dropped on {}, {} times in a row ({})",
                              u->method, u->attempts, msg);
    out.Hint =
        "This is a network or server hiccup and nothing was changed. Run the command again; tw doctor checks the "
        "connection and the server.";
    out.Retriable = true;
  } else {
    out.Code = "connection_dropped";
    out.Message = fmt::format(
        "the connection dropped while {} was in flight ({}), so tw cannot tell whether the server applied it",
        u->method, msg);
    out.Hint =
        "tw did not retry, so it cannot create the change twice. Check what exists first (tw status, tw cs list), "
        "then run the command again if the change is not there. tw doctor checks the connection and the server.";
    out.Retriable = false;
  }
  // Both messages carry the status's words.
  out.MessageFromServer = true;
  out.Cause = err;
  return out;
}

}  // namespace tw::rpc
