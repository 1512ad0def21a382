/*
 * Runs ShellWord over a table: a plain path, the empty text, blanks, a quote, characters special
 * to the shell, and UTF-8 bytes, which are outside the plain set.
 */
#include "base/shell_word.h"

#include <gtest/gtest.h>

namespace tw {
namespace {

TEST(ShellWord, Table) {
  struct Case {
    std::string_view in;
    std::string want;
  } cases[] = {
      {"/home/a/.tw/state.json", "/home/a/.tw/state.json"},
      {"", "''"},
      {"/home/my ws/.tw", "'/home/my ws/.tw'"},
      {"it's", "'it'\\''s'"},
      {"$HOME;rm -rf *`x`", "'$HOME;rm -rf *`x`'"},
      {"caf\xc3\xa9", "'caf\xc3\xa9'"},
  };
  for (const auto& c : cases) EXPECT_EQ(c.want, ShellWord(c.in)) << c.in;
}

}  // namespace
}  // namespace tw
