// Shared pieces of the sign-in and identity commands.
#include "auth/auth_cmd.h"

#include <cstdlib>
#include <ostream>

#include <grpcpp/channel.h>

#include "base/coded_error.h"
#include "base/files.h"
#include "base/strings.h"
#include "cli/test_wait.h"

namespace tw::auth {

// Gives the sign-in commands their common steps: printing JSON, pacing waits, reading and
// replacing the stored sign-in, and warning about secrets typed as arguments. The runner passed to
// each step supplies the streams and the configuration, and nothing is kept between calls.
// saveSignIn goes through readConfigForSignIn first, so a configuration that cannot be read stops
// the write.
Err writeJSON(const cli::Runner& r, const cli::Options& opts, const Json& value) {
  return cli::WriteJSONOutput(r.out(), opts, value);
}

Err writeSecretJSON(const cli::Runner& r, const cli::Options& opts, const Json& value, const std::string& secret,
                    const std::string& what) {
  Err err = writeJSON(r, opts, value);
  if (!err) return {};
  r.out() << secret << "\n" << std::flush;
  auto coded = AsError(err);
  Error failed("secret_output_failed",
               what + " was created, but printing it failed: " + (coded ? coded->Message : err.Text()),
               "It was printed alone on standard output instead and is not shown again; keep it safe.");
  // Keeps the writer's own error reachable under the new code.
  failed.Cause = err;
  return Err(failed);
}

Pacer defaultPacer(const cli::Runner& r) {
  double scale = cli::testWaitScale(r);
  Pacer p;
  p.now = [] { return Now(); };
  p.sleep = [scale](const Context& ctx, Duration d) {
    // Scaling makes a floating-point duration, so it is cast back: at 0.5 a 2 s wait lasts 1 s, at
    // 0 it is empty. The clock above is not scaled.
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
  // The causes name the file themselves ("open <path>: ...", "reading
  // <path>: ..."): the message names it once, with the innermost reason.
  std::string reason;
  if (int errnum = FileErrno(cfg.error())) {
    reason = ErrnoText(errnum);
  } else {
    // Without an errno, the last error in the cause chain holds the bare reason, free of the path
    // prefixes added around it.
    Err inner = cfg.error();
    while (inner.Unwrap()) inner = inner.Unwrap();
    reason = inner.Text();
  }
  Error e("user_config_unreadable", "cannot read the user configuration " + configPathText(r) + ": " + reason,
          "Fix or move that file (it keeps your aliases), then sign in again; it was left as it is.");
  e.Cause = cfg.error();
  return Err(e);
}

Err saveSignIn(const cli::Runner& r, const std::string& serverAddr, const std::string& token,
               const std::string& subjectID) {
  // A token that can never be sent is not saved.
  if (Err e = cli::checkTokenText(token, "the server's answer", "The server sent a token that cannot be used.")) {
    return e;
  }
  auto old = readConfigForSignIn(r);
  if (!old) return old.error();
  // Starts from an empty configuration rather than editing the old one, so whatever is not copied
  // below, such as the active account, is dropped.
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
