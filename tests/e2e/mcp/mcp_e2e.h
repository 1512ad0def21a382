// Shared setup of the tw mcp end-to-end tests: alice signed in through
// TW_TOKEN, the organisation acme with the slice app (/acme/app), and
// helpers that run `tw mcp` on a batch of request lines.
#ifndef TW_TESTS_E2E_MCP_MCP_E2E_H_
#define TW_TESTS_E2E_MCP_MCP_E2E_H_

#include <map>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/tw_fixture.h"
#include "server/content_model.h"
#include "server/model.h"

namespace tw::e2e {

class McpE2E : public TwTest {
 protected:
  testserver::TestServer& Start(const char* extraSlices = "") {
    auto& s = StartServer();
    std::string seed = R"({
      "users": [{"username": "alice", "token": "tok-alice"}],
      "accounts": [{"name": "acme", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [{"account": "acme", "name": "app", "included_paths": ["/acme/app"]},
                 {"account": "acme", "name": "two", "included_paths": ["/acme/app", "/acme/lib"]})" +
                       std::string(extraSlices) + "]}";
    Err e = s.Seed(Json::parse(seed));
    EXPECT_FALSE(e) << e.Text();
    SetEnv("TW_TOKEN", "tok-alice");
    SetEnv("TW_WEB_URL", "https://web.test");
    return s;
  }

  testserver::ContentModel& content() { return testserver::Content(server()); }
  std::string CommitFiles(const std::map<std::string, std::string>& files, testserver::CommitInfo info = {}) {
    std::map<std::string, std::optional<testserver::FileChange>> changes;
    for (const auto& [p, d] : files) changes[p] = testserver::FileChange{d};
    return content().Commit(changes, std::move(info));
  }

  // Runs tw mcp (with `args`) on the lines and returns its whole run.
  RunResult Run(const std::vector<std::string>& lines, const std::vector<std::string>& args = {},
                RunOptions opts = {}) {
    std::string in;
    for (const auto& l : lines) in += l + "\n";
    opts.stdinData = std::move(in);
    std::vector<std::string> argv{"mcp"};
    argv.insert(argv.end(), args.begin(), args.end());
    return Tw(argv, opts);
  }

  // The replies, one JSON document per line; the run must succeed.
  std::vector<Json> Replies(const std::vector<std::string>& lines, const std::vector<std::string>& args = {},
                            RunOptions opts = {}) {
    RunResult r = Run(lines, args, std::move(opts));
    EXPECT_EQ(r.exitCode, 0) << r.Describe();
    EXPECT_EQ(r.err, "");
    std::vector<Json> out;
    size_t pos = 0;
    while (pos < r.out.size()) {
      size_t nl = r.out.find('\n', pos);
      if (nl == std::string::npos) nl = r.out.size();
      out.push_back(Json::parse(r.out.substr(pos, nl - pos)));
      pos = nl + 1;
    }
    return out;
  }

  static std::string CallLine(int id, const std::string& tool, const Json& args) {
    Json req = {{"jsonrpc", "2.0"}, {"id", id}, {"method", "tools/call"},
                {"params", {{"name", tool}, {"arguments", args}}}};
    return req.dump();
  }

  // One tool call's result (the reply's result member).
  Json Call(const std::string& tool, const Json& args, const std::vector<std::string>& flags = {},
            RunOptions opts = {}) {
    auto replies = Replies({CallLine(1, tool, args)}, flags, std::move(opts));
    if (replies.size() != 1) {
      ADD_FAILURE() << "expected one reply, got " << replies.size();
      return Json();
    }
    return replies[0]["result"];
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_MCP_MCP_E2E_H_
