// auth gen-service-key and auth mint-service-token. Neither talks to a server.
#ifndef TW_AUTH_AUTH_SERVICE_CMD_H_
#define TW_AUTH_AUTH_SERVICE_CMD_H_

#include <chrono>
#include <string>

#include "auth/auth_cmd.h"

namespace tw::auth {

struct mintServiceTokenOptions {
  std::string KeyPath;
  std::string Subject;
  std::string Email;
  bool EmailVerified = false;
  std::string Issuer = "tarnwick-service";
  Duration TTL = std::chrono::hours(24);
};

Err runGenServiceKey(const cli::Runner& r, const cli::Options& opts, const std::string& outDir);
Err runMintServiceToken(const cli::Runner& r, const cli::Options& opts, const mintServiceTokenOptions& o);

}  // namespace tw::auth

#endif  // TW_AUTH_AUTH_SERVICE_CMD_H_
