// The transcript a conversation's runtime thread gets, through the daemon's
// handlers with the in-process test server and a recording runtime: a new
// thread (fetched while the runtime starts) and a thread to resume (fetched
// only when the runtime asks).
#include <gtest/gtest.h>

#include <google/protobuf/util/json_util.h>

#include <condition_variable>
#include <filesystem>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/daemon_testing.h"
#include "base/test_tmpdir.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;
using testing::DaemonEnv;

class doneSession : public Session {
 public:
  explicit doneSession(std::string thread) : thread_(std::move(thread)) {}
  bool Alive() override { return true; }
  void Close() override {}
  Err RunTurn(const Context&, const std::string&, const RuntimeEmitFunc&) override { return {}; }
  std::string ThreadID() override { return thread_; }

 private:
  std::string thread_;
};

// Opens sessions that do nothing; records the thread asked for and the
// transcript it got (asked only when `askTranscript`).
class recordingRuntime : public Runtime {
 public:
  Result<std::shared_ptr<Session>> OpenSession(const Context& ctx, const std::string&, const std::string& thread,
                                               const std::string&, const TranscriptFunc& transcript) override {
    std::lock_guard<std::mutex> lock(mu);
    threads.push_back(thread);
    if (askTranscript && transcript) {
      auto t = transcript(ctx);
      transcripts.push_back(t ? *t : "error: " + t.error().Text());
    }
    return std::shared_ptr<Session>(std::make_shared<doneSession>(thread.empty() ? "thr-new" : thread));
  }

  std::mutex mu;
  bool askTranscript = true;
  std::vector<std::string> threads, transcripts;
};

class TranscriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_FALSE(env_.StartWithAcmeWeb());
    d_ = env_.NewDaemon(std::make_shared<ManualClock>());
    d_->WorkingDir = tmp_.path();
    d_->RuntimeImpl = runtime_;
    d_->Host.WorkspaceInit = [](const Context&, const std::string&, const std::string&, const std::string&,
                                const EnvMap&) { return WorkspaceInitResult{}; };
  }

  void start(const std::string& id) {
    v1::StartConversation m;
    m.set_conversation_id(id);
    m.mutable_slice()->set_account("acme");
    m.mutable_slice()->set_slice("web");
    m.set_role("writer");
    d_->HandleStartConversation(Context::Background(), m);
    auto conv = d_->FindConversation(id);
    ASSERT_TRUE(conv);
    ASSERT_TRUE(conv->isReady());
  }
  void message(const std::string& id, int64_t seq) {
    v1::DeliverUserMessage m;
    m.set_conversation_id(id);
    m.set_text("go on");
    m.set_seq(seq);
    d_->HandleUserMessage(Context::Background(), m);
  }

  DaemonEnv env_;
  tw::testing::TempDir tmp_;
  std::shared_ptr<recordingRuntime> runtime_ = std::make_shared<recordingRuntime>();
  std::unique_ptr<Daemon> d_;
};

TEST_F(TranscriptTest, ANewThreadGetsTheConversationSoFar) {
  ASSERT_TRUE(env_.server.Control("agent.conversation_events",
                                  Json::parse(R"({"conversation_id": "c1", "events": [
                                     {"role": "user", "type": "message", "text": "fix the build"},
                                     {"role": "agent", "type": "message", "text": "done"}]})")));
  start("c1");
  message("c1", 1);
  ASSERT_EQ(1u, runtime_->transcripts.size());
  EXPECT_EQ(std::vector<std::string>{""}, runtime_->threads);
  const std::string& t = runtime_->transcripts[0];
  EXPECT_NE(std::string::npos, t.find("--- transcript start ---\n[User] fix the build\n\n[Assistant] done\n"))
      << t;
  EXPECT_EQ("thr-new", d_->FindConversation("c1")->getThreadID());
}

TEST_F(TranscriptTest, AThreadToResumeGetsItWhenTheRuntimeFallsBack) {
  start("c2");
  d_->FindConversation("c2")->setThreadID("thr-old");
  runtime_->askTranscript = false;
  message("c2", 1);
  EXPECT_EQ(std::vector<std::string>{"thr-old"}, runtime_->threads);
  EXPECT_TRUE(runtime_->transcripts.empty());

  // When the resume fails the runtime starts a new thread and asks then.
  ASSERT_TRUE(env_.server.Control(
      "agent.conversation_events",
      Json::parse(R"({"conversation_id": "c2", "events": [{"role": "user", "type": "message", "text": "again"}]})")));
  d_->closeConversationSession(*d_->FindConversation("c2"));
  runtime_->askTranscript = true;
  message("c2", 2);
  ASSERT_EQ(1u, runtime_->transcripts.size());
  EXPECT_NE(std::string::npos, runtime_->transcripts[0].find("[User] again")) << runtime_->transcripts[0];
}

