// The fixture of the conversation tests: `tw agent start` with the stand-in
// runtime first on PATH, a seeded slice, and helpers that push server
// messages and read back the events the daemon sent.
#ifndef TW_TESTS_E2E_AGENT_CONVERSATION_E2E_H_
#define TW_TESTS_E2E_AGENT_CONVERSATION_E2E_H_

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include "agent_e2e.h"

namespace tw::e2e {

namespace fs = std::filesystem;
using std::chrono::seconds;

// Drives one daemon process from a test and observes it through the test server's control calls.
// SetUp prepares the server's data, the environment and a working folder. StartDaemon then
// launches the process and stores the id that Send and EndStreamAndReconnect address, so it has to
// run before either. Messages go out through Send, while the event helpers ask the server afresh
// on each call, which lets the Wait methods poll them. A test may point dir_ at another folder
// between starts.
class ConversationE2E : public AgentE2E {
 protected:
  void SetUp() override {
    AgentE2E::SetUp();
    Seed(R"({
      "accounts": [{"name": "acme", "kind": "organization", "members": [{"username": "alice", "role": "admin"}]}],
      "slices": [
        {"account": "acme", "name": "web", "included_paths": ["/acme/web", "/acme/api"]},
        {"account": "acme", "name": "other", "included_paths": ["/acme/other"]}
      ]
    })");
    // One file under each seeded path: the first two fall inside slice "web", the third only
    // inside "other", so its text should be absent from a "web" workspace.
    Commit({{"/acme/web/index.html", "<p>hi</p>\n"}, {"/acme/api/main.go", "package main\n"},
            {"/acme/other/secret.txt", "not in web\n"}});
    state_ = MakeDir("codex-state");
    // Set before any daemon starts, since a process gets its environment at launch.
    SetEnv("PATH", std::string(TW_CODEX_STANDIN_DIR) + ":/usr/bin:/bin");
    SetEnv("CODEX_STANDIN_STATE", state_.string());
    dir_ = MakeDir("daemon");
  }

  // A failed ASSERT here returns from this helper only; the calling test runs on unless it checks
  // for the failure itself.
  void StartDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"agent", "start", "--name", "conv-box"};
    args.insert(args.end(), extra.begin(), extra.end());
    // The new process starts before the assignment destroys the old AgentProcess, so stop the old
    // daemon first when reusing its folder.
    agent_ = StartAgent(args, {.cwd = dir_});
    ASSERT_TRUE(agent_->WaitOut(" online\n")) << agent_->Describe();
    // Read only after the online line, when the server has a record under this name.
    id_ = Record("conv-box")["id"].get<std::string>();
  }
  void Send(const Json& message) { Control("agent.send", {{"daemon_id", id_}, {"message", message}}); }
  // Ends the daemon's stream (as an outage would) and waits for the daemon
  // to register on a new one.
  bool EndStreamAndReconnect() {
    // Taken before the stream ends: a quick reconnect would otherwise already be in the count, and
    // the wait would time out.
    int64_t before = Record("conv-box").value("streams", int64_t{0});
    Control("agent.end_stream", {{"daemon_id", id_}, {"code", "UNAVAILABLE"}, {"message", "x"}});
    return AgentProcess::waitFor([&] { return Record("conv-box").value("streams", int64_t{0}) > before; },
                                 seconds(30));
  }
  void StartConversation(const std::string& conv, const std::string& role = "writer",
                         const std::string& slice = "web") {
    Send({{"start",
           {{"conversation_id", conv}, {"slice", {{"account", "acme"}, {"slice", slice}}}, {"title", "Fix " + conv},
            {"role", role}}}});
  }
  void UserMessage(const std::string& conv, const std::string& text, int64_t seq) {
    Send({{"user_message", {{"conversation_id", conv}, {"text", text}, {"seq", seq}}}});
  }
  // Every event the daemon sent for the conversation (durable ones in
  // client_seq order, then the unsequenced ones).
  std::vector<Json> Events(const std::string& conv) {
    Json e = Control("agent.events", {{"conversation_id", conv}});
    std::vector<Json> out(e["events"].begin(), e["events"].end());
    out.insert(out.end(), e["unsequenced"].begin(), e["unsequenced"].end());
    return out;
  }
  bool HasEvent(const std::string& conv, const std::string& type, const std::string& text) {
    for (const auto& ev : Events(conv)) {
      // The text matches as a substring, and an empty one matches every event of the type: "echo:
      // third" is found by "third" and by "".
      if (ev.value("type", "") == type && ev.value("text", "").find(text) != std::string::npos) return true;
    }
    return false;
  }
  bool WaitEvent(const std::string& conv, const std::string& type, const std::string& text,
                 std::chrono::milliseconds limit = seconds(30)) {
    return AgentProcess::waitFor([&] { return HasEvent(conv, type, text); }, limit);
  }
  int CountEvents(const std::string& conv, const std::string& type) {
    int n = 0;
    // The comparison adds 1 or 0.
    for (const auto& ev : Events(conv)) n += ev.value("type", "") == type;
    return n;
  }
  bool WaitStarted(const std::string& conv) {
    return AgentProcess::waitFor(
        [&] {
          Json c = Control("agent.conversations", {{"conversation_id", conv}});
          // A reply that is not an object counts as not started yet, so polling goes on.
          return c.is_object() && c["status"] == "active";
        },
        seconds(30));
  }
  std::vector<Json> KeysOf(const std::string& conv) {
    std::vector<Json> out;
    Json dump = Control("auth.dump");
    for (const auto& k : dump["api_keys"]) {
      // The whole name must match: "c1" finds "conv-c1" but not "conv-c10". Inactive keys are
      // returned too.
      if (k["name"] == "conv-" + conv) out.push_back(k);
    }
    return out;
  }
  int ActiveKeys(const std::string& conv) {
    int n = 0;
    for (const auto& k : KeysOf(conv)) n += k["active"].get<bool>();
    return n;
  }
  std::string Describe() {
    // Usable in a failure message even before a daemon was started.
    std::string out = agent_ ? agent_->Describe() : std::string();
    out += "--- events c1 ---\n" + Control("agent.events", {{"conversation_id", "c1"}}).dump() + "\n";
    std::error_code ec;
    if (fs::exists(state_ / "input.jsonl", ec)) out += "--- runtime input ---\n" + ReadFile(state_ / "input.jsonl");
    return out;
  }
  fs::path Conv(const std::string& conv) { return dir_ / "conversations" / conv; }

  fs::path state_, dir_;
  std::unique_ptr<AgentProcess> agent_;
  std::string id_;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_AGENT_CONVERSATION_E2E_H_
