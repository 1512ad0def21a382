/*
 * Checks the escaping of control characters with tables of raw input and expected output. The
 * first test sends each input through both the multi-line and the one-line form, which differ on
 * newline and tab. The second runs the log filter on whole texts, then on every split into two
 * pieces.
 */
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
  // Some literals are split, as in "\x9b" "31m", because a hex escape would otherwise take in the
  // digits after it. The nul case passes its length, or the string would end at the zero byte.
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

TEST(TerminalLogFilter, KeepsColoursAndEscapesOtherSequencesAcrossPieces) {
  struct Case {
    const char* name;
    std::string in;
    std::string want;
  };
  const Case kCases[] = {
      {"colours stay", "\x1b[1;31merror\x1b[0m: x\n", "\x1b[1;31merror\x1b[0m: x\n"},
      {"colon form stays", "\x1b[38:5:196mred", "\x1b[38:5:196mred"},
      {"clear screen", "\x1b[2Jx", "\\x1b[2Jx"},
      {"window title", "\x1b]0;pwned\x07ok", "\\x1b]0;pwned\\x07ok"},
      {"clipboard", "\x1b]52;c;aGk=\x1b\\", "\\x1b]52;c;aGk=\\x1b\\"},
      {"unfinished at the end", "ok\x1b[31", "ok\\x1b[31"},
      {"lone escape at the end", "ok\x1b", "ok\\x1b"},
      {"tabs and newlines", "a\tb\r\n", "a\tb\\r\n"},
      {"utf-8", "h\xc3\xa9 \xe2\x82\xac", "h\xc3\xa9 \xe2\x82\xac"},
      {"cut utf-8 at the end", "a\xe2\x82", "a\\xe2\\x82"},
      {"overlong parameters", "\x1b[" + std::string(70, '1') + "m", "\\x1b[" + std::string(70, '1') + "m"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.want, TerminalSafeLog(c.in));
    // Split anywhere, the output is the same.
    for (size_t cut = 0; cut <= c.in.size(); ++cut) {
      // A fresh filter for each cut, so nothing held back carries over. Cutting "\x1b[0m" after
      // the "[" makes the first Feed hold both bytes and the second release the whole sequence;
      // what never completes comes out escaped from Finish.
      TerminalLogFilter f;
      std::string got = f.Feed(c.in.substr(0, cut));
      got += f.Feed(c.in.substr(cut));
      got += f.Finish();
      EXPECT_EQ(c.want, got) << "cut at " << cut;
    }
  }
}

}  // namespace
}  // namespace tw
