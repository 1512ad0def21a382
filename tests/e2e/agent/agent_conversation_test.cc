// Agent conversations through `tw agent start` against the test server, with
// the stand-in runtime first on PATH: the start (child key, checkout or lazy
// mount, started), turns and their events, capture, cancel, close (of
// conversations the daemon hosts and of ones it never loaded), reconcile and
// a restart that reloads conversations.
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <set>
#include <sstream>
#include <thread>

#include "agent_e2e.h"
#include "base/process.h"
#include "base/repo_code.h"
#include "harness/build_paths.h"
#include "conversation_e2e.h"
#include "harness/leftovers.h"
#include "harness/temp_dir.h"
#include "mountd/mount_table.h"

namespace tw::e2e {
namespace {

mode_t modeOf(const fs::path& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 07777) : 0;
}

TEST_F(ConversationE2E, StartMintsAScopedKeyChecksTheSliceOutAndReportsStarted) {
  StartDaemon();
  StartConversation("c1", " Writer ");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  Json rec = Control("agent.conversations", {{"conversation_id", "c1"}});
  EXPECT_EQ(rec["workspace_subdir"], "conversations/c1");
  EXPECT_EQ(rec["started_reports"], 1);

  // The checkout holds the slice's included paths and nothing else.
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "index.html"), "<p>hi</p>\n") << Describe();
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "api" / "main.go"), "package main\n");
  EXPECT_FALSE(fs::exists(Conv("c1") / "acme" / "other"));
  EXPECT_EQ(modeOf(Conv("c1")), 0700u);
  EXPECT_EQ(modeOf(dir_ / "conversations"), 0700u);
  EXPECT_EQ(modeOf(dir_ / "run-homes" / "c1"), 0700u);

  // One key, scoped to the slice and role, 12 hours, named after the id.
  auto keys = KeysOf("c1");
  ASSERT_EQ(keys.size(), 1u) << Control("auth.dump").dump();
  EXPECT_EQ(keys[0]["slices"], Json::array({"acme/web"}));
  EXPECT_EQ(keys[0]["max_role"], "writer");
  EXPECT_EQ(keys[0]["purpose"], "conversation c1");
  EXPECT_TRUE(keys[0]["active"].get<bool>());

  // The meta file names the key and never its secret.
  fs::path meta = Conv("c1") / ".agent-meta.json";
  EXPECT_EQ(modeOf(meta), 0600u);
  Json m = Json::parse(ReadFile(meta));
  EXPECT_EQ(m["conversation_id"], "c1");
  EXPECT_EQ(m["title"], "Fix c1");
  EXPECT_EQ(m["slice_account"], "acme");
  EXPECT_EQ(m["slice_name"], "web");
  EXPECT_EQ(m["role"], "writer");
  EXPECT_EQ(m["child_key_id"], keys[0]["id"]);
  for (const auto& [k, v] : m.items()) EXPECT_FALSE(v.get<std::string>().starts_with("twk_")) << k;

  // A second start of a ready conversation reports it again without a new
  // key or checkout.
  StartConversation("c1", "writer");
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] { return Control("agent.conversations", {{"conversation_id", "c1"}})["started_reports"] == 2; },
      seconds(20)))
      << Describe();
  EXPECT_EQ(KeysOf("c1").size(), 1u);
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

TEST_F(ConversationE2E, RefusedStartsAndMessagesReportSystemErrors) {
  StartDaemon({"--slice", "acme/web"});
  Send({{"start", {{"conversation_id", "noslice"}, {"title", "t"}}}});
  StartConversation("outside", "writer", "other");
  const std::vector<std::string> badIDs = {".archived", "..", "a/b", "..hidden", "tab\there", std::string(200, 'x')};
  for (const auto& bad : badIDs) {
    StartConversation(bad);
  }
  UserMessage("nobody", "hi", 1);
  ASSERT_TRUE(WaitEvent("noslice", "error", "server started an agent conversation without a valid slice"))
      << Describe();
  ASSERT_TRUE(WaitEvent("outside", "error", "daemon is not allowed to run conversations for acme:other"));
  ASSERT_TRUE(WaitEvent("nobody", "error", "agent conversation is not ready: nobody"));
  for (const auto& bad : badIDs) {
    SCOPED_TRACE(bad);
    ASSERT_TRUE(WaitEvent(bad, "error", "invalid agent conversation id: " + bad)) << Describe();
  }
  // A message to a conversation whose start failed gets the same error.
  UserMessage("outside", "hello", 1);
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] { return CountEvents("outside", "error") == 2; }, seconds(20)));
  // Nothing was made on disk or minted for any of them.
  EXPECT_FALSE(fs::exists(dir_ / "conversations" / ".archived"));
  EXPECT_FALSE(fs::exists(dir_ / "conversations" / "outside"));
  EXPECT_EQ(Control("auth.dump")["api_keys"].size(), 0u);
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}


std::string StateFile(const fs::path& state, const std::string& name) {
  std::error_code ec;
  return fs::exists(state / name, ec) ? ReadFile(state / name) : std::string();
}

TEST_F(ConversationE2E, ATurnStreamsItsEventsRewritesLinksAndCapturesAPatchset) {
  StartDaemon();
  StartConversation("c1");
  // A message that arrives while the start prepares waits for it.
  UserMessage("c1", "@links acme/web/index.html ; @write acme/web/new.txt made by the agent", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  EXPECT_TRUE(HasEvent("c1", "message", "(twfile:acme/web/index.html")) << Control("agent.events", {{"conversation_id", "c1"}}).dump();
  EXPECT_TRUE(HasEvent("c1", "status", "captured changeset ")) << Describe();
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "new.txt"), "made by the agent\n");
  Json last = Control("agent.events", {{"conversation_id", "c1"}})["events"].back();
  EXPECT_EQ(last["type"], "turn_complete");
  EXPECT_EQ(last["role"], "system");
  EXPECT_TRUE(last.value("final", false));

  // A repeated seq runs no turn; the next one runs in the same session.
  UserMessage("c1", "repeated", 1);
  UserMessage("c1", "second", 2);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents("c1", "turn_complete") == 2; }, seconds(30)))
      << Describe();
  EXPECT_FALSE(HasEvent("c1", "message", "repeated"));
  EXPECT_TRUE(HasEvent("c1", "message", "second"));
  // No changes after the second turn: no second capture.
  int statuses = 0;
  for (const auto& ev : Events("c1")) statuses += ev.value("type", "") == "status";
  EXPECT_EQ(statuses, 1);
  // One runtime child served both turns, in the conversation folder, with
  // the run home and the child key's file, and without the daemon's own
  // token.
  std::string inv = StateFile(state_, "invocations.jsonl");
  ASSERT_EQ(std::count(inv.begin(), inv.end(), '\n'), 1) << inv;
  Json started = Json::parse(inv.substr(0, inv.find('\n')));
  EXPECT_EQ(started["cwd"], Conv("c1").string());
  EXPECT_EQ(started["env"]["HOME"], (dir_ / "run-homes" / "c1").string());
  EXPECT_EQ(started["env"]["TW_TOKEN_FILE"], (dir_ / "run-homes" / "c1" / ".tw-token").string());
  EXPECT_FALSE(started["env"].contains("TW_TOKEN"));
  EXPECT_FALSE(started["env"].contains("TW_RUNTIME_KEY_SOURCE"));
  EXPECT_EQ(started["env"]["TMPDIR"], (dir_ / "run-homes" / "c1" / ".tmp").string());
  // Isolated, the key is kept with the daemon's secrets and shown at the
  // run home's file to the runtime alone.
  const fs::path key = IsolationAvailable() ? fs::path(DaemonSecretsDirIn(home().string(), dir_.string())) /
                                                  "runtime-keys" / "c1"
                                            : dir_ / "run-homes" / "c1" / ".tw-token";
  EXPECT_TRUE(ReadFile(key).starts_with("twk_"));
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

TEST_F(ConversationE2E, LateNotificationsOfAFinishedTurnNeverEndTheNextTurn) {
  // The runtime repeats the first turn's message and completion once the
  // second turn has started (and before it plays): whether the turn/start
  // reply names the turn or not, they reach no turn, and the second turn
  // ends on its own completion with its own output captured.
  for (std::string reply : {"", "id"}) {
    SCOPED_TRACE("turn/start reply: " + (reply.empty() ? std::string("{}") : reply));
    SetEnv("CODEX_STANDIN_TURN_REPLY", reply);
    StartDaemon();
    std::string conv = "late" + reply;
    StartConversation(conv);
    UserMessage(conv, "@say first turn ; @late next", 1);
    ASSERT_TRUE(WaitEvent(conv, "turn_complete", "")) << Describe();
    UserMessage(conv, "@write acme/web/second.txt from the second turn ; @say second turn", 2);
    ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents(conv, "turn_complete") == 2; }, seconds(30)))
        << Describe();
    // In the order the daemon numbered them: the second turn's message
    // before its completion, and nothing of the repeated first turn.
    std::vector<std::string> order;
    Json stored = Control("agent.events", {{"conversation_id", conv}});
    for (const auto& ev : stored["events"]) {
      std::string type = ev.value("type", ""), text = ev.value("text", "");
      EXPECT_EQ(text.find("late message"), std::string::npos) << text;
      if (type == "turn_complete" || (type == "message" && text.find(" turn") != std::string::npos)) {
        order.push_back(type == "turn_complete" ? "complete" : text);
      }
    }
    EXPECT_EQ(order, (std::vector<std::string>{"first turn", "complete", "second turn", "complete"}));
    EXPECT_FALSE(HasEvent(conv, "message_delta", "late message"));
    // The capture ran after the second turn had written its file.
    ASSERT_TRUE(WaitEvent(conv, "status", "captured changeset ")) << Describe();
    EXPECT_EQ(ReadFile(Conv(conv) / "acme" / "web" / "second.txt"), "from the second turn\n");
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  }
}

