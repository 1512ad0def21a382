// The address and TLS policy through the binary against a plaintext
// tw-testserver: loopback addresses dial plaintext and carry the token, TLS
// switches and schemes force TLS (and so fail here), and the token is never
// sent in clear to a host that is not loopback unless the user allowed it.
#include "transport_e2e.h"

namespace tw::e2e {
namespace {

class PolicyE2E : public TransportE2E {};

// One server serves the whole table, so each case checks both sides: the command's exit code and
// output, and the call the server journalled with the bearer token. A successful call against a
// plaintext listener is what proves that no TLS was used.
TEST_F(PolicyE2E, LoopbackWithoutTLSSchemeDialsPlaintext) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  const std::string port = Port(*s);
  struct Case {
    std::string addr;
    EnvMap env;
  };
  // Cases differ in how the loopback address is written and in TLS variables that must have no
  // effect; the loop puts the address itself into TW_SERVER_ADDR.
  const Case cases[] = {
      {"127.0.0.1:" + port, {}},
      {"localhost:" + port, {}},
      {"127.0.0.1:" + port + "/", {}},
      {"grpc://127.0.0.1:" + port, {}},
      {"http://localhost:" + port + "/", {}},
      // A CA file is irrelevant without TLS.
      {"127.0.0.1:" + port, {{"TW_TLS_CA_FILE", "/nonexistent/ca.pem"}}},
      // A value that is no switch changes nothing.
      {"127.0.0.1:" + port, {{"TW_TLS", "yes"}}},
  };
  // The journal keeps the calls of earlier cases, so n is the running total: 1 after the first
  // case, 7 after the last. A case that sent no call, or sent it twice, breaks the count.
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EnvMap env = c.env;
    env["TW_SERVER_ADDR"] = c.addr;
    RunResult r = Call("AuthService/GetAuthStatus", {}, env);
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.err);
    // Output that does not parse falls back to a default Json, so the comparison fails and prints
    // the text.
    EXPECT_EQ("user_alice", ParseJSON(r.out).value_or(Json())["subject_id"]) << r.out;
    auto calls = Calls(*s, "AuthService/GetAuthStatus");
    // This has to be fatal: calls.back() below is undefined on an empty vector.
    ASSERT_EQ(++n, calls.size());
    EXPECT_EQ(std::string("Bearer ") + kToken, calls.back().Authorization());
  }
}

// The server speaks only plaintext, so a failed handshake is the evidence that the client did try
// TLS. Exit code 0 in any case would mean the request for TLS had been dropped.
TEST_F(PolicyE2E, TLSAskedForFailsAgainstAPlaintextServer) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  const std::string port = Port(*s);
  struct Case {
    std::string addr;
    EnvMap env;
    std::vector<std::string> flags;
  };
  // The third case asks for TLS and for insecure at once and still expects the handshake failure:
  // the insecure switches do not cancel TW_TLS=1.
  const Case cases[] = {
      {"127.0.0.1:" + port, {{"TW_TLS", "1"}}, {}},
      {"grpc://127.0.0.1:" + port, {{"TW_TLS", "true"}}, {}},
      {"127.0.0.1:" + port, {{"TW_TLS", "1"}, {"TW_INSECURE", "1"}}, {"--insecure"}},
      {"grpcs://127.0.0.1:" + port, {}, {}},
      {"https://localhost:" + port, {}, {}},
      // A leftover TW_TLS=0 or the insecure switches do not downgrade an
      // explicit TLS scheme.
      {"grpcs://127.0.0.1:" + port, {{"TW_TLS", "0"}}, {}},
      {"https://127.0.0.1:" + port, {{"TW_TLS", "FALSE"}}, {}},
      {"grpcs://127.0.0.1:" + port, {{"TW_INSECURE", "true"}}, {"--insecure"}},
  };
  for (const Case& c : cases) {
    // The label shows just the first variable of a case, enough to tell apart cases that share an
    // address.
    SCOPED_TRACE(c.addr + (c.env.empty() ? "" : " " + c.env.begin()->first + "=" + c.env.begin()->second));
    EnvMap env = c.env;
    env["TW_SERVER_ADDR"] = c.addr;
    std::vector<std::string> flags = c.flags;
    // The error code is only in the JSON document, so the flag is added to whatever flags the case
    // brings.
    flags.push_back("--json");
    RunResult r = Call("AuthService/GetAuthStatus", flags, env);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.out);
    Json e = ErrorDoc(r);
    EXPECT_EQ("tls_handshake_failed", e["code"]) << r.err;
    // The numeric address is expected for the localhost case too, so the message has to name the
    // address dialled and not just repeat what was typed.
    EXPECT_NE(std::string::npos, e["message"].get<std::string>().find("127.0.0.1:" + port)) << e;
  }
  // Checked once after the loop, since no case may add a call.
  EXPECT_TRUE(Calls(*s, "").empty()) << "no call reached the plaintext server";
}

