// Method path helpers and status-code names.
#include "server/method.h"

#include <array>
#include <cctype>
#include <string>

namespace tw::testserver {
namespace {

// Converts method names between short and full form, sorts full paths by the credentials they
// need, and maps status codes to names and back. The path checks compare against full paths, so a
// short name has to go through FullMethod first. Both status conversions use this table, where an
// entry's position is its numeric gRPC code: "NotFound" sits at index 5. Reordering entries would
// change both directions.
constexpr std::array<std::string_view, 17> kCodeNames = {
    "OK",       "Canceled",        "Unknown",           "InvalidArgument", "DeadlineExceeded", "NotFound",
    "AlreadyExists", "PermissionDenied", "ResourceExhausted", "FailedPrecondition", "Aborted",
    "OutOfRange",    "Unimplemented",    "Internal",          "Unavailable",        "DataLoss",
    "Unauthenticated"};

// Gives both spellings one form: "DEADLINE_EXCEEDED" and "DeadlineExceeded" become
// "deadlineexceeded".
std::string lowerNoUnderscore(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '_') continue;
    out += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

}  // namespace

std::string FullMethod(std::string_view name) {
  if (name.empty() || name == "*" || name.front() == '/') return std::string(name);
  return "/" + std::string(kPackage) + "." + std::string(name);
}

std::string ShortMethod(std::string_view fullPath) {
  std::string_view s = fullPath;
  if (!s.empty() && s.front() == '/') s.remove_prefix(1);
  auto slash = s.find('/');
  // Without a slash between service and method, the input comes back whole, including any leading
  // slash.
  if (slash == std::string_view::npos) return std::string(fullPath);
  std::string_view service = s.substr(0, slash);
  // The last dot ends the package, so "grpc.health.v1.Health" becomes "Health"; a service without
  // a dot is kept.
  auto dot = service.rfind('.');
  if (dot != std::string_view::npos) service.remove_prefix(dot + 1);
  return std::string(service) + "/" + std::string(s.substr(slash + 1));
}

bool IsTokenlessMethod(std::string_view fullPath) {
  // Built once, on the first call.
  static const std::array<std::string, 4> kMethods = {
      FullMethod("AuthService/StartCliLogin"), FullMethod("AuthService/PollCliLogin"),
      FullMethod("AuthService/RegisterAgent"), FullMethod("AuthService/JoinAgentInvite")};
  for (const auto& m : kMethods) {
    if (m == fullPath) return true;
  }
  return false;
}

bool IsPublicMethod(std::string_view fullPath) {
  // rfind with position 0 is a prefix test; the closing slash keeps out services whose names
  // merely begin with "Health".
  return fullPath.rfind("/grpc.health.v1.Health/", 0) == 0;
}

bool IsAnonymousReadMethod(std::string_view fullPath) { return fullPath == FullMethod("SliceService/ResolveSlice"); }

std::string StatusCodeName(grpc::StatusCode code) {
  auto i = static_cast<size_t>(code);
  // A code beyond the table keeps its number: 17 gives "Code(17)".
  if (i < kCodeNames.size()) return std::string(kCodeNames[i]);
  return "Code(" + std::to_string(i) + ")";
}

std::optional<grpc::StatusCode> ParseStatusCode(std::string_view name) {
  if (!name.empty() && std::isdigit(static_cast<unsigned char>(name.front()))) {
    int n = 0;
    for (char c : name) {
      if (!std::isdigit(static_cast<unsigned char>(c))) return std::nullopt;
      n = n * 10 + (c - '0');
      // Checking after each digit bounds n before it can overflow: "14" passes through 1 to 14,
      // while "170" stops at 17.
      if (n > 16) return std::nullopt;
    }
    return static_cast<grpc::StatusCode>(n);
  }
  std::string want = lowerNoUnderscore(name);
  // The table spells it with one "l"; gRPC's own constant is CANCELLED.
  if (want == "cancelled") want = "canceled";
  for (size_t i = 0; i < kCodeNames.size(); ++i) {
    if (lowerNoUnderscore(kCodeNames[i]) == want) return static_cast<grpc::StatusCode>(i);
  }
  return std::nullopt;
}

}  // namespace tw::testserver