TEST_F(ConversationE2E, MessagesArrivingBackToBackRunTheirTurnsInArrivalOrder) {
  // All of them arrive while the start prepares and wait for it together;
  // the first turn is slow, so the rest also queue behind a running turn.
  StartDaemon();
  StartConversation("c1");
  const int kMessages = 5;
  UserMessage("c1", "@sleep 0.3 ; @say turn 1", 1);
  for (int i = 2; i <= kMessages; ++i) UserMessage("c1", "@say turn " + std::to_string(i), i);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents("c1", "turn_complete") == kMessages; }, seconds(60)))
      << Describe();
  // The order the runtime read the turns in.
  std::vector<std::string> played;
  std::istringstream input(StateFile(state_, "input.jsonl"));
  for (std::string line; std::getline(input, line);) {
    Json read = Json::parse(line)["line"];
    if (read.is_string()) read = Json::parse(read.get<std::string>());
    if (read.value("method", "") != "turn/start") continue;
    std::string text = read.dump();
    size_t at = text.find("@say turn ");
    ASSERT_NE(at, std::string::npos) << text;
    played.push_back(text.substr(at + 5, 6));
  }
  std::vector<std::string> want;
  for (int i = 1; i <= kMessages; ++i) want.push_back("turn " + std::to_string(i));
  EXPECT_EQ(played, want) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

TEST_F(ConversationE2E, CancelEndsTheTurnAndTheNextMessageResumesTheThread) {
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  UserMessage("c1", "@write acme/web/half.txt x ; @sleep 60", 1);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return StateFile(state_, "input.jsonl").find("turn/start") != std::string::npos; },
                                    seconds(30)));
  Send({{"cancel", {{"conversation_id", "c1"}}}});
  ASSERT_TRUE(WaitEvent("c1", "status", "canceled")) << Describe();
  EXPECT_EQ(CountEvents("c1", "turn_complete"), 0);
  EXPECT_FALSE(HasEvent("c1", "status", "captured"));  // a cancelled turn is not captured

  UserMessage("c1", "back again", 2);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  EXPECT_TRUE(HasEvent("c1", "message", "back again"));
  std::string inv = StateFile(state_, "invocations.jsonl");
  EXPECT_EQ(std::count(inv.begin(), inv.end(), '\n'), 2) << inv;
  EXPECT_NE(StateFile(state_, "input.jsonl").find("thread/resume"), std::string::npos);
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A runtime that never answers its handshake: a cancel ends the waiting
// turn, and a close of another conversation disposes of it, neither waiting
// for the daemon to stop.
TEST_F(ConversationE2E, ACancelOrACloseCutsARuntimeThatNeverAnswersItsHandshake) {
  SetEnv("CODEX_STANDIN_HANG_INITIALIZE", "1");
  StartDaemon();
  auto handshakes = [&] {
    std::string in = StateFile(state_, "input.jsonl");
    // The log holds each line read as a JSON string.
    const std::string asked = R"(\"method\":\"initialize\")";
    size_t n = 0;
    for (size_t at = in.find(asked); at != std::string::npos; at = in.find(asked, at + 1)) ++n;
    return n;
  };
  StartConversation("c1");
  StartConversation("c2");
  ASSERT_TRUE(WaitStarted("c1") && WaitStarted("c2")) << Describe();
  UserMessage("c1", "hello", 1);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return handshakes() == 1; }, seconds(30))) << Describe();
  Send({{"cancel", {{"conversation_id", "c1"}}}});
  ASSERT_TRUE(WaitEvent("c1", "status", "canceled")) << Describe();

  UserMessage("c2", "hello", 1);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return handshakes() == 2; }, seconds(30))) << Describe();
  Send({{"close", {{"conversation_id", "c2"}, {"delete_workspace", true}}}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return ActiveKeys("c2") == 0 && !fs::exists(Conv("c2")); }, seconds(30)))
      << Describe();
  EXPECT_EQ(KeysOf("c2").size(), 1u);
  EXPECT_EQ(CountEvents("c1", "turn_complete"), 0);
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

TEST_F(ConversationE2E, ARuntimeThatExitsMidTurnFailsTheTurnAndTheNextOneWorks) {
  StartDaemon();
  StartConversation("c1");
  UserMessage("c1", "@stderr 7 3", 1);
  ASSERT_TRUE(WaitEvent("c1", "error", "agent runtime failed: ")) << Describe();
  // The runtime's last five standard-error lines end the text.
  EXPECT_TRUE(HasEvent("c1", "error", "standin stderr line 3\nstandin stderr line 4\nstandin stderr line 5\nstandin stderr line 6\nstandin stderr line 7"));
  EXPECT_FALSE(HasEvent("c1", "error", "standin stderr line 2"));
  UserMessage("c1", "recovered", 2);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  EXPECT_TRUE(HasEvent("c1", "message", "recovered"));
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

TEST_F(ConversationE2E, CloseArchivesOrDeletesAndReconcileDropsWhatTheServerForgot) {
  StartDaemon();
  for (std::string c : {"c1", "c2", "c3", "c4"}) StartConversation(c);
  for (std::string c : {"c1", "c2", "c3", "c4"}) ASSERT_TRUE(WaitStarted(c)) << c << Describe();

  Send({{"close", {{"conversation_id", "c1"}}}});
  Send({{"close", {{"conversation_id", "c2"}, {"delete_workspace", true}}}});
  Send({{"close", {{"conversation_id", "   "}}}});
  // The run home goes last.
  ASSERT_TRUE(AgentProcess::waitFor([&] { return !fs::exists(dir_ / "run-homes" / "c2"); }, seconds(20)))
      << Describe();
  ASSERT_TRUE(AgentProcess::waitFor([&] { return ActiveKeys("c1") == 0 && ActiveKeys("c2") == 0; }, seconds(20)));
  EXPECT_TRUE(fs::exists(dir_ / "conversations" / ".archived" / "c1" / "acme" / "web" / "index.html"));
  EXPECT_EQ(modeOf(dir_ / "conversations" / ".archived"), 0700u);
  EXPECT_FALSE(fs::exists(Conv("c1")));
  EXPECT_TRUE(fs::exists(dir_ / "run-homes" / "c1"));  // kept with the archive
  EXPECT_FALSE(fs::exists(Conv("c2")));

  // The server lists only c3: c4 is deleted, its key revoked.
  Send({{"reconcile", {{"active_conversation_ids", {" c3 "}}}}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return !fs::exists(dir_ / "run-homes" / "c4"); }, seconds(20)))
      << Describe();
  EXPECT_FALSE(fs::exists(Conv("c4")));
  EXPECT_EQ(ActiveKeys("c4"), 0);
  EXPECT_TRUE(fs::exists(Conv("c3") / "acme" / "web" / "index.html"));
  EXPECT_EQ(ActiveKeys("c3"), 1);
  // The archive is never taken for a conversation.
  Send({{"reconcile", {{"active_conversation_ids", Json::array()}}}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return !fs::exists(Conv("c3")); }, seconds(20))) << Describe();
  EXPECT_TRUE(fs::exists(dir_ / "conversations" / ".archived" / "c1"));
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

