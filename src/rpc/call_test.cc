// The call wrapper against an in-process server: retry, trace, token,
// deadline and cancellation.
#include "rpc/call.h"

#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <regex>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "base/coded_error.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "rpc/retry.h"
#include "rpc/test_server_util.h"

namespace tw::rpc {
namespace {

namespace fs = std::filesystem;
using testing::GenericUnary;
using testing::MapEnv;
using testing::Outcome;
using testing::TestServer;

// Unavailable is the one code invokeUnary retries, so most scripts below use it. Its text "backend
// down" returns in the trace lines and in the coded message.
const grpc::Status kUnavailable(grpc::StatusCode::UNAVAILABLE, "backend down");

// A file that cannot be opened yields an empty list, so a trace that was never written shows up as
// zero lines rather than as an error here.
std::vector<std::string> readLines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string line; std::getline(in, line);) out.push_back(line);
  return out;
}

// gtest builds a new fixture for each test, so the server's call list, the recorded waits and the
// trace file start empty every time. The tests script answers on server_, call through a Conn from
// dialServer or their own dial, then compare what the caller got with what the server saw and what
// was traced.
class CallTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The process id and the test name keep test processes running side by side out of each
    // other's folders; the remove_all below clears what an earlier run with the same id may have
    // left.
    dir_ = fs::temp_directory_path() / ("tw_rpc_call_" + std::to_string(::getpid()) + "_" +
                                        ::testing::UnitTest::GetInstance()->current_test_info()->name());
    fs::remove_all(dir_);
    fs::create_directories(dir_);
    tracePath_ = dir_ / "trace.jsonl";
  }
  void TearDown() override { fs::remove_all(dir_); }

  // Dials the test server with tracing on and a sleep that only records.
  Conn dialServer(std::map<std::string, std::string> env = {}) {
    // Filled in only when the test gave no TW_TRACE of its own, so a test can pass a blank value
    // or an impossible path and have it reach the connection unchanged.
    if (!env.count("TW_TRACE")) env["TW_TRACE"] = tracePath_.string();
    DialOptions opts;
    opts.getenv = MapEnv(env);
    // invokeUnary gives up as soon as the sleep returns an error. Returning the context's error
    // lets a live context go straight to its next attempt without real waiting, while a cancelled
    // one still stops the loop.
    opts.sleep = [this](const Context& ctx, Clock::duration d) {
      waits_.push_back(std::chrono::duration_cast<std::chrono::milliseconds>(d));
      return ctx.Error();
    };
    auto conn = dial(Context::Background(), server_.Addr(), opts);
    EXPECT_TRUE(conn.ok()) << conn.error().Text();
    // ASSERT macros work only in functions returning void, so a failed dial is recorded by the
    // EXPECT above and the test goes on with an empty Conn.
    return conn.ok() ? *conn : Conn();
  }

  Result<grpc::ByteBuffer> call(const Conn& conn, const Context& ctx, const std::string& method,
                                CallOptions opts = {}) {
    // Call reads the response type from the lambda's second parameter, here grpc::ByteBuffer. The
    // lambda runs once per attempt and builds the full path itself, because the wrapper hands it
    // only the client context.
    return Call(
        conn, ctx, method,
        [&](grpc::ClientContext& c, grpc::ByteBuffer* out) {
          return GenericUnary(conn.Channel(), c, fullMethodPath(method), out);
        },
        opts);
  }

  std::vector<nlohmann::json> traceLines() {
    std::vector<nlohmann::json> out;
    // nlohmann's parse throws on malformed text, so a broken trace line fails the test at this
    // point.
    for (const auto& l : readLines(tracePath_)) out.push_back(nlohmann::json::parse(l));
    return out;
  }

  TestServer server_;
  fs::path dir_;
  fs::path tracePath_;
  std::vector<std::chrono::milliseconds> waits_;
};

