// Dispatch and the conversation event outbox against the in-process test
// server: numbering, resending after a lost stream, acknowledgements,
// overflow, text that is not UTF-8, and a full queue that must not hold up
// the receiving task.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/daemon_testing.h"
#include "base/test_tmpdir.h"

namespace tw::agentd {
namespace {

using namespace std::chrono_literals;
using testing::Count;
using testing::DaemonEnv;
using testing::Eventually;

v1::AgentEvent textEvent(const std::string& conv, const std::string& text) {
  v1::AgentEvent ev;
  ev.set_conversation_id(conv);
  ev.set_role("agent");
  ev.set_type("message");
  ev.set_text(text);
  return ev;
}

// Pairs one daemon with the in-process server but starts its loop only in Run. Before that there
// is no send queue, so events stay pending in the outbox and a test can hand messages to
// HandleServerMessage on its own thread. After Run, Inspect shows the daemon's side, Events what
// the server kept and Sent what it received, repeats included.
class Outbox : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env_.Start());
    d_ = env_.NewDaemon(clock_, "ob");
  }
  void TearDown() override {
    if (cancel_) cancel_();
    if (runner_.joinable()) runner_.join();
  }
  void Run() {
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { (void)d_->Run(ctx, "automation", 0s, true); });
    // Waits for both ends: the record shows that the server registered the daemon, the queue that
    // the daemon can send on the stream.
    ASSERT_TRUE(Eventually([&] { return env_.Record("ob").is_object() && d_->currentQueue() != nullptr; }));
    id_ = env_.Record("ob")["id"];
  }
  Json Events(const std::string& conv) { return env_.Control("agent.events", {{"conversation_id", conv}}); }
  // client_seq -> how often the daemon sent it.
  std::map<int64_t, int> Sent() {
    std::map<int64_t, int> n;
    for (const auto& m : env_.Control("agent.received", {{"daemon_id", id_}})) {
      // Protobuf's JSON form writes a 64-bit integer as a string and leaves out a zero, so an
      // event without a number is counted under 0.
      if (m.contains("event")) n[std::stoll(m["event"].value("client_seq", std::string("0")))]++;
    }
    return n;
  }

  DaemonEnv env_;
  std::shared_ptr<ManualClock> clock_ = std::make_shared<ManualClock>();
  std::unique_ptr<Daemon> d_;
  Context::CancelFunc cancel_;
  std::thread runner_;
  std::string id_;
};

TEST_F(Outbox, EventsWithoutAStreamAreNumberedAndSentAfterRegistration) {
  auto conv = d_->AddConversation("conv_1");
  // With no queue flushPending sends nothing; the events keep the numbers 1 to 3 until the
  // registration's resend.
  for (const char* t : {"one", "two", "three"}) d_->emitConversationEvent(*conv, textEvent("conv_1", t));
  auto snap = conv->Outbox.Inspect();
  EXPECT_EQ(snap.pendingSeqs, (std::vector<int64_t>{1, 2, 3}));
  Run();
  ASSERT_TRUE(Eventually([&] { return Events("conv_1")["contiguous"] == 3; }));
  Json ev = Events("conv_1");
  EXPECT_EQ(ev["events"][0]["text"], "one");
  EXPECT_EQ(ev["events"][2]["text"], "three");
  EXPECT_TRUE(ev["notes"].empty()) << ev["notes"];
  ASSERT_TRUE(Eventually([&] { return conv->Outbox.Inspect().pendingSeqs.empty(); }));
  EXPECT_EQ(conv->Outbox.Inspect().ackedClientSeq, 3);
}