// The test reaches its own server through the machine's outside address. That makes it another
// host in the eyes of the policy, while its journal can still be read here.
TEST_F(PolicyE2E, TokenTravelsInClearToAnotherHostOnlyWhenAllowed) {
  std::string ip = NonLoopbackIPv4();
  if (ip.empty()) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  // Listening on all interfaces is what makes the server reachable at ip; bound to loopback alone,
  // the allowed cases could not connect.
  ServerProcess* s = StartPlain({"--host", "0.0.0.0"});
  ASSERT_NE(nullptr, s);
  const std::string hostPort = ip + ":" + Port(*s);
  const std::string refusal = "refusing to send the sign-in token to " + hostPort + " over a connection without TLS";
  const std::string hint =
      "Use a grpcs:// address, or pass --insecure (or set TW_INSECURE=1) if this server is meant to be reached "
      "without TLS.";

  struct Case {
    std::string addr;
    EnvMap env;
    std::vector<std::string> flags;
    bool allowed;
  };
  // The refused cases come first and show that neither a plaintext scheme nor TW_TLS=0 counts as
  // permission; it takes --insecure or TW_INSECURE.
  const Case cases[] = {
      {"grpc://" + hostPort, {}, {}, false},
      {"http://" + hostPort, {}, {}, false},
      {hostPort, {{"TW_TLS", "0"}}, {}, false},
      {"grpc://" + hostPort, {}, {"--insecure"}, true},
      {"grpc://" + hostPort, {{"TW_INSECURE", "1"}}, {}, true},
      // A bare address of another host is TLS unless insecure is asked for.
      {hostPort, {{"TW_INSECURE", "TRUE"}}, {}, true},
  };
  // Counts the allowed calls only: it stays 0 through the three refused cases, then goes to 1, 2
  // and 3.
  size_t sent = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + (c.env.empty() ? "" : " " + c.env.begin()->first + "=" + c.env.begin()->second) +
                 (c.flags.empty() ? "" : " " + c.flags[0]));
    EnvMap env = c.env;
    env["TW_SERVER_ADDR"] = c.addr;
    RunResult r = Call("AuthService/GetAuthStatus", c.flags, env);
    if (c.allowed) {
      sent++;
      EXPECT_EQ(0, r.exitCode) << r.Describe();
      EXPECT_EQ("", r.err);
      EXPECT_EQ("user_alice", ParseJSON(r.out).value_or(Json())["subject_id"]) << r.out;
    } else {
      EXPECT_EQ(1, r.exitCode) << r.Describe();
      EXPECT_EQ("", r.out);
      EXPECT_EQ(refusal + "\nhint: " + hint + "\n", r.err);
      // The refusal is run again for its coded form. Neither run may reach the server, so sent
      // stays as it is.
      std::vector<std::string> flags = c.flags;
      flags.push_back("--json");
      Json e = ErrorDoc(Call("AuthService/GetAuthStatus", flags, env));
      EXPECT_EQ("insecure_transport", e["code"]);
      EXPECT_EQ(refusal, e["message"]);
    }
    auto calls = Calls(*s, "AuthService/GetAuthStatus");
    ASSERT_EQ(sent, calls.size()) << "a refused call never reaches the server";
    for (const auto& call : calls) EXPECT_EQ(std::string("Bearer ") + kToken, call.Authorization());
  }

  // Without a token there is nothing to protect: the call goes out in clear
  // and the server answers that it needs one.
  RunResult r = Tw({"rpc", "call", "AuthService/GetAuthStatus", "--unauthenticated", "--server", "grpc://" + hostPort});
  // Exit code 4, not the 1 of a local refusal, tells that the call went out and came back with an
  // answer.
  EXPECT_EQ(4, r.exitCode) << r.Describe();
  auto calls = Calls(*s, "AuthService/GetAuthStatus");
  // With three allowed cases before it, this is the fourth journalled call.
  ASSERT_EQ(sent + 1, calls.size());
  EXPECT_FALSE(calls.back().TokenSent());
}