TEST_F(CallTest, RetryRulesAgainstServer) {
  // Each row scripts the server's answers to one method and states how many attempts must arrive
  // there, the status code the caller sees and the coded error derived from it.
  struct Case {
    const char* method;
    std::vector<Outcome> script;
    size_t wantAttempts;
    StatusCode wantCode;
    const char* wantCoded;  // explainUnavailable's code, or ""
  };
  const grpc::Status notFound(grpc::StatusCode::NOT_FOUND, "no such slice");
  // Once a script is used up the server answers OK. ListSlices therefore fails twice and succeeds
  // on attempt 3, while GetSlice fails on attempt 3 as well, reaches the limit and gets the
  // wrapped error. CreateChangeset and ResolveFeedback are not retry-safe, so their limit is 1.
  // NotFound is returned at once because only Unavailable is retried.
  const Case kCases[] = {
      {"SliceService/ListSlices", {{kUnavailable}, {kUnavailable}}, 3, StatusCode::OK, ""},
      {"SliceService/GetSlice", {{kUnavailable}, {kUnavailable}, {kUnavailable}}, 3, StatusCode::Unavailable,
       "server_unavailable"},
      {"ChangesetService/CreateChangeset", {{kUnavailable}}, 1, StatusCode::Unavailable, "connection_dropped"},
      {"FeedbackService/ResolveFeedback", {{kUnavailable}}, 1, StatusCode::Unavailable, "connection_dropped"},
      {"BlobService/UploadBlobs", {{kUnavailable}}, 2, StatusCode::OK, ""},
      {"SliceService/ResolveSlice", {{notFound}}, 1, StatusCode::NotFound, ""},
  };
  Conn conn = dialServer();
  // Calls() keeps growing across the rows, so a row's attempts are the difference from the
  // previous total: 3 after the first row and 6 after the second give 3 for the second.
  size_t seen = 0;
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    server_.Service().Script(fullMethodPath(c.method), c.script);
    auto r = call(conn, Context::Background(), c.method);
    size_t now = server_.Service().Calls().size();
    EXPECT_EQ(c.wantAttempts, now - seen);
    seen = now;
    // An empty Err has the code OK, which lets successful rows go through the same comparison.
    EXPECT_EQ(c.wantCode, StatusCodeOf(r.ok() ? Err() : r.error()));
    // explainUnavailable yields nothing for the NotFound row, so an empty code is expected there
    // as for a success.
    auto coded = r.ok() ? std::nullopt : explainUnavailable(r.error());
    EXPECT_EQ(std::string(c.wantCoded), coded ? coded->Code : "");
  }
}

TEST_F(CallTest, UnavailableTwiceThenOKWaitsAndTracesEachAttempt) {
  server_.Service().Script("/tarnwick.core.v1.SliceService/ListSlices", {{kUnavailable}, {kUnavailable}});
  Conn conn = dialServer();
  auto r = call(conn, Context::Background(), "SliceService/ListSlices");
  ASSERT_TRUE(r.ok()) << r.error().Text();
  // The wait after attempt n is n times 250 ms. The third attempt succeeds and returns before any
  // sleep, so there are two waits, not three.
  EXPECT_EQ((std::vector<std::chrono::milliseconds>{std::chrono::milliseconds(250), std::chrono::milliseconds(500)}),
            waits_);
  auto lines = traceLines();
  ASSERT_EQ(3u, lines.size());
  for (size_t i = 0; i < 3; i++) {
    SCOPED_TRACE(i);
    const auto& l = lines[i];
    EXPECT_EQ("/tarnwick.core.v1.SliceService/ListSlices", l["rpc"]);
    EXPECT_TRUE(l["duration_ms"].is_number_integer());
    // The fraction of a second is optional and must not end in zero: ".5Z" matches, ".50Z" does
    // not. At most nine digits are accepted.
    EXPECT_TRUE(std::regex_match(l["time"].get<std::string>(),
                                 std::regex(R"(\d{4}-\d\d-\d\dT\d\d:\d\d:\d\d(\.\d{0,8}[1-9])?Z)")))
        << l["time"];
    // Only the line for opening a stream carries this key; unary attempts leave it out.
    EXPECT_FALSE(l.contains("stream"));
  }
  EXPECT_EQ("Unavailable", lines[0]["code"]);
  EXPECT_EQ("backend down", lines[0]["error"]);
  // A failed attempt adds "error" to the four keys of a successful one.
  EXPECT_EQ(5u, lines[0].size());
  EXPECT_EQ("OK", lines[2]["code"]);
  // A successful attempt has exactly code, duration_ms, rpc and time, in
  // sorted order.
  EXPECT_EQ(4u, lines[2].size());
  // Key order has to be checked on the raw text, since nlohmann::json sorts object keys when it
  // parses and would hide a wrong order.
  EXPECT_TRUE(readLines(tracePath_)[2].starts_with("{\"code\":\"OK\",\"duration_ms\":"));
}

