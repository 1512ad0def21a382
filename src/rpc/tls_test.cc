// TLS dials to a loopback server whose self-signed certificate is made at
// test time and trusted through TW_TLS_CA_FILE.
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <sstream>

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "rpc/call.h"
#include "rpc/retry.h"
#include "rpc/test_server_util.h"

namespace tw::rpc {
namespace {

namespace fs = std::filesystem;
using testing::GenericUnary;
using testing::MapEnv;
using testing::TestServer;

// A path that cannot be opened reads as an empty string, with no error raised.
std::string slurp(const fs::path& p) {
  std::ifstream in(p);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

// Holds PEM text for the server side and, for the client side, the path of the certificate file
// that goes into TW_TLS_CA_FILE.
struct CertPair {
  std::string cert, key;
  fs::path certPath;
};

// A self-signed certificate with the given subjectAltName, by the openssl
// command line.
std::optional<CertPair> makeCert(const fs::path& dir, const std::string& name, const std::string& san) {
  fs::path cert = dir / (name + ".crt");
  fs::path key = dir / (name + ".key");
  // The name, SAN and paths go into a shell command unquoted, so they must hold no spaces or shell
  // characters. `-nodes` leaves the key unencrypted, so the server can load it without a
  // passphrase.
  std::string cmd = "openssl req -x509 -newkey ec -pkeyopt ec_paramgen_curve:prime256v1 -nodes -days 1 -subj /CN=" +
                    name + " -addext subjectAltName=" + san + " -keyout " + key.string() + " -out " +
                    cert.string() + " >/dev/null 2>&1";
  // The command's output is discarded, so only the exit status tells a missing or failing openssl
  // from a made certificate.
  if (std::system(cmd.c_str()) != 0) return std::nullopt;
  return CertPair{slurp(cert), slurp(key), cert};
}

std::shared_ptr<grpc::ServerCredentials> serverCreds(const CertPair& c) {
  grpc::SslServerCredentialsOptions opts;
  // The pair takes the private key first and the certificate second.
  opts.pem_key_cert_pairs.push_back({c.key, c.cert});
  return grpc::SslServerCredentials(opts);
}

// Gives each test a fresh folder and a loopback certificate. A test starts a TestServer, dials it
// with options(), sends one RPC through call() where the dial allows it, then reads the server's
// Calls() to see what got past the handshake.
class TLSTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id keeps test processes that run side by side out of each other's folder.
    dir_ = fs::temp_directory_path() / ("tw_rpc_tls_" + std::to_string(::getpid()));
    fs::create_directories(dir_);
    good_ = makeCert(dir_, "loopback", "DNS:localhost,IP:127.0.0.1");
    // A skip in SetUp keeps the test body from running, so the bodies may dereference good_
    // unchecked.
    if (!good_) GTEST_SKIP() << "openssl command line not available";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Call gets the short method name, while the request itself goes to the full path with its
  // package. The scripted server echoes the request bytes back.
  Result<grpc::ByteBuffer> call(const Conn& conn, const Context& ctx) {
    return Call(conn, ctx, "SliceService/ListSlices", [&](grpc::ClientContext& c, grpc::ByteBuffer* out) {
      return GenericUnary(conn.Channel(), c, "/tarnwick.core.v1.SliceService/ListSlices", out);
    });
  }

  DialOptions options(std::map<std::string, std::string> env) {
    DialOptions opts;
    opts.getenv = MapEnv(std::move(env));
    // Replaces real waiting: it returns at once with the context's own error, so retry pauses cost
    // no time and a cancelled context still shows.
    opts.sleep = [](const Context& ctx, Clock::duration) { return ctx.Error(); };
    return opts;
  }

  fs::path dir_;
  std::optional<CertPair> good_;
};

TEST_F(TLSTest, TrustedSelfSignedServer) {
  TestServer server(serverCreds(*good_));
  auto trace = dir_ / "trace";
  auto opts = options({{"TW_TLS_CA_FILE", good_->certPath.string()}, {"TW_TRACE", trace.string()}});
  auto conn = dial(Context::Background(), "grpcs://127.0.0.1:" + std::to_string(server.Port()), opts);
  ASSERT_TRUE(conn.ok()) << conn.error().Text();
  EXPECT_TRUE(conn->UsesTLS());
  auto r = call(*conn, Context::Background().WithToken("tls-token"));
  ASSERT_TRUE(r.ok()) << r.error().Text();
  auto calls = server.Service().Calls();
  // Exactly one call: the dial itself sent no RPC that the service could see.
  ASSERT_EQ(1u, calls.size());
  EXPECT_EQ("Bearer tls-token", calls[0].metadata.find("authorization")->second);
  // The token reached the server as metadata but must not appear in the trace file.
  EXPECT_EQ(std::string::npos, slurp(trace).find("tls-token"));
}

// No CA file is given, so the self-signed certificate has no trusted issuer. The lazy dial still
// succeeds, and the failure comes up only at the first call.
TEST_F(TLSTest, UntrustedServerIsRefused) {
  TestServer server(serverCreds(*good_));
  ::testing::internal::CaptureStderr();
  auto conn = dialLazy("grpcs://127.0.0.1:" + std::to_string(server.Port()), false, options({}));
  ASSERT_TRUE(conn.ok());
  auto r = call(*conn, Context::Background().WithToken("tls-token"));
  // gRPC's own log stays off the program's standard error.
  EXPECT_EQ("", ::testing::internal::GetCapturedStderr());
  ASSERT_FALSE(r.ok());
  auto coded = explainUnavailable(r.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ("server_unavailable", coded->Code);
  // The handshake failed before any request was sent, so the bearer token never reached the
  // service.
  EXPECT_TRUE(server.Service().Calls().empty());
}

// The client trusts this very certificate, so the only thing left to fail is the name check: it
// lists other.example while the dial goes to 127.0.0.1.
TEST_F(TLSTest, CertificateForAnotherNameIsRefused) {
  auto other = makeCert(dir_, "other", "DNS:other.example");
  ASSERT_TRUE(other);
  TestServer server(serverCreds(*other));
  auto conn = dialLazy("grpcs://127.0.0.1:" + std::to_string(server.Port()), false,
                       options({{"TW_TLS_CA_FILE", other->certPath.string()}}));
  ASSERT_TRUE(conn.ok());
  auto r = call(*conn, Context::Background());
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(StatusCode::Unavailable, StatusCodeOf(r.error()));
  EXPECT_TRUE(server.Service().Calls().empty());
}

// Unlike dialLazy, dial waits for the connection, so a failed handshake must come back from the
// dial itself, with a coded error that carries the TLS reason.
TEST_F(TLSTest, BlockingDialFailsAtOnceWhenTheHandshakeFails) {
  auto other = makeCert(dir_, "other", "DNS:other.example");
  ASSERT_TRUE(other);
  TestServer trusted(serverCreds(*good_));
  TestServer misnamed(serverCreds(*other));
  // Default credentials are plaintext, so this server cannot answer a TLS handshake.
  TestServer plain;
  struct Case {
    std::string name, addr, ca, reason;
  };
  const Case cases[] = {
      {"untrusted", "grpcs://127.0.0.1:" + std::to_string(trusted.Port()), "", "certificate verify failed"},
      {"other name", "grpcs://127.0.0.1:" + std::to_string(misnamed.Port()), other->certPath.string(),
       "is not in peer certificate"},
      {"no TLS", "grpcs://" + plain.Addr(), good_->certPath.string(), "handshake failed"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto start = Clock::now();
    auto conn = dial(Context::Background(), c.addr, options({{"TW_TLS_CA_FILE", c.ca}}));
    // Not the 10 s dial limit: a failed handshake does not heal by waiting.
    EXPECT_LT(Clock::now() - start, std::chrono::seconds(5));
    ASSERT_FALSE(conn.ok());
    const Error* e = conn.error().As<Error>();
    ASSERT_NE(nullptr, e) << conn.error().Text();
    EXPECT_EQ("tls_handshake_failed", e->Code);
    EXPECT_NE(std::string::npos, e->Message.find(c.reason)) << e->Message;
    // An rfind from position 0 that returns 0 is a prefix test; the port after the colon varies by
    // run.
    EXPECT_EQ(0u, e->Message.rfind("TLS handshake with 127.0.0.1:", 0)) << e->Message;
  }
  EXPECT_TRUE(trusted.Service().Calls().empty());
  EXPECT_TRUE(misnamed.Service().Calls().empty());
  EXPECT_TRUE(plain.Service().Calls().empty());
}

// Nothing needs to listen on port 1: the first two dials fail on the CA file, and the last one is
// lazy and never connects here.
TEST_F(TLSTest, BadCAFileFailsTheDial) {
  auto missing = dialLazy("grpcs://127.0.0.1:1", false, options({{"TW_TLS_CA_FILE", (dir_ / "nope.pem").string()}}));
  ASSERT_FALSE(missing.ok());
  EXPECT_EQ("TW_TLS_CA_FILE: cannot open " + (dir_ / "nope.pem").string(), missing.error().Text());
  // The temporary stream closes at the end of this statement, so the text is on disk before the
  // dial reads it.
  std::ofstream(dir_ / "junk.pem") << "not a certificate\n";
  auto junk = dialLazy("grpcs://127.0.0.1:1", false, options({{"TW_TLS_CA_FILE", (dir_ / "junk.pem").string()}}));
  ASSERT_FALSE(junk.ok());
  // The setting is ignored on a plaintext connection.
  EXPECT_TRUE(dialLazy("127.0.0.1:1", false, options({{"TW_TLS_CA_FILE", (dir_ / "nope.pem").string()}})).ok());
}

}  // namespace
}  // namespace tw::rpc
