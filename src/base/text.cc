// UTF-8 decoding, Go-style quoting and small string helpers.
#include "base/text.h"

#include <algorithm>
#include <cstdint>
#include <cstring>

namespace tw {
namespace {

// Lower case, so a GoQuote escape reads \xff and not \xFF.
constexpr char kLowerHex[] = "0123456789abcdef";

bool isContinuation(unsigned char b) { return b >= 0x80 && b <= 0xBF; }

void appendHexEscape(std::string& out, char kind, uint32_t v, int digits) {
  out += '\\';
  out += kind;
  for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += kLowerHex[(v >> shift) & 0xF];
}

// Go's escaping of one rune inside double quotes.
void appendEscapedRune(std::string& out, char32_t r) {
  // Both of these print, so they must be caught before the IsPrintRune test, which would append
  // them bare and end the quoted text early.
  if (r == '"' || r == '\\') {
    out += '\\';
    out += static_cast<char>(r);
    return;
  }
  if (IsPrintRune(r)) {
    AppendRune(out, r);
    return;
  }
  // Named escapes come before the range test below, which would turn a newline into \x0a.
  switch (r) {
    case '\a': out += "\\a"; return;
    case '\b': out += "\\b"; return;
    case '\f': out += "\\f"; return;
    case '\n': out += "\\n"; return;
    case '\r': out += "\\r"; return;
    case '\t': out += "\\t"; return;
    case '\v': out += "\\v"; return;
    default: break;
  }
  if (r < ' ' || r == 0x7F) {
    appendHexEscape(out, 'x', r, 2);
  } else if (r < 0x10000) {
    appendHexEscape(out, 'u', r, 4);
  } else {
    appendHexEscape(out, 'U', r, 8);
  }
}

}  // namespace

// The first byte fixes the length and gives the top bits; each later byte adds six. For E2 82 AC,
// r goes from 2 to 0x82 to 0x20AC.
DecodedRune DecodeRune(std::string_view s) {
  // Size 0 is returned just for empty text, so a loop that stops at the end of its text moves
  // forward on each step.
  if (s.empty()) return {kRuneError, 0};
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (b0 < 0x80) return {b0, 1};
  // A well-formed U+FFFD gives the same rune with size 3, so callers must test the size as well to
  // recognise an invalid byte.
  constexpr DecodedRune kBad{kRuneError, 1};
  // The allowed range of the second byte depends on the first; that is what
  // excludes overlong forms, surrogates and values above U+10FFFF.
  size_t need;
  unsigned char lo = 0x80, hi = 0xBF;
  char32_t r;
  // C0 and C1 could only start overlong forms, so they fall through to the last branch with lone
  // continuation bytes and F5 to FF.
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    need = 2;
    r = b0 & 0x1F;
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    need = 3;
    r = b0 & 0x0F;
    // E0 9F BF would be 0x7FF, which fits in two bytes; ED 9F BF is U+D7FF, the last value before
    // the surrogates.
    if (b0 == 0xE0) lo = 0xA0;
    if (b0 == 0xED) hi = 0x9F;
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    need = 4;
    r = b0 & 0x07;
    if (b0 == 0xF0) lo = 0x90;
    if (b0 == 0xF4) hi = 0x8F;
  } else {
    return kBad;
  }
  // Must precede the reads of s[1] and beyond.
  if (s.size() < need) {
    // Truncated: still only one byte is consumed.
    return kBad;
  }
  const auto b1 = static_cast<unsigned char>(s[1]);
  if (b1 < lo || b1 > hi) return kBad;
  r = (r << 6) | (b1 & 0x3F);
  for (size_t i = 2; i < need; ++i) {
    const auto b = static_cast<unsigned char>(s[i]);
    if (!isContinuation(b)) return kBad;
    r = (r << 6) | (b & 0x3F);
  }
  return {r, need};
}

