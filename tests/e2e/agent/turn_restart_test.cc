// A conversation turn and a daemon that stops at each step of it, killed or
// with SIGTERM, while the server does not read (an outage) or reads: the
// next start delivers the turn's replies once and ends the turn once, with
// its own closing event or "the daemon stopped".
#include <signal.h>

#include <algorithm>
#include <filesystem>
#include <string>
#include <vector>

#include "conversation_e2e.h"

namespace tw::e2e {
namespace {

class TurnRestartE2E : public ConversationE2E {
 protected:
  // The durable events the server stored, in client_seq order.
  std::vector<Json> Stored(const std::string& conv) {
    Json e = Control("agent.events", {{"conversation_id", conv}});
    return {e["events"].begin(), e["events"].end()};
  }
  // An event's client_seq (a string in the JSON form of an int64).
  static int64_t Seq(const Json& ev) {
    const Json& v = ev.value("client_seq", Json(0));
    return v.is_string() ? std::stoll(v.get<std::string>()) : v.get<int64_t>();
  }
  std::string Summary(const std::string& conv) {
    std::string out;
    for (const auto& ev : Stored(conv)) {
      out += std::to_string(Seq(ev)) + " " + ev.value("type", "") + " " +
             ev.value("text", "") + "\n";
    }
    return out;
  }
  size_t RecordsLeft(const std::string& conv) {
    std::error_code ec;
    size_t n = fs::exists(dir_ / ".tw-agent/open-turns" / (conv + ".json"), ec) ? 1 : 0;
    fs::path dir = dir_ / ".tw-agent/outbox" / conv;
    if (fs::is_directory(dir, ec)) {
      for (auto it = fs::directory_iterator(dir, ec); it != fs::directory_iterator(); ++it) ++n;
    }
    return n;
  }
};

TEST_F(TurnRestartE2E, ATurnsRepliesAndItsEndOutliveTheDaemonAtEveryStep) {
  struct Case {
    std::string point;  // where the daemon stops in the turn
    bool serverReads;   // else the server stops reading before the turn
    // The turn's end after SIGKILL, SIGTERM ("": either, as the signal
    // may be handled before or after the turn goes on).
    std::string closingKill, closingTerm;
    bool unrecordable = false;  // the turn's events cannot be written down
    bool unasked = false;  // the next start cannot ask the server for its events at first
    // The server acknowledges nothing by itself; once it holds the whole
    // turn, the turn's first reply is acknowledged by hand (so that the
    // daemon stops there with the turn ended, whatever its speed).
    bool ackByHand = false;
    // The disk refuses the turn's event records (full), from its start.
    bool fullDisk = false;
  };
  const std::string done = "turn_complete", stopped = "the daemon stopped";
  const std::vector<Case> cases = {
      {"turn-answered:1", false, stopped, ""},       // the runtime answered
      {"turn-captured:1", false, stopped, done},     // the capture ran
      {"turn-sent:1", false, done, done},            // the end handed to the stream
      {"event-acked:1", true, done, done, false, false, true},  // the first reply acknowledged
      {"event-acked:3", true, done, done},           // the end acknowledged
      // Nothing of the turn can be kept: its replies are lost with the
      // daemon, and the turn is reported.
      {"turn-sent:1", false, stopped, stopped, true},
      // Numbered before the server's highest number is known: the replies
      // keep theirs.
      {"turn-answered:1", false, stopped, "", false, true},
      // No room for the turn's events: at every step the turn is reported.
      {"turn-answered:1", false, stopped, stopped, false, false, false, true},
      {"turn-captured:1", false, stopped, stopped, false, false, false, true},
      {"turn-sent:1", false, stopped, stopped, false, false, false, true},
  };
  int n = 0;
  for (const auto& c : cases) {
    for (int sig : {SIGKILL, SIGTERM}) {
      std::string conv = "g" + std::to_string(++n);
      SCOPED_TRACE(conv + " " + c.point + (sig == SIGKILL ? " SIGKILL" : " SIGTERM"));
      SetEnv("TW_TEST_PAUSE_AT", "");
      Control("agent.behaviour", {{"stop_reading_ms", 0}});
      StartDaemon();
      StartConversation(conv);
      ASSERT_TRUE(WaitStarted(conv)) << Describe();
      UserMessage(conv, "first", 1);
      ASSERT_TRUE(WaitEvent(conv, "turn_complete", "")) << Describe();
      // Everything acknowledged: no record is left of the first turn.
      ASSERT_TRUE(AgentProcess::waitFor([&] { return RecordsLeft(conv) == 0; }, seconds(20))) << Describe();
      EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();

      SetEnv("TW_TEST_PAUSE_AT", c.point);
      fs::path filler = dir_ / ".tw-agent/outbox" / conv / "filler";
      SetEnv("TW_TEST_FULL_DISK", c.fullDisk ? filler.string() : "");
      StartDaemon();
      if (c.fullDisk) WriteFile(filler, "full\n");
      if (c.unrecordable) {
        fs::remove_all(dir_ / ".tw-agent/outbox" / conv);
        WriteFile(dir_ / ".tw-agent/outbox" / conv, "in the way\n");
      }
      if (!c.serverReads) {
        // The next stream is not read: what the daemon sends is lost.
        Control("agent.behaviour", {{"stop_reading_ms", 60000}});
        ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
      }
      if (c.ackByHand) Control("agent.behaviour", {{"ack", "off"}});
      UserMessage(conv, "reply-A ; reply-B", 2);
      if (c.ackByHand) {
        int64_t first = 0;
        ASSERT_TRUE(AgentProcess::waitFor(
            [&] {
              auto st = Stored(conv);
              for (const auto& ev : st) {
                if (ev.value("text", "") == "echo: reply-A") first = Seq(ev);
              }
              return first > 0 && Seq(st.back()) >= first + 2;
            },
            seconds(30)))
            << Describe() << Summary(conv);
        Send({{"ack", {{"conversation_id", conv}, {"acked_client_seq", first}}}});
      }
      ASSERT_TRUE(agent_->WaitErr("tw-test-pause: " + c.point.substr(0, c.point.find(':')), seconds(30)))
          << Describe();
      if (sig == SIGKILL) {
        agent_->Stop(SIGKILL);
      } else {
        agent_->Signal(SIGTERM);
        EXPECT_EQ(agent_->Stop(SIGCONT), 0) << Describe();
      }

      SetEnv("TW_TEST_PAUSE_AT", "");
      SetEnv("TW_TEST_FULL_DISK", "");
      std::error_code ec;
      fs::remove(filler, ec);
      Control("agent.behaviour", {{"stop_reading_ms", 0}, {"ack", "auto"}});
      if (c.unasked) {
        server().faults().Add("AgentService/GetConversationEvents",
                              testserver::Fault{.code = grpc::StatusCode::UNAVAILABLE, .message = "down", .times = 1});
      }
      StartDaemon();
      UserMessage(conv, "third", 3);
      // In order, each once: the first turn, the replies, the second
      // turn's end, the third turn.
      std::vector<std::string> want = {"message echo: first", "turn_complete ", "message echo: reply-A",
                                       "message echo: reply-B", sig == SIGKILL ? c.closingKill : c.closingTerm,
                                       "message echo: third", "turn_complete "};
      if (want[4] == done) want[4] = "turn_complete ";
      if (want[4] == stopped) want[4] = "error " + stopped;
      if (c.unrecordable || c.fullDisk) want.erase(want.begin() + 2, want.begin() + 4);
      // The second turn's end may be sent again after the third turn's
      // reply: wait until as many events as expected are stored.
      ASSERT_TRUE(AgentProcess::waitFor(
          [&] {
            auto st = Stored(conv);
            return st.size() >= want.size() && st.back().value("type", "") == "turn_complete" &&
                   HasEvent(conv, "message", "third");
          },
          seconds(30)))
          << Describe() << Summary(conv);
      std::vector<std::string> got;
      int64_t last = 0;
      for (const auto& ev : Stored(conv)) {
        got.push_back(ev.value("type", "") + " " + ev.value("text", ""));
        EXPECT_GT(Seq(ev), last) << Summary(conv);
        last = Seq(ev);
      }
      bool either = got.size() == want.size() && (got[4] == "turn_complete " || got[4] == "error " + stopped);
      if (want[4].empty() && either) want[4] = got[4];
      EXPECT_EQ(got, want) << Summary(conv) << Describe();
      Json events = Control("agent.events", {{"conversation_id", conv}});
      for (const auto& note : events["notes"]) {
        EXPECT_EQ(note.get<std::string>().find("gap"), std::string::npos) << note << Summary(conv);
      }
      // Acknowledged, the records go.
      EXPECT_TRUE(AgentProcess::waitFor([&] { return RecordsLeft(conv) == 0; }, seconds(20))) << Describe();
      EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
    }
  }
}

// A folder of the daemon's moved away during a turn: the daemon stops of
// itself once the server has acknowledged what it sent, the turn's end
// among it. Nothing the server acknowledged is reported again by the next
// start, whether the folder was put back or a new one made in its place.
TEST_F(TurnRestartE2E, AFolderMovedDuringATurnLeavesNothingAcknowledgedToReport) {
  struct Case {
    std::string conv, folder;
    bool putBack;
  };
  const std::vector<Case> cases = {
      {"mv1", "conversations", true},
      {"mv2", "conversations", false},
      {"mv3", ".tw-agent", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conv + " " + c.folder + (c.putBack ? " put back" : " left away"));
    dir_ = MakeDir("daemon-" + c.conv);
    SetEnv("TW_TEST_PAUSE_AT", "");
    StartDaemon();
    StartConversation(c.conv);
    ASSERT_TRUE(WaitStarted(c.conv)) << Describe();
    UserMessage(c.conv, "first", 1);
    ASSERT_TRUE(WaitEvent(c.conv, "turn_complete", "")) << Describe();
    ASSERT_TRUE(AgentProcess::waitFor([&] { return RecordsLeft(c.conv) == 0; }, seconds(20))) << Describe();
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();

    SetEnv("TW_TEST_PAUSE_AT", "turn-answered:1");
    StartDaemon();
    UserMessage(c.conv, "reply-A ; reply-B", 2);
    ASSERT_TRUE(agent_->WaitErr("tw-test-pause: turn-answered", seconds(30))) << Describe();
    // Out of the daemon's folder, which is to hold only its own.
    const fs::path away = MakeDir("away-" + c.conv) / c.folder;
    fs::rename(dir_ / c.folder, away);
    agent_->Signal(SIGCONT);
    const std::string why = "agent folder " + (dir_ / c.folder).string() + " was moved or replaced while the daemon ran";
    ASSERT_TRUE(agent_->WaitErr("agent daemon stopping: " + why, seconds(30))) << Describe();
    // It stops of itself (the signal only waits for that), and makes no
    // folder where it found its own moved: the user's move back works.
    EXPECT_NE(agent_->Stop(SIGCONT, seconds(30)), -1) << Describe();
    EXPECT_FALSE(fs::exists(dir_ / c.folder)) << Describe();
    std::string live = Summary(c.conv);
    EXPECT_EQ(CountEvents(c.conv, "turn_complete"), 2) << live << Describe();
    EXPECT_TRUE(HasEvent(c.conv, "message", "echo: reply-B")) << live;

    SetEnv("TW_TEST_PAUSE_AT", "");
    auto putBack = [&] {
      std::error_code ec;
      // A start without the folder made a new one.
      if (!c.putBack) fs::remove_all(dir_ / c.folder, ec);
      fs::rename(away, dir_ / c.folder);
    };
    int64_t seq = 3;
    if (!c.putBack) {
      // Started without the folder: the conversation's next message is
      // answered with the folder it misses, and its records wait.
      StartDaemon();
      const fs::path folder = dir_ / "conversations" / c.conv;
      EXPECT_TRUE(agent_->WaitErr("agent kept the records of conversation " + c.conv + ": conversation folder " +
                                  folder.string() + " is missing: it was moved or removed\n"))
          << Describe();
      UserMessage(c.conv, "unanswered", seq++);
      EXPECT_TRUE(WaitEvent(c.conv, "error", "conversation folder " + folder.string() + " is missing")) << Describe();
      EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
    }
    putBack();
    StartDaemon();
    UserMessage(c.conv, "third", seq);
    ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents(c.conv, "turn_complete") == 3; }, seconds(30)))
        << Describe() << Summary(c.conv);
    EXPECT_FALSE(HasEvent(c.conv, "error", "the daemon stopped")) << Summary(c.conv);
    EXPECT_TRUE(HasEvent(c.conv, "message", "echo: third")) << Summary(c.conv);
    EXPECT_TRUE(AgentProcess::waitFor([&] { return RecordsLeft(c.conv) == 0; }, seconds(20))) << Describe();
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  }
}

