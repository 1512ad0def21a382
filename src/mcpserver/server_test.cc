// The server loop in process: reading in pieces, read errors after a last
// line, tool results and errors, the trace record, replies that cannot be
// encoded, and a writer that fails.
#include "mcpserver/server.h"

#include <cmath>
#include <limits>

#include <gtest/gtest.h>

#include "base/coded_error.h"

namespace tw::mcpserver {
namespace {

// Serves `input` handed out in pieces of `piece` bytes, then `tail` (no
// error: the end of input).
struct served {
  std::string out;
  Err err;
  std::vector<Json> traces;
};

// Leaves s.Out and s.Trace holding references to the local run, so they must be set anew before s
// is served again; each call to this helper does that.
served serve(Server& s, const std::string& input, size_t piece = 7, Err tail = {}) {
  served run;
  s.Out = [&run](std::string_view line) -> Err {
    run.out += line;
    return {};
  };
  s.Trace = [&run](Json r) { run.traces.push_back(std::move(r)); };
  size_t pos = 0;
  run.err = s.Serve(Context::Background(), [&](char* buf, size_t n) -> Result<size_t> {
    if (pos == input.size()) {
      if (tail) return tail;
      return size_t{0};
    }
    // With the default of 7 bytes a request line is spread over many reads, and one read can hold
    // the end of a line and the start of the next, which exercises the reader's carried-over
    // position.
    size_t k = std::min({n, piece, input.size() - pos});
    std::memcpy(buf, input.data() + pos, k);
    pos += k;
    return k;
  });
  return run;
}

// One tool for each outcome: a good result, a coded error, a plain error, a value JSON cannot
// hold, and a string that is not valid UTF-8.
void withTools(Server& s) {
  s.Version = "v9";
  s.Tools.push_back({"echo", "d", Json{{"type", "object"}},
                     [](const Context&, std::string_view args) -> Result<Json> {
                       Json o = Json::object();
                       // Set before args on purpose of order: the reply has to show args first,
                       // which proves that the keys were sorted.
                       o["zeta"] = 1;
                       o["args"] = std::string(args);
                       return o;
                     }});
  s.Tools.push_back({"fail", "d", Json::object(), [](const Context&, std::string_view) -> Result<Json> {
                       return UserError("bad_thing", "it broke");
                     }});
  s.Tools.push_back({"plain", "d", Json::object(), [](const Context&, std::string_view) -> Result<Json> {
                       return MakeError("disk on fire");
                     }});
  s.Tools.push_back({"nan", "d", Json::object(), [](const Context&, std::string_view) -> Result<Json> {
                       return Json{{"x", std::numeric_limits<double>::quiet_NaN()}};
                     }});
  s.Tools.push_back({"bytes", "d", Json::object(), [](const Context&, std::string_view) -> Result<Json> {
                       return Json{{"text", std::string("ok\xff")}};
                     }});
}

// argsMember is pasted in after the name, so it must bring its own leading comma. call(1, "echo")
// gives {"id":1,"method":"tools/call","params":{"name":"echo"}} and a newline; the missing jsonrpc
// member is accepted.
std::string call(int id, const std::string& tool, const std::string& argsMember = "") {
  return R"({"id":)" + std::to_string(id) + R"(,"method":"tools/call","params":{"name":")" + tool + "\"" +
         argsMember + "}}\n";
}

TEST(ServerTest, LinesSplitAcrossReadsAndALastLineBeforeAReadError) {
  // The empty line and the one of only spaces and a carriage return get no reply. The second ping
  // has no newline and is cut off by the read error, yet it is answered before Serve returns that
  // error.
  Server s;
  served r = serve(s, "{\"id\":1,\"method\":\"ping\"}\n\n  \r\n{\"id\":2,\"method\":\"ping\"}", 3,
                MakeError("pipe broke"));
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n{\"jsonrpc\":\"2.0\",\"id\":2,\"result\":{}}\n");
  ASSERT_TRUE(r.err);
  EXPECT_EQ(r.err.Text(), "pipe broke");
}

TEST(ServerTest, ToolResultsAndErrors) {
  Server s;
  withTools(s);
  served r = serve(s, call(1, "echo") + call(2, "echo", R"(,"arguments":null)") +
                       call(3, "echo", R"(,"arguments":{"a": [1, 2]})") + call(4, "fail") + call(5, "plain"));
  std::vector<Json> replies;
  for (size_t pos = 0; pos < r.out.size();) {
    size_t nl = r.out.find('\n', pos);
    replies.push_back(Json::parse(r.out.substr(pos, nl - pos)));
    pos = nl + 1;
  }
  ASSERT_EQ(replies.size(), 5u);
  // Missing and null arguments reach the tool as {}; others as they came.
  EXPECT_EQ(replies[0]["result"]["structuredContent"]["args"], "{}");
  EXPECT_EQ(replies[1]["result"]["structuredContent"]["args"], "{}");
  EXPECT_EQ(replies[2]["result"]["structuredContent"]["args"], R"({"a": [1, 2]})");
  EXPECT_EQ(replies[0]["result"]["isError"], false);
  // The text form is indented by two and has no trailing newline, unlike the compact reply line
  // around it.
  EXPECT_EQ(replies[0]["result"]["content"][0]["text"], "{\n  \"args\": \"{}\",\n  \"zeta\": 1\n}");
  // A coded error without a hint: code and message only.
  EXPECT_EQ(replies[3]["result"]["isError"], true);
  EXPECT_EQ(replies[3]["result"]["structuredContent"].dump(), R"({"error":{"code":"bad_thing","message":"it broke"}})");
  // Parsing the text has to give back the structured value, for errors as well as for results.
  EXPECT_EQ(Json::parse(replies[3]["result"]["content"][0]["text"].get<std::string>()),
            replies[3]["result"]["structuredContent"]);
  EXPECT_EQ(replies[4]["result"]["structuredContent"].dump(), R"({"error":{"code":"error","message":"disk on fire"}})");
  // Members of the result come out sorted: content, isError, structuredContent.
  EXPECT_NE(r.out.find(R"({"jsonrpc":"2.0","id":1,"result":{"content":[{"text":)"), std::string::npos);

  // Failed calls are traced too, so five calls leave five records, in call order.
  ASSERT_EQ(r.traces.size(), 5u);
  EXPECT_EQ(r.traces[0]["tool"], "echo");
  EXPECT_EQ(r.traces[0]["ok"], true);
  EXPECT_FALSE(r.traces[0].contains("error"));
  EXPECT_TRUE(r.traces[0]["duration_ms"].is_number_integer());
  EXPECT_EQ(r.traces[3]["ok"], false);
  EXPECT_EQ(r.traces[3]["error"], "it broke");
}

TEST(ServerTest, AFormatterReplacesTheDefault) {
  Server s;
  withTools(s);
  // The formatter supplies only the inner object; the server still wraps it in an error member.
  s.FormatError = [](const Err& e) { return Json{{"code", "custom"}, {"message", e.Text()}}; };
  served r = serve(s, call(1, "plain"));
  EXPECT_NE(r.out.find(R"("structuredContent":{"error":{"code":"custom","message":"disk on fire"}})"),
            std::string::npos)
      << r.out;
}

TEST(ServerTest, RepliesThatCannotBeEncodedKeepTheRequestID) {
  Server s;
  withTools(s);
  // Both calls go through one run, which also shows that a reply that failed to encode does not
  // stop the next one.
  served r = serve(s, call(7, "nan") + call(8, "bytes"));
  size_t nl = r.out.find('\n');
  ASSERT_NE(nl, std::string::npos);
  Json first = Json::parse(r.out.substr(0, nl));
  EXPECT_EQ(first["id"], 7);
  // The tool itself succeeded, but its NaN sits in structuredContent and makes the whole result
  // unencodable, so the client gets a JSON-RPC error in place of a tool result.
  EXPECT_EQ(first["error"]["code"], -32603);
  // Invalid UTF-8 in a result is replaced, not a reason to fail.
  Json second = Json::parse(r.out.substr(nl + 1));
  EXPECT_EQ(second["id"], 8);
  // The bytes EF BF BD are U+FFFD, the replacement character, standing where the single byte FF
  // was.
  EXPECT_EQ(second["result"]["structuredContent"]["text"], "ok\xEF\xBF\xBD");
}

TEST(ServerTest, AFailingWriterDoesNotStopTheLoop) {
  Server s;
  withTools(s);
  int writes = 0;
  size_t pos = 0;
  std::string input = "{\"id\":1,\"method\":\"ping\"}\n{\"id\":2,\"method\":\"ping\"}\n";
  s.Out = [&writes](std::string_view) -> Err {
    writes++;
    return MakeError("broken pipe");
  };
  Err err = s.Serve(Context::Background(), [&](char* buf, size_t n) -> Result<size_t> {
    // Once the input is used up, k is 0, which the server takes as the end of input.
    size_t k = std::min(n, input.size() - pos);
    std::memcpy(buf, input.data() + pos, k);
    pos += k;
    return k;
  });
  // Serve reports only read failures. Both pings reached the writer although the first write had
  // already failed.
  EXPECT_FALSE(err);
  EXPECT_EQ(writes, 2);
  EXPECT_EQ(s.Serve(Context::Background(), static_cast<std::istream*>(nullptr)).Text(), "tw mcp needs stdin");
}

TEST(ServerTest, DefaultFormatterForEachKindOfError) {
  // An empty error has no text, so the message member is left out altogether.
  EXPECT_EQ(defaultFormatToolError(Err()).dump(), R"({"code":"error"})");
  EXPECT_EQ(defaultFormatToolError(UserError("c", "m", "h")).dump(), R"({"code":"c","message":"m","hint":"h"})");
  // The code and message come from the wrapped error; "outer" does not appear.
  EXPECT_EQ(defaultFormatToolError(Wrap(UserError("c", "m"), "outer")).dump(), R"({"code":"c","message":"m"})");
  // A status error carries no code of the coded kind, so it gets the general code and its full
  // text as the message.
  EXPECT_EQ(defaultFormatToolError(Err(StatusError(StatusCode::NotFound, "gone"))).dump(),
            R"({"code":"error","message":"rpc error: code = NotFound desc = gone"})");
}

}  // namespace
}  // namespace tw::mcpserver