TEST_F(Outbox, AReconnectionResendsOnlyWhatWasNotAcknowledged) {
  // With acknowledgements off all five events stay pending, so the ack for 3 sent by hand below
  // alone decides what is resent.
  env_.Control("agent.behaviour", {{"ack", "off"}});
  Run();
  auto conv = d_->AddConversation("conv_2");
  for (int i = 1; i <= 5; ++i) d_->emitConversationEvent(*conv, textEvent("conv_2", "e" + std::to_string(i)));
  ASSERT_TRUE(Eventually([&] { return Events("conv_2")["contiguous"] == 5; }));
  env_.Control("agent.send", {{"daemon_id", id_}, {"message", {{"ack", {{"conversation_id", "conv_2"}, {"acked_client_seq", 3}}}}}});
  ASSERT_TRUE(Eventually([&] { return conv->Outbox.Inspect().pendingSeqs == std::vector<int64_t>{4, 5}; }));
  env_.Control("agent.end_stream", {{"daemon_id", id_}, {"code", "unavailable"}});
  // Events go out in number order, so once 5 has been sent a second time 4 has been too. Steps of
  // the manual clock get the daemon past its reconnection delay.
  ASSERT_TRUE(testing::AdvanceUntil(*clock_, [&] { return Sent()[5] == 2; })) << env_.err.Text() << env_.Record("ob") << Json(Sent()).dump();
  EXPECT_EQ(Sent(), (std::map<int64_t, int>{{1, 1}, {2, 1}, {3, 1}, {4, 2}, {5, 2}}));
  // The server keeps each client_seq once and notes the repeats.
  Json ev = Events("conv_2");
  EXPECT_EQ(ev["events"].size(), 5u);
  EXPECT_EQ(ev["notes"], Json({"duplicate 4", "duplicate 5"}));
}

TEST_F(Outbox, AcknowledgementsNeverGoBackAndStrayOnesChangeNothing) {
  auto conv = d_->AddConversation("conv_3");
  for (int i = 1; i <= 5; ++i) d_->emitConversationEvent(*conv, textEvent("conv_3", "x"));
  auto ack = [&](const std::string& id, int64_t seq) {
    v1::EventAck a;
    a.set_conversation_id(id);
    a.set_acked_client_seq(seq);
    v1::ServerMessage m;
    *m.mutable_ack() = a;
    // An acknowledgement is handled within this call and not in a task of its own, so the outbox
    // can be inspected straight after.
    d_->HandleServerMessage(Context::Background(), [] {}, m);
  };
  // HandleEventAck trims the id, so the blanks do not matter. This drops 1 to 4; the later ack for
  // 2 must not take the mark back from 4.
  ack(" conv_3 ", 4);
  ack("conv_3", 2);
  EXPECT_EQ(conv->Outbox.Inspect().ackedClientSeq, 4);
  EXPECT_EQ(conv->Outbox.Inspect().pendingSeqs, std::vector<int64_t>{5});
  ack("conv_unknown", 9);
  ack("", 9);
  EXPECT_EQ(conv->Outbox.Inspect().pendingSeqs, std::vector<int64_t>{5});
  // Messages without a payload are ignored.
  d_->HandleServerMessage(Context::Background(), [] {}, v1::ServerMessage());
}

TEST_F(Outbox, OverflowDropsTheOldestEventsByCountAndBySize) {
  auto conv = d_->AddConversation("conv_4");
  // The bound is inclusive: one event more than the outbox holds, hence a single drop, a single
  // line on stderr and 2 as the oldest number left.
  for (size_t i = 0; i <= kOutboxMaxEvents; ++i) d_->emitConversationEvent(*conv, textEvent("conv_4", "e"));
  auto snap = conv->Outbox.Inspect();
  EXPECT_EQ(snap.pendingSeqs.size(), kOutboxMaxEvents);
  EXPECT_EQ(snap.pendingSeqs.front(), 2);
  EXPECT_EQ(Count(env_.err.Text(), "agent outbound buffer overflow for conv_4; dropping oldest event\n"), 1u);

  auto big = d_->AddConversation("conv_5");
  v1::AgentEvent ev = textEvent("conv_5", "");
  ev.set_data_json(std::string(16u << 20, 'x'));
  // The fourth event pushes out 1 and the fifth pushes out 2. Dropped numbers are not given out
  // again, so the rest keep 3, 4 and 5.
  for (int i = 0; i < 5; ++i) d_->emitConversationEvent(*big, ev);
  snap = big->Outbox.Inspect();
  EXPECT_LE(snap.pendingBytes, kOutboxMaxBytes);
  // Four events of 16 MiB and their small fields are above the limit.
  EXPECT_EQ(snap.pendingSeqs, (std::vector<int64_t>{3, 4, 5}));
}

