#include "base/terminal_text.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(TerminalSafe, EscapesWhatActsOnTheScreen) {
  struct Case {
    const char* name;
    std::string in;
    std::string text;
    std::string line;
  };
  const Case kCases[] = {
      {"plain", "hello wörld", "hello wörld", "hello wörld"},
      {"newline and tab", "a\tb\nc", "a\tb\nc", "a\\tb\\nc"},
      {"carriage return", "ok\rfake", "ok\\rfake", "ok\\rfake"},
      {"escape sequence", "\x1b[2Jx", "\\x1b[2Jx", "\\x1b[2Jx"},
      {"bell and del", std::string("\x07\x7f", 2), "\\x07\\x7f", "\\x07\\x7f"},
      {"nul", std::string("a\0b", 3), "a\\x00b", "a\\x00b"},
      {"c1 csi", "\xc2\x9b" "31m", "\\u009b31m", "\\u009b31m"},
      {"invalid utf-8", "\xff\xfe", "\\xff\\xfe", "\\xff\\xfe"},
      {"bidi override", "a\xe2\x80\xae" "b", "a\\u202eb", "a\\u202eb"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.text, TerminalSafe(c.in));
    EXPECT_EQ(c.line, TerminalSafeLine(c.in));
  }
}

}  // namespace
}  // namespace tw
