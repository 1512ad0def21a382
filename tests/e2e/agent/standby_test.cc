// An automation daemon that detaches when idle, stands by with polls and
// the doorbell, and connects again when a check is queued.
#include <gtest/gtest.h>

#include "agent_e2e.h"

namespace tw::e2e {
namespace {

// Follows one daemon through a full round: online, idle and detached, polling with an open
// doorbell, then connected again. Log lines show what the daemon decided and the server's record
// shows what arrived. The two are not in step, so counters are waited for.
TEST_F(AgentE2E, DetachStandbyRingAndReconnect) {
  auto agent = StartAgent({"agent", "start", "--automation", "--name", "ci-1", "--detach-after", "4s"},
                          {.cwd = MakeDir("auto")});
  ASSERT_TRUE(agent->WaitErr("idle for 4s: detached from the server; polling for queued checks (it connects again "
                             "when one is queued)\n"))
      << agent->Describe();
  ASSERT_TRUE(agent->WaitErr("waiting on the doorbell: it rings when a check is queued\n")) << agent->Describe();
  // A snapshot, used later only for its id; the counters are read through a fresh Record each
  // time.
  Json rec = Record("ci-1");
  EXPECT_EQ(rec["state"], "detached");
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("ci-1")["doorbell_connections"] == 1; },
                                    std::chrono::seconds(10)));
  EXPECT_EQ(Record("ci-1")["doorbell_origins"][0], "http://" + server().address());
  // The detach request was the last thing the daemon sent on its stream.
  Json received = Control("agent.received", {{"daemon_id", rec["id"]}});
  ASSERT_FALSE(received.empty());
  EXPECT_TRUE(received.back().contains("detach")) << received.dump();

  // A ring makes it poll at once; with nothing queued it stays in standby.
  int polls = Record("ci-1")["polls"];
  // The poll count is taken before the ring, so the poll it sets off is seen as an increase.
  Control("agent.ring", {{"daemon_id", rec["id"]}});
  ASSERT_TRUE(agent->WaitErr("the doorbell rang: polling\n")) << agent->Describe();
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("ci-1")["polls"] > polls; }, std::chrono::seconds(10)));

  // Queued work and a ring: it connects again.
  Control("agent.standby", {{"daemon_id", rec["id"]}, {"pending", true}});
  // The ring has to come after pending is set: a poll made before that would find nothing and
  // leave the daemon in standby.
  Control("agent.ring", {{"daemon_id", rec["id"]}});
  ASSERT_TRUE(agent->WaitErr("a check is queued: connecting\n")) << agent->Describe();
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("ci-1")["streams"] == 2; }, std::chrono::seconds(10)));
  // The doorbell is for standby only and is closed once the stream is back.
  EXPECT_EQ(Record("ci-1")["doorbell_connections"], 0);
  EXPECT_EQ(agent->Stop(), 0) << agent->Describe();
  // One online line for two streams: connecting again is not announced on stdout.
  EXPECT_EQ(agent->Out(), "agent daemon " + rec["id"].get<std::string>() + " online\n");
}

TEST_F(AgentE2E, ServerWithoutStandbyKeepsTheDaemonConnected) {
  // Set before the daemon starts and without a daemon_id, so its first request to detach is
  // already refused.
  Control("agent.standby", {{"supported", false}});
  auto agent = StartAgent({"agent", "start", "--automation", "--name", "ci-2", "--detach-after", "2s"},
                          {.cwd = MakeDir("auto")});
  ASSERT_TRUE(agent->WaitErr("the server does not take detached checks daemons; staying connected\n"))
      << agent->Describe();
  // No further attempt on this stream or the next.
  Control("agent.end_stream", {{"daemon_id", Record("ci-2")["id"]}, {"code", "unavailable"}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("ci-2")["streams"] == 2; }, std::chrono::seconds(10)));
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  // No poll means that it did not enter standby.
  EXPECT_EQ(Record("ci-2")["polls"], 0);
  std::string err = agent->Err();
  // The first and the last match are the same, so the message was logged once, although there were
  // two streams.
  EXPECT_EQ(err.find("staying connected"), err.rfind("staying connected")) << err;
  EXPECT_EQ(Record("ci-2")["state"], "online");
  EXPECT_EQ(agent->Stop(), 0);
}

TEST_F(AgentE2E, DoorbellOffStandsByOnPollsAlone) {
  SetEnv("TARNWICK_AGENT_DOORBELL", "OFF");
  // Polling every 2 s gives three polls in about 6 s, within the 10 s allowed below.
  SetEnv("TARNWICK_AGENT_POLL_INTERVAL", "2s");
  auto agent = StartAgent({"agent", "start", "--automation", "--name", "ci-3", "--detach-after", "2s"},
                          {.cwd = MakeDir("auto")});
  ASSERT_TRUE(agent->WaitErr("detached from the server")) << agent->Describe();
  ASSERT_TRUE(AgentProcess::waitFor([&] { return Record("ci-3")["polls"] >= 3; }, std::chrono::seconds(10)));
  EXPECT_EQ(Record("ci-3")["doorbell_connections"], 0);
  EXPECT_EQ(agent->Err().find("doorbell"), std::string::npos) << agent->Describe();
  // Nothing rings here, so the next regular poll has to find the queued check.
  Control("agent.standby", {{"daemon_id", Record("ci-3")["id"]}, {"pending", true}});
  ASSERT_TRUE(agent->WaitErr("a check is queued: connecting\n")) << agent->Describe();
  EXPECT_EQ(agent->Stop(), 0);
}

}  // namespace
}  // namespace tw::e2e
