// auth web-login.
#ifndef TW_AUTH_AUTH_WEB_LOGIN_H_
#define TW_AUTH_AUTH_WEB_LOGIN_H_

#include <memory>
#include <string>
#include <vector>

#include "auth/api_keys.h"
#include "auth/auth_cmd.h"
#include "cli/command.h"

namespace tw::auth {

// Declares the web-login command, the options it runs with and the record it reports.
// authWebLoginCommand builds the command, runAuthWebLogin takes the options, and
// validateWebLoginPath checks a path on its own.
struct authWebLoginOptions {
  std::string Agent;
  std::string Name = "web-session";
  std::vector<std::string> Slices;
  std::string MaxRole;
  std::string Expires = "24h";
  std::string Path;
  std::string WebURL;
  bool Open = false;
};

struct authWebLoginOutput {
  std::string Account;
  std::string AgentSubjectID;
  apiKeyOutput Key;
  std::string ExpiresAt;
  std::string URL;
  std::string RevokeCommand;

  // Only top-level keys are named: "key" stands for the whole nested apiKeyOutput, whose own
  // fields are not listed. A field added to the record needs its key here too.
  static std::vector<std::string> JSONFields() {
    return {"account", "agent_subject_id", "key", "expires_at", "url", "revoke_command"};
  }
  Json ToJSON() const;
};

std::unique_ptr<cli::Command> authWebLoginCommand(const cli::Runner& r, cli::Options* opts);
Err runAuthWebLogin(const Context& ctx, const cli::Runner& r, const cli::Options& opts,
                    const authWebLoginOptions& o);
// The trimmed path, or invalid_path: it must begin with one "/" and hold no
// line break or NUL.
Result<std::string> validateWebLoginPath(const std::string& path);

}  // namespace tw::auth

#endif  // TW_AUTH_AUTH_WEB_LOGIN_H_
