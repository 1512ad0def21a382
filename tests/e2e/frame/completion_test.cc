// Completion as a person meets it: an interactive bash with bash-completion
// under tmux sources `tw completion bash`, a partial command is typed, Tab is
// pressed and the screen is read.
#include "frame_e2e.h"

#include <unistd.h>

#include <thread>

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

constexpr const char* kBashCompletion = "/usr/share/bash-completion/bash_completion";

std::string which(const std::string& program) {
  const char* path = std::getenv("PATH");
  std::string rest = path ? path : "/usr/bin:/bin";
  size_t start = 0;
  while (start <= rest.size()) {
    size_t colon = rest.find(':', start);
    std::string dir = rest.substr(start, colon == std::string::npos ? std::string::npos : colon - start);
    std::string candidate = dir + "/" + program;
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    if (colon == std::string::npos) break;
    start = colon + 1;
  }
  return "";
}

class CompletionE2E : public FrameE2E {
 protected:
  void SetUp() override {
    tmux_ = which("tmux");
    if (tmux_.empty()) GTEST_SKIP() << "tmux is not installed";
    if (!std::filesystem::exists(kBashCompletion)) GTEST_SKIP() << "bash-completion is not installed";
  }
  void TearDown() override {
    if (started_) tmux({"kill-server"});
  }

  RunResult tmux(std::vector<std::string> args) {
    Command cmd;
    cmd.program = tmux_;
    args.insert(args.begin(), {"-S", (home() / ".tmux-sock").string()});
    cmd.args = args;
    cmd.env = Env();
    cmd.env["TERM"] = "xterm";
    cmd.timeout = 10s;
    auto r = RunCommand(cmd);
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : RunResult{};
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
    RunResult r = tmux({"new-session", "-d", "-s", "t", "-x", "200", "-y", "50",
                        "bash --noprofile --rcfile '" + (home() / "rc.bash").string() + "' -i"});
    ASSERT_EQ(0, r.exitCode) << r.Describe();
    started_ = true;
    ASSERT_TRUE(WaitScreen("READY$")) << Screen();
  }

  std::string Screen() { return tmux({"capture-pane", "-p", "-t", "t"}).out; }
  // Polls the screen until it shows `text` (at most 10 s).
  bool WaitScreen(const std::string& text) {
    for (int i = 0; i < 200; i++) {
      if (Screen().find(text) != std::string::npos) return true;
      std::this_thread::sleep_for(50ms);
    }
    return false;
  }
  // The last non-empty line of the screen.
  std::string LastLine() {
    std::string s = Screen();
    while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
    size_t nl = s.rfind('\n');
    return nl == std::string::npos ? s : s.substr(nl + 1);
  }
  // Clears the input line, types `text` and presses Tab `tabs` times.
  void Type(const std::string& text, int tabs) {
    tmux({"send-keys", "-t", "t", "C-u"});
    tmux({"send-keys", "-t", "t", "-l", text});
    for (int i = 0; i < tabs; i++) tmux({"send-keys", "-t", "t", "Tab"});
  }
  // Waits until the input line reads `want`.
  void ExpectLine(const std::string& want) {
    for (int i = 0; i < 200 && LastLine() != want; i++) std::this_thread::sleep_for(50ms);
    EXPECT_EQ(want, LastLine()) << Screen();
  }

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

  std::string tmux_;
  bool started_ = false;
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