// An address whose port lies outside 1 to 65535, or that is malformed
// otherwise, is refused before anything is dialled, whichever source it
// comes from: 127.0.0.1:(PORT+65536) would reach PORT when cut to 16 bits.
TEST_F(PolicyE2E, AddressesThatCannotBeDialedAreRefusedFirst) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  // If the server listens on 40000, this gives 105536, and 105536 - 65536 is 40000 again. A port
  // cut to 16 bits would therefore hit this very server and show in its journal.
  const std::string wrapped = "127.0.0.1:" + std::to_string(std::stoi(Port(*s)) + 65536);
  const std::string config = (home() / ".tarnwick" / "config.json").string();
  // Starts with a space because each case puts "Set" and the name of its variable in front.
  const std::string envHint = " to host:port with a port from 1 to 65535, such as grpc.tarnwick.com:443, or unset it.";
  const std::string flagHint = "Pass --server host:port with a port from 1 to 65535, such as grpc.tarnwick.com:443.";
  struct Case {
    std::string name;
    std::vector<std::string> args;
    EnvMap env;
    std::string savedAddr;  // written to config.json with a token when set
    std::string message, hint;
  };
  const std::string wrappedPort = wrapped.substr(wrapped.rfind(':') + 1);
  const std::string outside = "port " + wrappedPort + " is outside 1 to 65535";
  // Message and hint both depend on where the address came from: a variable is to be set or unset,
  // a saved sign-in replaced by a new one, a flag passed again. With TW_TOKEN set, the address can
  // still come from the saved sign-in, and the message must say so.
  const std::vector<Case> cases = {
      {"TW_SERVER_ADDR with TW_TOKEN", {"rpc", "call", "AuthService/GetAuthStatus"},
       {{"TW_SERVER_ADDR", wrapped}, {"TW_TOKEN", kToken}}, "",
       "server address \"" + wrapped + "\" from TW_SERVER_ADDR is not valid: " + outside, "Set TW_SERVER_ADDR" + envHint},
      {"TW_SERVER_ADDR 99999", {"auth", "status"}, {{"TW_SERVER_ADDR", "127.0.0.1:99999"}, {"TW_TOKEN", kToken}}, "",
       "server address \"127.0.0.1:99999\" from TW_SERVER_ADDR is not valid: port 99999 is outside 1 to 65535",
       "Set TW_SERVER_ADDR" + envHint},
      {"TARNWICK_GRPC_ADDR not a number", {"auth", "status"},
       {{"TW_SERVER_ADDR", ""}, {"TARNWICK_GRPC_ADDR", "127.0.0.1:grpc"}, {"TW_TOKEN", kToken}}, "",
       "server address \"127.0.0.1:grpc\" from TARNWICK_GRPC_ADDR is not valid: its port \"grpc\" is not a number "
       "from 1 to 65535",
       "Set TARNWICK_GRPC_ADDR" + envHint},
      {"saved sign-in", {"auth", "status"}, {{"TW_SERVER_ADDR", ""}}, wrapped,
       "server address \"" + wrapped + "\" from the saved sign-in (" + config + ") is not valid: " + outside,
       "Sign in again with tw auth login --server <host:port>, which replaces it."},
      {"saved sign-in under TW_TOKEN", {"rpc", "call", "AuthService/GetAuthStatus"},
       {{"TW_SERVER_ADDR", ""}, {"TW_TOKEN", kToken}}, wrapped,
       "server address \"" + wrapped + "\" from the saved sign-in (" + config + ") is not valid: " + outside,
       "Sign in again with tw auth login --server <host:port>, which replaces it."},
      {"rpc --server", {"rpc", "call", "AuthService/GetAuthStatus", "--server", wrapped}, {{"TW_TOKEN", kToken}}, "",
       "server address \"" + wrapped + "\" from --server is not valid: " + outside, flagHint},
      {"auth login --server", {"auth", "login", "--server", wrapped, "--clerk-token", "x"}, {}, "",
       "server address \"" + wrapped + "\" from --server is not valid: " + outside, flagHint},
      {"auth login, address from TW_SERVER_ADDR", {"auth", "login", "--clerk-token", "x"},
       {{"TW_SERVER_ADDR", wrapped}}, "",
       "server address \"" + wrapped + "\" from TW_SERVER_ADDR is not valid: " + outside, "Set TW_SERVER_ADDR" + envHint},
      {"onboard --server", {"onboard", "--server", "[::1", "--email", "o@example.com"}, {}, "",
       "server address \"[::1\" from --server is not valid: it has a \"[\" without \"]\"", flagHint},
      {"auth use-key --server", {"auth", "use-key", "--server", "127.0.0.1:0"}, {}, "",
       "server address \"127.0.0.1:0\" from --server is not valid: port 0 is outside 1 to 65535", flagHint},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // Each case starts without a saved sign-in, or the address written for an earlier case could
    // be picked up by a later one. Removing a file that does not exist is no error.
    std::filesystem::remove(config);
    if (!c.savedAddr.empty()) {
      WriteFile(config, Json{{"server_addr", c.savedAddr}, {"token", kToken}, {"subject_id", "user_alice"}}.dump());
    }
    RunResult r = Tw(c.args, Opts(c.env));
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ(c.message + "\nhint: " + c.hint + "\n", r.err);
    // The same command runs again with the saved file still in place, so text and JSON report the
    // same refusal.
    std::vector<std::string> json = c.args;
    json.push_back("--json");
    Json e = ErrorDoc(Tw(json, Opts(c.env)));
    EXPECT_EQ("invalid_server_address", e["code"]) << e;
  }
  // The wrapped cases give this check its force, since their port cut to 16 bits is the one this
  // server listens on.
  EXPECT_TRUE(Calls(*s, "").empty()) << "a call reached the server";
}

}  // namespace
}  // namespace tw::e2e