TEST_F(CallTest, UnsafeMethodFailsAtOnceWithConnectionDropped) {
  server_.Service().Script("/tarnwick.core.v1.ChangesetService/CreateChangeset", {{kUnavailable}});
  Conn conn = dialServer();
  auto r = call(conn, Context::Background(), "ChangesetService/CreateChangeset");
  ASSERT_FALSE(r.ok());
  // With a limit of 1 the first failure returns before the sleep is reached.
  EXPECT_TRUE(waits_.empty());
  auto* u = r.error().As<rpcUnavailableError>();
  ASSERT_NE(nullptr, u);
  EXPECT_EQ(1, u->attempts);
  EXPECT_FALSE(u->safe);
  auto coded = explainUnavailable(r.error());
  ASSERT_TRUE(coded);
  // The text names the short method, without the package, and quotes the server's own status
  // message in the brackets.
  EXPECT_EQ(
      "the connection dropped while ChangesetService/CreateChangeset was in flight (backend down), so tw cannot "
      "tell whether the server applied it",
      coded->Message);
  EXPECT_EQ(1u, traceLines().size());
}

// A code other than Unavailable leaves the retry loop unchanged, so the server's code and message
// must arrive without a wrapper.
TEST_F(CallTest, StatusKeepsCodeAndMessage) {
  server_.Service().Script("/tarnwick.core.v1.SliceService/GetSlice",
                           {{grpc::Status(grpc::StatusCode::PERMISSION_DENIED, "not a member")}});
  Conn conn = dialServer();
  auto r = call(conn, Context::Background(), "SliceService/GetSlice");
  ASSERT_FALSE(r.ok());
  const StatusError* st = StatusOf(r.error());
  ASSERT_NE(nullptr, st);
  EXPECT_EQ(StatusCode::PermissionDenied, st->code);
  EXPECT_EQ("not a member", st->message);
  EXPECT_EQ("rpc error: code = PermissionDenied desc = not a member", r.error().Text());
}

TEST_F(CallTest, CancelDuringRetryWaitReturnsPlainError) {
  server_.Service().Script("/tarnwick.core.v1.SliceService/ListSlices", {{kUnavailable}});
  DialOptions opts;
  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancels the call's own context in the middle of the first retry wait, then returns its error,
  // which is what tells invokeUnary to stop.
  opts.sleep = [cancel = cancel](const Context& c, Clock::duration) {
    cancel();
    return c.Error();
  };
  auto conn = dial(Context::Background(), server_.Addr(), opts);
  ASSERT_TRUE(conn.ok());
  auto r = call(*conn, ctx, "SliceService/ListSlices");
  ASSERT_FALSE(r.ok());
  // The wrapped error is made only when the attempt limit is reached. Here the loop ends at
  // attempt 1 of 3, so the bare status error comes back.
  EXPECT_FALSE(r.error().Has<rpcUnavailableError>());
  EXPECT_EQ(StatusCode::Unavailable, StatusCodeOf(r.error()));
  EXPECT_EQ(1u, server_.Service().Calls().size());
}

