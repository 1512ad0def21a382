// Agent conversations through `tw agent start` against the test server, with
// the stand-in runtime first on PATH: the start (child key, checkout,
// started), turns and their events, capture, cancel, close, reconcile and a
// restart that reloads conversations.
#include <sys/stat.h>

#include <filesystem>

#include "agent_e2e.h"
#include "harness/temp_dir.h"

namespace tw::e2e {
namespace {

namespace fs = std::filesystem;
using std::chrono::seconds;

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
    Commit({{"/acme/web/index.html", "<p>hi</p>\n"}, {"/acme/api/main.go", "package main\n"},
            {"/acme/other/secret.txt", "not in web\n"}});
    state_ = MakeDir("codex-state");
    SetEnv("PATH", std::string(TW_CODEX_STANDIN_DIR) + ":/usr/bin:/bin");
    SetEnv("CODEX_STANDIN_STATE", state_.string());
    dir_ = MakeDir("daemon");
  }

  void StartDaemon(const std::vector<std::string>& extra = {}) {
    std::vector<std::string> args = {"agent", "start", "--name", "conv-box"};
    args.insert(args.end(), extra.begin(), extra.end());
    agent_ = StartAgent(args, {.cwd = dir_});
    ASSERT_TRUE(agent_->WaitOut(" online\n")) << agent_->Describe();
    id_ = Record("conv-box")["id"].get<std::string>();
  }
  void Send(const Json& message) { Control("agent.send", {{"daemon_id", id_}, {"message", message}}); }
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
    for (const auto& ev : Events(conv)) n += ev.value("type", "") == type;
    return n;
  }
  bool WaitStarted(const std::string& conv) {
    return AgentProcess::waitFor(
        [&] {
          Json c = Control("agent.conversations", {{"conversation_id", conv}});
          return c.is_object() && c["status"] == "active";
        },
        seconds(30));
  }
  std::vector<Json> KeysOf(const std::string& conv) {
    std::vector<Json> out;
    Json dump = Control("auth.dump");
    for (const auto& k : dump["api_keys"]) {
      if (k["name"] == "conv-" + conv) out.push_back(k);
    }
    return out;
  }
  int ActiveKeys(const std::string& conv) {
    int n = 0;
    for (const auto& k : KeysOf(conv)) n += k["active"].get<bool>();
    return n;
  }
  std::string Describe() { return agent_ ? agent_->Describe() : std::string(); }
  fs::path Conv(const std::string& conv) { return dir_ / "conversations" / conv; }

  fs::path state_, dir_;
  std::unique_ptr<AgentProcess> agent_;
  std::string id_;
};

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

}  // namespace
}  // namespace tw::e2e