TEST_F(Outbox, TextThatIsNotUTF8DoesNotBreakTheStream) {
  Run();
  auto conv = d_->AddConversation("conv_6");
  // The first two bytes begin a three-byte character that the space cuts short; 0xff can occur
  // nowhere in UTF-8. Each of the two places becomes one U+FFFD, whose bytes are ef bf bd.
  d_->emitConversationEvent(*conv, textEvent("conv_6", std::string("half \xe2\x82 a euro, \xff")));
  d_->emitConversationEvent(*conv, textEvent("conv_6", "after"));
  ASSERT_TRUE(Eventually([&] { return Events("conv_6")["contiguous"] == 2; }));
  EXPECT_EQ(Events("conv_6")["events"][0]["text"], "half \xef\xbf\xbd a euro, \xef\xbf\xbd");
  // A broken stream would have been replaced by a second one; a count of 1 shows that the first
  // carried both events.
  EXPECT_EQ(env_.Record("ob")["streams"], 1);
}

TEST_F(Outbox, SystemErrors) {
  Run();
  // The three calls take the three ways through sendSystemError: a blank id is dropped, an id
  // without a conversation is sent directly and without a number, and a hosted conversation's
  // error goes through its outbox.
  d_->sendSystemError(Context::Background(), "   ", MakeError("ignored"));
  d_->sendSystemError(Context::Background(), "conv_gone", MakeError("workspace failed"));
  auto conv = d_->AddConversation("conv_7");
  d_->sendSystemError(Context::Background(), "conv_7", MakeError("turn failed"));
  ASSERT_TRUE(Eventually([&] { return Events("conv_7")["contiguous"] == 1; }));
  Json kept = Events("conv_7")["events"][0];
  EXPECT_EQ(kept["role"], "system");
  EXPECT_EQ(kept["type"], "error");
  EXPECT_EQ(kept["text"], "turn failed");
  EXPECT_EQ(kept["final"], true);
  Json once = Events("conv_gone");
  // Needs no wait of its own: this message was queued before the numbered one that has already
  // arrived.
  ASSERT_EQ(once["unsequenced"].size(), 1u);
  EXPECT_EQ(once["unsequenced"][0]["text"], "workspace failed");
  EXPECT_EQ(d_->FindConversation("conv_gone"), nullptr);
  EXPECT_EQ(Events("   ")["unsequenced"].size(), 0u);
}

TEST_F(Outbox, AFullQueueHoldsUpNeitherAcknowledgementsNorPings) {
  // The server stops reading after registration: the daemon's writes stall
  // once the transport's windows are full, and the send queue fills up.
  env_.Control("agent.behaviour", {{"ack", "off"}, {"stop_reading_ms", 20000}, {"ping_interval_ms", 0}});
  Run();
  auto conv = d_->AddConversation("conv_8");
  v1::AgentEvent ev = textEvent("conv_8", std::string(64 << 10, 'p'));
  std::thread producer([&] {
    for (int i = 0; i < 400; ++i) d_->emitConversationEvent(*conv, ev);
  });
  // The producer is stuck in its flush once the outbox stops growing with
  // more events pending than the queue holds.
  size_t last = 0;
  ASSERT_TRUE(Eventually([&] {
    size_t n = conv->Outbox.Inspect().pendingSeqs.size();
    // Two looks in a row, about 50 ms apart, must find the same number, and more than the queue
    // holds; a producer that is only slow at the start would not pass.
    bool stuck = n == last && n > kSendQueueCapacity;
    last = n;
    std::this_thread::sleep_for(50ms);
    return stuck;
  }));
  // TrySend finds the queue full and the answer is dropped. The ack comes behind this ping on the
  // same stream, so its arrival shows that the reader did not wait.
  env_.Control("agent.send", {{"daemon_id", id_}, {"message", {{"ping", Json::object()}}}});
  env_.Control("agent.send",
               {{"daemon_id", id_}, {"message", {{"ack", {{"conversation_id", "conv_8"}, {"acked_client_seq", 2}}}}}});
  // Three seconds is far below the 20 s for which the server is told not to read, so the reader
  // cannot have been freed by the queue draining.
  EXPECT_TRUE(Eventually([&] { return conv->Outbox.Inspect().ackedClientSeq == 2; }, 3s));
  // Ends the stream, which refuses the producer's blocked send; joining first would wait for the
  // server to read again.
  cancel_();
  producer.join();
}

