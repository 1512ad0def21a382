// The one way text from the server or other people reaches a terminal:
// control characters are shown as escapes instead of acting on the screen.
#ifndef TW_BASE_TERMINAL_TEXT_H_
#define TW_BASE_TERMINAL_TEXT_H_

#include <string>
#include <string_view>

namespace tw {

// Escapes what could move the cursor, change colours or rewrite the screen:
// C0 controls other than newline and tab, DEL, the C1 controls and bytes of
// invalid UTF-8 become \xHH or \uHHHH; printable text, newlines and tabs stay.
// Use it for multi-line text (descriptions, file lines, messages).
std::string TerminalSafe(std::string_view s);

// As TerminalSafe, but newline, carriage return and tab are escaped too
// (\n, \r, \t): for one table cell or one line of output (names, titles,
// paths).
std::string TerminalSafeLine(std::string_view s);

// Log output of programs (check runs) for a terminal, piece by piece:
// colour and style sequences (ESC [ digits ; : m) are common there and
// stay; every other control sequence (titles, clipboard, cursor moves) is
// escaped as TerminalSafe does. A sequence or UTF-8 character split between
// two pieces is held back until the next piece.
class TerminalLogFilter {
 public:
  std::string Feed(std::string_view piece);
  // What is still held back, escaped.
  std::string Finish();

 private:
  std::string held_;
};

// One whole text through TerminalLogFilter.
std::string TerminalSafeLog(std::string_view s);

}  // namespace tw

#endif  // TW_BASE_TERMINAL_TEXT_H_
