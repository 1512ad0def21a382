// The agent stream's way out: messages agent.send writes on its own thread
// and acknowledgements the stream's writer thread sends must all arrive, one
// whole message at a time, each sender's in its order; and the arrival times
// agent.events reports.
#include <gtest/gtest.h>

#include <chrono>
#include <future>
#include <memory>
#include <thread>

#include <google/protobuf/util/json_util.h>

#include "proto/core/v1/agent.grpc.pb.h"
#include "server/agent_model.h"
#include "server/test_server.h"
#include "server/test_util.h"

namespace tw::testserver {
namespace {

namespace api = tarnwick::core::v1;

class AgentStreamTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(server_.Seed(Json::parse(R"({"users": [{"username": "bench", "token": "tok-bench"}]})")));
    ASSERT_FALSE(server_.Start());
    ASSERT_TRUE(server_.Control("agent.behaviour", {{"ping_interval_ms", 0}}));
    ctx_ = CallContext("tok-bench");
    stream_ = api::AgentService::NewStub(DialInsecure(server_.address()))->Connect(ctx_.get());
    api::DaemonMessage reg;
    reg.mutable_register_()->set_name("d1");
    ASSERT_TRUE(stream_->Write(reg));
    api::ServerMessage reply;
    ASSERT_TRUE(stream_->Read(&reply));
    ASSERT_TRUE(reply.has_registered());
    daemon_ = reply.registered().daemon_id();
  }
  void TearDown() override {
    if (stream_) {
      stream_->WritesDone();
      api::ServerMessage m;
      while (stream_->Read(&m)) {
      }
      (void)stream_->Finish();
    }
  }
  api::DaemonMessage event(const std::string& conv, int64_t seq) {
    api::DaemonMessage m;
    m.mutable_event()->set_conversation_id(conv);
    m.mutable_event()->set_role("agent");
    m.mutable_event()->set_type("message");
    m.mutable_event()->set_client_seq(seq);
    return m;
  }

  TestServer server_;
  std::unique_ptr<grpc::ClientContext> ctx_;
  std::unique_ptr<grpc::ClientReaderWriter<api::DaemonMessage, api::ServerMessage>> stream_;
  std::string daemon_;
};

TEST_F(AgentStreamTest, PushedMessagesAndAcknowledgementsAllArriveInTheirSendersOrder) {
  constexpr int kSenders = 3, kEach = 60, kEvents = 60;
  std::vector<std::thread> senders;
  for (int s = 0; s < kSenders; ++s) {
    senders.emplace_back([&, s] {
      for (int i = 0; i < kEach; ++i) {
        std::string id = "s" + std::to_string(s) + "-" + std::to_string(i);
        auto r = server_.Control("agent.send",
                                 {{"daemon_id", daemon_}, {"message", {{"cancel", {{"conversation_id", id}}}}}});
        EXPECT_TRUE(r) << r.error().Text();
      }
    });
  }
  // Each event is acknowledged by the stream's writer thread, meanwhile.
  for (int i = 1; i <= kEvents; ++i) ASSERT_TRUE(stream_->Write(event("c1", i)));
  for (auto& t : senders) t.join();

  std::vector<int> next(kSenders, 0);
  int64_t lastAck = 0;
  int pushed = 0;
  api::ServerMessage m;
  while ((pushed < kSenders * kEach || lastAck < kEvents) && stream_->Read(&m)) {
    if (m.has_ack()) {
      EXPECT_EQ(m.ack().conversation_id(), "c1");
      EXPECT_GT(m.ack().acked_client_seq(), lastAck);
      lastAck = m.ack().acked_client_seq();
      continue;
    }
    ASSERT_TRUE(m.has_cancel()) << m.DebugString();
    const std::string& id = m.cancel().conversation_id();
    int s = id[1] - '0';
    ASSERT_TRUE(s >= 0 && s < kSenders) << id;
    EXPECT_EQ(id, "s" + std::to_string(s) + "-" + std::to_string(next[s])) << "out of order";
    next[s]++;
    pushed++;
  }
  EXPECT_EQ(pushed, kSenders * kEach);
  EXPECT_EQ(lastAck, kEvents);
}

