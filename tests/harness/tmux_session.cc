// The tmux session of terminal tests.
#include "harness/tmux_session.h"

#include <unistd.h>

#include <chrono>
#include <cstdlib>
#include <thread>

#include <gtest/gtest.h>

#include "base/strings.h"

namespace tw::e2e {

using namespace std::chrono_literals;

// Drives a terminal program through the tmux command line: every operation is a separate tmux
// client run against one private socket. Start creates the session "t", the name the later
// commands address, so it has to come before keys or screen reads. Run is the single path to tmux
// and records a test failure when the client cannot be run; the screen helpers work on the text it
// returns.
std::string FindOnPath(const std::string& program) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : Split(path != nullptr ? path : "/usr/bin:/bin", ":")) {
    std::string candidate = dir + "/" + program;
    // Empty entries are skipped: "/a::/b" tries /a and then /b.
    if (!dir.empty() && ::access(candidate.c_str(), X_OK) == 0) return candidate;
  }
  return "";
}

TmuxSession::TmuxSession(std::filesystem::path socket, EnvMap env)
    : tmux_(FindOnPath("tmux")), socket_(std::move(socket)), env_(std::move(env)) {
  env_["TERM"] = "xterm";
}

TmuxSession::~TmuxSession() {
  // The tmux server outlives the client that started it, so it has to be told to stop.
  if (started_) Run({"kill-server"});
}

RunResult TmuxSession::Run(std::vector<std::string> args) {
  Command cmd;
  cmd.program = tmux_;
  // These are options of tmux itself and must stand before the subcommand.
  args.insert(args.begin(), {"-u", "-S", socket_.string()});
  cmd.args = std::move(args);
  cmd.env = env_;
  cmd.timeout = 10s;
  auto r = RunCommand(cmd);
  EXPECT_TRUE(r) << r.error().Text();
  return r ? *r : RunResult{};
}

bool TmuxSession::Start(const std::string& command, int width, int height) {
  // Detached (-d), since the test process has no terminal to attach.
  RunResult r = Run({"new-session", "-d", "-s", "t", "-x", std::to_string(width), "-y", std::to_string(height),
                     command});
  started_ = r.exitCode == 0;
  EXPECT_EQ(0, r.exitCode) << r.Describe();
  return started_;
}

std::string TmuxSession::Screen() { return Run({"capture-pane", "-p", "-t", "t"}).out; }

// Rows count from 0; a row outside the captured text gives "".
std::string TmuxSession::Line(int row) {
  auto lines = Split(Screen(), "\n");
  return row >= 0 && row < static_cast<int>(lines.size()) ? lines[static_cast<size_t>(row)] : "";
}

std::string TmuxSession::LastLine() {
  std::string s = Screen();
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ')) s.pop_back();
  // For "a\nb  \n\n" the trimmed text is "a\nb", and the result is "b".
  size_t nl = s.rfind('\n');
  return nl == std::string::npos ? s : s.substr(nl + 1);
}

bool TmuxSession::WaitScreen(const std::string& text) {
  // 200 tries 50 ms apart make 10 s, plus the time the captures take.
  for (int i = 0; i < 200; i++) {
    if (Screen().find(text) != std::string::npos) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

bool TmuxSession::WaitLast(const std::string& want) {
  for (int i = 0; i < 200; i++) {
    if (LastLine() == want) return true;
    std::this_thread::sleep_for(50ms);
  }
  return false;
}

// With -l the text "Tab" is typed as three letters; Key leaves it out, so there it is the Tab key.
void TmuxSession::Keys(const std::string& literal) { Run({"send-keys", "-t", "t", "-l", literal}); }
void TmuxSession::Key(const std::string& name) { Run({"send-keys", "-t", "t", name}); }

std::string TmuxSession::ScrollRegion() {
  return TrimSpace(Run({"display-message", "-p", "-t", "t", "#{scroll_region_upper} #{scroll_region_lower}"}).out);
}

}  // namespace tw::e2e