TEST_F(Outbox, APingBetweenStreamsCancelsTheEndingStream) {
  bool cancelled = false;
  v1::ServerMessage ping;
  ping.mutable_ping();
  // Run was not called, so there is no queue: the ping case then calls the stream's cancel
  // function, and a direct send returns Canceled.
  d_->HandleServerMessage(Context::Background(), [&] { cancelled = true; }, ping);
  EXPECT_TRUE(cancelled);
  v1::DaemonMessage m;
  m.mutable_heartbeat();
  EXPECT_TRUE(d_->sendDaemonMessage(Context::Background(), m).Is(Canceled()));
}

// Conversations a restarted daemon loads go on numbering their events after
// the highest client_seq the server holds, also when the server could not
// be asked while they were loaded.
TEST(OutboxRestart, AConversationLoadedWhileTheServerIsUnreachableNumbersAfterTheServersEvents) {
  DaemonEnv env;
  ASSERT_FALSE(env.Start());
  tw::testing::TempDir dir;
  // Runs one daemon for the length of body and joins its thread, so the first has stopped before
  // the second loads the same directory.
  auto run = [&](Daemon& d, const std::function<void(const std::string& daemonID)>& body) {
    auto [ctx, cancel] = Context::Background().WithCancel();
    std::thread runner([&d, ctx = ctx] { (void)d.Run(ctx, "codex", 0s, false); });
    ASSERT_TRUE(Eventually([&] { return env.Record(d.Name).is_object() && d.currentQueue() != nullptr; }));
    body(env.Record(d.Name)["id"]);
    cancel();
    runner.join();
  };
  auto events = [&](const std::string& conv) { return env.Control("agent.events", {{"conversation_id", conv}}); };
  auto runtime = std::make_shared<testing::CountingRuntime>();

  // A first daemon hosts two conversations, three events each reach the server.
  auto first = env.NewDaemon(std::make_shared<ManualClock>(), "first");
  first->WorkingDir = dir.path();
  first->RuntimeImpl = runtime;
  run(*first, [&](const std::string&) {
    for (std::string id : {"c1", "c2"}) {
      auto conv = first->AddConversation(id);
      conv->setConversationInfo("t", "acme", "web", "", "writer");
      std::filesystem::create_directories(conv->workdir);
      ASSERT_FALSE(first->writeConversationMeta(*conv));
      for (const char* t : {"one", "two", "three"}) first->emitConversationEvent(*conv, textEvent(id, t));
      // With everything acknowledged, no pending events are left to reveal the numbering; the
      // second daemon has to learn from the server that 3 is the highest.
      ASSERT_TRUE(Eventually([&] { return conv->Outbox.Inspect().ackedClientSeq == 3; }));
    }
  });

  // The next one cannot reach the server while it loads them.
  auto second = env.NewDaemon(std::make_shared<ManualClock>(), "second");
  second->WorkingDir = dir.path();
  second->RuntimeImpl = runtime;
  std::atomic<bool> reachable{false};
  std::atomic<int> refused{0};
  // Dial refuses until the stream is dialled, so the conversations load without an answer and
  // their numbering stays unsettled. Setting reachable in DialStream lets the resend after
  // registration ask again; it gets 3 and the next event becomes 4.
  second->Host.Dial = [&](const Context& ctx, const std::string& addr) -> Result<rpc::Conn> {
    if (!reachable) {
      ++refused;
      return MakeError("connection refused");
    }
    return rpc::dial(ctx.WithInsecure(true), addr);
  };
  second->Host.DialStream = [&](const Context& ctx, const std::string& addr) {
    reachable = true;
    return rpc::dial(ctx.WithInsecure(true), addr);
  };
  run(*second, [&](const std::string&) {
    // One refusal is enough to stop asking for the rest.
    EXPECT_EQ(refused, 1);
    for (std::string id : {"c1", "c2"}) {
      auto conv = second->FindConversation(id);
      ASSERT_TRUE(conv);
      second->emitConversationEvent(*conv, textEvent(id, "after the restart"));
      ASSERT_TRUE(Eventually([&] { return events(id)["contiguous"] == 4; })) << events(id).dump();
      Json ev = events(id);
      EXPECT_EQ(ev["events"][3]["text"], "after the restart");
      EXPECT_TRUE(ev["notes"].empty()) << ev["notes"];
      EXPECT_EQ(conv->Outbox.Inspect().nextClientSeq, 4);
    }
  });
  EXPECT_NE(env.err.Text().find("agent could not read the events of conversation c1: connection refused"),
            std::string::npos)
      << env.err.Text();
}

