// API keys: the key record shared by the key, web sign-in and delegated-agent
// commands, the expiry parser and the error mapping for an unknown agent.
#ifndef TW_AUTH_API_KEYS_H_
#define TW_AUTH_API_KEYS_H_

#include <chrono>
#include <cstdint>
#include <optional>
#include <string_view>
#include <string>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "base/time_format.h"

namespace tarnwick::core::v1 {
class ApiKey;
}

namespace tw::auth {

// The JSON record of one API key; never carries the secret.
struct apiKeyOutput {
  std::string ID;
  std::string Name;
  std::string CreatedAt;
  std::string LastUsedAt;
  std::string ExpiresAt;
  std::string RevokedAt;
  bool Active = true;
  std::vector<std::string> SliceIDs;
  std::vector<std::string> Slices;
  std::string MaxRole;
  std::string ParentKeyID;
  std::string Purpose;
  std::string DaemonID;
  std::string ConversationID;

  Json ToJSON() const;
};

// `key` may be null (a response without a key message).
apiKeyOutput apiKeyToOutput(const tarnwick::core::v1::ApiKey* key, SysTime now);
apiKeyOutput apiKeyToOutput(const tarnwick::core::v1::ApiKey* key);

// An RFC 3339 instant of any year (API times may lie far ahead).
struct KeyTime {
  std::chrono::sys_seconds seconds;
  int64_t nanos = 0;
};
std::optional<KeyTime> parseKeyTime(std::string_view text);

// Whether a key is in force at `now`: not revoked, and no expiry, an
// unreadable one, or one still ahead.
bool apiKeyActive(const std::string& expiresAt, const std::string& revokedAt, SysTime now);

// --expires: "" (no lifetime: 0), a day count "7d", or a duration of at
// least one second. Whole seconds.
Result<int64_t> parseAPIKeyDuration(const std::string& text);

// The UTC date of a timestamp, or the text unchanged when it is none.
std::string apiKeyDay(const std::string& timestamp);

// NotFound from a key call becomes agent_not_found; everything else passes.
Err authKeysError(Err err);

}  // namespace tw::auth

#endif  // TW_AUTH_API_KEYS_H_
