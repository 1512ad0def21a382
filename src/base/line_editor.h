// The interactive line editor: a prompt, an in-memory history and Tab
// completion on a terminal, over libedit (linked from its static archive so
// that starting tw loads no further shared library).
//
//   LineEditor::Options o;
//   o.complete = [](const std::string& before) { return candidates; };
//   auto ed = LineEditor::Open(o);
//   std::string line;
//   auto got = (*ed)->ReadLine("tw> ", &line);   // Line, EndOfInput, Interrupted
//
// Typed text is UTF-8 whatever the locale says: the editor switches the
// character type to UTF-8 while it is open, so "é" is one character, not
// two dropped bytes. Ctrl-C at the prompt drops the line (Interrupted);
// Ctrl-D on an empty line is EndOfInput. Closing puts the terminal's mode
// and the locale back.
#ifndef TW_BASE_LINE_EDITOR_H_
#define TW_BASE_LINE_EDITOR_H_

#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/result.h"

namespace tw {

// What one Tab does with the completer's candidates (each a whole
// replacement of the text before the cursor).
struct CompletionPlan {
  // Replace the text before the cursor with `text` (one candidate, or the
  // candidates' common prefix when it is longer than what was typed).
  bool replace = false;
  std::string text{};
  // Several candidates: what to list under the line (the last path segment
  // or word of each), in the candidates' order.
  std::vector<std::string> list{};
};
// What a line means (its words as they read back), for comparing a typed
// line with candidates written another way: 'a b, "a b and a\ b are one
// word. Without one, lines compare as typed.
using LineMeaning = std::function<std::string(std::string_view line)>;
// Several candidates replace the typed text with their common prefix when
// it means more than what was typed, and what it means begins every
// candidate's meaning.
CompletionPlan PlanCompletion(std::string_view before, const std::vector<std::string>& candidates,
                              const LineMeaning& meaning = nullptr);

// The longest common prefix, never ending inside a UTF-8 character.
std::string CommonPrefix(const std::vector<std::string>& texts);

// The listed items laid out in columns for a terminal `width` cells wide,
// each line ending in a line feed. Items are shown escaped.
std::string ColumnList(const std::vector<std::string>& items, int width);

class LineEditor {
 public:
  using Completer = std::function<std::vector<std::string>(const std::string& before)>;
  struct Options {
    int inFd = 0;
    int outFd = 1;
    Completer complete{};
    LineMeaning meaning{};
    // Called after the terminal changed size, before the line is redrawn.
    std::function<void()> onResize{};
  };
  enum class Read { Line, EndOfInput, Interrupted };

  // Fails when the descriptors are not terminals or libedit cannot start.
  static Result<std::unique_ptr<LineEditor>> Open(Options opts);
  ~LineEditor();
  LineEditor(const LineEditor&) = delete;
  LineEditor& operator=(const LineEditor&) = delete;

  // One line without its line feed. A failed read of the terminal is an
  // error.
  Result<Read> ReadLine(const std::string& prompt, std::string* line);
  void AddHistory(const std::string& line);
  // Puts the terminal and the locale back; the destructor does it too.
  void Close();

  struct Impl;

 private:
  explicit LineEditor(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// While it lives, a signal that ends the process (SIGINT outside a read of
// the line editor, SIGTERM, SIGHUP, SIGQUIT) first puts the terminal mode of
// `fd` back as it was when the guard was made and writes the current
// restore text (such as a scrolling-region reset) to `outFd`, then ends the
// process as the signal would have. One guard at a time.
class TerminalRestoreGuard {
 public:
  TerminalRestoreGuard(int fd, int outFd);
  ~TerminalRestoreGuard();
  TerminalRestoreGuard(const TerminalRestoreGuard&) = delete;
  TerminalRestoreGuard& operator=(const TerminalRestoreGuard&) = delete;
  // What to write on such a signal (at most 63 bytes; empty: nothing).
  void SetRestoreText(std::string_view text);
};

}  // namespace tw

#endif  // TW_BASE_LINE_EDITOR_H_
