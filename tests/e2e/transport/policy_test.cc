// The address and TLS policy through the binary against a plaintext
// tw-testserver: loopback addresses dial plaintext and carry the token, TLS
// switches and schemes force TLS (and so fail here), and the token is never
// sent in clear to a host that is not loopback unless the user allowed it.
#include "transport_e2e.h"

namespace tw::e2e {
namespace {

class PolicyE2E : public TransportE2E {};

TEST_F(PolicyE2E, LoopbackWithoutTLSSchemeDialsPlaintext) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  const std::string port = Port(*s);
  struct Case {
    std::string addr;
    EnvMap env;
  };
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
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr);
    EnvMap env = c.env;
    env["TW_SERVER_ADDR"] = c.addr;
    RunResult r = Call("AuthService/GetAuthStatus", {}, env);
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.err);
    EXPECT_EQ("user_alice", ParseJSON(r.out).value_or(Json())["subject_id"]) << r.out;
    auto calls = Calls(*s, "AuthService/GetAuthStatus");
    ASSERT_EQ(++n, calls.size());
    EXPECT_EQ(std::string("Bearer ") + kToken, calls.back().Authorization());
  }
}

TEST_F(PolicyE2E, TLSAskedForFailsAgainstAPlaintextServer) {
  ServerProcess* s = StartPlain();
  ASSERT_NE(nullptr, s);
  const std::string port = Port(*s);
  struct Case {
    std::string addr;
    EnvMap env;
    std::vector<std::string> flags;
  };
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
    SCOPED_TRACE(c.addr + (c.env.empty() ? "" : " " + c.env.begin()->first + "=" + c.env.begin()->second));
    EnvMap env = c.env;
    env["TW_SERVER_ADDR"] = c.addr;
    std::vector<std::string> flags = c.flags;
    flags.push_back("--json");
    RunResult r = Call("AuthService/GetAuthStatus", flags, env);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.out);
    Json e = ErrorDoc(r);
    EXPECT_EQ("tls_handshake_failed", e["code"]) << r.err;
    EXPECT_NE(std::string::npos, e["message"].get<std::string>().find("127.0.0.1:" + port)) << e;
  }
  EXPECT_TRUE(Calls(*s, "").empty()) << "no call reached the plaintext server";
}

TEST_F(PolicyE2E, TokenTravelsInClearToAnotherHostOnlyWhenAllowed) {
  std::string ip = NonLoopbackIPv4();
  if (ip.empty()) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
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
  const Case cases[] = {
      {"grpc://" + hostPort, {}, {}, false},
      {"http://" + hostPort, {}, {}, false},
      {hostPort, {{"TW_TLS", "0"}}, {}, false},
      {"grpc://" + hostPort, {}, {"--insecure"}, true},
      {"grpc://" + hostPort, {{"TW_INSECURE", "1"}}, {}, true},
      // A bare address of another host is TLS unless insecure is asked for.
      {hostPort, {{"TW_INSECURE", "TRUE"}}, {}, true},
  };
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
  EXPECT_EQ(4, r.exitCode) << r.Describe();
  auto calls = Calls(*s, "AuthService/GetAuthStatus");
  ASSERT_EQ(sent + 1, calls.size());
  EXPECT_FALSE(calls.back().TokenSent());
}

}  // namespace
}  // namespace tw::e2e
