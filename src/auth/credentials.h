// The fixed beginnings of the credentials the service issues. The server
// side issues them with these same values; the client only recognises them.
#ifndef TW_AUTH_CREDENTIALS_H_
#define TW_AUTH_CREDENTIALS_H_

#include <string_view>

namespace tw::auth {

// Every API key begins with this.
inline constexpr std::string_view apiKeyPrefix = "twk_";
// Every single-use agent join token begins with this.
inline constexpr std::string_view inviteTokenPrefix = "twj_";
// The tokens of browser (CLI) sign-in sessions begin with this word.
inline constexpr std::string_view cliSessionMarker = "twsess";

}  // namespace tw::auth

#endif  // TW_AUTH_CREDENTIALS_H_
