// Literals of the template language: quoted strings, characters and numbers
// read as Go reads them.
#include "textout/template_literal.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

#include "base/text.h"

namespace tw::textout::tmpl {

namespace {

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// One escape or rune of a quoted literal, as Go's strconv.UnquoteChar reads
// it. Returns false for a malformed escape.
bool UnquoteChar(std::string_view& s, char quote, std::string& out, char32_t* rune) {
  if (s.empty()) return false;
  if (s[0] != '\\') {
    DecodedRune d = DecodeRune(s);
    if (static_cast<unsigned char>(s[0]) == static_cast<unsigned char>(quote) && quote == '\'') return false;
    out.append(s.substr(0, d.size));
    if (rune) *rune = d.rune;
    s.remove_prefix(d.size);
    return true;
  }
  if (s.size() < 2) return false;
  char c = s[1];
  s.remove_prefix(2);
  char32_t r = 0;
  switch (c) {
    case 'a': r = '\a'; break;
    case 'b': r = '\b'; break;
    case 'f': r = '\f'; break;
    case 'n': r = '\n'; break;
    case 'r': r = '\r'; break;
    case 't': r = '\t'; break;
    case 'v': r = '\v'; break;
    case '\\': r = '\\'; break;
    case '\'':
    case '"':
      if (c != quote) return false;
      r = static_cast<char32_t>(c);
      break;
    case 'x':
    case 'u':
    case 'U': {
      size_t n = c == 'x' ? 2 : c == 'u' ? 4 : 8;
      if (s.size() < n) return false;
      uint32_t v = 0;
      for (size_t i = 0; i < n; ++i) {
        int h = hexValue(s[i]);
        if (h < 0) return false;
        v = v * 16 + static_cast<uint32_t>(h);
      }
      s.remove_prefix(n);
      if (c == 'x') {
        out.push_back(static_cast<char>(v));  // a single byte
        if (rune) *rune = v;
        return true;
      }
      if (v > kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) return false;
      r = v;
      break;
    }
    case '0': case '1': case '2': case '3': case '4': case '5': case '6': case '7': {
      if (s.size() < 2) return false;
      uint32_t v = static_cast<uint32_t>(c - '0');
      for (int i = 0; i < 2; ++i) {
        if (s[i] < '0' || s[i] > '7') return false;
        v = v * 8 + static_cast<uint32_t>(s[i] - '0');
      }
      if (v > 255) return false;
      s.remove_prefix(2);
      out.push_back(static_cast<char>(v));
      if (rune) *rune = v;
      return true;
    }
    default:
      return false;
  }
  AppendRune(out, r);
  if (rune) *rune = r;
  return true;
}

// Go's strconv.Unquote for "..." and `...`.
bool Unquote(std::string_view q, std::string& out) {
  if (q.size() < 2) return false;
  if (q.front() == '`') {
    for (char c : q.substr(1, q.size() - 2)) {
      if (c != '\r') out.push_back(c);
    }
    return true;
  }
  std::string_view s = q.substr(1, q.size() - 2);
  while (!s.empty()) {
    if (s[0] == '"' || s[0] == '\n') return false;
    if (!UnquoteChar(s, '"', out)) return false;
  }
  return true;
}

// Integers with Go's base prefixes (0x, 0o, 0b, a leading 0 for octal) and
// underscores.
bool ParseInt(std::string_view text, int64_t& out) {
  bool neg = false;
  if (!text.empty() && (text[0] == '+' || text[0] == '-')) {
    neg = text[0] == '-';
    text.remove_prefix(1);
  }
  int base = 10;
  if (text.size() > 1 && text[0] == '0') {
    char p = text[1];
    if (p == 'x' || p == 'X') { base = 16; text.remove_prefix(2); }
    else if (p == 'o' || p == 'O') { base = 8; text.remove_prefix(2); }
    else if (p == 'b' || p == 'B') { base = 2; text.remove_prefix(2); }
    else { base = 8; text.remove_prefix(1); }
  }
  std::string digits;
  for (char c : text) {
    if (c != '_') digits.push_back(c);
  }
  if (digits.empty()) return false;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(digits.data(), digits.data() + digits.size(), v, base);
  if (ec != std::errc() || ptr != digits.data() + digits.size()) return false;
  if (neg) {
    if (v > static_cast<uint64_t>(INT64_MAX) + 1) return false;
    out = static_cast<int64_t>(0 - v);
  } else {
    if (v > static_cast<uint64_t>(INT64_MAX)) return false;
    out = static_cast<int64_t>(v);
  }
  return true;
}

bool ParseFloat(std::string_view text, double& out) {
  std::string s;
  for (char c : text) {
    if (c != '_') s.push_back(c);
  }
  bool neg = false;
  std::string_view v = s;
  if (!v.empty() && (v[0] == '+' || v[0] == '-')) {
    neg = v[0] == '-';
    v.remove_prefix(1);
  }
  if (v.empty()) return false;
  if (v.size() > 1 && v[0] == '0' && (v[1] == 'x' || v[1] == 'X')) {
    // Hexadecimal floats (0x1p-2) are rare; strtod reads them.
    std::string h(v);
    char* end = nullptr;
    out = std::strtod(h.c_str(), &end);
    if (end != h.c_str() + h.size()) return false;
  } else {
    auto [ptr, ec] = std::from_chars(v.data(), v.data() + v.size(), out, std::chars_format::general);
    if (ptr != v.data() + v.size() || (ec != std::errc() && ec != std::errc::result_out_of_range)) return false;
    if (ec == std::errc::result_out_of_range) {
      // from_chars leaves `out` unset here: take strtod's answer, which is
      // zero (or subnormal) on underflow and infinite on overflow.
      std::string d(v);
      out = std::strtod(d.c_str(), nullptr);
    }
  }
  // Like Go, a literal beyond the range of a double is not a number.
  if (std::isinf(out)) return false;
  if (neg) out = -out;
  return true;
}

}  // namespace tw::textout::tmpl