TEST_F(CallTest, BearerTokenRidesAsMetadata) {
  Conn conn = dialServer();
  // The blanks around the token must be trimmed before it goes out; the header checked below is
  // "Bearer tok-123".
  auto ctx = Context::Background().WithToken("  tok-123 ");
  ASSERT_TRUE(call(conn, ctx, "SliceService/ListSlices").ok());
  ASSERT_TRUE(call(conn, Context::Background().WithToken("   "), "SliceService/ListSlices").ok());
  DialOptions noToken;
  noToken.sendToken = false;
  auto bare = dial(Context::Background(), server_.Addr(), noToken);
  ASSERT_TRUE(bare.ok());
  ASSERT_TRUE(call(*bare, ctx, "SliceService/ListSlices").ok());

  auto calls = server_.Service().Calls();
  ASSERT_EQ(3u, calls.size());
  auto auth = calls[0].metadata.equal_range("authorization");
  // Checked first because auth.first is dereferenced next, which is undefined for an empty range.
  ASSERT_NE(auth.first, auth.second);
  EXPECT_EQ("Bearer tok-123", auth.first->second);
  EXPECT_EQ(0u, calls[1].metadata.count("authorization"));  // blank token
  EXPECT_EQ(0u, calls[2].metadata.count("authorization"));  // dialed without token
}

TEST_F(CallTest, TokenNeverInTrace) {
  const std::string token = "tw_secret_abcdef123456";
  // A server that echoes the credential in its status message.
  server_.Service().Script("/tarnwick.core.v1.AuthService/GetAuthStatus",
                           {{grpc::Status(grpc::StatusCode::UNAUTHENTICATED, "token " + token + " is revoked")}});
  Conn conn = dialServer();
  auto ctx = Context::Background().WithToken(token);
  EXPECT_FALSE(call(conn, ctx, "AuthService/GetAuthStatus").ok());
  // The script held one answer, so this second call succeeds. Both a failed and a successful trace
  // line are then searched for the token.
  EXPECT_TRUE(call(conn, ctx, "AuthService/GetAuthStatus").ok());
  auto lines = readLines(tracePath_);
  ASSERT_EQ(2u, lines.size());
  for (const auto& l : lines) {
    EXPECT_EQ(std::string::npos, l.find(token)) << l;
    EXPECT_EQ(std::string::npos, l.find("Bearer")) << l;
  }
  // Only the token is replaced; the rest of the server's message stays readable.
  EXPECT_EQ("token [redacted] is revoked", nlohmann::json::parse(lines[0])["error"]);
}

TEST_F(CallTest, DeadlineReachesTheCall) {
  // The `true` keeps the server from answering, so nothing but the context's deadline can end this
  // call.
  server_.Service().Script("/tarnwick.core.v1.SliceService/GetSlice", {{grpc::Status::OK, true}});
  Conn conn = dialServer();
  auto [ctx, cancel] = Context::Background().WithTimeout(std::chrono::milliseconds(200));
  auto r = call(conn, ctx, "SliceService/GetSlice");
  cancel();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(StatusCode::DeadlineExceeded, StatusCodeOf(r.error()));
  // statusToErr attaches the context's error as the cause. That works only if the context has
  // already expired when gRPC reports the timeout, which is why grpcDeadline never places the
  // call's end before the context's.
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  EXPECT_TRUE(server_.Service().Calls().at(0).hasDeadline);
}

TEST_F(CallTest, CancellationReachesTheCall) {
  server_.Service().Script("/tarnwick.core.v1.SliceService/GetSlice", {{grpc::Status::OK, true}});
  Conn conn = dialServer();
  auto [ctx, cancel] = Context::Background().WithCancel();
  std::thread canceller([&, cancel = cancel] {
    // Waiting until the server has the call makes the cancellation hit one in flight; cancelling
    // earlier would test a context that was dead before the call.
    server_.Service().WaitForCalls(1);
    cancel();
  });
  auto r = call(conn, ctx, "SliceService/GetSlice");
  // Joined before any ASSERT, because an ASSERT returns from the test and destroying a thread that
  // is still joinable ends the process.
  canceller.join();
  ASSERT_FALSE(r.ok());
  EXPECT_EQ(StatusCode::Canceled, StatusCodeOf(r.error()));
  EXPECT_TRUE(r.error().Is(Canceled()));
  EXPECT_FALSE(server_.Service().Calls().at(0).hasDeadline);
}

