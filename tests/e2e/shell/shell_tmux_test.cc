// tw shell as a person meets it: bash under tmux runs it on a real
// terminal; keys are sent and the screen is read.
#include <signal.h>

#include <fstream>
#include <thread>

#include "e2e/shell/shell_e2e.h"
#include "harness/temp_dir.h"
#include "harness/tmux_session.h"

namespace tw::e2e {
namespace {

using namespace std::chrono_literals;

class ShellTmuxE2E : public ShellE2E {
 protected:
  void SetUp() override {
    if (!TmuxSession::Available()) GTEST_SKIP() << "tmux is not installed";
    ShellE2E::SetUp();
  }

  // bash in a tmux window of 100 x 30, `tw` on PATH, the terminal's
  // settings written to before.txt.
  void StartShell() {
    auto bin = MakeDir("bin");
    std::filesystem::create_symlink(TwBinary(), bin / "tw");
    std::string rc = "PS1='READY$ '\nexport HOME='" + home().string() + "' PATH='" + bin.string() + ":" +
                     Env()["PATH"] + "'\n";
    for (const auto& [k, v] : Env()) {
      if (k.rfind("TW_", 0) == 0) rc += "export " + k + "='" + v + "'\n";
    }
    rc += "cd '" + home().string() + "'\nstty -a > before.txt\n";
    WriteFile(home() / "rc.bash", rc);
    t_ = std::make_unique<TmuxSession>(home() / ".tmux-sock", Env());
    ASSERT_TRUE(t_->Start("bash --noprofile --rcfile '" + (home() / "rc.bash").string() + "' -i", 100, 30));
    ASSERT_TRUE(t_->WaitScreen("READY$")) << t_->Screen();
  }

  std::string Screen() { return t_->Screen(); }
  std::string Line(int row) { return t_->Line(row); }
  bool WaitScreen(const std::string& text) { return t_->WaitScreen(text); }
  bool WaitLast(const std::string& want) { return t_->WaitLast(want); }
  void Keys(const std::string& text) { t_->Keys(text); }
  void Key(const std::string& key) { t_->Key(key); }
  std::string ScrollRegion() { return t_->ScrollRegion(); }

