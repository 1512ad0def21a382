// The slice access an agent asked for when it registered, kept beside the
// user configuration: the service does not tell the agent that its request
// waits for the owner, so the doctor reads it here to say so.
#ifndef TW_AUTH_REQUESTED_ACCESS_H_
#define TW_AUTH_REQUESTED_ACCESS_H_

#include <optional>
#include <string>

#include "base/err.h"
#include "cli/runner.h"

namespace tw::auth {

struct requestedAccess {
  std::string ServerAddr;
  std::string SubjectID;
  std::string Slice;  // account/slice
  std::string Role;
  std::string OwnerEmail;
};

// requested-access.json in the folder of config.json, written whole (0600).
Err saveRequestedAccess(const cli::Runner& r, const requestedAccess& rec);
// The record; none when it is missing or unreadable.
std::optional<requestedAccess> readRequestedAccess(const cli::Runner& r);

}  // namespace tw::auth

#endif  // TW_AUTH_REQUESTED_ACCESS_H_
