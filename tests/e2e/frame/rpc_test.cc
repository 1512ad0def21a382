// tw rpc through the real binary against the test server: the method list,
// unary and server-streaming calls, refusals, and where the token goes.
#include "frame_e2e.h"

#include "server/content_model.h"

namespace tw::e2e {
namespace {

using V = std::vector<std::string>;

// Splits at line breaks without adding an empty piece for the final one: "a\n\nb\n" gives "a", ""
// and "b", and empty text gives no lines. The counts in the tests below rely on this.
std::vector<std::string> lines(const std::string& text) {
  std::vector<std::string> out;
  size_t start = 0;
  while (start < text.size()) {
    size_t nl = text.find('\n', start);
    // Keeps a last line that has no line break. It also ends the loop: left at npos, nl + 1 would
    // wrap to 0 and the scan would start over.
    if (nl == std::string::npos) nl = text.size();
    out.push_back(text.substr(start, nl - start));
    start = nl + 1;
  }
  return out;
}

class RpcE2E : public FrameE2E {
 protected:
  // Starts the server and makes alice's token known to it, but writes no sign-in. Tests that need
  // one call SignIn themselves, which lets the others run with no configuration.
  testserver::TestServer& StartWithAlice() {
    auto& s = StartServer();
    s.model().AddUser({.username = "alice", .token = "tok-alice"});
    return s;
  }
};

TEST_F(RpcE2E, ListsEveryMethod) {
  RunResult r = Tw({"rpc", "list"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  auto text = lines(r.out);
  // The exact number of methods, expected again in the JSON list below. Adding or removing an RPC
  // means changing both, and the service count too if a service comes or goes.
  EXPECT_EQ(166u, text.size());
  EXPECT_TRUE(std::is_sorted(text.begin(), text.end()));
  EXPECT_NE(text.end(), std::find(text.begin(), text.end(), "tarnwick.core.v1.AuthService/GetAuthStatus"));
  // The text form marks a streaming method with one word, whatever the direction. The JSON form
  // has a separate member for the client side and the server side.
  EXPECT_NE(text.end(), std::find(text.begin(), text.end(), "tarnwick.core.v1.BlobService/UploadBlobStream streaming"));
  EXPECT_NE(text.end(), std::find(text.begin(), text.end(), "tarnwick.core.v1.RepositoryService/Checkout streaming"));

  r = Tw({"rpc", "list", "--json"});
  Json doc = ParseOut(r.out);
  ASSERT_TRUE(doc.is_object()) << r.Describe();
  EXPECT_EQ(1u, doc.size());
  const Json& methods = doc["methods"];
  ASSERT_EQ(166u, methods.size());
  std::set<std::string> services;
  std::string last;
  for (const auto& m : methods) {
    std::string full = m["full_method"];
    // The strict comparison checks two things at once, that the list is sorted and that no method
    // appears twice. The first entry is compared with the empty string.
    EXPECT_LT(last, full);
    last = full;
    EXPECT_EQ("/" + m["service"].get<std::string>() + "/" + m["method"].get<std::string>(), full);
    services.insert(m["service"]);
  }
  EXPECT_EQ(13u, services.size());
  Json first = methods[0];
  std::vector<std::string> keys;
  // Collects the member names in document order. The expected list is not alphabetical, so the
  // check depends on Json keeping members in the order they were written.
  for (auto it = first.begin(); it != first.end(); ++it) keys.push_back(it.key());
  EXPECT_EQ((V{"service", "method", "full_method", "input_type", "output_type", "client_streaming",
               "server_streaming"}),
            keys);

  EXPECT_EQ("", Tw({"rpc", "list", "--quiet"}).out);
  ExpectTextError(Tw({"rpc", "list", "x"}), 1, "unexpected arguments: x", "Usage: tw rpc list");
  RunResult group = Tw({"rpc"});
  // A group without a subcommand behaves like bare tw: the error goes to standard error, the help
  // to standard output, and the exit code is 1.
  ExpectTextError(group, 1, "missing rpc subcommand", "Run tw rpc --help to list available subcommands.");
  EXPECT_NE(std::string::npos, group.out.find("list")) << group.out;
}

TEST_F(RpcE2E, UnaryCallSendsTheSavedToken) {
  auto& s = StartWithAlice();
  SignIn("tok-alice");
  RunResult r = Tw({"rpc", "call", "AuthService/GetAuthStatus"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(0u, r.out.rfind("{\n  \"subject_id\": \"user_alice\",\n", 0)) << r.out;
  Json doc = ParseOut(r.out);
  EXPECT_EQ("alice", doc["accounts"][0]);
  auto calls = s.journal().Entries("AuthService/GetAuthStatus");
  // An assertion rather than an expectation, because the lines below index the first entry.
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("Bearer tok-alice", calls[0].Authorization());
  // An empty message encodes to zero bytes, so the recorded request is the empty string. The word
  // "missing" keeps that apart from a call for which no request was recorded.
  EXPECT_EQ("", calls[0].requests.empty() ? "missing" : calls[0].requests[0]);

  // The full method path finds the same method; a field list selects.
  r = Tw({"rpc", "call", "/tarnwick.core.v1.AuthService/GetAuthStatus", "{}", "--json=subject_id"});
  // The exact text shows that the field list cuts the reply down to the one member and keeps the
  // indented layout.
  EXPECT_EQ("{\n  \"subject_id\": \"user_alice\"\n}\n", r.out) << r.Describe();
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--request", "{}", "--jq", ".accounts"});
  EXPECT_EQ(0u, r.out.rfind("{\n  \"subject_id\"", 0)) << "a jq filter without a field list leaves the reply";
  // A request body reaches the server.
  r = Tw({"rpc", "call", "SliceService/ResolveSlice", R"({"ref":{"account":"alice","slice":"home"}})"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("home", ParseOut(r.out)["ref"]["slice"]) << r.out;
}

TEST_F(RpcE2E, ServerStreamingCallPrintsOneLinePerMessage) {
  auto& s = StartWithAlice();
  SignIn("tok-alice");
  auto& content = testserver::Content(s);
  std::string hash = content.PutBlob("hello, streaming world");
  // Has to be set before the call. The blob is 22 bytes long, so chunks of 10 give messages of 10,
  // 10 and 2 bytes, which are the three lines expected below.
  ASSERT_TRUE(s.Control("content.behaviour", Json{{"read_chunk_bytes", 10}}));
  RunResult r = Tw({"rpc", "call", "BlobService/ReadBlobStream", Json{{"content_hash", hash}}.dump()});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  auto out = lines(r.out);
  ASSERT_EQ(3u, out.size()) << r.out;
  std::string data;
  for (size_t i = 0; i < out.size(); i++) {
    Json msg = ParseOut(out[i]);
    EXPECT_EQ(std::string::npos, out[i].find('\n'));
    EXPECT_EQ(hash, msg["content_hash"]);
    // The first message starts at offset 0 and is not checked for the member. The later ones are
    // compared as strings, because protobuf's JSON form writes 64-bit integers in quotes: "10" and
    // then "20".
    if (i > 0) {
      EXPECT_EQ(std::to_string(i * 10), msg["offset"]) << out[i];
    }
    // Indented JSON puts a space after each colon, so the absence of that pair shows the compact
    // form. This works as long as no value in the messages contains it.
    EXPECT_EQ(std::string::npos, out[i].find(": ")) << "compact: " << out[i];
  }
  auto call = s.journal().Last("BlobService/ReadBlobStream");
  ASSERT_TRUE(call);
  EXPECT_EQ("Bearer tok-alice", call->Authorization());
}

TEST_F(RpcE2E, ClientStreamingIsRefusedBeforeDialing) {
  auto& s = StartWithAlice();
  for (const char* method : {"BlobService/UploadBlobStream", "AgentService/Connect"}) {
    SCOPED_TRACE(method);
    // No configuration at all: refused before it is read.
    RunResult r = Tw({"rpc", "call", method});
    // There is no sign-in here, which would otherwise give exit code 4, so exit code 1 with this
    // message shows that the kind of method is checked first.
    ExpectTextError(r, 1, "client-streaming RPCs are not supported by tw rpc call",
                    "Use a dedicated CLI command for uploads.");
    r = Tw({"rpc", "call", method, "--json"});
    EXPECT_EQ("unsupported_rpc", ErrorDoc(r)["code"]);
  }
  // The server is running, so an empty journal means that none of the four runs got a call through
  // to it.
  EXPECT_EQ(0u, s.journal().Count());
}

TEST_F(RpcE2E, BadNames) {
  struct Case {
    V args;
    std::string code, message, hint;
  };
  const std::string list = "Run tw rpc list to show generated core RPC methods.";
  const std::string form = "Example: tw rpc call AuthService/GetAuthStatus --request '{}'.";
  // Both the short and the full service name are tried, and the message repeats the name as typed
  // without its leading slash. One row names a message type that exists, which is told apart from
  // an unknown service. The malformed rows have a missing or blank part or one part too many, and
  // a name that is blank as a whole gets an error of its own.
  const Case cases[] = {
      {{"Auth/GetAuthStatus"}, "unknown_rpc", "unknown RPC service Auth", list},
      {{"AuthService/Nope"}, "unknown_rpc", "unknown RPC method AuthService/Nope", list},
      {{"/tarnwick.core.v1.AuthService/Nope"}, "unknown_rpc", "unknown RPC method tarnwick.core.v1.AuthService/Nope",
       list},
      {{"tarnwick.core.v1.GetAuthStatusRequest/X"}, "unknown_rpc",
       "descriptor is not an RPC service tarnwick.core.v1.GetAuthStatusRequest", list},
      {{"AuthService"}, "invalid_args", "RPC method must be <service>/<method>", form},
      {{"/AuthService/"}, "invalid_args", "RPC method must be <service>/<method>", form},
      {{"/ /x"}, "invalid_args", "RPC method must be <service>/<method>", form},
      {{"a/b/c"}, "invalid_args", "RPC method must be <service>/<method>", form},
      {{" "}, "invalid_args", "RPC method is required", "Use tw rpc call <service>/<method>."},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.args[0]);
    V args = {"rpc", "call"};
    args.insert(args.end(), c.args.begin(), c.args.end());
    // Asks for the document so that the code can be compared along with the message and the hint.
    args.push_back("--json");
    RunResult r = Tw(args);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json e = ErrorDoc(r);
    EXPECT_EQ(c.code, e["code"]);
    EXPECT_EQ(c.message, e["message"]);
    EXPECT_EQ(c.hint, e["hint"]);
  }
  // The arguments are counted before the method name is looked at: in the three-argument run
  // below, the name "a" is malformed too, but the count is what gets reported.
  ExpectTextError(Tw({"rpc", "call"}), 1, "expected 1 to 2 argument(s), got 0",
                  "Usage: tw rpc call <service>/<method> ['{...}' | --request '{...}']");
  ExpectTextError(Tw({"rpc", "call", "a", "b", "c"}), 1, "expected 1 to 2 argument(s), got 3",
                  "Usage: tw rpc call <service>/<method> ['{...}' | --request '{...}']");
  ExpectTextError(Tw({"rpc", "call", "AuthService/GetAuthStatus", "{}", "--request", "{}"}), 1,
                  "pass the request either as an argument or with --request, not both", "");
}

TEST_F(RpcE2E, BadRequestIsRefusedAfterDialing) {
  auto& s = StartWithAlice();
  // With a valid sign-in in place, the unknown member in the request is the one thing left to
  // fail. Without it the run would end as not logged in.
  SignIn("tok-alice");
  RunResult r = Tw({"rpc", "call", "AuthService/GetAuthStatus", R"({"bogus":1})", "--json"});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  Json e = ErrorDoc(r);
  EXPECT_EQ("invalid_rpc_request", e["code"]);
  // Only the prefix is fixed, since what follows describes the particular mistake.
  EXPECT_EQ(0u, e["message"].get<std::string>().rfind("invalid RPC request JSON: ", 0)) << e;
  EXPECT_EQ("Use tw rpc list to find the method, then pass request JSON with --request.", e["hint"]);
  // The request is turned into a message before the call is sent, so a bad one leaves no entry in
  // the journal.
  EXPECT_EQ(0u, s.journal().Count());
}

TEST_F(RpcE2E, TokenGoesOnlyToTheSavedServer) {
  auto& s = StartWithAlice();
  SignIn("tok-alice");
  testserver::TestServer other;
  // This server knows bob and not alice, so the saved token would be of no use here even if it
  // were sent.
  other.model().AddUser({.username = "bob", .token = "tok-bob"});
  // Start gives back a value that tests true on failure, hence the assertion that it is false.
  ASSERT_FALSE(other.Start());

  // Another server: no token, a note on standard error, and that server's
  // answer (it wants a token).
  RunResult r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--server", other.address()});
  EXPECT_EQ(4, r.exitCode) << r.Describe();
  // Compares all of standard error to pin the order: first the note that the token is held back,
  // then the refusal, then the hint. The refusal names both servers, the one called and the one
  // the token belongs to.
  EXPECT_EQ("note: not sending the saved token to " + other.address() +
                ", which is not the signed-in server; pass --unauthenticated to silence this\n"
                "authentication failed: " + other.address() + " needs a signed-in token, and the saved one (for " +
                s.address() + ") was not sent to it\n"
                "hint: Sign in to that server, or pass --unauthenticated for a method that needs no sign-in.\n",
            r.err);
  auto calls = other.journal().Entries("AuthService/GetAuthStatus");
  ASSERT_EQ(1u, calls.size());
  // The check that matters most here: the call did arrive at the other server, and it carried no
  // token.
  EXPECT_FALSE(calls[0].TokenSent());
  EXPECT_EQ(0u, s.journal().Count());

  // The saved server named explicitly: the token goes.
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--server", " " + s.address() + " "});
  // The spaces around the address are dropped before it is compared with the saved one. Otherwise
  // the token would be held back and the exit code would be 4.
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(std::string::npos, r.err.find("note:")) << r.Describe();
  ASSERT_EQ(1u, s.journal().Count("AuthService/GetAuthStatus"));
  EXPECT_EQ("Bearer tok-alice", s.journal().Last("AuthService/GetAuthStatus")->Authorization());
  // So does another spelling of it.
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--server", "grpc://" + s.address() + "/"});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ(std::string::npos, r.err.find("note:")) << r.Describe();
  // The journal adds up over the test, so the count is 2 here, one for each spelling that reached
  // the saved server.
  ASSERT_EQ(2u, s.journal().Count("AuthService/GetAuthStatus"));
  EXPECT_EQ("Bearer tok-alice", s.journal().Last("AuthService/GetAuthStatus")->Authorization());

  // --unauthenticated: never a token, no sign-in needed.
  std::filesystem::remove(configPath());
  r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--unauthenticated", "--server", other.address()});
  // The configuration has just been removed, so this 4 is the other server's refusal of a call
  // without a token. The journal count of 2 below confirms that the call got there.
  EXPECT_EQ(4, r.exitCode) << r.Describe();
  EXPECT_EQ(std::string::npos, r.err.find("note:")) << r.Describe();
  ASSERT_EQ(2u, other.journal().Count("AuthService/GetAuthStatus"));
  EXPECT_FALSE(other.journal().Last("AuthService/GetAuthStatus")->TokenSent());
  // Without it, a missing configuration is not_logged_in even with --server.
  ExpectTextError(Tw({"rpc", "call", "AuthService/GetAuthStatus", "--server", other.address()}), 4, "not logged in",
                  "Run tw auth login.");
}

}  // namespace
}  // namespace tw::e2e
