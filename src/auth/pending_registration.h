// The resume file of an agent self-registration: the registration token is
// kept beside the user configuration until the outcome is certain, so that a
// re-run completes a registration whose answer was lost.
#ifndef TW_AUTH_PENDING_REGISTRATION_H_
#define TW_AUTH_PENDING_REGISTRATION_H_

#include <optional>
#include <string>

#include "base/json.h"
#include "base/result.h"
#include "cli/runner.h"

namespace tw::auth {

struct pendingAgentRegistration {
  std::string ServerAddr;
  std::string Username;
  std::string OwnerEmail;
  std::string Token;      // "reg_" + 32 hexadecimal digits
  std::string CreatedAt;  // RFC 3339, UTC, whole seconds

  Json ToJSON() const;
};

// pending-agent-registration.json in the folder of config.json.
Result<std::string> pendingAgentRegistrationPath(const cli::Runner& r);
// The stored record; none when the file is missing, unreadable, undecodable
// or holds a token shorter than 32 bytes.
std::optional<pendingAgentRegistration> readPendingAgentRegistration(const cli::Runner& r);
// Creates the folder (0700, and sets 0700 when it exists) and replaces the
// file atomically (0600).
Err writePendingAgentRegistration(const std::string& path, const pendingAgentRegistration& rec);
Err savePendingAgentRegistration(const cli::Runner& r, const pendingAgentRegistration& rec);
// Removes the file; failures are ignored.
void clearPendingAgentRegistration(const cli::Runner& r);

// A fresh registration token: "reg_" and 32 lowercase hexadecimal digits.
Result<std::string> newRegistrationToken();

}  // namespace tw::auth

#endif  // TW_AUTH_PENDING_REGISTRATION_H_
