// The JSON-RPC side of `tw mcp` through the real binary: input lines and
// the exact reply lines, over-long lines, the end of input, the command's
// own argument check.
#include "mcp_e2e.h"

namespace tw::e2e {
namespace {

// Feeds request lines to the command's standard input and compares standard output, standard error
// and the exit code. Where the exact bytes matter the tests compare raw output; where only members
// matter they go through the parsing helper, which also requires exit code 0 and an empty standard
// error. Each test starts the test server first, since the command needs a sign-in even to answer
// a ping. Two tests also look at the server's journal, to show that a refused start made no call.
class McpProtocolE2E : public McpE2E {};

TEST_F(McpProtocolE2E, LinesAndTheirExactReplies) {
  Start();
  struct Case {
    const char* name;
    std::string in;
    std::string out;  // "" for no reply
  };
  const std::string kPing = R"("method":"ping")";
  std::vector<Case> cases = {
      {"blank line", " \t ", ""},
      {"notification", R"({"jsonrpc":"2.0","method":"ping"})", ""},
      {"ping", R"({"jsonrpc":"2.0","id":1,"method":"ping"})", R"({"jsonrpc":"2.0","id":1,"result":{}})"},
      {"null id", R"({"jsonrpc":"2.0","id":null,"method":"ping"})", R"({"jsonrpc":"2.0","id":null,"result":{}})"},
      {"id echoed as written", R"({"id": 1.50 ,"method":"ping"})", R"({"jsonrpc":"2.0","id":1.50,"result":{}})"},
      {"string id with escapes", R"({"id":"x\u0041","method":"ping"})",
       R"({"jsonrpc":"2.0","id":"x\u0041","result":{}})"},
      {"old jsonrpc", R"({"jsonrpc":"1.0","id":2,"method":"ping"})", R"({"jsonrpc":"2.0","id":2,"result":{}})"},
      {"cancelled with id", R"({"id":3,"method":"notifications/cancelled","params":{"requestId":1}})",
       R"({"jsonrpc":"2.0","id":3,"result":{}})"},
      {"unknown method", R"({"id":4,"method":"resources/list"})",
       R"({"jsonrpc":"2.0","id":4,"error":{"code":-32601,"message":"method not found: resources/list"}})"},
      {"unknown notification", R"({"method":"resources/list"})", ""},
      {"batch", R"([{"jsonrpc":"2.0","id":1,"method":"ping"}])",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON: cannot decode a JSON array as an object"}})"},
      {"not JSON at all", "hello",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON: parse error at line 1, column 1: syntax error while parsing value - invalid literal"}})"},
      {"method of the wrong type", R"({"id":5,"method":7})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32700,"message":"not JSON: method: want a string, got number"}})"},
      {"placeholder name sent by a client", R"({"id":6,"method":"tw/too-large"})",
       R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message over 67108864 bytes"}})"},
      {"unknown tool", R"({"id":7,"method":"tools/call","params":{"name":"nope"}})",
       R"({"jsonrpc":"2.0","id":7,"error":{"code":-32602,"message":"no tool named nope"}})"},
      {"call params not an object", R"({"id":8,"method":"tools/call","params":[1]})",
       R"({"jsonrpc":"2.0","id":8,"error":{"code":-32602,"message":"tools/call params: cannot decode a JSON array as an object"}})"},
      {"call without params", R"({"id":9,"method":"tools/call"})",
       R"({"jsonrpc":"2.0","id":9,"error":{"code":-32602,"message":"tools/call params: unexpected end of JSON input"}})"},
  };
  // One run serves them all, in order, and goes on after every error.
  std::vector<std::string> lines;
  // Cases with an empty out add nothing here, not even an empty line. The 17 cases therefore make
  // 14 reply lines: the blank line and the two notifications stay silent.
  std::string want;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    lines.push_back(c.in);
    if (!c.out.empty()) want += c.out + "\n";
  }
  RunResult r = Run(lines);
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.err, "");
  // The comparison is on raw text because parsing would hide what some cases are about: the id
  // 1.50 must not come back as 1.5, nor the escape in the string id as a plain letter.
  EXPECT_EQ(r.out, want);
  // Each on its own too, so a failing case is named.
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RunResult one = Run({c.in});
    EXPECT_EQ(one.out, c.out.empty() ? "" : c.out + "\n");
  }
}

