// What the account and config command packages use of the runner: the
// streams, the user configuration, sessions and machine output, and nothing
// else. Built from the runner (or from the frame's App), so the packages
// never hold a Runner themselves.
#ifndef TW_AUTH_APP_BRIDGE_H_
#define TW_AUTH_APP_BRIDGE_H_

#include <functional>
#include <ostream>
#include <string>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/user_config.h"

namespace tw::cli {
class Session;
}

namespace tw::auth {

struct AppBridge {
  std::function<std::ostream&()> Stdout;
  // Reads the sign-in, dials, runs the function with the session, closes it.
  std::function<Err(const Context&, const std::function<Err(cli::Session&)>&)> WithSession;
  std::function<Err(const cli::Options&, const Json&)> WriteJSONOutput;
  std::function<Result<cli::UserConfig>()> ReadPartialUserConfig;
  std::function<Err(const cli::UserConfig&)> WriteUserConfig;
  std::function<Result<std::string>()> UserConfigPath;
  // Notes that are not the command's result.
  std::function<std::ostream&()> Stderr;
};

AppBridge bridgeFromRunner(const cli::Runner& r);

}  // namespace tw::auth

#endif  // TW_AUTH_APP_BRIDGE_H_
