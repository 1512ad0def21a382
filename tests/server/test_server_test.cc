// The test server's framework: bearer checks, journal, faults, streams,
// compression, health and the control channel.
#include "server/test_server.h"

#include <thread>

#include <gtest/gtest.h>

#include "proto/core/v1/agent.grpc.pb.h"
#include "proto/core/v1/auth.grpc.pb.h"
#include "proto/core/v1/blob.grpc.pb.h"
#include "proto/core/v1/feedback.grpc.pb.h"
#include "proto/core/v1/slice.grpc.pb.h"
#include "proto/grpc/health/v1/health.grpc.pb.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;
namespace health = ::grpc::health::v1;

// Starts real gRPC servers on loopback, calls them through generated client stubs, and checks both
// what the client got back and what the server's journal kept of the call. The fixture seeds one
// user, starts the server and dials it; its tests then steer that server through its model, faults
// and journal, or from outside through RemoteControl. The tests without the fixture that need a
// server turn registerServices off and install the handlers they want before Start, so the
// framework is tested apart from the service logic. Journal entries are looked up by method once
// the client call is over or has been waited for.
class TestServerTest : public ::testing::Test {
 protected:
  // Start yields something that tests true on failure, hence ASSERT_FALSE. The address is read
  // after it, because the port is settled by then. A fatal failure here keeps the test body from
  // running.
  void SetUp() override {
    server_.model().AddUser({.username = "alice", .token = "tok-alice"});
    ASSERT_FALSE(server_.Start());
    channel_ = DialInsecure(server_.address());
  }

  // The stub is made anew from channel_ on each call, so a test that replaces channel_ after a
  // restart can go on using this helper. An empty token sends no authorization header.
  grpc::Status getAuthStatus(const std::string& token, api::GetAuthStatusResponse* resp) {
    auto ctx = CallContext(token);
    return api::AuthService::NewStub(channel_)->GetAuthStatus(ctx.get(), {}, resp);
  }

  TestServer server_;
  // Declared after server_ and so destroyed before it: the fixture lets go of its channel while
  // the server still exists.
  std::shared_ptr<grpc::Channel> channel_;
};

TEST_F(TestServerTest, ListensOnLoopbackWithChosenPort) {
  EXPECT_GT(server_.port(), 0);
  // No port was asked for, so the address has to carry the one the server really got.
  EXPECT_EQ(server_.address(), "127.0.0.1:" + std::to_string(server_.port()));
}

