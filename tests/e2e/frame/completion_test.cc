// Completion as a person meets it: an interactive bash with bash-completion
// under tmux sources `tw completion bash`, a partial command is typed, Tab is
// pressed and the screen is read.
#include "frame_e2e.h"

#include "harness/tmux_session.h"

namespace tw::e2e {
namespace {

constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

class CompletionE2E : public FrameE2E {
 protected:
  void SetUp() override {
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    if (!std::filesystem::exists(kBashCompletion)) GTEST_SKIP() << "bash-completion is not installed";
  }

  // Starts bash in a wide tmux window, with `tw` on PATH and its completion
  // sourced, in `dir`.
  void StartShell(const std::filesystem::path& dir) {
    auto bin = MakeDir("bin");
    std::filesystem::create_symlink(TwBinary(), bin / "tw");
    std::string rc =
        "PS1='READY$ '\n"
        "export HOME='" + home().string() + "' PATH='" + bin.string() + ":" + Env()["PATH"] + "'\n";
    for (const auto& [k, v] : Env()) {
      if (k.rfind("TW_", 0) == 0) rc += "export " + k + "='" + v + "'\n";
    }
    rc += "bind 'set bell-style none'\n"
          "source " + std::string(kBashCompletion) + "\n"
          "source <(tw completion bash)\n"
          "cd '" + dir.string() + "'\n";
    WriteFile(home() / "rc.bash", rc);
    tmux_ = std::make_unique<TmuxSession>(home() / ".tmux-sock", Env());
    ASSERT_TRUE(tmux_->Start("bash --noprofile --rcfile '" + (home() / "rc.bash").string() + "' -i", 200, 50));
    ASSERT_TRUE(WaitScreen("READY$")) << Screen();
  }

  std::string Screen() { return tmux_->Screen(); }
  bool WaitScreen(const std::string& text) { return tmux_->WaitScreen(text); }
  // Clears the input line, types `text` and presses Tab `tabs` times.
  void Type(const std::string& text, int tabs) {
    tmux_->Key("C-u");
    tmux_->Keys(text);
    for (int i = 0; i < tabs; i++) tmux_->Key("Tab");
  }
  // Waits until the input line reads `want`.
  void ExpectLine(const std::string& want) { EXPECT_TRUE(tmux_->WaitLast(want)) << Screen(); }

  // A command of the tree whose first argument the server completes: the
  // placeholder is exactly "changeset", or contains "slice".
  std::string CommandWithFirstArg(bool changeset) {
    auto doc = ParseJSON(Tw({"schema"}).out);
    if (!doc) return "";
    for (const auto& e : (*doc)["commands"]) {
      std::string use = e["use"];
      auto open = use.find_first_of("<[");
      if (open == std::string::npos) continue;
      auto close = use.find_first_of(">]", open);
      std::string first = use.substr(open + 1, close - open - 1);
      bool match = changeset ? first == "changeset" : first.find("slice") != std::string::npos;
      if (match) return use.substr(3, open - 4);
    }
    return "";
  }

  std::unique_ptr<TmuxSession> tmux_;
};

TEST_F(CompletionE2E, CommandWordsFlagsAndTopics) {
  StartShell(home());
  Type("tw ver", 1);
  ExpectLine("READY$ tw version");
  Type("tw rpc l", 1);
  ExpectLine("READY$ tw rpc list");
  Type("tw help exi", 1);
  ExpectLine("READY$ tw help exit-codes");
  Type("tw version --form", 1);
  ExpectLine("READY$ tw version --format");
  Type("tw alias del", 1);
  ExpectLine("READY$ tw alias delete");
  // Two candidates: the second Tab lists both.
  Type("tw rpc ", 2);
  ASSERT_TRUE(WaitScreen("call")) << Screen();
  std::string screen = Screen();
  EXPECT_NE(std::string::npos, screen.find("list")) << screen;
}

TEST_F(CompletionE2E, SliceCandidatesFromTheServer) {
  std::string cmd = CommandWithFirstArg(false);
  if (cmd.empty()) GTEST_SKIP() << "no command in this build takes a slice as its first argument yet";
  auto& s = StartServer();
  s.model().AddUser({.username = "alice", .token = "tok-alice"});
  s.model().PutAccount({.name = "acme", .kind = "organization"});
  s.model().SetMembership("acme", "user_alice", "writer");
  s.model().PutSlice({.account = "acme", .name = "web"});
  s.model().PutSlice({.account = "acme", .name = "gone", .archived = true});
  // Candidates without a common prefix: a Tab that inserts one would need a
  // third Tab before bash lists them.
  testserver::Account zeta;
  zeta.name = "zeta";
  zeta.kind = "organization";
  s.model().PutAccount(zeta);
  s.model().SetMembership("zeta", "user_alice", "writer");
  testserver::Slice ops;
  ops.account = "zeta";
  ops.name = "ops";
  s.model().PutSlice(ops);
  SignIn("tok-alice");
  StartShell(home());
  Type("tw " + cmd + " acme/w", 1);
  ExpectLine("READY$ tw " + cmd + " acme/web");
  // Typed inside an open quote, the word completes and the quote closes.
  Type("tw " + cmd + " 'acme/w", 1);
  ExpectLine("READY$ tw " + cmd + " 'acme/web'");
  Type("tw " + cmd + " \"acme/w", 1);
  ExpectLine("READY$ tw " + cmd + " \"acme/web\"");
  Type("tw " + cmd + " ", 3);
  ASSERT_TRUE(WaitScreen("alice/home")) << Screen();
  EXPECT_NE(std::string::npos, Screen().find("acme/web"));
  EXPECT_NE(std::string::npos, Screen().find("zeta/ops"));
  EXPECT_EQ(std::string::npos, Screen().find("acme/gone"));
}

TEST_F(CompletionE2E, ChangesetCandidatesFromTheActiveTree) {
  std::string cmd = CommandWithFirstArg(true);
  if (cmd.empty()) GTEST_SKIP() << "no command in this build takes a changeset as its first argument yet";
  auto& s = StartServer();
  s.model().AddUser({.username = "alice", .token = "tok-alice"});
  SignIn("tok-alice");
  ASSERT_TRUE(s.Control("changeset.put_stack", Json::parse(R"({
      "id": "stk_1", "authoringSlice": {"account": "alice", "slice": "home"},
      "entries": [{"changesetId": "cs_aaaa1111bbbb", "changeset": {"title": "First"}},
                  {"changesetId": "cs_abcd2222cccc", "changeset": {"title": "Second"}}]})")));
  auto ws = MakeDir("ws");
  WriteFile(ws / ".tw/slice.json", R"({"account":"alice","slice":"home","slice_id":"s1"})");
  WriteFile(ws / ".tw/state.json", R"({"current_changeset_id":"cs_aaaa1111bbbb","active_stack_id":"stk_1"})");
  StartShell(ws);
  Type("tw " + cmd + " aaa", 1);
  ExpectLine("READY$ tw " + cmd + " aaaa1111bb");
  Type("tw " + cmd + " a", 2);
  ASSERT_TRUE(WaitScreen("abcd2222cc")) << Screen();
  EXPECT_NE(std::string::npos, Screen().find("aaaa1111bb"));
}

}  // namespace
}  // namespace tw::e2e
