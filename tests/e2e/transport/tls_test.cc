// TLS through the real binary: a tw-testserver serving a certificate made at
// test time, trusted through TW_TLS_CA_FILE; untrusted and mismatched
// certificates fail at once with a clear error before the token is sent.
#include "transport_e2e.h"

namespace tw::e2e {
namespace {

class TlsE2E : public TransportE2E {};

TEST_F(TlsE2E, TrustedCertificateCarriesTheToken) {
  ServerProcess* s = StartTLS();
  ASSERT_NE(nullptr, s);
  const std::string port = Port(*s);
  const std::string ca = caFile().string();
  struct Case {
    std::string addr;
    EnvMap env;
    std::vector<std::string> flags;
  };
  const Case cases[] = {
      {"grpcs://127.0.0.1:" + port, {}, {}},
      {"https://localhost:" + port + "/", {}, {}},
      {"grpcs://localhost:" + port, {}, {}},
      // TLS forced on a bare loopback address.
      {"127.0.0.1:" + port, {{"TW_TLS", "1"}}, {}},
      {"grpc://127.0.0.1:" + port, {{"TW_TLS", "TRUE"}}, {}},
      // An explicit TLS scheme keeps TLS against a leftover TW_TLS=0 and
      // against the insecure switches.
      {"grpcs://127.0.0.1:" + port, {{"TW_TLS", "0"}}, {}},
      {"https://127.0.0.1:" + port, {{"TW_TLS", "false"}}, {}},
      {"grpcs://127.0.0.1:" + port, {{"TW_INSECURE", "1"}}, {}},
      {"grpcs://127.0.0.1:" + port, {}, {"--insecure"}},
  };
  size_t n = 0;
  for (const Case& c : cases) {
    SCOPED_TRACE(c.addr + (c.env.empty() ? "" : " " + c.env.begin()->first + "=" + c.env.begin()->second));
    EnvMap env = c.env;
    env["TW_SERVER_ADDR"] = c.addr;
    env["TW_TLS_CA_FILE"] = ca;
    RunResult r = Call("AuthService/GetAuthStatus", c.flags, env);
    EXPECT_EQ(0, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.err);
    EXPECT_EQ("user_alice", ParseJSON(r.out).value_or(Json())["subject_id"]) << r.out;
    auto calls = Calls(*s, "AuthService/GetAuthStatus");
    ASSERT_EQ(++n, calls.size());
    EXPECT_EQ(std::string("Bearer ") + kToken, calls.back().Authorization());
    EXPECT_EQ("user_alice", calls.back().subjectId);
  }
}

TEST_F(TlsE2E, UntrustedCertificateFailsAtOnceWithoutSendingTheToken) {
  ServerProcess* s = StartTLS();
  ASSERT_NE(nullptr, s);
  const std::string port = Port(*s);
  // A certificate of the same names that did not sign the server's.
  auto stranger = MakeTestCert();
  ASSERT_TRUE(stranger) << stranger.error().Text();
  WriteFile(certDir() / "stranger.pem", stranger->certPEM);

  struct Case {
    std::string name;
    EnvMap env;
    std::string reason;
  };
  const Case cases[] = {
      {"system store only", {}, "certificate verify failed"},
      {"another authority", {{"TW_TLS_CA_FILE", (certDir() / "stranger.pem").string()}}, "certificate verify failed"},
  };
  const std::string hint =
      "Check the server address. If the server's certificate comes from a private certificate authority, set "
      "TW_TLS_CA_FILE to that authority's certificate (PEM); if the server does not use TLS, give a grpc:// "
      "address.";
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EnvMap env = c.env;
    env["TW_SERVER_ADDR"] = "grpcs://127.0.0.1:" + port;
    RunResult r = Call("AuthService/GetAuthStatus", {}, env);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    EXPECT_EQ("", r.out);
    // One message line naming the server and the reason, then the hint;
    // nothing of gRPC's own log.
    EXPECT_EQ(0u, r.err.rfind("TLS handshake with 127.0.0.1:" + port + " failed (", 0)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(c.reason)) << r.err;
    EXPECT_NE(std::string::npos, r.err.find(")\nhint: " + hint + "\n")) << r.err;

    r = Call("AuthService/GetAuthStatus", {"--json"}, env);
    EXPECT_EQ(1, r.exitCode) << r.Describe();
    Json e = ErrorDoc(r);
    EXPECT_EQ("tls_handshake_failed", e["code"]);
    EXPECT_EQ(hint, e["hint"]);
  }
  EXPECT_TRUE(Calls(*s, "").empty()) << "nothing reached the server";
}

TEST_F(TlsE2E, CertificateForAnotherNameIsRefused) {
  // Valid for 127.0.0.1 (where the test's control channel goes) but not for
  // the name localhost.
  auto cert = MakeTestCert({"other.example"}, {"127.0.0.1"});
  ASSERT_TRUE(cert) << cert.error().Text();
  ServerProcess* s = StartTLSWith(*cert, "ip-only");
  ASSERT_NE(nullptr, s);
  RunResult r = Call("AuthService/GetAuthStatus", {"--json"},
                     {{"TW_SERVER_ADDR", "grpcs://localhost:" + Port(*s)},
                      {"TW_TLS_CA_FILE", (certDir() / "ip-only.pem").string()}});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  Json e = ErrorDoc(r);
  EXPECT_EQ("tls_handshake_failed", e["code"]);
  EXPECT_EQ(0u, e["message"].get<std::string>().rfind("TLS handshake with localhost:" + Port(*s) + " failed (", 0))
      << e;
  EXPECT_TRUE(Calls(*s, "").empty());
  // The same trust through the name on the certificate works.
  r = Call("AuthService/GetAuthStatus", {},
           {{"TW_SERVER_ADDR", "grpcs://127.0.0.1:" + Port(*s)},
            {"TW_TLS_CA_FILE", (certDir() / "ip-only.pem").string()}});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
}

TEST_F(TlsE2E, BareAddressOfAnotherHostUsesTLS) {
  std::string ip = NonLoopbackIPv4();
  if (ip.empty()) GTEST_SKIP() << "this machine has no IPv4 address outside loopback";
  // The test's control channel dials 0.0.0.0, so the certificate names it too.
  auto cert = MakeTestCert({"localhost"}, {"127.0.0.1", "0.0.0.0", ip});
  ASSERT_TRUE(cert) << cert.error().Text();
  ServerProcess* s = StartTLSWith(*cert, "lan", {"--host", "0.0.0.0"});
  ASSERT_NE(nullptr, s);
  const std::string addr = ip + ":" + Port(*s);

  RunResult r = Call("AuthService/GetAuthStatus", {},
                     {{"TW_SERVER_ADDR", addr}, {"TW_TLS_CA_FILE", (certDir() / "lan.pem").string()}});
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  EXPECT_EQ("", r.err);
  auto calls = Calls(*s, "AuthService/GetAuthStatus");
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ(std::string("Bearer ") + kToken, calls[0].Authorization());

  // Not trusted: refused, and never retried in clear.
  r = Call("AuthService/GetAuthStatus", {"--json"}, {{"TW_SERVER_ADDR", addr}});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("tls_handshake_failed", ErrorDoc(r)["code"]);
  EXPECT_EQ(1u, Calls(*s, "AuthService/GetAuthStatus").size());
}

TEST_F(TlsE2E, UnusableCAFileIsReported) {
  ServerProcess* s = StartTLS();
  ASSERT_NE(nullptr, s);
  WriteFile(certDir() / "junk.pem", "not a certificate\n");
  const std::string missing = (certDir() / "missing.pem").string();
  const std::string junk = (certDir() / "junk.pem").string();
  const std::string addr = "grpcs://127.0.0.1:" + Port(*s);

  RunResult r = Call("AuthService/GetAuthStatus", {}, {{"TW_SERVER_ADDR", addr}, {"TW_TLS_CA_FILE", missing}});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("TW_TLS_CA_FILE: cannot open " + missing + "\n", r.err);
  r = Call("AuthService/GetAuthStatus", {}, {{"TW_SERVER_ADDR", addr}, {"TW_TLS_CA_FILE", junk}});
  EXPECT_EQ(1, r.exitCode) << r.Describe();
  EXPECT_EQ("TW_TLS_CA_FILE: " + junk + " holds no PEM certificate\n", r.err);
  EXPECT_TRUE(Calls(*s, "").empty());
}

}  // namespace
}  // namespace tw::e2e