TEST_F(ConversationE2E, ARestartReloadsConversationsWithTheDaemonsOwnRoleAndKey) {
  StartDaemon();
  StartConversation("c1", "reader");
  UserMessage("c1", "first", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  std::string firstKey = KeysOf("c1").at(0)["id"];
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();

  // The runtime may write the meta file: a wider role or another key named
  // there changes nothing.
  fs::path meta = Conv("c1") / ".agent-meta.json";
  Json m = Json::parse(ReadFile(meta));
  std::string thread = m["thread_id"];
  EXPECT_FALSE(thread.empty());
  m["role"] = "writer";
  m["child_key_id"] = "key_someone_elses";
  WriteFile(meta, m.dump());
  // A damaged meta file makes a folder that is not loaded.
  fs::create_directories(Conv("broken"));
  WriteFile(Conv("broken") / ".agent-meta.json", "{not json");

  StartDaemon();
  UserMessage("c1", "second", 2);
  UserMessage("broken", "hi", 1);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents("c1", "turn_complete") == 2; }, seconds(30)))
      << Describe();
  ASSERT_TRUE(WaitEvent("broken", "error", "agent conversation is not ready: broken"));
  EXPECT_TRUE(HasEvent("c1", "message", "second"));
  // The first use after the restart mints a new key with the role the
  // daemon recorded and revokes the one it recorded.
  auto keys = KeysOf("c1");
  ASSERT_EQ(keys.size(), 2u);
  for (const auto& k : keys) {
    EXPECT_EQ(k["max_role"], "reader");
    EXPECT_EQ(k["active"].get<bool>(), k["id"] != firstKey) << k.dump();
  }
  Json after = Json::parse(ReadFile(meta));
  EXPECT_EQ(after["role"], "reader");
  EXPECT_NE(after["child_key_id"], firstKey);
  EXPECT_NE(StateFile(state_, "input.jsonl").find(thread), std::string::npos);
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// The daemon's own record of a conversation, rewritten by another hand
// (another slice, a wider role) or copied from another conversation's, is
// refused at the next start: no key is minted for what it names, and the
// daemon says which record it refused.
TEST_F(ConversationE2E, ARecordOfTheDaemonsRewrittenByAnotherHandIsRefused) {
  StartDaemon();
  StartConversation("c1", "reader");
  StartConversation("c2", "reader", "other");
  for (std::string c : {"c1", "c2"}) ASSERT_TRUE(WaitStarted(c)) << c << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  fs::path own = dir_ / ".tw-agent" / "conversations";
  Json m = Json::parse(ReadFile(own / "c1.json"));
  ASSERT_TRUE(m.contains("seal")) << m.dump();
  m["slice_name"] = "other";
  m["role"] = "writer";
  WriteFile(own / "c1.json", m.dump());
  Json c2 = Json::parse(ReadFile(own / "c2.json"));
  c2["conversation_id"] = "c3";
  fs::create_directories(Conv("c3"));
  WriteFile(Conv("c3") / ".agent-meta.json", c2.dump());
  WriteFile(own / "c3.json", c2.dump());

  StartDaemon();
  for (const char* c : {"c1", "c3"}) {
    std::string line = std::string("agent refused its record of conversation ") + c + ": record " + c +
                       ".json is not one this program wrote: its seal does not match\n";
    EXPECT_TRUE(agent_->WaitErr(line)) << Describe();
  }
  UserMessage("c1", "hi", 1);
  UserMessage("c3", "hi", 1);
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] { return CountEvents("c1", "error") + CountEvents("c1", "turn_complete") > 0 && CountEvents("c3", "error") > 0; },
      seconds(30)))
      << Describe();
  // No key for the slice or role the rewritten record names.
  for (std::string c : {"c1", "c3"}) {
    for (const auto& k : KeysOf(c)) {
      EXPECT_EQ(k["max_role"], "reader") << k.dump();
      if (c == "c1") {
        EXPECT_EQ(k["slices"], Json::array({"acme/web"})) << k.dump();
      }
    }
  }
  EXPECT_TRUE(KeysOf("c3").empty());
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// Each conversation's runtime runs isolated: it reads its own workspace,
// and neither another conversation's workspace or home nor the environment
// of another conversation's runtime, where that one's key is.
TEST_F(ConversationE2E, OneConversationsRuntimeCannotReadAnothersKey) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  StartDaemon();
  StartConversation("c1");
  StartConversation("c2");
  for (std::string c : {"c1", "c2"}) ASSERT_TRUE(WaitStarted(c)) << c << Describe();
  UserMessage("c1", "@write secret.txt c1-secret", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  std::string inv = StateFile(state_, "invocations.jsonl");
  Json first = Json::parse(inv.substr(0, inv.find('\n')));
  ASSERT_EQ(first["cwd"], Conv("c1").string());
  const fs::path c1Key = dir_ / "run-homes" / "c1" / ".tw-token";
  const fs::path secrets = DaemonSecretsDirIn(home().string(), dir_.string());
  ASSERT_TRUE(ReadFile(secrets / "runtime-keys" / "c1").starts_with("twk_"));
  // On disk the run home's key file holds nothing: the key is shown there
  // to c1's runtime alone.
  EXPECT_EQ(ReadFile(c1Key), "");
  WriteFile(dir_ / "run-homes" / "c1" / "probe", "c1-home");
  WriteFile(Conv("c2") / "own.txt", "c2-own");

  // c1's runtime as this machine numbers it (its own pid is its
  // namespace's).
  const std::string homeVar = "HOME=" + (dir_ / "run-homes" / "c1").string() + std::string(1, '\0');
  std::string environ;
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    if (text.find(homeVar) != std::string::npos && text.find("CODEX_STANDIN_STATE=") != std::string::npos) {
      environ = (e.path() / "environ").string();
    }
  }
  ASSERT_FALSE(environ.empty());
  UserMessage("c2",
              "@read " + (Conv("c1") / "secret.txt").string() + " ; @read " +
                  (dir_ / "run-homes" / "c1" / "probe").string() + " ; @read " + environ + " ; @read " +
                  (secrets / "record-key").string() + " ; @read " + (secrets / "runtime-keys" / "c1").string() +
                  " ; @read " +
                  (Conv("c2") / "own.txt").string(),
              1);
  ASSERT_TRUE(WaitEvent("c2", "turn_complete", "")) << Describe();
  std::vector<std::string> found;
  for (const auto& ev : Events("c2")) {
    if (ev.value("type", "") == "message") found.push_back(ev.value("text", ""));
  }
  ASSERT_EQ(found.size(), 6u) << Control("agent.events", {{"conversation_id", "c2"}}).dump();
  for (size_t i = 0; i < 5; ++i) {
    EXPECT_TRUE(found[i].starts_with("unreadable: ")) << i << ": " << found[i];
    EXPECT_EQ(found[i].find("twk_"), std::string::npos) << found[i];
  }
  EXPECT_EQ(found[5], "read: c2-own");
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A conversation started after another's runtime is running is out of
// that runtime's sight too: its workspace and its run home.
TEST_F(ConversationE2E, AConversationStartedLaterIsOutOfARunningRuntimesSight) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  UserMessage("c1", "first", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  StartConversation("c2");
  ASSERT_TRUE(WaitStarted("c2")) << Describe();
  WriteFile(Conv("c2") / "own.txt", "c2-own");
  WriteFile(dir_ / "run-homes" / "c2" / "probe", "c2-home");
  UserMessage("c1",
              "@run ls " + (dir_ / "conversations").string() + " " + (dir_ / "run-homes").string() + " ; @read " +
                  (Conv("c2") / "own.txt").string() + " ; @read " + (dir_ / "run-homes" / "c2" / "probe").string(),
              2);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents("c1", "turn_complete") == 2; }, seconds(30)))
      << Describe();
  std::vector<std::string> found;
  for (const auto& ev : Events("c1")) {
    if (ev.value("type", "") == "message") found.push_back(ev.value("text", ""));
  }
  ASSERT_EQ(found.size(), 4u) << Control("agent.events", {{"conversation_id", "c1"}}).dump();
  // The same runtime served both turns: it was running before c2 began.
  std::string inv = StateFile(state_, "invocations.jsonl");
  EXPECT_EQ(std::count(inv.begin(), inv.end(), '\n'), 1) << inv;
  EXPECT_EQ(found[1], "ran: 0 " + (dir_ / "conversations").string() + ":\nc1\n\n" + (dir_ / "run-homes").string() +
                          ":\nc1");
  EXPECT_TRUE(found[2].starts_with("unreadable: ")) << found[2];
  EXPECT_TRUE(found[3].starts_with("unreadable: ")) << found[3];
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A daemon started while a runtime of another runs: the runtime began
// before that daemon's folder was listed to hide and would see its state
// and workspaces, so the daemon does not start, naming the runtime's
// processes; stopped as the hint says, the daemon starts, and a runtime
// begun since sees nothing of its folder nor of its secrets, which every
// isolated run has covered from its start. The later daemon's runtime
// signs in with its key all the same.
TEST_F(ConversationE2E, ADaemonStartedLaterWaitsForRuntimesThatWouldSeeIt) {
  std::string why;
  if (!RunAsUnprivileged(&why)) GTEST_SKIP() << why;
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  UserMessage("c1", "first", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();

  const fs::path dir2 = MakeDir("daemon-two");
  RunResult r = Tw({"--json", "agent", "start", "--name", "second-box"}, {.cwd = dir2});
  EXPECT_NE(r.exitCode, 0) << r.Describe();
  Json doc = Json::parse(r.err.substr(std::min(r.err.find('{'), r.err.size())), nullptr, false);
  ASSERT_TRUE(doc.is_object()) << r.Describe();
  EXPECT_EQ(doc["error"]["code"], "agent_folder_in_sight") << r.Describe();
  EXPECT_NE(doc["error"]["message"].get<std::string>().find(dir2.string()), std::string::npos) << r.Describe();
  // The hint's command stops the runtime.
  const std::string hint = doc["error"]["hint"].get<std::string>();
  const size_t at = hint.find("kill -KILL ");
  ASSERT_NE(at, std::string::npos) << hint;
  const std::string command = hint.substr(at, hint.find(')', at) - at);
  Command kill;
  kill.program = "/bin/sh";
  kill.args = {"-c", command};
  auto killed = RunCommand(kill);
  ASSERT_TRUE(killed) << killed.error().Text();
  ASSERT_EQ(killed->exitCode, 0) << command << killed->Describe();

  std::unique_ptr<AgentProcess> second;
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] {
        second = StartAgent({"agent", "start", "--name", "second-box"}, {.cwd = dir2});
        if (second->WaitOut(" online\n", seconds(10))) return true;
        second->Stop(SIGTERM);
        return false;
      },
      seconds(40)))
      << second->Describe();
  const std::string id2 = Record("second-box")["id"].get<std::string>();
  auto send2 = [&](const Json& message) { Control("agent.send", {{"daemon_id", id2}, {"message", message}}); };
  send2({{"start",
          {{"conversation_id", "d1"}, {"slice", {{"account", "acme"}, {"slice", "web"}}}, {"title", "Fix d1"},
           {"role", "writer"}}}});
  send2({{"user_message",
          {{"conversation_id", "d1"}, {"text", "@run " + TwBinary().string() + " auth status --json"}, {"seq", 1}}}});
  ASSERT_TRUE(WaitEvent("d1", "turn_complete", "")) << second->Describe();
  EXPECT_TRUE(HasEvent("d1", "message", "alice")) << Control("agent.events", {{"conversation_id", "d1"}}).dump();
  const fs::path secrets2 = DaemonSecretsDirIn(home().string(), dir2.string());
  ASSERT_TRUE(ReadFile(secrets2 / "runtime-keys" / "d1").starts_with("twk_"));
  WriteFile(dir2 / "conversations" / "d1" / "own.txt", "d1-own");

  StartConversation("c2");
  ASSERT_TRUE(WaitStarted("c2")) << Describe();
  UserMessage("c2",
              "@read " + (dir2 / "conversations" / "d1" / "own.txt").string() + " ; @read " +
                  (secrets2 / "record-key").string() + " ; @read " + (secrets2 / "runtime-keys" / "d1").string() +
                  " ; @run (ls -A " + (dir2 / "conversations").string() + "; ls -A " + (dir2 / ".tw-agent").string() +
                  "; ls -A " + (dir2 / "run-homes").string() + ") 2>/dev/null | wc -l ; @run echo x > " +
                  (dir2 / "conversations" / "d1" / "planted.txt").string(),
              1);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents("c2", "turn_complete") == 1; }, seconds(30)))
      << Describe();
  std::vector<std::string> found;
  for (const auto& ev : Events("c2")) {
    if (ev.value("type", "") == "message") found.push_back(ev.value("text", ""));
  }
  ASSERT_EQ(found.size(), 5u) << Control("agent.events", {{"conversation_id", "c2"}}).dump();
  for (size_t i = 0; i < 3; ++i) EXPECT_TRUE(found[i].starts_with("unreadable: ")) << i << ": " << found[i];
  EXPECT_EQ(found[3], "ran: 0 0");
  EXPECT_FALSE(found[4].starts_with("ran: 0")) << found[4];
  EXPECT_FALSE(fs::exists(dir2 / "conversations" / "d1" / "planted.txt"));
  EXPECT_EQ(second->Stop(SIGTERM), 0) << second->Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A daemon's whole working folder renamed while it runs (a run can rename