TEST_F(CallTest, TypedStubAndStreamOpening) {
  Conn conn = dialServer();
  auto stub = grpc::health::v1::Health::NewStub(conn.Channel());
  grpc::health::v1::HealthCheckRequest req;
  auto ctx = Context::Background().WithToken("tok-stream");
  // The leading slash marks a full path, so the API package is not put in front of it.
  auto resp = Call(conn, ctx, "/grpc.health.v1.Health/Check",
                   [&](grpc::ClientContext& c, grpc::health::v1::HealthCheckResponse* out) {
                     return stub->Check(&c, req, out);
                   });
  ASSERT_TRUE(resp.ok()) << resp.error().Text();
  // The response type given explicitly, for callables that do not name it.
  auto explicitResp = Call<grpc::health::v1::HealthCheckResponse>(
      conn, ctx, "/grpc.health.v1.Health/Check", [&](grpc::ClientContext& c, auto* out) {
        // `auto*` turns the lambda's operator() into a template whose address callTraits cannot
        // take, so without the explicit type this call would not compile.
        return stub->Check(&c, req, out);
      });
  ASSERT_TRUE(explicitResp.ok());

  auto stream = OpenStream(conn, ctx, "/grpc.health.v1.Health/Watch",
                           [&](grpc::ClientContext& c) { return stub->Watch(&c, req); });
  ASSERT_TRUE(stream.ok()) << stream.error().Text();
  grpc::health::v1::HealthCheckResponse msg;
  // The loop below reads on the gRPC stream itself through `(*stream)->`, past the timed Read of
  // Stream. That is enough here because no idle limit is set.
  int n = 0;
  while ((*stream)->Read(&msg)) n++;
  EXPECT_EQ(1, n);
  EXPECT_FALSE(stream->Finish());

  auto calls = server_.Service().Calls();
  ASSERT_EQ(3u, calls.size());
  EXPECT_EQ("/grpc.health.v1.Health/Watch", calls[2].method);
  EXPECT_EQ("Bearer tok-stream", calls[2].metadata.find("authorization")->second);
  auto lines = traceLines();
  ASSERT_EQ(3u, lines.size());
  EXPECT_FALSE(lines[0].contains("stream"));
  // The third line belongs to Watch. It is written when the stream opens, so its "OK" speaks of
  // the opening and not of how the stream ended.
  EXPECT_EQ(true, lines[2]["stream"]);
  EXPECT_EQ("/grpc.health.v1.Health/Watch", lines[2]["rpc"]);
  EXPECT_EQ("OK", lines[2]["code"]);
}

TEST_F(CallTest, StreamFinishKeepsStatus) {
  server_.Service().Script("/grpc.health.v1.Health/Watch",
                           {{grpc::Status(grpc::StatusCode::NOT_FOUND, "unknown service")}});
  Conn conn = dialServer();
  auto stub = grpc::health::v1::Health::NewStub(conn.Channel());
  grpc::health::v1::HealthCheckRequest req;
  auto stream = OpenStream(conn, Context::Background(), "/grpc.health.v1.Health/Watch",
                           [&](grpc::ClientContext& c) { return stub->Watch(&c, req); });
  // Opening succeeds although the server refuses the request: the refusal is a status, and a
  // stream's status is seen only at Finish.
  ASSERT_TRUE(stream.ok());
  grpc::health::v1::HealthCheckResponse msg;
  EXPECT_FALSE((*stream)->Read(&msg));
  Err err = stream->Finish();
  EXPECT_EQ(StatusCode::NotFound, StatusCodeOf(err));
  EXPECT_EQ("unknown service", StatusOf(err)->message);
}

