// Conversations the server closed while their messages waited or were
// under way: a user message behind a running turn, one opening its runtime
// session, and a start whose task had not run yet. None runs anything
// after the close or leaves behind anything the close would remove.
#include <gtest/gtest.h>

#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <thread>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/daemon_testing.h"
#include "base/test_tmpdir.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

using testing::CountingRuntime;

// A daemon working in `dir` on `runtime`, whose workspaces are made without
// a checkout (counted in `inits` when given).
std::unique_ptr<Daemon> newTestDaemon(testing::DaemonEnv& env, const std::string& dir,
                                      std::shared_ptr<Runtime> runtime, int* inits = nullptr) {
  auto d = env.NewDaemon(std::make_shared<ManualClock>());
  d->WorkingDir = dir;
  d->RuntimeImpl = std::move(runtime);
  d->Host.WorkspaceInit = [inits](const Context&, const std::string&, const std::string&, const std::string&,
                                  const EnvMap&) {
    if (inits) ++*inits;
    return WorkspaceInitResult{};
  };
  return d;
}

// The start of conversation c1 on acme:web, as a writer.
v1::StartConversation startOfC1() {
  v1::StartConversation start;
  start.set_conversation_id("c1");
  start.mutable_slice()->set_account("acme");
  start.mutable_slice()->set_slice("web");
  start.set_role("writer");
  return start;
}

TEST(ClosedConversationTest, AMessageQueuedBehindATurnRunsNothingAfterTheClose) {
  testing::DaemonEnv env;
  ASSERT_FALSE(env.StartWithAcmeWeb());
  tw::testing::TempDir tmp;
  auto runtime = std::make_shared<CountingRuntime>();
  auto d = newTestDaemon(env, tmp.path(), runtime);
  d->HandleStartConversation(Context::Background(), startOfC1());
  auto conv = d->FindConversation("c1");
  ASSERT_TRUE(conv && conv->isReady());
  const fs::path runHome = fs::path(tmp.path()) / "run-homes" / "c1";
  ASSERT_TRUE(fs::exists(runHome));

  // A turn holds the conversation while the next message arrives.
  std::unique_lock<std::mutex> turn(conv->runMu);
  std::thread next([&] {
    v1::DeliverUserMessage m;
    m.set_conversation_id("c1");
    m.set_text("go on");
    m.set_seq(2);
    d->HandleUserMessage(Context::Background(), m);
  });
  std::this_thread::sleep_for(std::chrono::milliseconds(200));
  v1::CloseWorkspace close;
  close.set_conversation_id("c1");
  close.set_delete_workspace(true);
  // The close waits for the turn under way.
  std::thread closer([&] { d->HandleCloseWorkspace(close); });
  ASSERT_TRUE(testing::Eventually([&] { return conv->isClosed(); }));
  turn.unlock();
  next.join();
  closer.join();

  EXPECT_EQ(runtime->opened, 0);
  EXPECT_FALSE(fs::exists(runHome));
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "conversations" / "c1"));
}

// A runtime whose session opens only when the test lets it.
class heldRuntime : public Runtime {
 public:
  class heldSession : public Session {
   public:
    bool Alive() override { return !closed; }
    void Close() override { closed = true; }
    Err RunTurn(const Context&, const std::string&, const RuntimeEmitFunc&) override {
      ++turns;
      return {};
    }
    std::string ThreadID() override { return "t1"; }
    std::atomic<bool> closed{false};
    std::atomic<int> turns{0};
  };
  Result<std::shared_ptr<Session>> OpenSession(const Context&, const std::string&, const std::string&,
                                               const std::string&, const TranscriptFunc&) override {
    std::unique_lock<std::mutex> lock(mu);
    entered = true;
    cv.notify_all();
    cv.wait(lock, [&] { return released; });
    return std::shared_ptr<Session>(session);
  }
  void release() {
    std::lock_guard<std::mutex> lock(mu);
    released = true;
    cv.notify_all();
  }
  std::mutex mu;
  std::condition_variable cv;
  bool entered = false, released = false;
  std::shared_ptr<heldSession> session = std::make_shared<heldSession>();
};

// The close finds no turn to cancel while the message is still opening the
// session: the turn must not run afterwards, and the session it opened and
// the key it used must not outlive the close.
TEST(ClosedConversationTest, ACloseWhileATurnOpensItsSessionEndsTheTurnAndTheSession) {
  testing::DaemonEnv env;
  ASSERT_FALSE(env.StartWithAcmeWeb());
  tw::testing::TempDir tmp;
  auto runtime = std::make_shared<heldRuntime>();
  auto d = newTestDaemon(env, tmp.path(), runtime);
  d->HandleStartConversation(Context::Background(), startOfC1());
  auto conv = d->FindConversation("c1");
  ASSERT_TRUE(conv && conv->isReady());

  std::thread message([&] {
    v1::DeliverUserMessage m;
    m.set_conversation_id("c1");
    m.set_text("hello");
    m.set_seq(1);
    d->HandleUserMessage(Context::Background(), m);
  });
  {
    std::unique_lock<std::mutex> lock(runtime->mu);
    runtime->cv.wait(lock, [&] { return runtime->entered; });
  }
  v1::CloseWorkspace close;
  close.set_conversation_id("c1");
  close.set_delete_workspace(true);
  std::thread closer([&] { d->HandleCloseWorkspace(close); });
  ASSERT_TRUE(testing::Eventually([&] { return conv->isClosed(); }));
  runtime->release();
  message.join();
  closer.join();

  EXPECT_EQ(runtime->session->turns, 0);
  EXPECT_TRUE(runtime->session->closed);
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "run-homes" / "c1"));
  auto dump = env.server.Control("auth.dump", Json::object());
  ASSERT_TRUE(dump);
  for (const auto& k : (*dump)["api_keys"]) {
    if (k["name"] == "conv-c1") {
      EXPECT_FALSE(k["active"].get<bool>()) << k.dump();
    }
  }
}

// The reading thread makes the record of a start before the start's task
// runs; a close read right behind it can be handled first.
TEST(ClosedConversationTest, AStartWhoseTaskRunsAfterTheCloseHostsNothing) {
  testing::DaemonEnv env;
  ASSERT_FALSE(env.StartWithAcmeWeb());
  tw::testing::TempDir tmp;
  int inits = 0;
  auto d = newTestDaemon(env, tmp.path(), std::make_shared<CountingRuntime>(), &inits);
  const v1::StartConversation start = startOfC1();
  for (bool del : {false, true}) {
    SCOPED_TRACE(del ? "close with delete" : "close keeping the workspace");
    auto claimed = d->AddConversation("c1");
    v1::CloseWorkspace close;
    close.set_conversation_id("c1");
    close.set_delete_workspace(del);
    d->HandleCloseWorkspace(close);
    d->HandleStartConversation(Context::Background(), start, claimed);

    EXPECT_EQ(d->FindConversation("c1"), nullptr);
    EXPECT_EQ(inits, 0);
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "conversations" / "c1"));
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "conversations" / ".archived" / "c1"));
    EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "run-homes" / "c1"));
    auto dump = env.server.Control("auth.dump", Json::object());
    ASSERT_TRUE(dump);
    for (const auto& k : (*dump)["api_keys"]) EXPECT_NE(k["name"], "conv-c1") << k.dump();
  }
}

}  // namespace
}  // namespace tw::agentd