TEST_F(AgentStreamTest, ArrivalsGiveEachEventsStoreTimeInArrivalOrder) {
  double before = std::chrono::duration<double>(std::chrono::system_clock::now().time_since_epoch()).count();
  api::DaemonMessage streaming = event("c2", 0);
  streaming.mutable_event()->set_ephemeral(true);
  ASSERT_TRUE(stream_->Write(streaming));
  ASSERT_TRUE(stream_->Write(event("c2", 1)));
  ASSERT_TRUE(stream_->Write(event("c2", 1)));  // a repeat is an arrival too
  auto got = server_.Control("agent.events", {{"conversation_id", "c2"},
                                              {"count_only", true},
                                              {"wait_contiguous", 1},
                                              {"arrivals_since", before}});
  ASSERT_TRUE(got) << got.error().Text();
  // The repeat may still be on its way.
  for (int i = 0; i < 200 && (*got)["arrivals"].size() < 3; ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
    got = server_.Control("agent.events", {{"conversation_id", "c2"}, {"count_only", true}, {"arrivals_since", before}});
    ASSERT_TRUE(got);
  }
  const Json& a = (*got)["arrivals"];
  ASSERT_EQ(a.size(), 3u) << got->dump();
  EXPECT_EQ(a[0][1], 0);
  EXPECT_EQ(a[1][1], 1);
  EXPECT_EQ(a[2][1], 1);
  EXPECT_GE(a[0][0].get<double>(), before);
  EXPECT_LE(a[0][0].get<double>(), a[1][0].get<double>());
  EXPECT_LE(a[1][0].get<double>(), a[2][0].get<double>());
  // Only what arrived at the given time or later; none without the member.
  auto later = server_.Control("agent.events",
                               {{"conversation_id", "c2"}, {"count_only", true}, {"arrivals_since", a[2][0].get<double>() + 1}});
  ASSERT_TRUE(later);
  EXPECT_TRUE((*later)["arrivals"].empty());
  auto plain = server_.Control("agent.events", {{"conversation_id", "c2"}, {"count_only", true}});
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->contains("arrivals"));
}

// A daemon stream whose call is cancelled (here by the server stopping)
// while its loop holds a batch to write (a ping is due every millisecond)
// still ends: the dropped batch must not leave the call waiting on its own
// write, and so the server's stop waiting on the call.
// agent.send builds plain user messages itself: whatever it takes that way
// must come out as protobuf's JSON parser reads it, and what it cannot take
// must still be read (or refused) by that parser.
TEST(AgentSendMessage, ReadsEveryMessageAsProtobufsJSONParserDoes) {
  struct Case {
    const char* name;
    const char* json;
  };
  const Case cases[] = {
      {"plain user message", R"({"user_message": {"conversation_id": "c1", "text": "hi é", "seq": 7}})"},
      {"no seq", R"({"user_message": {"conversation_id": "c1", "text": ""}})"},
      {"negative seq", R"({"user_message": {"conversation_id": "c1", "seq": -3}})"},
      {"empty user message", R"({"user_message": {}})"},
      {"seq as a string", R"({"user_message": {"conversation_id": "c1", "seq": "12"}})"},
      {"camel-case names", R"({"userMessage": {"conversationId": "c1", "text": "x", "seq": 2}})"},
      {"seq past int64", R"({"user_message": {"conversation_id": "c1", "seq": 9223372036854775808}})"},
      {"unknown member", R"({"user_message": {"conversation_id": "c1", "bogus": 1}})"},
      {"text not a string", R"({"user_message": {"conversation_id": "c1", "text": 5}})"},
      {"two payloads", R"({"user_message": {"conversation_id": "c1"}, "cancel": {"conversation_id": "c1"}})"},
      {"another payload", R"({"cancel": {"conversation_id": "c1"}})"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Json j = Json::parse(c.json);
    api::ServerMessage want;
    bool parses = google::protobuf::util::JsonStringToMessage(j.dump(), &want).ok();
    auto got = ServerMessageFromJSON(j);
    ASSERT_EQ(parses, static_cast<bool>(got));
    if (parses) {
      EXPECT_EQ(want.DebugString(), got->DebugString());
    }
  }
}

TEST(AgentStreamCancel, AStreamCancelledWithABatchInHandEnds) {
  auto server = std::make_unique<TestServer>();
  ASSERT_FALSE(server->Seed(Json::parse(R"({"users": [{"username": "bench", "token": "tok-bench"}]})")));
  ASSERT_FALSE(server->Start());
  ASSERT_TRUE(server->Control("agent.behaviour", {{"ping_interval_ms", 1}}));
  auto ctx = CallContext("tok-bench");
  auto stream = api::AgentService::NewStub(DialInsecure(server->address()))->Connect(ctx.get());
  api::DaemonMessage reg;
  reg.mutable_register_()->set_name("d1");
  ASSERT_TRUE(stream->Write(reg));
  api::ServerMessage reply;
  ASSERT_TRUE(stream->Read(&reply));
  ASSERT_TRUE(reply.has_registered());

  // Stopped on a thread of its own, so that a call that never ends fails the
  // test instead of hanging it.
  auto stopped = std::make_shared<std::promise<void>>();
  std::future<void> done = stopped->get_future();
  std::thread([s = server.get(), stopped] {
    s->Stop();
    stopped->set_value();
  }).detach();
  if (done.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
    ADD_FAILURE() << "the stream's call never ended, so the server never stopped";
    // The stopping thread still uses them.
    (void)stream.release();
    (void)ctx.release();
    (void)server.release();
    return;
  }
  while (stream->Read(&reply)) {
  }
  (void)stream->Finish();
  EXPECT_TRUE(server->journal().Last("AgentService/Connect"));
}

}  // namespace
}  // namespace tw::testserver