TEST(SendQueueTest, RefusesOnceTheStreamEndedAndHonoursTheCallersContext) {
  // Keeps the sender inside Write until Release, so the test decides how full the queue is;
  // entered tells that the sender has taken a message.
  struct blockingWriter : StreamWriter {
    std::mutex mu;
    std::condition_variable cv;
    bool release = false;
    std::atomic<bool> entered{false};
    bool Write(const v1::DaemonMessage&) override {
      entered = true;
      std::unique_lock<std::mutex> lock(mu);
      cv.wait(lock, [&] { return release; });
      return false;
    }
    void CloseSend() override {}
    void Release() {
      {
        std::lock_guard<std::mutex> lock(mu);
        release = true;
      }
      cv.notify_all();
    }
  } w;
  v1::DaemonMessage hb;
  hb.mutable_heartbeat();
  {
    auto [sctx, scancel] = Context::Background().WithCancel();
    SendQueue q(sctx, &w, 2);
    EXPECT_FALSE(q.Send(Context::Background(), hb));  // taken by the sender, which blocks
    // Without this wait the first message could still be in the queue and take one of its two
    // places, and the second TrySend would fail.
    EXPECT_TRUE(Eventually([&] { return w.entered.load(); }));
    EXPECT_TRUE(q.TrySend(hb));
    EXPECT_TRUE(q.TrySend(hb));
    EXPECT_FALSE(q.TrySend(hb));  // full
    auto [cctx, ccancel] = Context::Background().WithCancel();
    ccancel();
    // The queue is full, so Send would wait for room; the caller's cancelled context ends it.
    // Below, the stream's own context does the same for a caller that never cancels.
    EXPECT_TRUE(q.Send(cctx, hb).Is(Canceled()));
    scancel();
    Err e = q.Send(Context::Background(), hb);
    EXPECT_TRUE(e.Is(Canceled())) << e.Text();
    // The sender is still inside Write, so it is let go before the queue leaves its scope.
    w.Release();
  }
  // A queue with room whose stream has ended refuses at once.
  auto [sctx, scancel] = Context::Background().WithCancel();
  blockingWriter w2;
  w2.release = true;
  SendQueue q(sctx, &w2, 8);
  scancel();
  EXPECT_TRUE(q.Send(Context::Background(), hb).Is(Canceled()));
}