  std::unique_ptr<TmuxSession> t_;
};

std::string shortID(const std::string& id) { return id.substr(7, 12); }
std::string trimRight(std::string s) {
  while (!s.empty() && s.back() == ' ') s.pop_back();
  return s;
}
// stty -a without its first line (speed, rows and columns).
std::string settings(const std::filesystem::path& p) {
  std::string s = ReadFile(p);
  auto nl = s.find('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

TEST_F(ShellTmuxE2E, EditsCompletesAndLeavesTheTerminalAsItWas) {
  std::string head = Commit({{"/zorn/docs/readme.md", "hello readme\n"},
                             {"/zorn/docs/reports/q1.txt", "q1"},
                             {"/zorn/notes.txt", "n"}});
  StartShell();
  Keys("tw shell; echo EXIT=$?; stty -a > after.txt");
  Key("Enter");
  ASSERT_TRUE(WaitLast("tw />")) << Screen();
  // The sticky header above a scrolling region from the fourth row.
  EXPECT_EQ("Tarnwick shell  slice: zorn:home  commit: " + shortID(head) + "  mode: mutable", trimRight(Line(0)));
  EXPECT_EQ("cwd: /  root: /  help: type help, exit to quit", trimRight(Line(1)));
  EXPECT_EQ(std::string(72, '-'), trimRight(Line(2)));
  EXPECT_EQ("3 29", ScrollRegion());

  Keys("pw");
  Key("Tab");
  ASSERT_TRUE(WaitLast("tw /> pwd")) << Screen();
  Key("Enter");
  ASSERT_TRUE(WaitLast("tw />")) << Screen();

  // Several candidates are listed and their common prefix kept; one
  // completes the word.
  Keys("cat zorn/docs/r");
  Key("Tab");
  ASSERT_TRUE(WaitScreen("reports/")) << Screen();
  ASSERT_TRUE(WaitLast("tw /> cat zorn/docs/re")) << Screen();
  EXPECT_NE(std::string::npos, Screen().find("readme.md")) << Screen();
  Keys("a");
  Key("Tab");
  ASSERT_TRUE(WaitLast("tw /> cat zorn/docs/readme.md")) << Screen();
  Key("Enter");
  ASSERT_TRUE(WaitScreen("hello readme")) << Screen();
  ASSERT_TRUE(WaitLast("tw />")) << Screen();

  // History, then Ctrl-C drops the line without running it.
  Key("Up");
  ASSERT_TRUE(WaitLast("tw /> cat zorn/docs/readme.md")) << Screen();
  Key("C-u");
  Keys("pwd now");
  Key("C-c");
  ASSERT_TRUE(WaitLast("tw />")) << Screen();
  EXPECT_EQ(std::string::npos, Screen().find("usage: pwd")) << Screen();

  // Typed non-ASCII text arrives whole; the header shows the new head.
  Keys("write zorn/caf\xc3\xa9.txt d\xc3\xa9j\xc3\xa0 vu");
  Key("Enter");
  ASSERT_TRUE(WaitScreen("ok wrote through changeset")) << Screen();
  EXPECT_EQ("d\xc3\xa9j\xc3\xa0 vu", HeadData("/zorn/caf\xc3\xa9.txt"));
  ASSERT_NE(head, Content().Head());
  ASSERT_TRUE(WaitScreen("commit: " + shortID(Content().Head()))) << Screen();

  // A resize redraws the header over the new height.
  t_->Run({"resize-window", "-t", "t", "-x", "90", "-y", "24"});
  for (int i = 0; i < 100 && ScrollRegion() != "3 23"; i++) std::this_thread::sleep_for(50ms);
  EXPECT_EQ("3 23", ScrollRegion());
  EXPECT_TRUE(HasPrefix(Line(0), "Tarnwick shell")) << Screen();

  // Ctrl-D leaves with success and the terminal as it was.
  Key("C-d");
  ASSERT_TRUE(WaitScreen("EXIT=0")) << Screen();
  ASSERT_TRUE(WaitLast("READY$")) << Screen();
  for (int i = 0; i < 100 && !std::filesystem::exists(home() / "after.txt"); i++) std::this_thread::sleep_for(50ms);
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(settings(home() / "before.txt"), settings(home() / "after.txt"));
  EXPECT_EQ("0 23", ScrollRegion());
}

// A name with blanks completes escaped, and the completed line runs as
// typed: the tokenizer reads the escapes back.
TEST_F(ShellTmuxE2E, CompletesNamesWithBlanksAsTheyAreTyped) {
  Commit({{"/zorn/my notes/read me.md", "hello spaces\n"}, {"/zorn/my notes/it's.txt", "quoted\n"}});
  StartShell();
  Keys("tw shell");
  Key("Enter");
  ASSERT_TRUE(WaitLast("tw />")) << Screen();
  Keys("cat zorn/my");
  Key("Tab");
  ASSERT_TRUE(WaitLast("tw /> cat zorn/my\\ notes/")) << Screen();
  Keys("r");
  Key("Tab");
  ASSERT_TRUE(WaitLast("tw /> cat zorn/my\\ notes/read\\ me.md")) << Screen();
  Key("Enter");
  ASSERT_TRUE(WaitScreen("hello spaces")) << Screen();
  ASSERT_TRUE(WaitLast("tw />")) << Screen();
  // A partial word typed in quotes completes too.
  Keys("cat 'zorn/my notes/it");
  Key("Tab");
  ASSERT_TRUE(WaitLast("tw /> cat zorn/my\\ notes/it\\'s.txt")) << Screen();
  Key("Enter");
  ASSERT_TRUE(WaitScreen("quoted")) << Screen();
  ASSERT_TRUE(WaitLast("tw />")) << Screen();
  Key("C-d");
  ASSERT_TRUE(WaitScreen("READY$")) << Screen();
}

// Tab inside an open quote with several names: the word grows to what they
// share, written escaped, and the names are listed; the line still runs.
TEST_F(ShellTmuxE2E, CompletesInsideAnOpenQuote) {
  Commit({{"/zorn/my notes/read me.md", "hello me\n"}, {"/zorn/my notes/read us.md", "hello us\n"}});
  StartShell();
  Keys("tw shell");
  Key("Enter");
  ASSERT_TRUE(WaitLast("tw />")) << Screen();
  Keys("cat 'zorn/my notes/r");
  Key("Tab");
  // The screen's line ends at the escaped blank (its trailing space trimmed).
  ASSERT_TRUE(WaitLast("tw /> cat zorn/my\\ notes/read\\")) << Screen();
  ASSERT_TRUE(WaitScreen("read me.md  read us.md")) << Screen();
  Keys("u");
  Key("Tab");
  ASSERT_TRUE(WaitLast("tw /> cat zorn/my\\ notes/read\\ us.md")) << Screen();
  Key("Enter");
  ASSERT_TRUE(WaitScreen("hello us")) << Screen();
  ASSERT_TRUE(WaitLast("tw />")) << Screen();
  Key("C-d");
  ASSERT_TRUE(WaitScreen("READY$")) << Screen();
}

// The pid of the one child of the pane's shell (the running tw), or 0.
pid_t paneChild(TmuxSession& t) {
  std::string shell = TrimSpace(t.Run({"display-message", "-p", "-t", "t", "#{pane_pid}"}).out);
  std::ifstream children("/proc/" + shell + "/task/" + shell + "/children");
  long pid = 0;
  children >> pid;
  return static_cast<pid_t>(pid);
}

TEST_F(ShellTmuxE2E, EndedBySignalTheTerminalIsPutBack) {
  Commit({{"/zorn/a", "a"}});
  // A publication that does not come keeps `write` waiting.
  Control("changeset.behaviour", {{"publish_polls", 1000000}});
  SetEnv("TW_TEST_WAIT_SCALE", "1");
  StartShell();
  for (int sig : {SIGTERM, SIGINT}) {
    SCOPED_TRACE(sig);
    std::string mark = "EXIT" + std::to_string(sig) + "=";
    Keys("tw shell; echo " + mark + "$?; stty -a > after.txt");
    Key("Enter");
    ASSERT_TRUE(WaitLast("tw />")) << Screen();
    EXPECT_EQ("3 29", ScrollRegion());
    if (sig == SIGINT) {
      // At the prompt Ctrl-C only drops the line; while a command runs it
      // ends the shell.
      Keys("pwd x");
      Key("C-c");
      ASSERT_TRUE(WaitScreen("^C")) << Screen();
      Keys("write /zorn/b x");
      Key("Enter");
      ASSERT_TRUE(server().journal().WaitFor("ChangesetService/SubmitChangeset", 1, std::chrono::seconds(10)));
    }
    pid_t pid = paneChild(*t_);
    ASSERT_GT(pid, 0);
    ::kill(pid, sig);
    if (sig == SIGINT) {
      // bash drops the rest of a command line whose command an interrupt ended.
      ASSERT_TRUE(WaitLast("READY$")) << Screen();
      Keys("stty -a > after.txt");
      Key("Enter");
    } else {
      ASSERT_TRUE(WaitScreen(mark + std::to_string(128 + sig))) << Screen();
    }
    ASSERT_TRUE(WaitLast("READY$")) << Screen();
    EXPECT_EQ("0 29", ScrollRegion());
    for (int i = 0; i < 100 && !std::filesystem::exists(home() / "after.txt"); i++) std::this_thread::sleep_for(50ms);
    std::this_thread::sleep_for(100ms);
    EXPECT_EQ(ReadFile(home() / "before.txt"), ReadFile(home() / "after.txt"));
    std::filesystem::remove(home() / "after.txt");
  }
}

TEST_F(ShellTmuxE2E, ReadOnlyWholeTreeHeader) {
  SetEnv("TW_TOKEN", "tok-n");
  std::string head = Commit({{"/acme/docs/x", "x"}});
  StartShell();
  Keys("tw shell; echo EXIT=$?");
  Key("Enter");
  ASSERT_TRUE(WaitLast("tw />")) << Screen();
  EXPECT_EQ("Tarnwick shell  slice: global root  commit: " + shortID(head) + "  mode: read-only", trimRight(Line(0)));
  Keys("mkdir /acme/d");
  Key("Enter");
  ASSERT_TRUE(WaitScreen("error: mutations are unavailable in this shell scope")) << Screen();
  Keys("exit");
  Key("Enter");
  ASSERT_TRUE(WaitScreen("EXIT=0")) << Screen();
  EXPECT_EQ("0 29", ScrollRegion());
}

}  // namespace
}  // namespace tw::e2e
