// The harness itself: running processes, terminals, the tw binary and the
// tw-testserver process.
#include <gtest/gtest.h>

#include <regex>

#include <grpcpp/create_channel.h>
#include <grpcpp/security/credentials.h>

#include "harness/test_cert.h"
#include "harness/tw_fixture.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"

namespace tw::e2e {
namespace {

namespace api = tarnwick::core::v1;
namespace health = ::grpc::health::v1;
using namespace std::chrono_literals;

// Checks the tools the other end-to-end tests rest on. sh() runs a script through RunCommand()
// with the fixture's environment, the terminal tests hand a Command to PtySession, and the server
// tests start a server in this process or as a child and then read back the calls it recorded.
// Calls that return only an error are checked with EXPECT_FALSE or ASSERT_FALSE, as a set error
// means failure; results that carry a value are true on success.
class HarnessTest : public TwTest {
 protected:
  RunResult sh(const std::string& script, const RunOptions& opts = {}) {
    Command cmd;
    cmd.program = "/bin/sh";
    cmd.args = {"-c", script};
    cmd.env = Env();
    // Only cwd, stdinData and timeout are taken from opts; variables for the script go through
    // SetEnv() beforehand.
    cmd.cwd = opts.cwd;
    cmd.stdinData = opts.stdinData;
    cmd.timeout = opts.timeout;
    auto r = RunCommand(cmd);
    EXPECT_TRUE(r) << r.error().Text();
    // If the program could not be run, the caller gets a default RunResult, so its own checks go
    // on without touching a missing value.
    return r ? *r : RunResult{};
  }
};

TEST_F(HarnessTest, TwVersion) {
  RunResult r = Tw({"version"});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  // rfind with position 0 can match only at the start, which makes this a "begins with" check.
  EXPECT_EQ(r.out.rfind("tw", 0), 0u) << r.Describe();
}

TEST_F(HarnessTest, EnvironmentIsCleanWithOwnHome) {
  SetEnv("TW_EXTRA", "1");
  RunResult r = sh("env | sort");
  // The whole output is compared, so a variable leaking in from the test's own environment fails
  // the test.
  EXPECT_EQ(r.out, "HOME=" + home().string() + "\nPATH=" + Env()["PATH"] + "\nPWD=" +
                       std::filesystem::current_path().string() +
                       "\nTW_DOWNLOAD_BASE=http://127.0.0.1:1\nTW_EXTRA=1\n")
      << r.Describe();
  EXPECT_TRUE(std::filesystem::is_directory(home()));
}

TEST_F(HarnessTest, ExitCodeOutputsInputAndDirectory) {
  std::filesystem::path dir = MakeDir("work");
  // cat ends only once its stdin is closed, so reaching pwd also shows that the harness closes the
  // pipe after writing "typed\n".
  RunResult r = sh("cat; pwd; echo oops >&2; exit 3", {.cwd = dir, .stdinData = "typed\n"});
  EXPECT_EQ(r.exitCode, 3);
  EXPECT_EQ(r.out, "typed\n" + dir.string() + "\n");
  EXPECT_EQ(r.err, "oops\n");
  EXPECT_FALSE(r.timedOut);
}

TEST_F(HarnessTest, LargeInputAndOutputDoNotDeadlock) {
  // 1 << 20 is 1,048,576 bytes, more than a pipe holds by default. A harness that wrote all input
  // before reading output would block, with cat blocked on its full stdout.
  std::string big(1 << 20, 'x');
  RunResult r = sh("cat; cat /dev/null", {.stdinData = big});
  EXPECT_EQ(r.out.size(), big.size());
}

TEST_F(HarnessTest, TimeoutKillsTheProcessGroup) {
  auto start = std::chrono::steady_clock::now();
  // The background sleep inherits stdout. Killing the shell alone would leave that pipe open for
  // up to 30 s, which the 5 s bound below would catch.
  RunResult r = sh("echo started; sleep 30 & sleep 30", {.timeout = 300ms});
  EXPECT_TRUE(r.timedOut);
  EXPECT_EQ(r.signal, SIGKILL);
  EXPECT_EQ(r.out, "started\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 5s);
}

TEST_F(HarnessTest, BackgroundChildDoesNotHoldTheRun) {
  auto start = std::chrono::steady_clock::now();
  // Here the shell exits at once while sleep still holds stdout. Waiting for end of file would
  // take about 3 s, over the 2 s bound.
  RunResult r = sh("sleep 3 & echo done");
  EXPECT_EQ(r.exitCode, 0);
  EXPECT_EQ(r.out, "done\n");
  EXPECT_LT(std::chrono::steady_clock::now() - start, 2s);
}

TEST_F(HarnessTest, MissingProgramIsAnError) {
  Command cmd;
  cmd.program = home() / "no-such-program";
  auto r = RunCommand(cmd);
  // A program that cannot be started gives an error, not a RunResult with some exit code.
  ASSERT_FALSE(r);
  EXPECT_NE(r.error().Text().find("no-such-program"), std::string::npos);
}

TEST_F(HarnessTest, PseudoTerminalPromptAndAnswer) {
  Command cmd;
  cmd.program = "/bin/sh";
  // The prompt has no newline, so Expect() must match an unfinished line; the two test -t calls
  // print tty only if stdin and stdout are both terminals.
  cmd.args = {"-c", "printf 'Name: '; read name; echo \"hello $name\"; test -t 0 && test -t 1 && echo tty; exit 4"};
  cmd.env = Env();
  auto pty = PtySession::Start(cmd, {.rows = 30, .cols = 100});
  ASSERT_TRUE(pty) << pty.error().Text();
  ASSERT_TRUE((*pty)->Expect("Name: ")) << (*pty)->Output();
  ASSERT_FALSE((*pty)->SendLine("bob"));
  RunResult r = (*pty)->Wait();
  EXPECT_EQ(r.exitCode, 4);
  // A terminal turns "\n" into "\r\n" on output, so the text is normalised before "hello bob\n" is
  // looked for.
  std::string text = PlainText(r.out);
  EXPECT_NE(text.find("hello bob\n"), std::string::npos) << text;
  EXPECT_NE(text.find("tty\n"), std::string::npos) << text;
  // The text can't come any more; the 50 ms limit keeps this negative check short.
  EXPECT_FALSE((*pty)->Expect("never printed", 50ms));
}

TEST_F(HarnessTest, PseudoTerminalSessionTimesOut) {
  Command cmd;
  cmd.program = "/bin/sh";
  cmd.args = {"-c", "read x"};
  cmd.env = Env();
  auto pty = PtySession::Start(cmd);
  ASSERT_TRUE(pty);
  // Nothing is ever typed, so read x blocks and only the 200 ms limit ends the session.
  RunResult r = (*pty)->Wait(200ms);
  EXPECT_TRUE(r.timedOut);
}

TEST(PlainTextTest, StripsEscapes) {
  // Covers colour codes, a carriage return before a newline, and a title sequence ended by \x07,
  // whose text "0;title" must vanish too.
  EXPECT_EQ(PlainText("\x1b[1;31mred\x1b[0m\r\nnext\x1b]0;title\x07!"), "red\nnext!");
}

TEST_F(HarnessTest, InProcessServerSetsAddress) {
  auto& server = StartServer();
  EXPECT_EQ(Env()["TW_SERVER_ADDR"], server.address());
}

TEST_F(HarnessTest, TwReachesInProcessServer) {
  auto& server = StartServer();
  // The server shares this process, so the user goes straight into its model without a Seed()
  // call.
  server.model().AddUser({.username = "alice", .token = "tok-alice"});
  RunResult r = Tw({"rpc", "call", "AuthService/GetAuthStatus"}, {.env = {{"TW_TOKEN", "tok-alice"}}});
  EXPECT_EQ(r.exitCode, 0) << r.Describe();
  EXPECT_NE(r.out.find("user_alice"), std::string::npos) << r.Describe();
  auto calls = server.journal().Entries("AuthService/GetAuthStatus");
  ASSERT_EQ(calls.size(), 1u);
  EXPECT_EQ(calls[0].Authorization(), "Bearer tok-alice");

  RunResult bad = Tw({"rpc", "call", "AuthService/GetAuthStatus"}, {.env = {{"TW_TOKEN", "tok-wrong"}}});
  EXPECT_NE(bad.exitCode, 0) << bad.Describe();
  // The refused call is in the journal as well, so a test can check the status the server gave and
  // not just tw's exit code.
  EXPECT_EQ(server.journal().Last("AuthService/GetAuthStatus")->code, grpc::StatusCode::UNAUTHENTICATED);
}

TEST_F(HarnessTest, ServerProcessAnswersHealthAndControl) {
  ServerProcess* srv = StartServerProcess();
  ASSERT_NE(srv, nullptr);
  EXPECT_TRUE(std::regex_match(srv->address(), std::regex(R"(127\.0\.0\.1:[0-9]+)"))) << srv->address();
  EXPECT_EQ(Env()["TW_SERVER_ADDR"], srv->address());
  auto channel = grpc::CreateChannel(srv->address(), grpc::InsecureChannelCredentials());

  grpc::ClientContext hctx;
  // Without a deadline, a server that accepts the connection but never answers would hang the
  // test.
  hctx.set_deadline(std::chrono::system_clock::now() + 10s);
  health::HealthCheckResponse hresp;
  ASSERT_TRUE(health::Health::NewStub(channel)->Check(&hctx, {}, &hresp).ok());
  EXPECT_EQ(hresp.status(), health::HealthCheckResponse::SERVING);

  ASSERT_FALSE(srv->Seed(Json::parse(R"({"users":[{"username":"alice","token":"tok-alice"}]})")));
  grpc::ClientContext actx;
  actx.set_deadline(std::chrono::system_clock::now() + 10s);
  actx.AddMetadata("authorization", "Bearer tok-alice");
  api::GetAuthStatusResponse aresp;
  ASSERT_TRUE(api::AuthService::NewStub(channel)->GetAuthStatus(&actx, {}, &aresp).ok());
  EXPECT_EQ(aresp.accounts(0), "alice");

  auto calls = srv->Calls("AuthService/GetAuthStatus");
  ASSERT_TRUE(calls) << calls.error().Text();
  ASSERT_EQ(calls->size(), 1u);
  EXPECT_EQ((*calls)[0].Authorization(), "Bearer tok-alice");
  EXPECT_FALSE(srv->Stop());
}

TEST_F(HarnessTest, ServerProcessWithTLS) {
  auto cert = MakeTestCert();
  ASSERT_TRUE(cert) << cert.error().Text();
  WriteFile(home() / "cert.pem", cert->certPEM);
  WriteFile(home() / "key.pem", cert->keyPEM);
  // The same certificate serves as the server's identity and as the trusted root, both for the
  // harness's own channel and for the test's channel below.
  ServerProcess* srv = StartServerProcess({.args = {"--tls-cert", (home() / "cert.pem").string(), "--tls-key",
                                                    (home() / "key.pem").string()},
                                           .tlsRootPEM = cert->certPEM});
  ASSERT_NE(srv, nullptr);
  grpc::SslCredentialsOptions ssl;
  ssl.pem_root_certs = cert->certPEM;
  auto tlsChannel = grpc::CreateChannel(srv->address(), grpc::SslCredentials(ssl));
  grpc::ClientContext ctx;
  ctx.set_deadline(std::chrono::system_clock::now() + 10s);
  health::HealthCheckResponse resp;
  grpc::Status st = health::Health::NewStub(tlsChannel)->Check(&ctx, {}, &resp);
  EXPECT_TRUE(st.ok()) << st.error_message();
  // The control channel goes over TLS as well.
  auto calls = srv->Calls("/grpc.health.v1.Health/Check");
  ASSERT_TRUE(calls) << calls.error().Text();
  // Read before the plaintext attempt, so the one Check expected here is the call made above over
  // TLS.
  EXPECT_EQ(calls->size(), 1u);

  auto plain = grpc::CreateChannel(srv->address(), grpc::InsecureChannelCredentials());
  grpc::ClientContext pctx;
  pctx.set_deadline(std::chrono::system_clock::now() + 2s);
  // A plaintext client can't get through to a TLS port; the 2 s deadline bounds the wait for that
  // failure.
  EXPECT_FALSE(health::Health::NewStub(plain)->Check(&pctx, {}, &resp).ok());
}

TEST_F(HarnessTest, ServerProcessStopsWhenStdinCloses) {
  // Started directly rather than through StartServerProcess(), so the test holds the process
  // itself and can time Stop().
  auto srv = ServerProcess::Start();
  ASSERT_TRUE(srv) << srv.error().Text();
  auto start = std::chrono::steady_clock::now();
  EXPECT_FALSE((*srv)->Stop());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 4s);
}

TEST(BuildPathsTest, FindsBinaries) {
  // A binary that was not built shows up here by its path, not as a puzzling start failure in
  // another test.
  EXPECT_TRUE(std::filesystem::exists(TwBinary())) << TwBinary();
  EXPECT_TRUE(std::filesystem::exists(TestServerBinary())) << TestServerBinary();
}

}  // namespace
}  // namespace tw::e2e
