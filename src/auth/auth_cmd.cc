// Shared pieces of the sign-in and identity commands.
#include "auth/auth_cmd.h"

#include <cstdlib>
#include <ostream>

#include <grpcpp/channel.h>

#include "base/coded_error.h"
#include "base/strings.h"

namespace tw::auth {

Err writeJSON(const cli::Runner& r, const cli::Options& opts, const Json& value) {
  return cli::WriteJSONOutput(r.out(), opts, value);
}

Pacer defaultPacer(const cli::Runner& r) {
  double scale = 1;
  std::string text = TrimSpace(r.Getenv("TW_TEST_WAIT_SCALE"));
  if (!text.empty()) {
    char* end = nullptr;
    double v = std::strtod(text.c_str(), &end);
    // Only ever shortens waits.
    if (end != text.c_str() && *end == '\0' && v >= 0 && v <= 1) scale = v;
  }
  Pacer p;
  p.now = [] { return Now(); };
  p.sleep = [scale](const Context& ctx, Duration d) {
    return ctx.Sleep(std::chrono::duration_cast<Duration>(d * scale));
  };
  return p;
}

std::string configPathText(const cli::Runner& r) {
  auto path = cli::userConfigPath(r);
  return path ? *path : std::string();
}

Result<cli::UserConfig> readConfigForSignIn(const cli::Runner& r) {
  auto cfg = cli::readPartialUserConfig(r);
  if (cfg) return cfg;
  Error e("user_config_unreadable", "cannot read the user configuration " + configPathText(r) + ": " +
                                        cfg.error().Text(),
          "Fix or move that file (it keeps your aliases), then sign in again; it was left as it is.");
  e.Cause = cfg.error();
  return Err(e);
}

Err saveSignIn(const cli::Runner& r, const std::string& serverAddr, const std::string& token,
               const std::string& subjectID) {
  auto old = readConfigForSignIn(r);
  if (!old) return old.error();
  cli::UserConfig cfg;
  cfg.ServerAddr = serverAddr;
  cfg.Token = token;
  cfg.SubjectID = subjectID;
  cfg.Aliases = old->Aliases;
  return cli::writeUserConfig(r, cfg);
}

void warnSecretOnCommandLine(const cli::Runner& r, const cli::Options& opts, std::string_view what,
                             std::string_view instead) {
  if (opts.Quiet) return;
  r.errOut() << "warning: " << what
             << " given on the command line stays in your shell history and is visible in the process list; "
             << instead << "\n";
}

std::unique_ptr<api::AuthService::Stub> authStub(const rpc::Conn& conn) {
  return api::AuthService::NewStub(conn.Channel());
}

}  // namespace tw::auth
