/*
 * Quotes text for a POSIX shell: a word of plain characters passes through, anything else is
 * wrapped in single quotes.
 */
#include "base/shell_word.h"

#include <algorithm>

namespace tw {

std::string ShellWord(std::string_view s) {
  auto plain = [](char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
           std::string_view("/._-+:,=@%").find(c) != std::string_view::npos;
  };
  // The empty text needs quotes too, or its word would vanish.
  if (!s.empty() && std::all_of(s.begin(), s.end(), plain)) return std::string(s);
  std::string out = "'";
  for (char c : s) {
    if (c == '\'') {
      out += "'\\''";
    } else {
      out += c;
    }
  }
  out += '\'';
  return out;
}

}  // namespace tw