// A stream whose server answers nothing ends after its idle limit, saying
// so; one without a limit is not touched.
TEST_F(CallTest, AStreamWaitingPastItsIdleLimitEnds) {
  server_.Service().Script("/grpc.health.v1.Health/Watch", {{grpc::Status::OK, true}});
  Conn conn = dialServer();
  auto stub = grpc::health::v1::Health::NewStub(conn.Channel());
  grpc::health::v1::HealthCheckRequest req;
  auto stream = OpenStream(
      conn, Context::Background(), "/grpc.health.v1.Health/Watch",
      [&](grpc::ClientContext& c) { return stub->Watch(&c, req); },
      CallOptions{.idleLimit = std::chrono::milliseconds(100)});
  ASSERT_TRUE(stream.ok());
  grpc::health::v1::HealthCheckResponse msg;
  // Stream's own Read starts the idle clock. After 100 ms the watch thread cancels the call, and
  // the blocked Read returns false.
  EXPECT_FALSE(stream->Read(&msg));
  Err err = stream->Finish();
  // The watch ends the call with TryCancel, yet the caller does not get Canceled: Finish puts the
  // watch's error first, and the cause of that error is DeadlineExceeded.
  EXPECT_EQ(StatusCode::DeadlineExceeded, StatusCodeOf(err));
  EXPECT_EQ("the server sent nothing for 0.1s on /grpc.health.v1.Health/Watch; the call was ended",
            StatusOf(err)->message);
  ASSERT_TRUE(AsError(err));
  EXPECT_EQ("stream_stalled", AsError(err)->Code);

  // Time spent between reads is the caller's, not a stalled server.
  auto quiet = OpenStream(
      conn, Context::Background(), "/grpc.health.v1.Health/Watch",
      [&](grpc::ClientContext& c) { return stub->Watch(&c, req); },
      CallOptions{.idleLimit = std::chrono::milliseconds(100)});
  ASSERT_TRUE(quiet.ok());
  // Three times the idle limit passes with no Read, Write or Finish under way, so the watch is not
  // timing anything and the stream must survive.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  int n = 0;
  while (quiet->Read(&msg)) n++;
  // The held answer was used by the first stream, so this one delivers its message and ends
  // normally.
  EXPECT_EQ(1, n);
  EXPECT_FALSE(quiet->Finish());
}

TEST_F(CallTest, TraceFileCreatedPrivateAndMissingFolderIgnored) {
  Conn conn = dialServer();
  ASSERT_TRUE(call(conn, Context::Background(), "SliceService/ListSlices").ok());
  struct stat st{};
  ASSERT_EQ(0, ::stat(tracePath_.c_str(), &st));
  // The trace file must be readable and writable by its owner alone; the mask drops the file type
  // bits from st_mode.
  EXPECT_EQ(0600u, st.st_mode & 0777);

  // A trace that cannot be written must not fail the call, and the missing folders must not be
  // created. Testing the topmost one, "no", covers those below it.
  Conn missing = dialServer({{"TW_TRACE", (dir_ / "no" / "such" / "trace").string()}});
  EXPECT_TRUE(call(missing, Context::Background(), "SliceService/ListSlices").ok());
  EXPECT_FALSE(fs::exists(dir_ / "no"));

  // The file from the first call has to go, or the last check would find it whatever the blank
  // setting did.
  fs::remove(tracePath_);
  Conn blank = dialServer({{"TW_TRACE", "   "}});
  EXPECT_TRUE(call(blank, Context::Background(), "SliceService/ListSlices").ok());
  EXPECT_FALSE(fs::exists(tracePath_));
}

// The server echoes the request body, so getting "request" back shows the payload survives with
// gzip asked for.
TEST_F(CallTest, CompressedCallsStillWork) {
  Conn conn = dialServer();
  CallOptions opts;
  opts.compress = true;
  auto r = call(conn, Context::Background(), "BlobService/UploadBlobs", opts);
  ASSERT_TRUE(r.ok()) << r.error().Text();
  std::vector<grpc::Slice> slices;
  ASSERT_TRUE(r->Dump(&slices).ok());
  std::string body;
  // A ByteBuffer may hold its bytes in several slices, so they are joined before comparing.
  for (auto& s : slices) body += std::string(reinterpret_cast<const char*>(s.begin()), s.size());
  EXPECT_EQ("request", body);  // the server's echo
}