TEST_F(McpProtocolE2E, InitializeChoosesAVersionAndListsTools) {
  Start();
  // The three initialize requests cover a version that is echoed (2025-03-26), a newer one that is
  // answered with 2025-06-18, and no params at all, which gives 2025-06-18 too.
  auto replies = Replies({R"({"id":1,"method":"initialize","params":{"protocolVersion":"2025-03-26"}})",
                          R"({"id":2,"method":"initialize","params":{"protocolVersion":"2025-11-25"}})",
                          R"({"id":3,"method":"initialize"})", R"({"id":4,"method":"tools/list"})"});
  ASSERT_EQ(replies.size(), 4u);
  EXPECT_EQ(replies[0]["result"]["protocolVersion"], "2025-03-26");
  EXPECT_EQ(replies[1]["result"]["protocolVersion"], "2025-06-18");
  EXPECT_EQ(replies[2]["result"]["protocolVersion"], "2025-06-18");
  const Json& init = replies[0]["result"];
  EXPECT_EQ(init["capabilities"].dump(), R"({"tools":{"listChanged":false}})");
  EXPECT_EQ(init["serverInfo"]["name"], "tarnwick");
  EXPECT_FALSE(init["serverInfo"]["version"].get<std::string>().empty());
  EXPECT_NE(init["instructions"].get<std::string>().find("create_changeset"), std::string::npos);

  std::vector<std::string> names;
  for (const auto& t : replies[3]["result"]["tools"]) names.push_back(t["name"]);
  // The order is part of the check, and the lines below rely on it: index 5 is create_changeset
  // and index 0 is read_file.
  EXPECT_EQ(names, (std::vector<std::string>{"read_file", "list_directory", "search", "history", "blame",
                                             "create_changeset", "get_changeset", "submit_changeset"}));
  const Json& create = replies[3]["result"]["tools"][5]["inputSchema"];
  EXPECT_EQ(create["required"], Json({"title", "edits"}));
  EXPECT_EQ(create["properties"]["edits"]["items"]["properties"]["op"]["enum"],
            Json({"write", "delete", "move", "copy", "mkdir"}));
  EXPECT_EQ(replies[3]["result"]["tools"][0]["inputSchema"]["properties"]["slice"]["description"],
            "The slice, as account/slice. Defaults to tw mcp's --slice, or the workspace's.");
}

TEST_F(McpProtocolE2E, MembersOfMapsGoOutInNameOrder) {
  Start();
  // Uses the raw output, as member order is what is being tested. Each search starts where the
  // previous one matched, so the three pieces must follow one another in the text.
  RunResult r = Run({R"({"id":1,"method":"tools/list"})"});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // A tool keeps name, description, inputSchema; its schema is sorted.
  size_t name = r.out.find(R"({"name":"read_file","description":)");
  ASSERT_NE(name, std::string::npos) << r.out.substr(0, 300);
  // end_line comes first among the properties because it sorts before path, slice and start_line.
  size_t schema = r.out.find(R"("inputSchema":{"properties":{"end_line":)", name);
  EXPECT_NE(schema, std::string::npos);
  EXPECT_NE(r.out.find(R"("required":["path"],"type":"object"})", schema), std::string::npos);
}

