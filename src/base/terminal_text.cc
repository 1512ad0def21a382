// Escaping of untrusted text for the terminal.
#include "base/terminal_text.h"

#include <fmt/format.h>

#include "base/text.h"

namespace tw {
namespace {

bool needsEscape(std::string_view s, bool line) {
  for (unsigned char c : s) {
    if (c < 0x20 || c >= 0x7f) {
      if (c >= 0x80) return true;  // decided by the full walk
      if (!line && (c == '\n' || c == '\t')) continue;
      return true;
    }
  }
  return false;
}

std::string escape(std::string_view s, bool line) {
  if (!needsEscape(s, line)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  while (!s.empty()) {
    DecodedRune d = DecodeRune(s);
    unsigned char b = static_cast<unsigned char>(s[0]);
    if (d.rune == kRuneError && d.size == 1 && b >= 0x80) {
      out += fmt::format("\\x{:02x}", b);
    } else if (d.rune == '\n' || d.rune == '\t' || d.rune == '\r') {
      if (line || d.rune == '\r') {
        out += d.rune == '\n' ? "\\n" : d.rune == '\t' ? "\\t" : "\\r";
      } else {
        out += static_cast<char>(d.rune);
      }
    } else if (d.rune < 0x20 || d.rune == 0x7f) {
      out += fmt::format("\\x{:02x}", static_cast<unsigned>(d.rune));
    } else if (d.rune >= 0x80 && d.rune < 0xa0) {
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    } else if (d.rune == 0x2028 || d.rune == 0x2029 || d.rune == 0x202e || d.rune == 0x202d ||
               d.rune == 0x202a || d.rune == 0x202b || d.rune == 0x202c ||
               (d.rune >= 0x2066 && d.rune <= 0x2069)) {
      // Line separators and bidirectional overrides can disguise what a
      // line says.
      out += fmt::format("\\u{:04x}", static_cast<unsigned>(d.rune));
    } else {
      out.append(s.substr(0, d.size));
    }
    s.remove_prefix(d.size);
  }
  return out;
}

}  // namespace

std::string TerminalSafe(std::string_view s) { return escape(s, false); }
std::string TerminalSafeLine(std::string_view s) { return escape(s, true); }

}  // namespace tw
