// The account and config packages' view of the runner.
#include "auth/app_bridge.h"

#include "cli/session.h"

namespace tw::auth {

// Packs the runner's streams, session opener, JSON writer and user-config calls into closures.
// Each closure holds its own copy of the runner, so the bridge may outlive the argument, but the
// streams a runner points to must outlive both.
AppBridge bridgeFromRunner(const cli::Runner& r) {
  AppBridge b;
  b.Stdout = [r]() -> std::ostream& { return r.out(); };
  b.Stderr = [r]() -> std::ostream& { return r.errOut(); };
  b.WithSession = [r](const Context& ctx, const std::function<Err(cli::Session&)>& fn) {
    return cli::withSession(r, ctx, fn);
  };
  b.WriteJSONOutput = [r](const cli::Options& opts, const Json& v) { return cli::WriteJSONOutput(r.out(), opts, v); };
  b.ReadPartialUserConfig = [r] { return cli::readPartialUserConfig(r); };
  b.WriteUserConfig = [r](const cli::UserConfig& cfg) { return cli::writeUserConfig(r, cfg); };
  b.UserConfigPath = [r] { return cli::userConfigPath(r); };
  return b;
}

}  // namespace tw::auth
