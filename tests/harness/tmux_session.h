// A program on a real terminal: a tmux server of its own (socket in a
// folder the test owns) runs one window; keys are sent and the screen is
// read back as text.
//
//   TmuxSession t(home / ".tmux-sock", env);
//   t.Start("bash --noprofile --rcfile rc.bash -i", 100, 30);
//   t.Keys("tw ver"); t.Key("Tab");
//   EXPECT_TRUE(t.WaitLast("READY$ tw version")) << t.Screen();
#ifndef TW_TESTS_HARNESS_TMUX_SESSION_H_
#define TW_TESTS_HARNESS_TMUX_SESSION_H_

#include <filesystem>
#include <string>
#include <vector>

#include "harness/process.h"

namespace tw::e2e {

// The program's full path on PATH, or "" when it is not there.
std::string FindOnPath(const std::string& program);

class TmuxSession {
 public:
  // `env` is the whole environment of the tmux commands (TERM is set to
  // xterm); tmux runs in UTF-8 mode.
  TmuxSession(std::filesystem::path socket, EnvMap env);
  ~TmuxSession();  // stops the tmux server when it was started

  static bool Available() { return !FindOnPath("tmux").empty(); }

  // Starts the session "t" running `command` in a window of that size.
  bool Start(const std::string& command, int width, int height);
  RunResult Run(std::vector<std::string> args);

  std::string Screen();
  std::string Line(int row);
  // The last line that is not blank, without trailing spaces.
  std::string LastLine();
  // Poll the screen (at most 10 s).
  bool WaitScreen(const std::string& text);
  bool WaitLast(const std::string& want);

  void Keys(const std::string& literal);  // typed as they are
  void Key(const std::string& name);      // a key name: Tab, Enter, C-c, Up
  // "#{scroll_region_upper} #{scroll_region_lower}" of the pane.
  std::string ScrollRegion();

 private:
  std::string tmux_;
  std::filesystem::path socket_;
  EnvMap env_;
  bool started_ = false;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_TMUX_SESSION_H_
