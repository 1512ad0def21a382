// Pieces the sign-in and identity commands share: machine output, the
// sign-in that replaces config.json, secret-flag warnings, the pace of
// polls and retries, and the auth service stub over a connection.
#ifndef TW_AUTH_AUTH_CMD_H_
#define TW_AUTH_AUTH_CMD_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/json.h"
#include "base/result.h"
#include "base/time_format.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "rpc/conn.h"

namespace tw::auth {

namespace api = tarnwick::core::v1;

// The machine-output writer on the runner's standard output.
Err writeJSON(const cli::Runner& r, const cli::Options& opts, const Json& value);

// The machine output of a command that has just made a secret the server
// shows only once (`what` names it: "the API key"). The output options were
// checked before the secret was made, but the writer can still fail after
// (a selected member the answer left out, a jq run-time error): then the
// secret is printed alone on standard output, so it is not lost, and the
// failure says so.
Err writeSecretJSON(const cli::Runner& r, const cli::Options& opts, const Json& value, const std::string& secret,
                    const std::string& what);

// The clock and the waits of the sign-in flows (device-flow polls,
// registration retries). Tests replace both; TW_TEST_WAIT_SCALE (a number
// from 0 to 1) shortens the real waits of a test run of the binary.
struct Pacer {
  std::function<SysTime()> now;
  std::function<Err(const Context&, Duration)> sleep;
};
Pacer defaultPacer(const cli::Runner& r);

// The configuration a new sign-in replaces: a missing file reads as empty;
// one that cannot be read or decoded is refused (user_config_unreadable)
// rather than overwritten, since it holds the user's aliases.
Result<cli::UserConfig> readConfigForSignIn(const cli::Runner& r);
// Replaces the sign-in (server, token, subject), keeping the aliases and
// clearing the active account.
Err saveSignIn(const cli::Runner& r, const std::string& serverAddr, const std::string& token,
               const std::string& subjectID);

// A note on standard error (unless --quiet) that a secret given on the
// command line stays in the shell history and the process list.
void warnSecretOnCommandLine(const cli::Runner& r, const cli::Options& opts, std::string_view what,
                             std::string_view instead);

std::unique_ptr<api::AuthService::Stub> authStub(const rpc::Conn& conn);

// The config.json path for messages ("" when there is no home directory).
std::string configPathText(const cli::Runner& r);

}  // namespace tw::auth

#endif  // TW_AUTH_AUTH_CMD_H_