void AppendRune(std::string& out, char32_t r) {
  // Done first, so the branches below see only values that UTF-8 can encode.
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) r = kRuneError;
  if (r < 0x80) {
    out += static_cast<char>(r);
  } else if (r < 0x800) {
    out += static_cast<char>(0xC0 | (r >> 6));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else if (r < 0x10000) {
    out += static_cast<char>(0xE0 | (r >> 12));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  } else {
    out += static_cast<char>(0xF0 | (r >> 18));
    out += static_cast<char>(0x80 | ((r >> 12) & 0x3F));
    out += static_cast<char>(0x80 | ((r >> 6) & 0x3F));
    out += static_cast<char>(0x80 | (r & 0x3F));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  while (!s.empty()) {
    s.remove_prefix(std::max<size_t>(1, DecodeRune(s).size));
    ++n;
  }
  return n;
}

bool ValidUTF8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    // Whole diffs and file contents pass through here: skip ASCII eight
    // bytes at a time.
    if (i + 8 <= s.size()) {
      uint64_t word;
      // memcpy, since the address may not be aligned for a 64-bit read. The mask tests the top bit
      // of each byte, so byte order does not matter.
      std::memcpy(&word, s.data() + i, 8);
      if ((word & 0x8080808080808080ull) == 0) {
        i += 8;
        continue;
      }
    }
    if (static_cast<unsigned char>(s[i]) < 0x80) {
      ++i;
      continue;
    }
    auto d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) return false;
    i += d.size;
  }
  return true;
}

std::string ReplaceInvalidUTF8(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      AppendRune(out, kRuneError);
    } else {
      out.append(s.substr(i, d.size));
    }
    i += d.size;
  }
  return out;
}

std::string ToValidUTF8(std::string_view s) {
  if (ValidUTF8(s)) return std::string(s);
  std::string out;
  out.reserve(s.size() + 8);
  // True while the last step was an invalid byte: FF FE 'a' FF gives U+FFFD, 'a', U+FFFD.
  bool inRun = false;
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      if (!inRun) AppendRune(out, kRuneError);
      inRun = true;
    } else {
      out.append(s.substr(i, d.size));
      inRun = false;
    }
    i += d.size;
  }
  return out;
}

bool IsSpaceRune(char32_t r) {
  switch (r) {
    case '\t': case '\n': case '\v': case '\f': case '\r': case ' ':
    case 0x85: case 0xA0: case 0x1680: case 0x2028: case 0x2029:
    case 0x202F: case 0x205F: case 0x3000:
      return true;
    default:
      return r >= 0x2000 && r <= 0x200A;
  }
}

std::string GoQuote(std::string_view s) {
  std::string out;
  out.reserve(s.size() + 2);
  out += '"';
  for (size_t i = 0; i < s.size();) {
    auto d = DecodeRune(s.substr(i));
    if (d.rune == kRuneError && d.size == 1) {
      // Written from the raw byte, not the decoded rune: U+FFFD would hide which byte was there.
      appendHexEscape(out, 'x', static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, d.rune);
    }
    i += d.size;
  }
  out += '"';
  return out;
}

// The result is a view into the text of s and must not outlive it.
std::string_view TrimPrefix(std::string_view s, std::string_view prefix) {
  return s.starts_with(prefix) ? s.substr(prefix.size()) : s;
}

std::string_view TrimSuffix(std::string_view s, std::string_view suffix) {
  return s.ends_with(suffix) ? s.substr(0, s.size() - suffix.size()) : s;
}

// Bytes outside A to Z are compared as they are, so upper and lower case é differ.
bool EqualFoldASCII(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) return false;
  for (size_t i = 0; i < a.size(); ++i) {
    char x = a[i], y = b[i];
    if (x >= 'A' && x <= 'Z') x = static_cast<char>(x - 'A' + 'a');
    if (y >= 'A' && y <= 'Z') y = static_cast<char>(y - 'A' + 'a');
    if (x != y) return false;
  }
  return true;
}

std::vector<std::string> Fields(std::string_view s) {
  std::vector<std::string> out;
  size_t i = 0;
  while (i < s.size()) {
    while (i < s.size()) {
      auto d = DecodeRune(s.substr(i));
      if (!IsSpaceRune(d.rune) || (d.rune == kRuneError && d.size == 1)) break;
      i += d.size;
    }
    size_t start = i;
    while (i < s.size()) {
      auto d = DecodeRune(s.substr(i));
      if (IsSpaceRune(d.rune) && !(d.rune == kRuneError && d.size == 1)) break;
      i += d.size;
    }
    // White space at the end of the text leaves an empty piece, which is dropped here.
    if (i > start) out.emplace_back(s.substr(start, i - start));
  }
  return out;
}

}  // namespace tw
