// tw context: what the program would resolve before doing work.
#ifndef TW_CLI_CONTEXT_CMD_H_
#define TW_CLI_CONTEXT_CMD_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "cli/runner.h"

namespace tw::cli {

class Command;
struct Options;

// What the sign-in probe found; reason is one of not_logged_in,
// invalid_config, server_unavailable, invalid_token, auth_check_failed.
struct AuthProbeResult {
  bool signedIn = false;
  std::string serverAddr;
  std::string subjectID;
  std::vector<std::string> accounts;
  std::string reason;
  Err err;  // a probe failure, reported as data
};
using AuthProbeFunc = std::function<AuthProbeResult(const Context&, const Runner&)>;

std::unique_ptr<Command> contextCommand(const Runner& r, Options* opts, AuthProbeFunc probe);
Err runContext(const Context& ctx, const Runner& r, const Options& opts, const AuthProbeFunc& probe);

}  // namespace tw::cli

#endif  // TW_CLI_CONTEXT_CMD_H_