// Sessions whose turns echo their text as an agent message, counted; the
// opening of a session waits while `gate` is closed.
class echoRuntime : public Runtime {
 public:
  class echoSession : public Session {
   public:
    explicit echoSession(echoRuntime* rt) : rt_(rt) {}
    bool Alive() override { return !closed; }
    void Close() override { closed = true; }
    Err RunTurn(const Context&, const std::string& text, const RuntimeEmitFunc& emit) override {
      ++rt_->turns;
      RuntimeEvent e;
      e.Type = "message";
      e.Text = text;
      emit(std::move(e));
      return {};
    }
    std::string ThreadID() override { return "thr-echo"; }
    std::atomic<bool> closed{false};

   private:
    echoRuntime* rt_;
  };
  Result<std::shared_ptr<Session>> OpenSession(const Context&, const std::string&, const std::string&,
                                               const std::string&, const TranscriptFunc&) override {
    gate.Pass();
    ++opened;
    last = std::make_shared<echoSession>(this);
    return std::shared_ptr<Session>(last);
  }

  // Closed: whoever passes waits until it opens; `waiting` counts them.
  struct Gate {
    std::mutex mu;
    std::condition_variable cv;
    bool open = true;
    int waiting = 0;
    void Pass() {
      std::unique_lock<std::mutex> lock(mu);
      ++waiting;
      cv.wait(lock, [&] { return open; });
      --waiting;
    }
    void Set(bool o) {
      std::lock_guard<std::mutex> lock(mu);
      open = o;
      cv.notify_all();
    }
    bool Waiting() {
      std::lock_guard<std::mutex> lock(mu);
      return waiting > 0;
    }
  } gate;
  std::atomic<int> opened{0}, turns{0};
  std::shared_ptr<echoSession> last;
};

// A daemon that serves its stream on a thread of its own, with `runtime`
// and `onInit` run by a workspace init that makes nothing; stopped when it
// goes out of scope. Server messages are handed to it as JSON.
class runningDaemon {
 public:
  runningDaemon(DaemonEnv& env, const std::string& dir, std::shared_ptr<Runtime> runtime,
                std::function<void()> onInit = nullptr)
      : d(env.NewDaemon(std::make_shared<ManualClock>(), "tc")) {
    d->WorkingDir = dir;
    d->RuntimeImpl = std::move(runtime);
    d->Host.WorkspaceInit = [onInit = std::move(onInit)](const Context&, const std::string&, const std::string&,
                                                         const std::string&, const EnvMap&) {
      if (onInit) onInit();
      return WorkspaceInitResult{};
    };
    auto [ctx, cancel] = Context::Background().WithCancel();
    cancel_ = cancel;
    runner_ = std::thread([this, ctx = ctx] { (void)d->Run(ctx, "codex", std::chrono::seconds(0), false); });
  }
  ~runningDaemon() {
    cancel_();
    runner_.join();
  }
  bool Connected() {
    return testing::Eventually([&] { return d->currentQueue() != nullptr; });
  }
  void Dispatch(const Json& j) {
    v1::ServerMessage m;
    ASSERT_TRUE(google::protobuf::util::JsonStringToMessage(j.dump(), &m).ok()) << j.dump();
    d->HandleServerMessage(Context::Background(), [] {}, m);
  }

  std::unique_ptr<Daemon> d;

 private:
  Context::CancelFunc cancel_;
  std::thread runner_;
};

