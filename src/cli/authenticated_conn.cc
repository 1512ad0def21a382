/*
 * Reads the user configuration, dials its server with the caller's plain context and, once
 * connected, derives the context that carries the token.
 */
#include "cli/authenticated_conn.h"

namespace tw::cli {

Result<authenticatedConnection> authenticatedConn(const Runner& r, const Context& ctx) {
  auto cfg = readUserConfig(r);
  if (!cfg) return cfg.error();
  auto conn = r.dialServer(ctx, cfg->ServerAddr);
  if (!conn) return conn.error();
  Context call = ctx.WithToken(cfg->Token);
  return authenticatedConnection{std::move(*cfg), std::move(*conn), std::move(call)};
}

}  // namespace tw::cli
