// Running a program on a pseudo-terminal, for interactive paths: wait for a
// prompt, type an answer, read what was shown.
//
//   auto pty = PtySession::Start(cmd);
//   ASSERT_TRUE(pty) << pty.error().Text();
//   ASSERT_TRUE((*pty)->Expect("Title: ")) << (*pty)->Output();
//   (*pty)->SendLine("my change");
//   RunResult r = (*pty)->Wait();
#ifndef TW_TESTS_HARNESS_PTY_SESSION_H_
#define TW_TESTS_HARNESS_PTY_SESSION_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "harness/process.h"

namespace tw::e2e {

struct PtySize {
  unsigned short rows = 24;
  unsigned short cols = 80;
};

class PtySession {
 public:
  // Starts the command with standard input, output and error on a new
  // terminal. cmd.stdinData is ignored (use Send); cmd.timeout bounds the
  // whole session: past it the program is killed.
  static Result<std::unique_ptr<PtySession>> Start(const Command& cmd, PtySize size = {});
  ~PtySession();
  PtySession(const PtySession&) = delete;
  PtySession& operator=(const PtySession&) = delete;

  // Waits until `text` appears in the output after the previous match and
  // moves past it. False when the program ended or the time ran out first.
  bool Expect(std::string_view text, std::chrono::milliseconds timeout = std::chrono::seconds(10));
  // Writes to the terminal as typed keys ("\r" is Enter, "\x03" is Ctrl-C).
  Err Send(std::string_view keys);
  Err SendLine(std::string_view line) { return Send(std::string(line) + "\r"); }
  // Closes the terminal's input side as Ctrl-D at the start of a line does.
  Err SendEOF() { return Send("\x04"); }

  // Everything shown so far (terminal line endings "\r\n" kept).
  const std::string& Output() const { return output_; }
  // The output not yet consumed by Expect.
  std::string Unmatched() const { return output_.substr(matchPos_); }

  // Waits for the program to end (at most `timeout`, else it is killed) and
  // returns its exit and all its output in `out` (standard error included).
  RunResult Wait(std::chrono::milliseconds timeout = std::chrono::seconds(10));
  pid_t pid() const { return pid_; }

 private:
  PtySession() = default;
  // Reads what is available within `wait`; false once the terminal closed.
  bool pump(std::chrono::milliseconds wait);

  int master_ = -1;
  pid_t pid_ = -1;
  bool exited_ = false;
  int status_ = 0;
  bool closed_ = false;
  std::string output_;
  size_t matchPos_ = 0;
  std::chrono::steady_clock::time_point deadline_;
};

// The text with ANSI escape sequences removed and "\r\n" turned into "\n".
std::string PlainText(std::string_view terminalText);

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_PTY_SESSION_H_