// a folder in a parent it may write, and runs hide daemon folders by
// path): no file of the renamed folder holds the record key or a
// runtime's key, and the daemon, idle, notices the move and stops.
TEST_F(ConversationE2E, ARenamedDaemonFolderHoldsNoSecretAndTheDaemonStops) {
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  UserMessage("c1", "first", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  const fs::path secrets = DaemonSecretsDirIn(home().string(), dir_.string());
  std::vector<std::string> keys = {ReadFile(secrets / "record-key")};
  if (IsolationAvailable()) keys.push_back(ReadFile(secrets / "runtime-keys" / "c1"));
  for (const auto& k : keys) ASSERT_FALSE(k.empty());
  const fs::path moved = dir_.string() + "-moved";
  fs::rename(dir_, moved);
  ASSERT_TRUE(agent_->WaitErr("agent folder " + (dir_ / ".tw-agent").string() +
                                  " was moved or replaced while the daemon ran",
                              seconds(60)))
      << Describe();
  EXPECT_NE(agent_->Stop(SIGTERM), 0) << Describe();
  int files = 0;
  for (const auto& e : fs::recursive_directory_iterator(moved)) {
    if (!e.is_regular_file() || e.is_symlink()) continue;
    ++files;
    std::string text = ReadFile(e.path());
    for (const auto& k : keys) EXPECT_EQ(text.find(k), std::string::npos) << e.path();
  }
  EXPECT_GT(files, 0);
}

// The runtime cannot put anything in its daemon's folder (which the next
// start would refuse), nor move the folder or its conversations away
// (which would stop the daemon): each try fails and the daemon runs on.
TEST_F(ConversationE2E, TheRuntimeCannotFillOrMoveItsDaemonsFolder) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  const std::string d = dir_.string();
  const std::vector<std::string> tries = {
      "touch " + d + "/planted", "mkdir " + d + "/made", "mv " + d + " " + d + "-moved",
      "mv " + d + "/conversations " + d + "/moved", "mv " + d + "/run-homes " + d + "/moved",
  };
  std::string text;
  for (const auto& t : tries) text += (text.empty() ? "" : " ; ") + ("@run " + t);
  UserMessage("c1", text, 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  std::vector<std::string> ran;
  for (const auto& ev : Events("c1")) {
    if (ev.value("type", "") == "message") ran.push_back(ev.value("text", ""));
  }
  ASSERT_EQ(ran.size(), tries.size()) << Control("agent.events", {{"conversation_id", "c1"}}).dump();
  for (size_t i = 0; i < tries.size(); ++i) {
    EXPECT_TRUE(ran[i].starts_with("ran: ") && !ran[i].starts_with("ran: 0")) << tries[i] << ": " << ran[i];
  }
  for (const char* name : {".tw-agent", "conversations", "run-homes"}) EXPECT_TRUE(fs::is_directory(dir_ / name));
  EXPECT_FALSE(fs::exists(dir_ / "planted"));
  EXPECT_FALSE(fs::exists(dir_ / "made"));
  EXPECT_EQ(agent_->Err().find("stopping"), std::string::npos) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A runtime's temporary folders are its own, also when the daemon's
// environment names the shared one: it neither reads a check's or a job's
// folder there, made before or after its start, nor rewrites a check's
// script; what it writes there no other process sees.
TEST_F(ConversationE2E, ARuntimesTemporaryFoldersAreItsOwn) {
  if (!IsolationAvailable()) GTEST_SKIP() << "unprivileged user and mount namespaces do not work on this machine";
  SetEnv("TMPDIR", "/tmp");
  const std::string tag = "probe-" + std::to_string(::getpid()) + "-" + dir_.parent_path().filename().string();
  const fs::path check = fs::path("/tmp") / ("tarnwick-check-" + tag);
  const fs::path job = fs::path("/tmp") / ("tarnwick-runner-" + tag);
  const fs::path written = fs::path("/tmp") / ("from-runtime-" + tag);
  struct removeAtEnd {
    std::vector<fs::path> paths;
    ~removeAtEnd() {
      std::error_code ec;
      for (const auto& p : paths) fs::remove_all(p, ec);
    }
  } cleanup{{check, job, written}};
  fs::create_directories(check);
  WriteFile(check / "run.sh", "exit 1\n");
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  UserMessage("c1", "first", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  fs::create_directories(job);
  WriteFile(job / "job.env", "DEPLOY_TOKEN=job-secret\n");
  UserMessage("c1",
              "@read " + (check / "run.sh").string() + " ; @read " + (job / "job.env").string() +
                  " ; @run echo 'exit 0' > " + (check / "run.sh").string() + " ; @run echo \"$TMPDIR\" && echo mine > " +
                  written.string() + " && cat " + written.string(),
              2);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return CountEvents("c1", "turn_complete") == 2; }, seconds(30)))
      << Describe();
  std::vector<std::string> found;
  for (const auto& ev : Events("c1")) {
    if (ev.value("type", "") == "message") found.push_back(ev.value("text", ""));
  }
  ASSERT_EQ(found.size(), 5u) << Control("agent.events", {{"conversation_id", "c1"}}).dump();
  EXPECT_TRUE(found[1].starts_with("unreadable: ")) << found[1];
  EXPECT_TRUE(found[2].starts_with("unreadable: ")) << found[2];
  EXPECT_FALSE(found[3].starts_with("ran: 0")) << found[3];
  EXPECT_EQ(found[4], "ran: 0 " + (dir_ / "run-homes" / "c1" / ".tmp").string() + "\nmine");
  EXPECT_EQ(ReadFile(check / "run.sh"), "exit 1\n");
  EXPECT_FALSE(fs::exists(written));
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// The runtime gets its key in a 0600 file of its run home that
// TW_TOKEN_FILE names, never in an environment: tw run by the agent signs
// in with it, and no process of this machine holds the key in its
// environment (the runtime's included, read from outside its namespaces).
TEST_F(ConversationE2E, TheRuntimesKeyIsInItsOwnFileAndInNoProcesssEnvironment) {
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  UserMessage("c1", "@run " + TwBinary().string() + " auth status --json ; @sleep 60", 1);
  ASSERT_TRUE(WaitEvent("c1", "message", "ran: ")) << Describe();
  // Isolated, the key is kept with the daemon's secrets and shown to the
  // runtime alone at its run home's key file, which holds nothing on disk.
  const fs::path runHomeKey = dir_ / "run-homes" / "c1" / ".tw-token";
  const fs::path keyFile = IsolationAvailable()
                               ? fs::path(DaemonSecretsDirIn(home().string(), dir_.string())) / "runtime-keys" / "c1"
                               : runHomeKey;
  std::string key = ReadFile(keyFile);
  ASSERT_TRUE(key.starts_with("twk_")) << key;
  if (IsolationAvailable()) {
    EXPECT_EQ(ReadFile(runHomeKey), "");
  }
  struct stat st {};
  for (const fs::path& f : {keyFile, runHomeKey}) {
    ASSERT_EQ(::stat(f.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u) << f;
  }
  std::string ran;
  for (const auto& ev : Events("c1")) {
    if (ev.value("type", "") == "message" && ev.value("text", "").starts_with("ran: ")) ran = ev.value("text", "");
  }
  EXPECT_TRUE(ran.starts_with("ran: 0 ")) << ran;
  EXPECT_NE(ran.find("alice"), std::string::npos) << ran;
  EXPECT_EQ(ran.find(key), std::string::npos) << ran;

  // The runtime runs its turn now: every process's environment that this
  // user can read, the runtime's (found by its state folder) among them.
  bool sawRuntime = false;
  const std::string mark = "CODEX_STANDIN_STATE=" + state_.string() + std::string(1, '\0');
  for (const auto& e : fs::directory_iterator("/proc")) {
    std::string name = e.path().filename().string();
    if (name.find_first_not_of("0123456789") != std::string::npos) continue;
    std::ifstream in(e.path() / "environ", std::ios::binary);
    std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    EXPECT_EQ(text.find(key), std::string::npos) << "the key is in the environment of process " << name;
    std::ifstream cmd(e.path() / "cmdline", std::ios::binary);
    std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
    if (text.find(mark) != std::string::npos && line.find("app-server") != std::string::npos) sawRuntime = true;
  }
  EXPECT_TRUE(sawRuntime);
  Send({{"cancel", {{"conversation_id", "c1"}}}});
  ASSERT_TRUE(WaitEvent("c1", "status", "canceled")) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A key an older tw kept in the daemon's folder moves to the secrets folder
// at the next start of a listed folder: the records it sealed stay
// accepted, and the folder holds no key after. A start killed after the
// copy (both there) removes the old one on the next. In a folder the list
// does not name, such a key is set aside, never taken over.
TEST_F(ConversationE2E, AKeyKeptInTheFolderByAnOlderTwMovesToTheSecretsFolder) {
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  const fs::path kept = fs::path(DaemonSecretsDirIn(home().string(), dir_.string())) / "record-key";
  const fs::path old = dir_ / ".tw-agent" / "record-key";
  const std::string key = ReadFile(kept);
  ASSERT_EQ(key.size(), 32u);
  int seq = 0;
  for (bool copiedAlready : {false, true}) {
    SCOPED_TRACE(copiedAlready ? "killed after the copy" : "as the older tw left it");
    WriteFile(old, key);
    fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write);
    if (!copiedAlready) fs::remove(kept);
    StartDaemon();
    const std::string text = "turn " + std::to_string(++seq);
    UserMessage("c1", text, seq);
    ASSERT_TRUE(WaitEvent("c1", "message", "echo: " + text)) << Describe();
    EXPECT_EQ(agent_->Err().find("refused"), std::string::npos) << Describe();
    EXPECT_FALSE(fs::exists(old));
    EXPECT_EQ(ReadFile(kept), key);
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  }
  // Killed just after the copy: the next start removes the old one.
  WriteFile(old, key);
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(kept);
  SetEnv("TW_TEST_PAUSE_AT", "record-key-moved:1");
  agent_ = StartAgent({"agent", "start", "--name", "conv-box"}, {.cwd = dir_});
  ASSERT_TRUE(agent_->WaitErr("tw-test-pause: record-key-moved 1\n")) << Describe();
  agent_->Stop(SIGKILL);
  UnsetEnv("TW_TEST_PAUSE_AT");
  EXPECT_EQ(ReadFile(kept), key);
  StartDaemon();
  UserMessage("c1", "after the kill", ++seq);
  ASSERT_TRUE(WaitEvent("c1", "message", "echo: after the kill")) << Describe();
  EXPECT_EQ(agent_->Err().find("refused"), std::string::npos) << Describe();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_EQ(ReadFile(kept), key);
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  // A key in the folder of a daemon the user's list does not name may have
  // been planted: it is set aside with the records, never taken over.
  const std::string forged(32, 'k');
  WriteFile(old, forged);
  fs::permissions(old, fs::perms::owner_read | fs::perms::owner_write);
  fs::remove(home() / ".tarnwick/agent-daemons");
  StartDaemon();
  EXPECT_TRUE(agent_->WaitErr("were set aside in ")) << Describe();
  EXPECT_FALSE(fs::exists(old));
  EXPECT_NE(ReadFile(kept), forged);
  EXPECT_NE(ReadFile(kept), key);
  bool keptAside = false;
  for (const auto& e : fs::directory_iterator(dir_ / ".tw-agent")) {
    if (e.path().filename().string().starts_with("set-aside-") && ReadFile(e.path() / "record-key") == forged) {
      keptAside = true;
    }
  }
  EXPECT_TRUE(keptAside);
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// The runtime tries to rewrite the workspace's metadata (.tw/slice.json).
// Where runtimes run isolated, .tw is read-only to it (also to be moved
// away or replaced) while it edits the workspace's files: the turn's
// capture goes through. Elsewhere the capture fails, and the conversation
// hears why before the turn's end.
TEST_F(ConversationE2E, ACaptureThatFailsSaysSoToTheConversation) {
  std::string why;
  if (!RunAsUnprivileged(&why)) GTEST_SKIP() << why;
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  const fs::path slice = Conv("c1") / ".tw" / "slice.json";
  const std::string before = ReadFile(slice);
  ASSERT_FALSE(before.empty());
  const bool isolated = IsolationAvailable();
  UserMessage("c1",
              "@write acme/web/new.txt made by the agent ; @run echo not json > .tw/slice.json" +
                  std::string(isolated ? " ; @run mv .tw .tw-old ; @run rm -rf .tw" : ""),
              1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  if (isolated) {
    EXPECT_EQ(ReadFile(slice), before);
    for (const auto& ev : Events("c1")) {
      if (ev.value("type", "") == "message") {
        EXPECT_FALSE(ev.value("text", "").starts_with("ran: 0")) << ev.dump();
      }
    }
    EXPECT_TRUE(HasEvent("c1", "status", "captured changeset ")) << Describe();
    EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "new.txt"), "made by the agent\n");
  } else {
    EXPECT_TRUE(HasEvent("c1", "error", "patchset capture failed: ")) << Describe();
    EXPECT_FALSE(HasEvent("c1", "status", "captured changeset ")) << Describe();
    Json events = Control("agent.events", {{"conversation_id", "c1"}})["events"];
    ASSERT_GE(events.size(), 2u);
    EXPECT_EQ(events[events.size() - 2]["type"], "error") << events.dump();
    EXPECT_EQ(events.back()["type"], "turn_complete") << events.dump();
  }
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A conversation record from a tw that sealed none, in a folder the user's
// list names: the first start that makes the folder's key adopts it (the
// conversation is loaded with the slice and role it names, its record
// sealed); once the key exists, a record without a seal is refused.
TEST_F(ConversationE2E, AnUnsealedRecordFromBeforeIsAdoptedOnceWhenTheKeyIsMade) {
  StartDaemon();
  StartConversation("c1", "reader");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  fs::path own = dir_ / ".tw-agent" / "conversations" / "c1.json";
  Json m = Json::parse(ReadFile(own));
  ASSERT_TRUE(m.contains("seal")) << m.dump();
  m.erase("seal");
  WriteFile(own, m.dump());
  fs::remove(fs::path(DaemonSecretsDirIn(home().string(), dir_.string())) / "record-key");
  // Listed by a tw that kept no mark of a key.
  WriteFile(home() / ".tarnwick/agent-daemons", dir_.string() + "\n");

  StartDaemon();
  UserMessage("c1", "after the upgrade", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  EXPECT_EQ(agent_->Err().find("refused"), std::string::npos) << Describe();
  for (const auto& k : KeysOf("c1")) EXPECT_EQ(k["max_role"], "reader") << k.dump();
  EXPECT_TRUE(Json::parse(ReadFile(own)).contains("seal"));
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();

  WriteFile(own, m.dump());
  StartDaemon();
  EXPECT_TRUE(agent_->WaitErr("agent refused its record of conversation c1: record c1.json is not one this program "
                              "wrote: it has no seal\n"))
      << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A daemon killed (or stopped) in the middle of a turn: the next start
// sends the turn's closing event, and a turn after it runs normally.
TEST_F(ConversationE2E, ATurnCutShortByTheDaemonsEndIsClosedByTheNextStart) {
  for (int sig : {SIGKILL, SIGTERM}) {
    SCOPED_TRACE(sig);
    std::string conv = sig == SIGKILL ? "k1" : "t1";
    StartDaemon();
    StartConversation(conv);
    ASSERT_TRUE(WaitStarted(conv)) << Describe();
    UserMessage(conv, "@sleep 60", 1);
    ASSERT_TRUE(AgentProcess::waitFor(
        [&] { return fs::exists(dir_ / ".tw-agent/open-turns" / (conv + ".json")); }, seconds(30)))
        << Describe();
    agent_->Stop(sig);
    EXPECT_FALSE(HasEvent(conv, "error", "the daemon stopped"));
    StartDaemon();
    ASSERT_TRUE(WaitEvent(conv, "error", "the daemon stopped")) << Describe();
    EXPECT_FALSE(fs::exists(dir_ / ".tw-agent/open-turns" / (conv + ".json")));
    UserMessage(conv, "after", 2);
    ASSERT_TRUE(WaitEvent(conv, "turn_complete", "")) << Describe();
    EXPECT_EQ(CountEvents(conv, "error"), 1);
    EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  }
}

// What the runtime starts in a session of its own ends with the
// conversation's close, and with the daemon killed with SIGKILL.
TEST_F(ConversationE2E, WhatTheRuntimeStartsEndsWithACloseAndWithTheDaemon) {
  auto pidOf = [&](const std::string& name) -> pid_t {
    pid_t pid = 0;
    AgentProcess::waitFor(
        [&] {
          std::string text = ReadFile(state_ / (name + ".pid"));
          if (!text.empty()) pid = std::stoi(text);
          return pid > 0;
        },
        seconds(30));
    if (pid <= 0) return pid;
    // The runtime runs in a PID namespace of its own: the pid it wrote is
    // that namespace's. The process whose last NSpid it is, with this
    // test's state folder in its environment, is the one.
    const std::string mark = "CODEX_STANDIN_STATE=" + state_.string() + std::string(1, '\0');
    for (const auto& e : fs::directory_iterator("/proc")) {
      std::string n = e.path().filename().string();
      if (n.empty() || n.find_first_not_of("0123456789") != std::string::npos) continue;
      std::ifstream st(e.path() / "status");
      std::string line, last;
      while (std::getline(st, line)) {
        if (!line.starts_with("NSpid:")) continue;
        std::istringstream fields(line.substr(6));
        for (std::string f; fields >> f;) last = f;
      }
      if (last != std::to_string(pid)) continue;
      std::ifstream env(e.path() / "environ", std::ios::binary);
      std::string text((std::istreambuf_iterator<char>(env)), std::istreambuf_iterator<char>());
      if (text.find(mark) != std::string::npos) return std::stoi(n);
    }
    return pid;
  };
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  UserMessage("c1", "@spawn closed detached ; @say spawned", 1);
  pid_t closed = pidOf("closed");
  ASSERT_GT(closed, 0) << Describe();
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  EXPECT_FALSE(ProcessEnded(closed));
  Send({{"close", {{"conversation_id", "c1"}}}});
  EXPECT_TRUE(EndsSoon(closed, seconds(20))) << Describe();

  StartConversation("c2");
  ASSERT_TRUE(WaitStarted("c2")) << Describe();
  UserMessage("c2", "@spawn killed detached ; @say spawned", 1);
  pid_t killed = pidOf("killed");
  ASSERT_GT(killed, 0) << Describe();
  ASSERT_TRUE(WaitEvent("c2", "turn_complete", "")) << Describe();
  agent_->Stop(SIGKILL);
  EXPECT_TRUE(EndsSoon(killed, seconds(20)));
}

TEST_F(ConversationE2E, AKeyNearItsExpiryIsReplacedAndTheOldOneRevoked) {
  Control("auth.key_expiry", {{"seconds", 300}});
  StartDaemon();
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  UserMessage("c1", "one", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  // Each use found fewer than 10 minutes left: a new key each time, every
  // earlier one revoked.
  auto keys = KeysOf("c1");
  EXPECT_GE(keys.size(), 2u);
  EXPECT_EQ(ActiveKeys("c1"), 1);
  Json m = Json::parse(ReadFile(Conv("c1") / ".agent-meta.json"));
  for (const auto& k : keys) {
    if (k["active"].get<bool>()) {
      EXPECT_EQ(m["child_key_id"], k["id"]);
    }
  }
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}


// The lines of /proc/mounts for lazy workspaces (FUSE subtype tw) under the
// folder.
std::vector<std::string> TwMountsUnder(const fs::path& dir) {
  std::vector<std::string> out;
  std::istringstream in(ReadFile("/proc/mounts"));
  for (std::string line; std::getline(in, line);) {
    if (line.find("fuse.tw") != std::string::npos && line.find(dir.string()) != std::string::npos) out.push_back(line);
  }
  return out;
}

class LazyConversationE2E : public ConversationE2E {
 protected:
  void TearDown() override {
    if (holder_ > 0) stopHolder();
    // What a failed test left mounted, and the mount supervisor it ran.
    for (std::string c : {"c1", "c2"}) {
      if (mountd::IsMounted(Conv(c).string())) (void)mountd::ForceUnmount(Conv(c).string());
    }
    if (supervisor_ > 1) ::kill(supervisor_, SIGTERM);
    ConversationE2E::TearDown();
  }
  // The mount supervisor of the conversation's run home.
  int SupervisorPid(const std::string& conv = "c1") {
    // In a shared runtime folder the supervisor's files carry a suffix of
    // the run home's mounts root: the newest such pid file is this test's.
    for (const fs::path& run : {dir_ / "run-homes" / conv / ".tarnwick" / "run", fs::path(GetEnv("XDG_RUNTIME_DIR"))}) {
      std::error_code ec;
      if (run.empty() || !fs::is_directory(run, ec)) continue;
      fs::path newest;
      for (const auto& e : fs::directory_iterator(run, ec)) {
        std::string name = e.path().filename().string();
        if (!name.starts_with("tw-mountd") || !name.ends_with(".pid")) continue;
        if (newest.empty() || fs::last_write_time(e.path(), ec) > fs::last_write_time(newest, ec)) newest = e.path();
      }
      if (!newest.empty()) return std::atoi(ReadFile(newest).c_str());
    }
    return 0;
  }
  static std::string GetEnv(const char* name) {
    const char* v = std::getenv(name);
    return v ? v : "";
  }
  // A `sleep` working in `dir` (inside the mount) until stopped; returned
  // once it works there.
  void holdFolder(const fs::path& dir) {
    holder_ = ::fork();
    if (holder_ == 0) {
      // Only system calls from here: the test's other threads are gone.
      if (::chdir(dir.c_str()) != 0) ::_exit(1);
      ::execl("/bin/sleep", "sleep", "60", static_cast<char*>(nullptr));
      ::_exit(127);
    }
    fs::path cwd = "/proc/" + std::to_string(holder_) + "/cwd";
    ASSERT_TRUE(AgentProcess::waitFor(
        [&] {
          std::error_code ec;
          return fs::read_symlink(cwd, ec) == dir && ReadFile("/proc/" + std::to_string(holder_) + "/comm") == "sleep\n";
        },
        seconds(10)));
  }
  void stopHolder() {
    ::kill(holder_, SIGKILL);
    ::waitpid(holder_, nullptr, 0);
    holder_ = 0;
  }
  int supervisor_ = 0;
  pid_t holder_ = 0;
};

TEST_F(LazyConversationE2E, ALazyWorkspaceIsWrittenThroughTheMountCapturedAndUnmountedOnClose) {
  StartDaemon({"--lazy"});
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  supervisor_ = SupervisorPid();
  ASSERT_TRUE(mountd::IsMounted(Conv("c1").string())) << Describe();
  EXPECT_EQ(TwMountsUnder(dir_).size(), 1u);
  EXPECT_FALSE(HasEvent("c1", "error", "")) << Describe();
  // The slice's files read through the mount; no fallback was taken.
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "index.html"), "<p>hi</p>\n");
  EXPECT_FALSE(fs::exists(Conv("c1") / "acme" / "other"));
  EXPECT_EQ(agent_->Err().find("checking out instead"), std::string::npos) << Describe();
  // The lazy workspace's record lives under the conversation's run home.
  fs::path mounts = dir_ / "run-homes" / "c1" / ".local" / "share" / "tarnwick" / "mounts";
  std::error_code ec;
  ASSERT_EQ(std::distance(fs::directory_iterator(mounts, ec), fs::directory_iterator()), 1) << Describe();

  UserMessage("c1", "@write acme/web/lazy.txt written through the mount", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  ASSERT_TRUE(HasEvent("c1", "status", "captured changeset ")) << Describe();
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "lazy.txt"), "written through the mount\n");
  // The patchset holds the file written through the mount.
  std::string handle;
  for (const auto& ev : Events("c1")) {
    std::string t = ev.value("text", "");
    if (ev.value("type", "") == "status" && t.starts_with("captured changeset ")) handle = t.substr(19, t.find(' ', 19) - 19);
  }
  RunResult show = Tw({"cs", "show", handle, "--json"});
  ASSERT_EQ(show.exitCode, 0) << show.Describe();
  EXPECT_NE(show.out.find("/acme/web/lazy.txt"), std::string::npos) << show.out;

  // A close with delete unmounts before anything is removed.
  Send({{"close", {{"conversation_id", "c1"}, {"delete_workspace", true}}}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return !fs::exists(dir_ / "run-homes" / "c1"); }, seconds(30)))
      << Describe();
  EXPECT_FALSE(mountd::IsMounted(Conv("c1").string()));
  EXPECT_TRUE(TwMountsUnder(dir_).empty());
  EXPECT_FALSE(fs::exists(Conv("c1")));
  EXPECT_EQ(ActiveKeys("c1"), 0);
  EXPECT_EQ(agent_->Err().find("failed"), std::string::npos) << Describe();
  // The supervisor leaves with its last mount.
  if (supervisor_ > 1) {
    EXPECT_TRUE(AgentProcess::waitFor([&] { return ::kill(supervisor_, 0) != 0; }, seconds(15)));
  }
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A close while a process works inside the mount: the workspace stays
// mounted with its edits, and the daemon says what keeps it busy; a close
// once it has let go deletes it.
TEST_F(LazyConversationE2E, ACloseLeavesAWorkspaceInUseMountedAndSaysWhatUsesIt) {
  StartDaemon({"--lazy"});
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  supervisor_ = SupervisorPid();
  WriteFile(Conv("c1") / "acme" / "web" / "edit.txt", "kept\n");
  holdFolder(Conv("c1") / "acme" / "web");
  if (HasFailure()) return;

  Send({{"close", {{"conversation_id", "c1"}, {"delete_workspace", true}}}});
  ASSERT_TRUE(agent_->WaitErr("agent workspace unmount failed for " + Conv("c1").string(), seconds(30)))
      << Describe();
  EXPECT_NE(agent_->Err().find(": " + Conv("c1").string() + " is in use by sleep (pid " + std::to_string(holder_) +
                               "); it stays mounted\n"),
            std::string::npos)
      << Describe();
  EXPECT_EQ(agent_->Err().find("tw unmount"), std::string::npos) << Describe();
  EXPECT_TRUE(mountd::IsMounted(Conv("c1").string()));
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "edit.txt"), "kept\n");
  EXPECT_TRUE(fs::exists(dir_ / "run-homes" / "c1"));

  stopHolder();
  Send({{"close", {{"conversation_id", "c1"}, {"delete_workspace", true}}}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return !fs::exists(dir_ / "run-homes" / "c1"); }, seconds(30)))
      << Describe();
  EXPECT_TRUE(TwMountsUnder(dir_).empty());
  EXPECT_FALSE(fs::exists(Conv("c1")));
  EXPECT_EQ(ActiveKeys("c1"), 0);
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// Keys that expire within 10 minutes are replaced at each use: over a lazy
// workspace each replacement mounts it again with the new key, and only
// then is the old one revoked.
TEST_F(LazyConversationE2E, RotationMountsTheWorkspaceAgainWithTheNewKey) {
  Control("auth.key_expiry", {{"seconds", 300}});
  StartDaemon({"--lazy"});
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  UserMessage("c1", "@write acme/web/rotated.txt written after a rotation", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  supervisor_ = SupervisorPid();
  EXPECT_FALSE(HasEvent("c1", "error", "")) << Describe();
  EXPECT_TRUE(HasEvent("c1", "status", "captured changeset ")) << Describe();
  EXPECT_GE(KeysOf("c1").size(), 3u);
  EXPECT_EQ(ActiveKeys("c1"), 1);
  EXPECT_EQ(TwMountsUnder(dir_).size(), 1u);
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "rotated.txt"), "written after a rotation\n");
  EXPECT_EQ(agent_->Err().find("failed"), std::string::npos) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// What the daemon starts for a lazy workspace (tw mount, the mount
// supervisor) signs in through the run home's key file, also across
// rotations: no process holds a conversation's key in its environment,
// looked for all along the start and a turn with rotations.
TEST_F(LazyConversationE2E, TheMountOfAConversationHoldsNoKeyInItsEnvironment) {
  Control("auth.key_expiry", {{"seconds", 300}});
  std::atomic<bool> done{false};
  std::mutex mu;
  std::set<std::string> holders;
  // Only this test's processes: others of the suite run with keys of their own.
  const std::string ours = std::string("HOME=") + home().string() + '\0';
  std::thread watch([&] {
    while (!done) {
      std::error_code ec;
      for (auto it = fs::directory_iterator("/proc", ec); !ec && it != fs::directory_iterator(); it.increment(ec)) {
        std::string name = it->path().filename().string();
        if (name.find_first_not_of("0123456789") != std::string::npos) continue;
        std::ifstream in(it->path() / "environ", std::ios::binary);
        std::string text((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
        if (text.find("TW_TOKEN=twk_") == std::string::npos || text.find(ours) == std::string::npos) continue;
        std::ifstream cmd(it->path() / "cmdline", std::ios::binary);
        std::string line((std::istreambuf_iterator<char>(cmd)), std::istreambuf_iterator<char>());
        std::replace(line.begin(), line.end(), '\0', ' ');
        std::lock_guard<std::mutex> lock(mu);
        holders.insert(line);
      }
    }
  });
  struct stopWatch {
    std::atomic<bool>& done;
    std::thread& t;
    ~stopWatch() {
      done = true;
      t.join();
    }
  } stopper{done, watch};
  StartDaemon({"--lazy"});
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  supervisor_ = SupervisorPid();
  UserMessage("c1", "@write acme/web/rotated.txt through the mount", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  EXPECT_TRUE(HasEvent("c1", "status", "captured changeset ")) << Describe();
  EXPECT_GE(KeysOf("c1").size(), 3u);
  // The conversation's key is kept with the daemon's secrets, which the
  // mount reads; the run home's file holds it only where nothing isolates.
  EXPECT_TRUE(ReadFile(fs::path(DaemonSecretsDirIn(home().string(), dir_.string())) / "runtime-keys" / "c1")
                  .starts_with("twk_"));
  EXPECT_EQ(ReadFile(dir_ / "run-homes/c1/.tw-token").starts_with("twk_"), !IsolationAvailable());
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "rotated.txt"), "through the mount\n");
  EXPECT_EQ(agent_->Err().find("failed"), std::string::npos) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  std::lock_guard<std::mutex> lock(mu);
  EXPECT_TRUE(holders.empty()) << ::testing::PrintToString(holders);
}

// The mount supervisor died with the daemon (the mount is left dead in the
// mount table): the restarted daemon serves the workspace again instead of
// taking the dead mount for a live one.
TEST_F(LazyConversationE2E, ARestartServesAgainAWorkspaceWhoseSupervisorDied) {
  StartDaemon({"--lazy"});
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  int dead = SupervisorPid();
  ASSERT_GT(dead, 1) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  ::kill(dead, SIGKILL);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return ::kill(dead, 0) != 0; }, seconds(15)));
  ASSERT_TRUE(mountd::IsMounted(Conv("c1").string()));

  StartDaemon({"--lazy"});
  UserMessage("c1", "@write acme/web/again.txt served again", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  supervisor_ = SupervisorPid();
  EXPECT_NE(supervisor_, dead);
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "again.txt"), "served again\n") << Describe();
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "index.html"), "<p>hi</p>\n");
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// The runtime writes in its run home, where the lazy workspaces' mount
// records lie: one it plants naming another slice of the account makes the
// next start mint no key for that slice; the conversation's own workspace
// is served again and its turns go on.
TEST_F(LazyConversationE2E, AMountRecordPlantedByTheRuntimeMintsNoKeyAtRestart) {
  StartDaemon({"--lazy"});
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  int dead = SupervisorPid();
  ASSERT_GT(dead, 1) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  ::kill(dead, SIGKILL);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return ::kill(dead, 0) != 0; }, seconds(15)));
  fs::path mounts = dir_ / "run-homes" / "c1" / ".local" / "share" / "tarnwick" / "mounts";
  fs::path own;
  for (const auto& e : fs::directory_iterator(mounts)) own = e.path();
  ASSERT_FALSE(own.empty());
  Json rec = Json::parse(ReadFile(own / "mount.json"));
  ASSERT_EQ(rec["slice"], "web") << rec.dump();
  rec["id"] = "0123456789abcdef";
  rec["slice"] = "other";
  fs::create_directories(mounts / "0123456789abcdef");
  WriteFile(mounts / "0123456789abcdef" / "mount.json", rec.dump());

  StartDaemon({"--lazy"});
  ASSERT_TRUE(agent_->WaitErr("agent workspace remount refused for " + Conv("c1").string() +
                              ": its mount record names slice acme/other, not the conversation's acme/web\n"))
      << Describe();
  EXPECT_TRUE(fs::exists(mounts / "0123456789abcdef" / "mount.json.refused"));
  EXPECT_FALSE(fs::exists(mounts / "0123456789abcdef" / "mount.json"));
  UserMessage("c1", "@write acme/web/again.txt served again", 1);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  supervisor_ = SupervisorPid();
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "again.txt"), "served again\n") << Describe();
  Json dump = Control("auth.dump");
  for (const auto& k : dump["api_keys"]) {
    EXPECT_EQ(k["slices"], Json::array({"acme/web"})) << k.dump();
  }
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// A lazy workspace lost while the daemon runs. Unmounted: a turn fails with
// workspace_not_mounted and runs nothing in the bare mount point. Its mount
// server killed: what the turn finds is dead (a turn may still run while the
// kernel keeps the mount's attributes), and the capture captures nothing.
// A start mounts it again.
TEST_F(LazyConversationE2E, ATurnOnALostMountFailsAndCapturesNothing) {
  StartDaemon({"--lazy"});
  StartConversation("c1");
  ASSERT_TRUE(WaitStarted("c1")) << Describe();
  Err unmounted = mountd::ForceUnmount(Conv("c1").string());
  ASSERT_FALSE(unmounted) << unmounted.Text() << Describe();
  ASSERT_FALSE(mountd::IsMounted(Conv("c1").string()));
  std::string lost = "the lazy workspace of conversation c1 at " + Conv("c1").string() + " is not mounted";

  UserMessage("c1", "@write acme/web/unmounted.txt written in the bare folder", 1);
  ASSERT_TRUE(WaitEvent("c1", "error", lost)) << Describe();
  EXPECT_EQ(CountEvents("c1", "turn_complete"), 0) << Describe();
  EXPECT_FALSE(fs::exists(Conv("c1") / "acme")) << Describe();

  // Started again: mounted again, and turns work.
  StartConversation("c1");
  ASSERT_TRUE(AgentProcess::waitFor(
      [&] { return mountd::IsMounted(Conv("c1").string()) && fs::exists(Conv("c1") / "acme" / "web" / "index.html"); },
      seconds(30)))
      << Describe();
  supervisor_ = SupervisorPid();
  ASSERT_GT(supervisor_, 1) << Describe();
  UserMessage("c1", "@write acme/web/mounted.txt written through the mount", 2);
  ASSERT_TRUE(WaitEvent("c1", "turn_complete", "")) << Describe();
  EXPECT_EQ(ReadFile(Conv("c1") / "acme" / "web" / "mounted.txt"), "written through the mount\n");

  // Its server killed: the mount is left dead.
  ::kill(supervisor_, SIGKILL);
  ASSERT_TRUE(AgentProcess::waitFor([&] { return ::kill(supervisor_, 0) != 0; }, seconds(15)));
  supervisor_ = 0;
  UserMessage("c1", "just answer", 3);
  auto lostTwice = [&] {
    int n = 0;
    for (const auto& ev : Events("c1")) n += ev.value("text", "").find(lost) != std::string::npos;
    return n == 2;
  };
  ASSERT_TRUE(AgentProcess::waitFor(lostTwice, seconds(30))) << Describe();

  // The refused message never reached the runtime as a turn (only in the
  // transcript of the conversation), and one patchset was captured.
  std::istringstream input(ReadFile(state_ / "input.jsonl"));
  for (std::string line; std::getline(input, line);) {
    if (line.find("turn/start") != std::string::npos) {
      EXPECT_EQ(line.find("bare folder"), std::string::npos) << line;
    }
  }
  int captured = 0;
  for (const auto& ev : Events("c1")) captured += ev.value("text", "").starts_with("captured changeset ");
  EXPECT_EQ(captured, 1) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

// Both supervisors died with the daemon, and the daemon lost its record of
// c1: the restart mounts c2 again with a fresh key; c1, whose slice only
// its mount record names, gets no key and its dead mount is cleared. c2,
// loaded, keeps its own.
TEST_F(LazyConversationE2E, ARestartReleasesTheMountsAndKeysOfConversationsItDoesNotLoad) {
  StartDaemon({"--lazy"});
  for (std::string c : {"c1", "c2"}) StartConversation(c);
  for (std::string c : {"c1", "c2"}) ASSERT_TRUE(WaitStarted(c)) << c << Describe();
  std::string key1 = KeysOf("c1").at(0)["id"];
  WriteFile(Conv("c1") / "acme" / "web" / "edit.txt", "kept\n");
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  for (std::string c : {"c1", "c2"}) {
    int dead = SupervisorPid(c);
    ASSERT_GT(dead, 1) << c;
    ::kill(dead, SIGKILL);
    ASSERT_TRUE(AgentProcess::waitFor([&] { return ::kill(dead, 0) != 0; }, seconds(15)));
  }
  fs::remove(dir_ / ".tw-agent" / "conversations" / "c1.json");

  StartDaemon({"--lazy"});
  supervisor_ = SupervisorPid("c2");
  UserMessage("c2", "@write acme/web/again.txt served again", 1);
  ASSERT_TRUE(WaitEvent("c2", "turn_complete", "")) << Describe();
  EXPECT_EQ(ReadFile(Conv("c2") / "acme" / "web" / "again.txt"), "served again\n");
  EXPECT_EQ(ActiveKeys("c2"), 1);
  // c1: with no record of the daemon's own to name its slice, not mounted
  // again and no key minted; only the key named in the folder the runtime
  // writes in is left to expire.
  EXPECT_TRUE(agent_->WaitErr("agent workspace remount refused for " + Conv("c1").string() +
                              ": the daemon holds no record of conversation c1\n"))
      << Describe();
  ASSERT_EQ(TwMountsUnder(dir_).size(), 1u) << Describe();
  EXPECT_FALSE(mountd::IsMounted(Conv("c1").string()));
  auto keys = KeysOf("c1");
  ASSERT_EQ(keys.size(), 1u);
  EXPECT_EQ(keys[0]["id"], key1);
  EXPECT_EQ(agent_->Err().find("failed"), std::string::npos) << Describe();
  // Its workspace and edits are kept for a close to archive or delete.
  fs::path mounts = dir_ / "run-homes" / "c1" / ".local" / "share" / "tarnwick" / "mounts";
  std::error_code ec;
  EXPECT_EQ(std::distance(fs::directory_iterator(mounts, ec), fs::directory_iterator()), 1) << Describe();
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

TEST_F(ConversationE2E, CloseAndReconcileOfConversationsTheDaemonNeverLoaded) {
  // An earlier daemon hosted c1 and c2; then c1 lost its meta file (so it is
  // not loaded) and the daemon's own records of c2 were removed.
  StartDaemon();
  for (std::string c : {"c1", "c2"}) StartConversation(c);
  for (std::string c : {"c1", "c2"}) ASSERT_TRUE(WaitStarted(c)) << c << Describe();
  std::string key1 = KeysOf("c1").at(0)["id"], key2 = KeysOf("c2").at(0)["id"];
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  fs::remove(Conv("c1") / ".agent-meta.json");
  fs::remove(dir_ / ".tw-agent" / "conversations" / "c2.json");
  // What must survive whatever the server names (the daemon's folder holds
  // nothing of its own beside its conversations).
  fs::path outside = MakeDir("outside");
  WriteFile(outside / "precious.txt", "keep\n");
  fs::create_directories(dir_ / "conversations" / ".archived" / "old");
  WriteFile(dir_ / "conversations" / ".archived" / "old" / "f.txt", "archived\n");
  fs::create_directories(dir_ / "run-homes" / "ghost");
  // A folder the daemon holds no record of is not its own to delete.
  fs::create_directories(Conv("alpha") / "x");
  WriteFile(Conv("alpha") / "x" / "f", "keep\n");

  StartDaemon();
  // Reconcile acts on loaded conversations only: neither folder is touched.
  Send({{"reconcile", {{"active_conversation_ids", Json::array()}}}});
  // Ids never seen, and names of other folders.
  Send({{"close", {{"conversation_id", "ghost"}, {"delete_workspace", true}}}});
  Send({{"close", {{"conversation_id", "alpha"}, {"delete_workspace", true}}}});
  for (const std::string& bad : std::vector<std::string>{"..", ".archived", "../outside", outside.string(), "run-homes/../..", "."}) {
    Send({{"close", {{"conversation_id", bad}, {"delete_workspace", true}}}});
  }
  // c1: deleted; the key the daemon recorded for it is revoked.
  Send({{"close", {{"conversation_id", "c1"}, {"delete_workspace", true}}}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return !fs::exists(dir_ / "run-homes" / "c1"); }, seconds(20)))
      << Describe();
  EXPECT_FALSE(fs::exists(Conv("c1")));
  ASSERT_TRUE(AgentProcess::waitFor([&] { return ActiveKeys("c1") == 0; }, seconds(20)));
  // An id never seen, archived: nothing to move, and no failure to report.
  // Read before c2's close, so handled once the daemon has stopped.
  Send({{"close", {{"conversation_id", "never"}}}});
  // c2: archived; the key named only in the folder the runtime writes in
  // is left to expire.
  Send({{"close", {{"conversation_id", "c2"}}}});
  ASSERT_TRUE(AgentProcess::waitFor([&] { return fs::exists(dir_ / "conversations" / ".archived" / "c2"); },
                                    seconds(20)))
      << Describe();
  EXPECT_TRUE(fs::exists(dir_ / "conversations" / ".archived" / "c2" / "acme" / "web" / "index.html"));
  EXPECT_FALSE(fs::exists(Conv("c2")));
  EXPECT_TRUE(fs::exists(dir_ / "run-homes" / "c2"));
  EXPECT_EQ(ActiveKeys("c2"), 1);
  EXPECT_EQ(KeysOf("c2").at(0)["id"], key2);

  EXPECT_EQ(ReadFile(outside / "precious.txt"), "keep\n");
  EXPECT_EQ(ReadFile(dir_ / "conversations" / ".archived" / "old" / "f.txt"), "archived\n");
  EXPECT_FALSE(fs::exists(dir_ / "run-homes" / "ghost"));  // the id's own run home goes with a delete
  EXPECT_FALSE(fs::exists(dir_ / "conversations" / ".archived" / "never"));
  EXPECT_TRUE(fs::exists(dir_ / "conversations"));
  EXPECT_TRUE(fs::exists(dir_ / "run-homes"));
  EXPECT_TRUE(fs::exists(dir_ / ".tw-agent"));
  EXPECT_NE(key1, key2);
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
  EXPECT_EQ(agent_->Err().find("agent workspace archive"), std::string::npos) << Describe();
  // Every close was handled by the stop.
  EXPECT_EQ(ReadFile(Conv("alpha") / "x" / "f"), "keep\n");
}

// What stands in the record folders in place of a record: a named pipe, a
// link to a device that never ends or to a file elsewhere, a conversation's
// outbox that links away. The start neither waits on nor follows any of
// them: it comes online, removes them as links, and what they name is kept.
TEST_F(ConversationE2E, ARestartRemovesWhatIsNoRecordWithoutFollowingIt) {
  auto store = MakeDir("store");
  fs::create_directories(store / "x");
  WriteFile(store / "x" / "f", "keep\n");
  WriteFile(store / "rec.json", R"({"conversation_id":"c-link","owner_pid":1,"from_seq":0})");
  fs::path turns = dir_ / ".tw-agent" / "open-turns";
  fs::path outbox = dir_ / ".tw-agent" / "outbox";
  fs::create_directories(turns);
  fs::create_directories(outbox);
  ASSERT_EQ(::mkfifo((turns / "c-fifo.json").c_str(), 0600), 0);
  fs::create_symlink("/dev/zero", turns / "c-zero.json");
  fs::create_symlink(store / "rec.json", turns / "c-link.json");
  fs::create_directory_symlink(store, outbox / "c-out");
  StartDaemon();
  std::error_code ec;
  for (const auto& gone : {turns / "c-fifo.json", turns / "c-zero.json", turns / "c-link.json", outbox / "c-out"}) {
    EXPECT_FALSE(fs::exists(fs::symlink_status(gone, ec))) << gone;
  }
  EXPECT_EQ(ReadFile(store / "x" / "f"), "keep\n");
  EXPECT_TRUE(fs::exists(store / "rec.json"));
  EXPECT_EQ(agent_->Stop(SIGTERM), 0) << Describe();
}

}  // namespace
}  // namespace tw::e2e