TEST_F(TestServerTest, GetAuthStatusWithTokenIsJournaled) {
  api::GetAuthStatusResponse resp;
  grpc::Status st = getAuthStatus("tok-alice", &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The seed gave only a username and a token; the subject ID is formed from the username.
  EXPECT_EQ(resp.subject_id(), "user_alice");

  // The lookup takes the short "Service/Method" form, while the entry itself keeps the full path
  // with package and leading slash.
  auto calls = server_.journal().Entries("AuthService/GetAuthStatus");
  ASSERT_EQ(calls.size(), 1u);
  const JournalEntry& e = calls[0];
  EXPECT_EQ(e.method, "/tarnwick.core.v1.AuthService/GetAuthStatus");
  EXPECT_EQ(e.ShortMethod(), "AuthService/GetAuthStatus");
  EXPECT_EQ(e.Authorization(), "Bearer tok-alice");
  EXPECT_EQ(e.subjectId, "user_alice");
  EXPECT_EQ(e.code, grpc::StatusCode::OK);
  EXPECT_EQ(e.requestType, "tarnwick.core.v1.GetAuthStatusRequest");
  ASSERT_EQ(e.requests.size(), 1u);
  EXPECT_EQ(e.RequestSize(), 0u);  // an empty message
  ASSERT_EQ(e.responseSizes.size(), 1u);
  // The journaled size is that of the serialized message, so it equals ByteSizeLong of what the
  // client parsed.
  EXPECT_EQ(e.ResponseSize(), resp.ByteSizeLong());
  EXPECT_EQ(e.compression, "identity");
  // Without this flag the loop would pass just as well if the authorization key were missing from
  // the metadata altogether.
  bool redacted = false;
  for (const auto& [k, v] : e.RedactedMetadata()) {
    if (k == "authorization") {
      EXPECT_EQ(v, "Bearer <redacted>");
      redacted = true;
    }
  }
  EXPECT_TRUE(redacted);
  // Searching the whole dump catches the token in whatever field it might turn up, not only in the
  // metadata.
  EXPECT_EQ(e.ToJSON(true).dump().find("tok-alice"), std::string::npos);
}

TEST_F(TestServerTest, RefusesMissingOrUnknownToken) {
  struct Case {
    const char* name;
    std::string header;  // authorization value; empty: none sent
  } cases[] = {
      {"no token", ""},
      {"unknown token", "Bearer tok-mallory"},
      {"blank token", "Bearer   "},
      {"other scheme", "Basic tok-alice"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // A ClientContext serves one call only, so each case needs its own.
    auto ctx = CallContext();
    // The first case sends no header at all, whereas "Bearer   " sends one with nothing but blanks
    // for a token. Both must end in the same status.
    if (!c.header.empty()) ctx->AddMetadata("authorization", c.header);
    api::GetAuthStatusResponse resp;
    grpc::Status st = api::AuthService::NewStub(channel_)->GetAuthStatus(ctx.get(), {}, &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAUTHENTICATED);
    // A refused call is journaled too, with the refusal's code and no subject, since no user was
    // established.
    auto last = server_.journal().Last("AuthService/GetAuthStatus");
    ASSERT_TRUE(last);
    EXPECT_EQ(last->code, grpc::StatusCode::UNAUTHENTICATED);
    EXPECT_EQ(last->subjectId, "");
  }
  // The scheme is matched without regard to case, as HTTP has it.
  auto ctx = CallContext();
  ctx->AddMetadata("authorization", "bearer tok-alice");
  api::GetAuthStatusResponse resp;
  EXPECT_TRUE(api::AuthService::NewStub(channel_)->GetAuthStatus(ctx.get(), {}, &resp).ok());
}

TEST_F(TestServerTest, ScriptedFaultAnswersGivenNumberOfCalls) {
  // The fault is used up by the calls it answers: with times = 2 the first two calls fail and the
  // third reaches the real handler, although all three are the same request.
  server_.faults().Add("AuthService/GetAuthStatus",
                       Fault{.code = grpc::StatusCode::UNAVAILABLE, .message = "try later", .times = 2});
  api::GetAuthStatusResponse resp;
  for (int i = 0; i < 2; ++i) {
    grpc::Status st = getAuthStatus("tok-alice", &resp);
    EXPECT_EQ(st.error_code(), grpc::StatusCode::UNAVAILABLE);
    EXPECT_EQ(st.error_message(), "try later");
  }
  EXPECT_TRUE(getAuthStatus("tok-alice", &resp).ok());
  auto calls = server_.journal().Entries("AuthService/GetAuthStatus");
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_TRUE(calls[0].faulted);
  EXPECT_TRUE(calls[1].faulted);
  EXPECT_FALSE(calls[2].faulted);
  EXPECT_EQ(calls[0].code, grpc::StatusCode::UNAVAILABLE);
  // The request is journaled even when a fault answered it.
  EXPECT_EQ(calls[0].requests.size(), 1u);
  // Entries come back in the order of the calls, and seq rises with it.
  EXPECT_LT(calls[0].seq, calls[1].seq);
}

TEST_F(TestServerTest, WaitForCallsOfARunningClient) {
  // No call has been made yet, so this wait has to run out its 20 ms and report false.
  EXPECT_FALSE(server_.journal().WaitFor("AuthService/GetAuthStatus", 1, std::chrono::milliseconds(20)));
  // The call comes from a second thread, so that the wait below can begin before the call has been
  // journaled.
  std::thread client([&] {
    api::GetAuthStatusResponse resp;
    (void)getAuthStatus("tok-alice", &resp);
  });
  // The 10 s are only an upper bound; the wait ends once one call is there. This is an EXPECT
  // because an ASSERT would return past the join, and destroying a joinable std::thread terminates
  // the process.
  EXPECT_TRUE(server_.journal().WaitFor("AuthService/GetAuthStatus", 1, std::chrono::seconds(10)));
  client.join();
  RemoteControl remote(server_.address());
  // The count covers calls already in the journal, not just new ones. With one call made, waiting
  // for two fails after 50 ms, and waiting for one below is met by the earlier call.
  auto two = remote.WaitForCalls("AuthService/GetAuthStatus", 2, std::chrono::milliseconds(50));
  EXPECT_FALSE(two);
  auto one = remote.WaitForCalls("AuthService/GetAuthStatus", 1);
  ASSERT_TRUE(one) << one.error().Text();
  EXPECT_EQ(one->size(), 1u);
}

TEST_F(TestServerTest, FaultsForOneMethodLeaveOthersAlone) {
  server_.faults().Add("SliceService/ResolveSlice", Fault{.code = grpc::StatusCode::INTERNAL, .times = Fault::kAlways});
  api::GetAuthStatusResponse resp;
  EXPECT_TRUE(getAuthStatus("tok-alice", &resp).ok());
  // Calls to another method do not use the fault up, and an endless fault reports kAlways rather
  // than a number left.
  EXPECT_EQ(server_.faults().Pending("SliceService/ResolveSlice"), Fault::kAlways);
  // The star matches whatever method is called. With times left at its default the fault answers a
  // single call: the next one gets UNIMPLEMENTED, the one after it succeeds.
  server_.faults().Add("*", Fault{.code = grpc::StatusCode::UNIMPLEMENTED});
  EXPECT_EQ(getAuthStatus("tok-alice", &resp).error_code(), grpc::StatusCode::UNIMPLEMENTED);
  EXPECT_TRUE(getAuthStatus("tok-alice", &resp).ok());
}

TEST_F(TestServerTest, DelayFaultRunsIntoClientDeadline) {
  // The delay is twenty times the client's deadline of 100 ms, so a slow machine cannot let the
  // answer arrive in time.
  server_.faults().Add("AuthService/GetAuthStatus", Fault{.delay = std::chrono::milliseconds(2000)});
  auto ctx = CallContext("tok-alice");
  // Replaces the 10 s deadline that CallContext has set.
  ctx->set_deadline(std::chrono::system_clock::now() + std::chrono::milliseconds(100));
  api::GetAuthStatusResponse resp;
  grpc::Status st = api::AuthService::NewStub(channel_)->GetAuthStatus(ctx.get(), {}, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::DEADLINE_EXCEEDED);
}

// Stopped and started again: the same port, the same model, served anew
// (a restarted server as clients see it).
TEST_F(TestServerTest, StartedAgainAfterStopServesOnItsPort) {
  // Kept as a copy, to be compared with the address after the restart.
  const std::string addr = server_.address();
  server_.Stop();
  api::GetAuthStatusResponse resp;
  // Nothing listens on the port now. A call without wait-for-ready fails at once with UNAVAILABLE
  // instead of waiting for its deadline.
  EXPECT_EQ(getAuthStatus("tok-alice", &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_FALSE(server_.Start());
  EXPECT_EQ(server_.address(), addr);
  // The old channel has just failed to connect and may be in its reconnect backoff, where calls go
  // on failing. A new channel connects right away.
  channel_ = DialInsecure(server_.address());
  grpc::Status st = getAuthStatus("tok-alice", &resp);
  ASSERT_TRUE(st.ok()) << st.error_message();
  // The user was added before the first Start, so this shows that the model outlives Stop.
  EXPECT_EQ(resp.subject_id(), "user_alice");
}

// In JSON the pace is a plain number of milliseconds: 250 is read as 250 ms and written back as
// 250.
TEST(FaultJSON, PaceRoundTripsAndIsChecked) {
  auto f = Fault::FromJSON(Json{{"method", "BlobService/ReadBlobStream"}, {"pace_ms", 250}});
  ASSERT_TRUE(f) << f.error().Text();
  EXPECT_EQ(f->pace, std::chrono::milliseconds(250));
  EXPECT_EQ(f->ToJSON()["pace_ms"], 250);
  EXPECT_FALSE(Fault::FromJSON(Json{{"pace_ms", -1}}));
}

TEST_F(TestServerTest, MethodWithoutHandlerIsUnimplemented) {
  // The handler is taken away while the server is running, and the very next call must notice.
  server_.RemoveHandler("SliceService/ResolveSlice");
  auto ctx = CallContext("tok-alice");
  api::ResolveSliceRequest req;
  req.mutable_ref()->set_account("acme");
  api::Slice resp;
  grpc::Status st = api::SliceService::NewStub(channel_)->ResolveSlice(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  auto e = server_.journal().Last("SliceService/ResolveSlice");
  ASSERT_TRUE(e);
  // The request is still journaled, typed from the API's descriptors.
  EXPECT_EQ(e->requestType, "tarnwick.core.v1.ResolveSliceRequest");
  // The stored request bytes are parsed back into the type named here, so that type must be the
  // method's request type.
  EXPECT_EQ(e->Request<api::ResolveSliceRequest>().ref().account(), "acme");
  EXPECT_EQ(e->ToJSON()["requests"][0]["ref"]["account"], "acme");
}

TEST_F(TestServerTest, RecordsClientCompression) {
  auto ctx = CallContext("tok-alice");
  // Set on this call's context only; the channel's own default is left as it is.
  ctx->set_compression_algorithm(GRPC_COMPRESS_GZIP);
  api::ListSlicesRequest req;
  req.set_account("alice");
  req.set_cursor(std::string(4096, 'x'));  // large enough to be compressed
  api::ListSlicesResponse resp;
  (void)api::SliceService::NewStub(channel_)->ListSlices(ctx.get(), req, &resp);
  // The call's status is ignored above, because only the way the request travelled matters here.
  auto last = server_.journal().Last("SliceService/ListSlices");
  ASSERT_TRUE(last);
  EXPECT_EQ(last->compression, "gzip");
  // The journal holds the message as it was after decompression, so the cursor has its full 4096
  // bytes.
  EXPECT_EQ(last->Request<api::ListSlicesRequest>().cursor().size(), 4096u);
}

TEST_F(TestServerTest, AcceptsMessagesBeyondDefaultLimit) {
  auto ctx = CallContext("tok-alice");
  api::ListSlicesRequest req;
  req.set_account("alice");
  // 8 << 20 is 8 MiB, twice the 4 MiB that gRPC accepts in one received message by default.
  req.set_cursor(std::string(8 << 20, 'x'));
  api::ListSlicesResponse resp;
  grpc::Status st = api::SliceService::NewStub(channel_)->ListSlices(ctx.get(), req, &resp);
  // Reaches the handler, which refuses the cursor (not RESOURCE_EXHAUSTED).
  EXPECT_EQ(st.error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  // The whole serialized request is counted, so the size is a little over 8 MiB: the cursor plus
  // the account and the field headers.
  EXPECT_EQ(server_.journal().Last("SliceService/ListSlices")->RequestSize(), req.ByteSizeLong());
}

TEST_F(TestServerTest, HealthCheck) {
  auto stub = health::Health::NewStub(channel_);
  health::HealthCheckRequest req;
  health::HealthCheckResponse resp;
  {
    auto ctx = CallContext();  // doctor sends no token
    ASSERT_TRUE(stub->Check(ctx.get(), req, &resp).ok());
    EXPECT_EQ(resp.status(), health::HealthCheckResponse::SERVING);
  }
  // In the health protocol the empty name stands for the server as a whole, which is also what the
  // request without a service name asks for.
  server_.SetServing("", false);
  {
    auto ctx = CallContext();
    ASSERT_TRUE(stub->Check(ctx.get(), req, &resp).ok());
    EXPECT_EQ(resp.status(), health::HealthCheckResponse::NOT_SERVING);
  }
  {
    auto ctx = CallContext();
    req.set_service("no.such.Service");
    EXPECT_EQ(stub->Check(ctx.get(), req, &resp).error_code(), grpc::StatusCode::NOT_FOUND);
  }
  // All three checks count, the one answered with NOT_FOUND included. The full path works as a
  // lookup key here as well as the short form.
  EXPECT_EQ(server_.journal().Count("/grpc.health.v1.Health/Check"), 3u);
}

TEST_F(TestServerTest, ControlChannelMatchesInProcessControl) {
  RemoteControl remote(server_.address());
  // Seeding works on a running server and adds to its model. Like Start, Seed yields something
  // that tests true on failure.
  ASSERT_FALSE(remote.Seed(Json::parse(R"({"users":[{"username":"bob","token":"tok-bob"}]})")));
  // Scripted for one call: the first call below is answered by the fault, the second by the
  // handler.
  ASSERT_FALSE(remote.ScriptFault("AuthService/GetAuthStatus", Fault{.code = grpc::StatusCode::UNAVAILABLE}));
  api::GetAuthStatusResponse resp;
  EXPECT_EQ(getAuthStatus("tok-bob", &resp).error_code(), grpc::StatusCode::UNAVAILABLE);
  ASSERT_TRUE(getAuthStatus("tok-bob", &resp).ok());
  EXPECT_EQ(resp.subject_id(), "user_bob");

  auto calls = remote.Calls("AuthService/GetAuthStatus");
  ASSERT_TRUE(calls) << calls.error().Text();
  ASSERT_EQ(calls->size(), 2u);
  EXPECT_TRUE((*calls)[0].faulted);
  // The remote journal hands over the authorization value as it was sent, not redacted, so remote
  // tests can check it like local ones.
  EXPECT_EQ((*calls)[1].Authorization(), "Bearer tok-bob");
  EXPECT_EQ((*calls)[1].subjectId, "user_bob");
  EXPECT_EQ((*calls)[1].ResponseSize(), resp.ByteSizeLong());
  // Control calls themselves stay out of the journal.
  auto all = remote.Calls();
  ASSERT_TRUE(all);
  // Still two, although the seed, the fault and the journal queries went to the same address.
  EXPECT_EQ(all->size(), 2u);

  auto bad = remote.Control("no_such_op", Json::object());
  EXPECT_FALSE(bad);
  // The account names a member who is no user, so the seed is refused; EXPECT_TRUE means that an
  // error came back.
  auto badSeed = remote.Seed(Json::parse(R"({"accounts":[{"name":"acme","members":[{"username":"nobody"}]}]})"));
  EXPECT_TRUE(badSeed);
  ASSERT_FALSE(remote.ClearJournal());
  // Cleared through the remote and counted in process: both work on the same journal.
  EXPECT_EQ(server_.journal().Count(), 0u);
}

TEST(TestServerEmpty, TokenlessMethodsMustGetNoToken) {
  TestServer server(ServerOptions{.registerServices = false});
  server.Handle<api::StartCliLoginRequest, api::StartCliLoginResponse>(
      "AuthService/StartCliLogin", [](CallCtx& ctx, const api::StartCliLoginRequest&, api::StartCliLoginResponse* r) {
        // Runs on a server thread while the client waits. For a tokenless method the handler is
        // entered with no subject.
        EXPECT_EQ(ctx.subjectId(), "");
        r->set_code("ABCD");
        return grpc::Status::OK;
      });
  // The user is added so that the token sent further down is a valid one, and its refusal can only
  // come from sending a token at all.
  server.model().AddUser({.username = "alice", .token = "tok-alice"});
  ASSERT_FALSE(server.Start());
  auto stub = api::AuthService::NewStub(DialInsecure(server.address()));
  api::StartCliLoginResponse resp;
  {
    auto ctx = CallContext();
    ASSERT_TRUE(stub->StartCliLogin(ctx.get(), {}, &resp).ok());
    EXPECT_EQ(resp.code(), "ABCD");
  }
  {
    auto ctx = CallContext("tok-alice");  // even a valid token is wrong here
    EXPECT_EQ(stub->StartCliLogin(ctx.get(), {}, &resp).error_code(), grpc::StatusCode::INVALID_ARGUMENT);
  }
  auto calls = server.journal().Entries("AuthService/StartCliLogin");
  ASSERT_EQ(calls.size(), 2u);
  // TokenSent tells the two calls apart by what the client sent, whatever the outcome was.
  EXPECT_FALSE(calls[0].TokenSent());
  EXPECT_TRUE(calls[1].TokenSent());
}

TEST(TestServerEmpty, AnswersEveryMethodOfThePackage) {
  // No handlers at all: every method still answers (Unimplemented) and is
  // journaled with its message types.
  TestServer server(ServerOptions{.registerServices = false});
  ASSERT_FALSE(server.Start());
  // The model has no users, so this token is unknown. The answer is still UNIMPLEMENTED rather
  // than UNAUTHENTICATED, so a missing handler is reported ahead of a bad token.
  auto ctx = CallContext("tok-any");
  api::SubmitFeedbackRequest req;
  req.set_body("hello");
  api::Feedback resp;
  grpc::Status st = api::FeedbackService::NewStub(DialInsecure(server.address()))->SubmitFeedback(ctx.get(), req, &resp);
  EXPECT_EQ(st.error_code(), grpc::StatusCode::UNIMPLEMENTED);
  auto e = server.journal().Last("FeedbackService/SubmitFeedback");
  ASSERT_TRUE(e);
  EXPECT_EQ(e->requestType, "tarnwick.core.v1.SubmitFeedbackRequest");
  // The response type is known even though no response was sent.
  EXPECT_EQ(e->responseType, "tarnwick.core.v1.Feedback");
  EXPECT_EQ(e->ToJSON()["requests"][0]["body"], "hello");
}

TEST(TestServerEmpty, StreamingHandlersCountChunks) {
  TestServer server(ServerOptions{.registerServices = false});
  server.model().AddUser({.username = "alice", .token = "tok-alice"});
  server.HandleServerStream<api::ReadBlobStreamRequest, api::ReadBlobChunk>(
      "BlobService/ReadBlobStream",
      [](CallCtx&, const api::ReadBlobStreamRequest& req, MessageWriter<api::ReadBlobChunk>& out) {
        // This handler takes length as a number of chunks, not bytes: 3 gives three chunks of 10
        // bytes at offsets 0, 10 and 20.
        for (int64_t i = 0; i < req.length(); ++i) {
          api::ReadBlobChunk c;
          c.set_data(std::string(10, 'a'));
          c.set_offset(i * 10);
          // A failed Write means the client is no longer there, so going on would be pointless.
          if (!out.Write(c)) return grpc::Status(grpc::StatusCode::CANCELLED, "gone");
        }
        return grpc::Status::OK;
      });
  server.HandleClientStream<api::UploadBlobChunk, api::UploadBlobResponse>(
      "BlobService/UploadBlobStream",
      [](CallCtx&, MessageReader<api::UploadBlobChunk>& in, api::UploadBlobResponse* resp) {
        api::UploadBlobChunk c;
        // The opening init message carries no data and adds 0, so four chunks of 100 bytes make
        // 400.
        int64_t size = 0;
        while (in.Read(&c)) size += static_cast<int64_t>(c.data().size());
        resp->set_size(size);
        return grpc::Status::OK;
      });
  server.HandleBidi<api::DaemonMessage, api::ServerMessage>(
      "AgentService/Connect", [](CallCtx&, MessageStream<api::DaemonMessage, api::ServerMessage>& s) {
        api::DaemonMessage m;
        // One reply for each message read; the loop ends when the client half-closes with
        // WritesDone.
        while (s.Read(&m)) {
          if (!s.Write(api::ServerMessage())) break;
        }
        return grpc::Status::OK;
      });
  ASSERT_FALSE(server.Start());
  auto channel = DialInsecure(server.address());

  {
    auto ctx = CallContext("tok-alice");
    api::ReadBlobStreamRequest req;
    req.set_length(3);
    auto reader = api::BlobService::NewStub(channel)->ReadBlobStream(ctx.get(), req);
    api::ReadBlobChunk c;
    int n = 0;
    while (reader->Read(&c)) ++n;
    // Finish waits for the final status, so the stream is over before the journal is read.
    EXPECT_TRUE(reader->Finish().ok());
    EXPECT_EQ(n, 3);
    auto e = server.journal().Last("BlobService/ReadBlobStream");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->responseSizes.size(), 3u);
    EXPECT_EQ(e->Request<api::ReadBlobStreamRequest>().length(), 3);
  }
  {
    auto ctx = CallContext("tok-alice");
    api::UploadBlobResponse resp;
    auto writer = api::BlobService::NewStub(channel)->UploadBlobStream(ctx.get(), &resp);
    api::UploadBlobChunk c;
    c.mutable_init()->set_content_hash("h");
    ASSERT_TRUE(writer->Write(c));
    for (int i = 0; i < 4; ++i) {
      c.set_data(std::string(100, 'b'));
      ASSERT_TRUE(writer->Write(c));
    }
    // Without the half-close the handler's Read loop would go on waiting and Finish with it, up to
    // the deadline.
    writer->WritesDone();
    ASSERT_TRUE(writer->Finish().ok());
    EXPECT_EQ(resp.size(), 400);
    auto e = server.journal().Last("BlobService/UploadBlobStream");
    ASSERT_TRUE(e);
    // One init message and four data chunks. Index 0 is the init, so data starts at index 1.
    ASSERT_EQ(e->requests.size(), 5u);
    EXPECT_TRUE(e->Request<api::UploadBlobChunk>(0).has_init());
    // By now c holds the last chunk, but the four data chunks are alike, so its size is also that
    // of request 1.
    EXPECT_EQ(e->RequestSize(1), c.ByteSizeLong());
  }
  {
    auto ctx = CallContext("tok-alice");
    auto stream = api::AgentService::NewStub(channel)->Connect(ctx.get());
    api::ServerMessage reply;
    for (int i = 0; i < 2; ++i) {
      ASSERT_TRUE(stream->Write(api::DaemonMessage()));
      // Each write is followed by a read because the handler answers one message before it takes
      // the next.
      ASSERT_TRUE(stream->Read(&reply));
    }
    stream->WritesDone();
    EXPECT_TRUE(stream->Finish().ok());
    auto e = server.journal().Last("AgentService/Connect");
    ASSERT_TRUE(e);
    EXPECT_EQ(e->requests.size(), 2u);
    EXPECT_EQ(e->responseSizes.size(), 2u);
  }
  // A stream without a token is refused like a unary call.
  {
    auto ctx = CallContext();
    api::ReadBlobStreamRequest req;
    auto reader = api::BlobService::NewStub(channel)->ReadBlobStream(ctx.get(), req);
    api::ReadBlobChunk c;
    // A refused stream delivers no message; the reason comes only with Finish.
    EXPECT_FALSE(reader->Read(&c));
    EXPECT_EQ(reader->Finish().error_code(), grpc::StatusCode::UNAUTHENTICATED);
  }
}

TEST(TestServerStop, StopEndsAHangingStream) {
  TestServer server(ServerOptions{.registerServices = false});
  server.model().AddUser({.username = "alice", .token = "tok-alice"});
  server.HandleBidi<api::DaemonMessage, api::ServerMessage>(
      "AgentService/Connect", [](CallCtx& ctx, MessageStream<api::DaemonMessage, api::ServerMessage>&) {
        // The handler neither reads nor writes, so it ends only when Sleep returns false, which
        // Stop has to bring about.
        while (ctx.Sleep(std::chrono::milliseconds(50))) {
        }
        return grpc::Status(grpc::StatusCode::UNAVAILABLE, "server stopping");
      });
  ASSERT_FALSE(server.Start());
  auto ctx = CallContext("tok-alice");
  auto stream = api::AgentService::NewStub(DialInsecure(server.address()))->Connect(ctx.get());
  ASSERT_TRUE(stream->Write(api::DaemonMessage()));
  auto start = std::chrono::steady_clock::now();
  server.Stop();
  // The limit of 5 s is well below the call's 10 s deadline, so a stream ended by its deadline
  // cannot pass for one ended by Stop.
  EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(5));
  api::ServerMessage m;
  EXPECT_FALSE(stream->Read(&m));
}

}  // namespace
}  // namespace tw::testserver
