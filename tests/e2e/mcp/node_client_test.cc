// `tw mcp` driven by the official TypeScript MCP client (test-only npm
// package, installed by scripts/install-deps), against the test server.
#include <cstdlib>

#include "harness/build_paths.h"
#include "mcp_e2e.h"

namespace tw::e2e {
namespace {

// Lets a Node script start the tw binary itself and talk to it, then judges the run by the
// script's exit code and by lines it printed. The server, slice and file have to be ready before
// the script starts.
class McpNodeClientE2E : public McpE2E {};

TEST_F(McpNodeClientE2E, TheOfficialClientReadsAndChangesASlice) {
  // Without node the test is skipped, but node without the client package fails at the assertion
  // further down.
  if (std::system("command -v node >/dev/null 2>&1") != 0) {
    GTEST_SKIP() << "node is not installed; scripts/install-deps installs it with the MCP client package";
  }
  Start();
  CommitFiles({{"/acme/app/a.txt", "hello\n"}});
  std::filesystem::path dir = TW_MCP_NODE_DIR;
  ASSERT_TRUE(std::filesystem::exists(dir / "node_modules" / "@modelcontextprotocol" / "sdk"))
      << "the MCP client package is missing: run scripts/install-deps";
  Command cmd;
  cmd.program = "/usr/bin/env";
  cmd.args = {"node", (dir / "client_check.mjs").string(), TwBinary().string(), "--slice", "acme/app"};
  cmd.env = Env();
  cmd.cwd = home();
  cmd.timeout = std::chrono::seconds(60);
  auto r = RunCommand(cmd);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  EXPECT_EQ(r->exitCode, 0) << r->Describe();
  // The client offers a newer version than tw answers with, so this also covers the downgrade.
  EXPECT_NE(r->out.find("client asked 2025-11-25, tw answered 2025-06-18"), std::string::npos) << r->out;
  EXPECT_NE(r->out.find("ok close"), std::string::npos) << r->out;
}

}  // namespace
}  // namespace tw::e2e