// A writer that records which thread wrote what, holds a write while asked
// to, and notes two writes at once (the stream allows one at a time).
struct recordingWriter : StreamWriter {
  std::mutex mu;
  std::condition_variable cv;
  bool hold = false;
  int inWrite = 0;
  bool overlapped = false;
  std::vector<std::pair<std::string, std::thread::id>> written;  // item ids
  bool Write(const v1::DaemonMessage& msg) override {
    std::unique_lock<std::mutex> lock(mu);
    // A second write that enters while one is held sets overlapped, which also ends the hold in
    // the wait below; the test then fails instead of hanging.
    if (++inWrite > 1) overlapped = true;
    // Noted on entry, before the hold, so Count gives the writes begun, not those finished.
    written.emplace_back(msg.event().item_id(), std::this_thread::get_id());
    cv.notify_all();
    cv.wait(lock, [&] { return !hold || overlapped; });
    --inWrite;
    return true;
  }
  void CloseSend() override {}
  void Hold(bool h) {
    std::lock_guard<std::mutex> lock(mu);
    hold = h;
    cv.notify_all();
  }
  size_t Count() {
    std::lock_guard<std::mutex> lock(mu);
    return written.size();
  }
};

v1::DaemonMessage itemMessage(const std::string& item, size_t textBytes = 1) {
  v1::DaemonMessage m;
  m.mutable_event()->set_item_id(item);
  m.mutable_event()->set_text(std::string(textBytes, 'x'));
  return m;
}

TEST(SendQueueTest, SendNowWritesHereOnlyWhenIdleAndSmallAndKeepsTheOrder) {
  recordingWriter w;
  auto [sctx, scancel] = Context::Background().WithCancel();
  auto here = std::this_thread::get_id();
  {
    SendQueue q(sctx, &w, 8);
    // Idle and small: written on this thread before SendNow returns.
    ASSERT_FALSE(q.SendNow(Context::Background(), itemMessage("a")));
    ASSERT_EQ(w.Count(), 1u);
    EXPECT_EQ(w.written[0].second, here);
    // Larger than a flow-control window's worth: the sender writes it.
    ASSERT_FALSE(q.SendNow(Context::Background(), itemMessage("big", kSendNowMaxBytes + 1)));
    ASSERT_TRUE(Eventually([&] { return w.Count() == 2; }));
    EXPECT_NE(w.written[1].second, here);
    // While the sender writes, SendNow queues behind it instead of writing
    // beside it; the same when something waits in the queue.
    w.Hold(true);
    ASSERT_FALSE(q.Send(Context::Background(), itemMessage("b")));
    // Three writes begun means that the sender is inside the held write of b, so c and d find the
    // stream busy.
    ASSERT_TRUE(Eventually([&] { return w.Count() == 3; }));
    ASSERT_FALSE(q.SendNow(Context::Background(), itemMessage("c")));
    ASSERT_FALSE(q.SendLatest(Context::Background(), "k", itemMessage("d")));
    EXPECT_EQ(w.Count(), 3u);
    w.Hold(false);
    ASSERT_TRUE(Eventually([&] { return w.Count() == 5; }));
    // A SendNow holding the stream keeps the sender from writing beside it.
    std::thread direct;
    w.Hold(true);
    // Needs its own thread: the stream is idle, so SendNow writes e itself and stays inside the
    // held Write.
    direct = std::thread([&] { (void)q.SendNow(Context::Background(), itemMessage("e")); });
    ASSERT_TRUE(Eventually([&] { return w.Count() == 6; }));
    ASSERT_FALSE(q.Send(Context::Background(), itemMessage("f")));
    std::this_thread::sleep_for(20ms);
    EXPECT_EQ(w.Count(), 6u);
    w.Hold(false);
    direct.join();
    ASSERT_TRUE(Eventually([&] { return w.Count() == 7; }));
    scancel();
  }
  std::vector<std::string> order;
  for (const auto& [item, thread] : w.written) order.push_back(item);
  // c and d waited behind b, and f behind e, so the order of the calls is the order on the stream.
  EXPECT_EQ(order, (std::vector<std::string>{"a", "big", "b", "c", "d", "e", "f"}));
  EXPECT_FALSE(w.overlapped);
}

}  // namespace
}  // namespace tw::agentd