TEST_F(McpProtocolE2E, OverLongLinesAreRefusedAndTheNextLineIsServed) {
  Start();
  // 64 << 20 is 67108864, the number the refusal message quotes.
  constexpr size_t kLimit = 64 << 20;
  // A ping padded to exactly the limit with its newline, then one byte more.
  auto padded = [](int id, size_t total) {
    // Run adds a newline to each line, and total counts it, hence the 1 taken off below. For id 1
    // the head has 31 bytes and the tail 2, so 67108830 x's bring the line to 67108864 bytes with
    // its newline.
    std::string head = R"({"id":)" + std::to_string(id) + R"(,"method":"ping","pad":")";
    std::string tail = "\"}";
    return head + std::string(total - 1 - head.size() - tail.size(), 'x') + tail;
  };
  // 128 MiB pass through the pipe and the reader: on a loaded two-core
  // machine that alone can take longer than the usual limit of a run.
  RunResult r = Run({padded(1, kLimit), padded(2, kLimit + 1), R"({"id":3,"method":"ping"})"}, {},
                    {.timeout = std::chrono::minutes(3)});
  ASSERT_EQ(r.exitCode, 0) << r.Describe();
  // The first line, exactly at the limit, is served. The second is refused with a null id although
  // it carries id 2, and the third gets its normal reply, so the rest of the refused line was not
  // taken for a message.
  EXPECT_EQ(r.out, R"({"jsonrpc":"2.0","id":1,"result":{}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":null,"error":{"code":-32600,"message":"message over 67108864 bytes"}})"
                   "\n"
                   R"({"jsonrpc":"2.0","id":3,"result":{}})"
                   "\n");
}

TEST_F(McpProtocolE2E, ALastLineWithoutNewlineIsServedAndEndOfInputExitsZero) {
  Start();
  RunOptions o;
  // Goes through Tw directly, because Run would end the line with a newline.
  o.stdinData = R"({"id":1,"method":"ping"})";
  RunResult r = Tw({"mcp"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "{\"jsonrpc\":\"2.0\",\"id\":1,\"result\":{}}\n");
  EXPECT_EQ(r.err, "");

  // Input that ends before any byte is a normal end too: exit code 0 and no reply.
  o.stdinData = "";
  r = Tw({"mcp"}, o);
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_EQ(r.out, "");
}

// Started with standard input closed, tw mcp has no client: it says so
// instead of reading one of its own descriptors that took number 0.
TEST_F(McpProtocolE2E, ClosedStandardInputIsNoInput) {
  Start();
  // The second form closes standard output as well, which leaves number 1 free along with number
  // 0.
  for (const char* redirect : {"<&-", "<&- >&-"}) {
    SCOPED_TRACE(redirect);
    Command cmd = TwCommand({"mcp"});
    // The shell takes the word after its script as $0 and the rest as $@, so it runs the tw binary
    // with mcp. With exec, tw replaces the shell, and the exit code is its own. The program's path
    // has to be copied into the arguments before the next line overwrites it.
    cmd.args.insert(cmd.args.begin(), {"-c", std::string("exec \"$0\" \"$@\" ") + redirect, cmd.program.string()});
    cmd.program = "/bin/sh";
    auto r = RunCommand(cmd);
    ASSERT_TRUE(r.ok()) << r.error().Text();
    EXPECT_EQ(r->exitCode, 1) << r->Describe();
    EXPECT_EQ(r->err, "tw mcp needs stdin\n");
    EXPECT_EQ(r->out, "");
  }
  EXPECT_TRUE(server().journal().Entries().empty());
}

TEST_F(McpProtocolE2E, ArgumentsAndSignInAreCheckedBeforeServing) {
  Start();
  RunResult r = Tw({"mcp", "extra"});
  EXPECT_EQ(r.exitCode, 1);
  EXPECT_EQ(r.out, "");
  EXPECT_EQ(r.err, "expected at most 0 argument(s), got 1\nhint: Usage: tw mcp [--slice account/slice]\n");
  // The token is still set at this point, so the empty journal shows that the argument error came
  // before any call to the server.
  EXPECT_TRUE(server().journal().Entries().empty());

  // Without a token the ping gets no reply on standard output; the command ends with exit code 4
  // instead.
  UnsetEnv("TW_TOKEN");
  r = Run({R"({"id":1,"method":"ping"})"});
  EXPECT_EQ(r.exitCode, 4) << r.Describe();
  EXPECT_EQ(r.out, "");
  EXPECT_NE(r.err.find("not logged in"), std::string::npos) << r.err;
}

}  // namespace
}  // namespace tw::e2e
