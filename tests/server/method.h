// Method paths and status-code names as the test server and its tests use them.
#ifndef TW_TESTS_SERVER_METHOD_H_
#define TW_TESTS_SERVER_METHOD_H_

#include <optional>
#include <string>
#include <string_view>

#include <grpcpp/support/status.h>

namespace tw::testserver {

inline constexpr std::string_view kPackage = "tarnwick.core.v1";
// The path of the test server's own control method (never journaled).
inline constexpr std::string_view kControlMethod = "/tw.testserver.v1.TestControl/Do";

// The full path of a method. "AuthService/GetAuthStatus" becomes
// "/tarnwick.core.v1.AuthService/GetAuthStatus"; a name that already begins
// with "/" (such as "/grpc.health.v1.Health/Check") is returned unchanged, and
// "*" (every method, for faults) stays "*".
std::string FullMethod(std::string_view name);
// "AuthService/GetAuthStatus" from "/tarnwick.core.v1.AuthService/GetAuthStatus":
// the service without its package, a slash, the method.
std::string ShortMethod(std::string_view fullPath);

// Methods the service answers without a bearer token, and which the client must
// call with none: the sign-in and sign-up methods.
bool IsTokenlessMethod(std::string_view fullPath);
// Methods that need no credential but accept one (the health check).
bool IsPublicMethod(std::string_view fullPath);
// Methods that also answer without a token, for what anyone may read (public
// slices); the handler sees an empty subject. A token sent is still checked.
bool IsAnonymousReadMethod(std::string_view fullPath);

// "Unavailable", "NotFound", ... (the names tw prints for status codes).
std::string StatusCodeName(grpc::StatusCode code);
// Accepts "Unavailable", "UNAVAILABLE", "unavailable" or the number "14".
std::optional<grpc::StatusCode> ParseStatusCode(std::string_view name);

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_METHOD_H_