// A capture's outcome is an event of its turn: made while the server reads
// nothing, it waits in the outbox and reaches the server once the stream is
// back, once, before the turn's end; a failed capture is said the same way.
TEST_F(TurnRestartE2E, ACapturesOutcomeWaitsForTheStreamAndArrivesOnce) {
  struct Case {
    std::string conv;
    bool fail;  // the server refuses to make the changeset
    std::string type, text;
  };
  const std::vector<Case> cases = {
      {"cap1", false, "status", "captured changeset "},
      {"cap2", true, "error", "patchset capture failed: "},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.conv);
    SetEnv("TW_TEST_PAUSE_AT", "turn-sent:1");
    Control("agent.behaviour", {{"stop_reading_ms", 0}});
    StartDaemon();
    StartConversation(c.conv);
    ASSERT_TRUE(WaitStarted(c.conv)) << Describe();
    if (c.fail) {
      server().faults().Add("ChangesetStackService/CreateStack",
                            testserver::Fault{.code = grpc::StatusCode::PERMISSION_DENIED, .message = "refused",
                                              .times = testserver::Fault::kAlways});
    }
    // The stream is cut and the next one not read: an outage.
    Control("agent.behaviour", {{"stop_reading_ms", 60000}});
    ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
    UserMessage(c.conv, "@write acme/web/new.txt made by the agent", 1);
    ASSERT_TRUE(agent_->WaitErr("tw-test-pause: turn-sent", seconds(30))) << Describe();
    EXPECT_FALSE(HasEvent(c.conv, c.type, c.text)) << Summary(c.conv);
    // The stream is back.
    Control("agent.behaviour", {{"stop_reading_ms", 0}});
    agent_->Signal(SIGCONT);
    ASSERT_TRUE(EndStreamAndReconnect()) << Describe();
    ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents(c.conv, "turn_complete") == 1; }, seconds(30)))
        << Describe() << Summary(c.conv);
    server().faults().Clear();
    std::vector<std::string> got;
    for (const auto& ev : Stored(c.conv)) got.push_back(ev.value("type", "") + " " + ev.value("text", ""));
    ASSERT_GE(got.size(), 2u) << Summary(c.conv);
    EXPECT_EQ(got.back(), "turn_complete ") << Summary(c.conv);
    EXPECT_TRUE(got[got.size() - 2].starts_with(c.type + " " + c.text)) << Summary(c.conv);
    EXPECT_EQ(std::count_if(got.begin(), got.end(), [&](const std::string& g) { return g.starts_with(c.type + " " + c.text); }), 1)
        << Summary(c.conv);
    EXPECT_TRUE(AgentProcess::waitFor([&] { return RecordsLeft(c.conv) == 0; }, seconds(20))) << Describe();
    SetEnv("TW_TEST_PAUSE_AT", "");
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  }
}

}  // namespace
}  // namespace tw::e2e
