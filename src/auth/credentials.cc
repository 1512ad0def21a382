// Recognising the credentials the service issues.
#include "auth/credentials.h"

#include "api/plain_json.h"
#include "base/json.h"
#include "base/strings.h"

namespace tw::auth {
namespace {

// Base64url without padding, strictly: only the URL alphabet, no "=".
std::optional<std::string> decodeRawURLBase64(std::string_view text) {
  // Four base64 characters carry three bytes; a remainder of two or three characters encodes one
  // or two more bytes, but a single left-over character holds only six bits and can't form a byte.
  if (text.size() % 4 == 1) return std::nullopt;
  std::string std(text);
  for (char& c : std) {
    if (c == '-') {
      c = '+';
    } else if (c == '_') {
      c = '/';
    } else if (!((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9'))) {
      return std::nullopt;
    }
  }
  // Restores the padding the decoder expects: 6 characters get two "=", 7 get one, and 8 get none
  // thanks to the outer % 4.
  std.append((4 - std.size() % 4) % 4, '=');
  return api::Base64Decode(std);
}

// The positive integer `exp` of a three-part token's middle part.
std::optional<SysTime> tokenExpiry(std::string_view token) {
  auto parts = Split(token, ".");
  if (parts.size() != 3) return std::nullopt;
  auto payload = decodeRawURLBase64(parts[1]);
  if (!payload) return std::nullopt;
  auto doc = ParseJSON(*payload);
  if (!doc || !doc->is_object() || !doc->contains("exp")) return std::nullopt;
  const Json& exp = (*doc)["exp"];
  int64_t seconds = 0;
  if (exp.is_number_unsigned()) {
    // Compared while still unsigned: a value above INT64_MAX would turn negative in the cast. The
    // bound, 9223372036 seconds, is the most that fits a 64-bit nanosecond count.
    if (exp.get<uint64_t>() > static_cast<uint64_t>(INT64_MAX / 1000000000)) return std::nullopt;
    seconds = static_cast<int64_t>(exp.get<uint64_t>());
  } else if (exp.is_number_integer()) {
    seconds = exp.get<int64_t>();
  } else {
    return std::nullopt;
  }
  // Negative numbers arrive through the signed branch and are dropped here, as is zero.
  if (seconds <= 0 || seconds > INT64_MAX / 1000000000) return std::nullopt;
  return SysTime(std::chrono::seconds(seconds));
}

}  // namespace

TokenDescription describeToken(std::string_view token) {
  if (HasPrefix(token, apiKeyPrefix)) return {"agent API key", std::nullopt};
  if (HasPrefix(token, cliSessionMarker)) return {"CLI session token", std::nullopt};
  if (auto exp = tokenExpiry(token)) return {"session token", exp};
  return {"token", std::nullopt};
}

}  // namespace tw::auth
