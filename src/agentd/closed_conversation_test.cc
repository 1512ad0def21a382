// Conversations the server closed while their messages waited: a user
// message behind a running turn, and a start whose task had not run yet.
// Neither runs anything nor brings back anything the close removed.
#include <gtest/gtest.h>

#include <filesystem>
#include <thread>

#include "agentd/conversation.h"
#include "agentd/daemon.h"
#include "agentd/daemon_testing.h"
#include "base/test_tmpdir.h"

namespace tw::agentd {
namespace {

namespace fs = std::filesystem;

class countingRuntime : public Runtime {
 public:
  Result<std::shared_ptr<Session>> OpenSession(const Context&, const std::string&, const std::string&,
                                               const std::string&, const TranscriptFunc&) override {
    ++opened;
    return MakeError("no runtime in this test");
  }
  std::atomic<int> opened{0};
};

TEST(ClosedConversationTest, AMessageQueuedBehindATurnRunsNothingAfterTheClose) {
  testing::DaemonEnv env;
  ASSERT_FALSE(env.StartWithAcmeWeb());
  tw::testing::TempDir tmp;
  auto d = env.NewDaemon(std::make_shared<ManualClock>());
  d->WorkingDir = tmp.path();
  auto runtime = std::make_shared<countingRuntime>();
  d->RuntimeImpl = runtime;
  d->Host.WorkspaceInit = [](const Context&, const std::string&, const std::string&, const std::string&,
                             const EnvMap&) { return WorkspaceInitResult{}; };
  v1::StartConversation start;
  start.set_conversation_id("c1");
  start.mutable_slice()->set_account("acme");
  start.mutable_slice()->set_slice("web");
  start.set_role("writer");
  d->HandleStartConversation(Context::Background(), start);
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
  d->HandleCloseWorkspace(close);
  turn.unlock();
  next.join();

  EXPECT_EQ(runtime->opened, 0);
  EXPECT_FALSE(fs::exists(runHome));
  EXPECT_FALSE(fs::exists(fs::path(tmp.path()) / "conversations" / "c1"));
}

// The reading thread makes the record of a start before the start's task
// runs; a close read right behind it can be handled first.
TEST(ClosedConversationTest, AStartWhoseTaskRunsAfterTheCloseHostsNothing) {
  testing::DaemonEnv env;
  ASSERT_FALSE(env.StartWithAcmeWeb());
  tw::testing::TempDir tmp;
  auto d = env.NewDaemon(std::make_shared<ManualClock>());
  d->WorkingDir = tmp.path();
  d->RuntimeImpl = std::make_shared<countingRuntime>();
  int inits = 0;
  d->Host.WorkspaceInit = [&](const Context&, const std::string&, const std::string&, const std::string&,
                              const EnvMap&) {
    ++inits;
    return WorkspaceInitResult{};
  };
  v1::StartConversation start;
  start.set_conversation_id("c1");
  start.mutable_slice()->set_account("acme");
  start.mutable_slice()->set_slice("web");
  start.set_role("writer");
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
