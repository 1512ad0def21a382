// auth keys (list, create, revoke) and auth use-key.
#ifndef TW_AUTH_AUTH_KEYS_H_
#define TW_AUTH_AUTH_KEYS_H_

#include <memory>
#include <string>
#include <vector>

#include "auth/auth_cmd.h"
#include "cli/command.h"

namespace tw::auth {

struct apiKeyCreateOptions {
  std::string Agent;
  std::string Name;
  std::vector<std::string> Slices;
  std::string Role;
  std::string Expires;
  std::string Purpose;
};

// [keys, use-key], for the auth group.
std::vector<std::unique_ptr<cli::Command>> authKeysCommands(const cli::Runner& r, cli::Options* opts);

Err runAuthKeysList(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& agent);
Err runAuthKeysCreate(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                      const apiKeyCreateOptions& o);
Err runAuthKeysRevoke(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& agent,
                      const std::string& keyID);
Err runAuthUseKey(const Context& ctx, const cli::Runner& r, const cli::Options& opts, const std::string& server,
                  const std::string& keyFile);
// The key from --key-file, a hidden terminal prompt, or piped input (at most
// 4096 bytes), trimmed.
Result<std::string> readAPIKeyInput(const cli::Runner& r, const std::string& keyFile);

}  // namespace tw::auth

#endif  // TW_AUTH_AUTH_KEYS_H_
