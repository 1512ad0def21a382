// A connection to the signed-in server with the call context that carries
// the user's token, for commands that need no Session.
#ifndef TW_CLI_AUTHENTICATED_CONN_H_
#define TW_CLI_AUTHENTICATED_CONN_H_

#include "base/context.h"
#include "base/result.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "rpc/conn.h"

namespace tw::cli {

struct authenticatedConnection {
  UserConfig cfg;
  rpc::Conn conn;  // the caller closes it
  Context ctx;     // carries cfg.Token as bearer credential
};

// Reads the signed-in configuration and dials its server; errors of either
// step come back unchanged.
Result<authenticatedConnection> authenticatedConn(const Runner& r, const Context& ctx);

}  // namespace tw::cli

#endif  // TW_CLI_AUTHENTICATED_CONN_H_
