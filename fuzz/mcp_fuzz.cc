// MCP JSON-RPC framing and dispatch over a server with one tool that echoes
// its arguments, fed in pieces. Must hold: every reply is one line of JSON
// with jsonrpc "2.0" and either a result or an error; there are no more
// replies than input lines; a reply's id is JSON.
#include <algorithm>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/json.h"
#include "fuzz_check.h"
#include "mcpserver/server.h"

using tw::fuzz::Check;

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  if (size == 0) return 0;
  const std::string_view all = tw::fuzz::Text(data, size);
  std::string_view rest = all.substr(1);
  const size_t piece = 1 + data[0];
  std::vector<std::string> replies;
  tw::mcpserver::Server server;
  server.Version = "0.0.0";
  server.Tools.push_back(tw::mcpserver::Tool{
      .Name = "echo",
      .Description = "echoes its arguments",
      .InputSchema = tw::Json::parse(R"({"type":"object"})"),
      .Call = [](const tw::Context&, std::string_view args) -> tw::Result<tw::Json> {
        auto v = tw::ParseJSON(args);
        if (!v) return v.error();
        return tw::Json{{"args", *v}};
      },
  });
  server.Out = [&replies](std::string_view line) {
    replies.emplace_back(line);
    return tw::Err();
  };
  tw::Err err = server.Serve(tw::Context::Background(), [&rest, piece](char* buf, size_t n) -> tw::Result<size_t> {
    const size_t take = std::min({n, piece, rest.size()});
    std::copy_n(rest.data(), take, buf);
    rest.remove_prefix(take);
    return take;
  });
  Check(!err, "serving failed on a readable input", all);
  const size_t lines = static_cast<size_t>(std::count(all.begin() + 1, all.end(), '\n')) + 1;
  Check(replies.size() <= lines, "more replies than lines", all);
  for (const std::string& r : replies) {
    Check(r.find('\n') == std::string::npos || r.find('\n') == r.size() - 1, "reply spans lines", all);
    auto v = tw::ParseJSON(r);
    Check(v.ok() && v->is_object(), "reply is not a JSON object", all);
    Check(v->value("jsonrpc", "") == "2.0", "reply without jsonrpc 2.0", all);
    Check(v->contains("result") != v->contains("error"), "reply needs a result or an error", all);
    Check(v->contains("id"), "reply without an id", all);
  }
  return 0;
}
