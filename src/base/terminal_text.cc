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

// A colour or style sequence ESC [ [0-9;:]* m starting at `i`: its length,
// 0 when the bytes there are something else, -1 when the text ends inside
// what could still become one.
constexpr size_t kMaxStyleSequence = 64;
long styleSequence(std::string_view s, size_t i) {
  if (i + 1 >= s.size()) return -1;
  if (s[i + 1] != '[') return 0;
  for (size_t j = i + 2; j < s.size(); ++j) {
    if (j - i >= kMaxStyleSequence) return 0;
    char c = s[j];
    if (c == 'm') return static_cast<long>(j - i + 1);
    if (!((c >= '0' && c <= '9') || c == ';' || c == ':')) return 0;
  }
  return s.size() - i >= kMaxStyleSequence ? 0 : -1;
}

// Where an unfinished UTF-8 character at the end of the text begins, or the
// text's size.
size_t unfinishedRune(std::string_view s) {
  for (size_t back = 1; back <= 3 && back <= s.size(); ++back) {
    unsigned char b = static_cast<unsigned char>(s[s.size() - back]);
    if (b >= 0x80 && b < 0xc0) continue;  // continuation byte
    size_t want = b >= 0xf0 && b < 0xf8 ? 4 : b >= 0xe0 ? 3 : b >= 0xc0 ? 2 : 1;
    return want > back ? s.size() - back : s.size();
  }
  return s.size();
}

}  // namespace

std::string TerminalLogFilter::Feed(std::string_view piece) {
  std::string data = std::move(held_);
  held_.clear();
  data.append(piece);
  std::string_view s = data;
  std::string out;
  out.reserve(s.size());
  size_t start = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] != '\x1b') continue;
    long n = styleSequence(s, i);
    if (n == 0) continue;  // escaped with the text around it
    out += escape(s.substr(start, i - start), false);
    if (n < 0) {
      held_ = std::string(s.substr(i));
      return out;
    }
    out.append(s.substr(i, static_cast<size_t>(n)));
    i += static_cast<size_t>(n) - 1;
    start = i + 1;
  }
  std::string_view rest = s.substr(start);
  size_t cut = unfinishedRune(rest);
  out += escape(rest.substr(0, cut), false);
  held_ = std::string(rest.substr(cut));
  return out;
}

std::string TerminalLogFilter::Finish() {
  std::string out = escape(held_, false);
  held_.clear();
  return out;
}

std::string TerminalSafeLog(std::string_view s) {
  TerminalLogFilter f;
  std::string out = f.Feed(s);
  return out + f.Finish();
}

std::string TerminalSafe(std::string_view s) { return escape(s, false); }
std::string TerminalSafeLine(std::string_view s) { return escape(s, true); }

}  // namespace tw