// The server sends a cancel after a user message whose turn has not begun:
// that turn ends as cancelled without running, whether its message waited
// for the conversation's start or for its runtime session, and a message
// sent after the cancel runs (on the same session).
TEST(TurnCancel, ACancelReadBeforeItsMessagesTurnBeganEndsThatTurnUnrun) {
  for (std::string waitsFor : {"start", "session"}) {
    SCOPED_TRACE("the message waits for its " + waitsFor);
    DaemonEnv env;
    ASSERT_FALSE(env.StartWithAcmeWeb());
    tw::testing::TempDir tmp;
    auto runtime = std::make_shared<echoRuntime>();
    echoRuntime::Gate startGate;
    runningDaemon daemon(env, tmp.path(), runtime, [&] { startGate.Pass(); });
    ASSERT_TRUE(daemon.Connected());
    auto dispatch = [&](const Json& j) { daemon.Dispatch(j); };
    echoRuntime::Gate& held = waitsFor == "start" ? startGate : runtime->gate;
    held.Set(false);
    dispatch({{"start", {{"conversationId", "c1"}, {"slice", {{"account", "acme"}, {"slice", "web"}}}}}});
    dispatch({{"userMessage", {{"conversationId", "c1"}, {"text", "first"}, {"seq", 1}}}});
    ASSERT_TRUE(testing::Eventually([&] { return held.Waiting(); }));
    dispatch({{"cancel", {{"conversationId", "c1"}}}});
    held.Set(true);
    dispatch({{"userMessage", {{"conversationId", "c1"}, {"text", "second"}, {"seq", 2}}}});

    auto events = [&] { return env.Control("agent.events", {{"conversation_id", "c1"}}); };
    ASSERT_TRUE(testing::Eventually([&] { return events()["contiguous"] == 3; })) << events().dump();
    std::vector<std::string> got;
    Json stored = events();
    for (const auto& ev : stored["events"]) got.push_back(ev.value("type", "") + " " + ev.value("text", ""));
    EXPECT_EQ(got, (std::vector<std::string>{"status canceled", "message second", "turn_complete "}));
    EXPECT_EQ(runtime->turns, 1);
    EXPECT_EQ(runtime->opened, 1);
  }
}

// A runtime that never answers its handshake: opening waits until its
// context ends, as the real client's calls do.
class silentRuntime : public Runtime {
 public:
  Result<std::shared_ptr<Session>> OpenSession(const Context& ctx, const std::string&, const std::string&,
                                               const std::string&, const TranscriptFunc&) override {
    ++opening;
    struct Wake {
      std::mutex mu;
      std::condition_variable cv;
    };
    auto wake = std::make_shared<Wake>();
    auto reg = ctx.OnCancel([wake] {
      std::lock_guard<std::mutex> lock(wake->mu);
      wake->cv.notify_all();
    });
    {
      std::unique_lock<std::mutex> lock(wake->mu);
      wake->cv.wait(lock, [&] { return ctx.Done(); });
    }
    ++cut;
    return ctx.Error();
  }
  std::atomic<int> opening{0}, cut{0};
};

// A cancel or a close that comes while the runtime is still being opened
// cuts the opening short: the turn ends as cancelled, and the close does
// not wait for a handshake that never comes.
TEST(TurnCancel, ACancelOrACloseCutsAnOpeningThatNeverAnswers) {
  for (std::string what : {"cancel", "close"}) {
    SCOPED_TRACE(what);
    DaemonEnv env;
    ASSERT_FALSE(env.StartWithAcmeWeb());
    tw::testing::TempDir tmp;
    auto runtime = std::make_shared<silentRuntime>();
    runningDaemon daemon(env, tmp.path(), runtime);
    ASSERT_TRUE(daemon.Connected());
    auto dispatch = [&](const Json& j) { daemon.Dispatch(j); };
    dispatch({{"start", {{"conversationId", "c1"}, {"slice", {{"account", "acme"}, {"slice", "web"}}}}}});
    dispatch({{"userMessage", {{"conversationId", "c1"}, {"text", "first"}, {"seq", 1}}}});
    ASSERT_TRUE(testing::Eventually([&] { return runtime->opening == 1; }));
    if (what == "cancel") {
      dispatch({{"cancel", {{"conversationId", "c1"}}}});
      auto events = [&] { return env.Control("agent.events", {{"conversation_id", "c1"}}); };
      ASSERT_TRUE(testing::Eventually([&] { return events()["contiguous"] == 1; })) << events().dump();
      Json stored = events();
      EXPECT_EQ(stored["events"][0].value("type", ""), "status");
      EXPECT_EQ(stored["events"][0].value("text", ""), "canceled");
    } else {
      dispatch({{"close", {{"conversationId", "c1"}, {"deleteWorkspace", true}}}});
      // The close revokes the key once the turn has let go of the run lock.
      auto activeKeys = [&] {
        int minted = 0, on = 0;
        Json dump = env.Control("auth.dump", Json::object());
        for (const auto& k : dump["api_keys"]) {
          if (k["name"] != "conv-c1") continue;
          ++minted;
          on += k["active"].get<bool>();
        }
        return std::make_pair(minted, on);
      };
      ASSERT_TRUE(testing::Eventually([&] { return activeKeys() == std::make_pair(1, 0); }));
    }
    EXPECT_EQ(runtime->cut, 1);
  }
}

}  // namespace
}  // namespace tw::agentd