TEST_F(CallTest, TokenIsNotSentInClearToRemoteHost) {
  // TW_TLS=0 makes a bare remote address plaintext; the token stays home.
  DialOptions opts;
  opts.getenv = MapEnv({{"TW_TLS", "0"}});
  // The lazy dial succeeds without reaching the host, and names under .invalid never resolve. The
  // error below can therefore only come from the check made before the first attempt.
  auto conn = dialLazy("tw-remote.invalid:443", false, opts);
  ASSERT_TRUE(conn.ok());
  auto r = call(*conn, Context::Background().WithToken("tok"), "SliceService/ListSlices");
  ASSERT_FALSE(r.ok());
  auto coded = AsError(r.error());
  ASSERT_TRUE(coded);
  EXPECT_EQ("insecure_transport", coded->Code);
  EXPECT_EQ("refusing to send the sign-in token to tw-remote.invalid:443 over a connection without TLS",
            coded->Message);
}

TEST_F(CallTest, TokenThatCannotBeMetadataIsRefusedBeforeTheCall) {
  Conn conn = dialServer();
  // One token for each kind of refused byte: a control character, DEL, bytes above 0x7E and NUL.
  // The line break sits inside the token because trimming would remove it at the end. The last
  // string needs its length 3, or construction would stop at the NUL.
  for (std::string token : {std::string("tok\nsecond"), std::string("tok\x7f"), std::string("t\xc3\xa9"),
                            std::string("t\0k", 3)}) {
    SCOPED_TRACE(token);
    auto r = call(conn, Context::Background().WithToken(token), "SliceService/ListSlices");
    ASSERT_FALSE(r.ok());
    auto coded = AsError(r.error());
    ASSERT_TRUE(coded);
    EXPECT_EQ("malformed_token", coded->Code);
  }
  // All four refusals came before an attempt, so the server saw no call.
  EXPECT_TRUE(server_.Service().Calls().empty());
  // Space, 0x20, is the lowest byte allowed, so a token with a blank inside passes.
  EXPECT_EQ(std::string_view::npos, UnsendableTokenByte("twk_AZaz09-._~+/= !"));
  // The result is the index of the first refused byte: the tab follows three good characters.
  EXPECT_EQ(3u, UnsendableTokenByte("abc\t"));
}

TEST_F(CallTest, ClosedConnectionFails) {
  Conn conn = dialServer();
  // The open check comes before the token checks and any attempt, so the caller gets this plain
  // error and not a gRPC status.
  conn.Close();
  auto r = call(conn, Context::Background(), "SliceService/ListSlices");
  ASSERT_FALSE(r.ok());
  EXPECT_EQ("the connection to the server is closed", r.error().Text());
}

TEST(Dial, BlockingDialHonoursLimitAndCancellation) {
  // A port that was free a moment ago: nothing answers there.
  int port;
  {
    // The server lives only inside this block; its destruction frees the port, and the dial below
    // is refused there.
    TestServer s;
    port = s.Port();
  }
  std::string addr = "127.0.0.1:" + std::to_string(port);
  DialOptions opts;
  // Bounds the whole blocking dial, so that a refused port ends in DeadlineExceeded after about
  // 300 ms.
  opts.blockLimit = std::chrono::milliseconds(300);
  auto r = dial(Context::Background(), addr, opts);
  ASSERT_FALSE(r.ok());
  EXPECT_TRUE(r.error().Is(DeadlineExceeded()));
  // The last connection failure says why.
  EXPECT_EQ(0u, r.error().Text().rfind("connecting to " + addr + ": context deadline exceeded (last error: ", 0))
      << r.error().Text();
  EXPECT_NE(std::string::npos, r.error().Text().find("Connection refused")) << r.error().Text();

  auto [ctx, cancel] = Context::Background().WithCancel();
  // Cancelled before the dial starts and with no short limit set, so the Canceled cause shows that
  // the context ended the dial. The two seconds below leave room for a slow machine.
  cancel();
  auto start = Clock::now();
  auto c = dial(ctx, addr, {});
  ASSERT_FALSE(c.ok());
  EXPECT_TRUE(c.error().Is(Canceled()));
  EXPECT_LT(Clock::now() - start, std::chrono::seconds(2));
}

}  // namespace
}  // namespace tw::rpc
