// The fixed beginnings of the credentials the service issues. The server
// side issues them with these same values; the client only recognises them.
#ifndef TW_AUTH_CREDENTIALS_H_
#define TW_AUTH_CREDENTIALS_H_

#include <optional>
#include <string>
#include <string_view>

#include "base/time_format.h"

namespace tw::auth {

// Every API key begins with this.
inline constexpr std::string_view apiKeyPrefix = "twk_";
// Every single-use agent join token begins with this.
inline constexpr std::string_view inviteTokenPrefix = "twj_";
// The tokens of browser (CLI) sign-in sessions begin with this word.
inline constexpr std::string_view cliSessionMarker = "twsess";

// What kind of credential a token is, and when it expires when the token
// itself says so: an API key and a CLI session token never expire locally;
// a three-part token whose middle part carries a positive integer `exp` is a
// session token expiring then; anything else is just a token.
struct TokenDescription {
  std::string kind;  // "agent API key", "CLI session token", "session token", "token"
  std::optional<SysTime> expiry;
};
TokenDescription describeToken(std::string_view token);

}  // namespace tw::auth

#endif  // TW_AUTH_CREDENTIALS_H_
