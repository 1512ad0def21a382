// Small string helpers with Go's semantics.
#include "base/strings.h"

#include <cstdint>

#include "base/text.h"

namespace tw {
namespace {

// Simple lower-case mapping for the common alphabets.
char32_t toLowerRune(char32_t r) {
  if (r < 0x80) return (r >= 'A' && r <= 'Z') ? r + 32 : r;
  // 0xD7 is the multiplication sign, which sits among the capitals but has no case.
  if ((r >= 0xC0 && r <= 0xDE && r != 0xD7)) return r + 32;
  if (r >= 0x100 && r <= 0x17F) {
    if (r == 0x130) return 'i';  // Latin capital I with dot above
    if (r == 0x178) return 0xFF;
    // In these two runs the capitals are odd: 0x139 becomes 0x13A, and 0x13A stays.
    if ((r >= 0x139 && r <= 0x148) || (r >= 0x179 && r <= 0x17E)) return (r % 2 == 1) ? r + 1 : r;
    // In the rest of the block the capitals are even: 0x100 becomes 0x101. 0x138 is even but a
    // small letter, so it must be left out.
    if (r != 0x138 && r != 0x149 && r % 2 == 0) return r + 1;
    return r;
  }
  if (r >= 0x391 && r <= 0x3AB && r != 0x3A2) return r + 32;  // Greek
  if (r == 0x386) return 0x3AC;
  // The accented capitals lie at other distances from their small letters than the plain ones:
  // 0x388 + 37 is 0x3AD.
  if (r >= 0x388 && r <= 0x38A) return r + 37;
  if (r == 0x38C) return 0x3CC;
  if (r == 0x38E || r == 0x38F) return r + 63;
  if (r >= 0x410 && r <= 0x42F) return r + 32;                // Cyrillic
  if (r >= 0x400 && r <= 0x40F) return r + 80;
  return r;
}

}  // namespace

std::string TrimSpace(std::string_view s) {
  size_t start = 0;
  while (start < s.size()) {
    DecodedRune d = DecodeRune(s.substr(start));
    if (!IsSpaceRune(d.rune)) break;
    start += d.size;
  }
  size_t end = s.size();
  while (end > start) {
    // Step back to the start of the last rune; a stray byte counts alone.
    size_t k = end - 1;
    while (k > start && end - k < 4 && (static_cast<unsigned char>(s[k]) & 0xC0) == 0x80) k--;
    DecodedRune d = DecodeRune(s.substr(k, end - k));
    // In the bytes C3 A9 A9 the walk back stops at C3, whose character is only two bytes long, so
    // the last A9 is judged alone.
    if (k + d.size != end) {
      k = end - 1;
      d = DecodeRune(s.substr(k, 1));
    }
    if (!IsSpaceRune(d.rune)) break;
    end = k;
  }
  return std::string(s.substr(start, end - start));
}

std::string ToLowerASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c + 32);
  }
  return out;
}

std::string ToUpperASCII(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 32);
  }
  return out;
}

std::string ToLowerUnicode(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    // The size tells an invalid byte from a real U+FFFD in the text, which takes three bytes in
    // UTF-8.
    if (d.rune == kRuneError && d.size == 1 && static_cast<unsigned char>(s[i]) >= 0x80) {
      out += s[i];  // keep invalid bytes as they are
    } else {
      AppendRune(out, toLowerRune(d.rune));
    }
    i += d.size;
  }
  return out;
}

bool EqualFold(std::string_view a, std::string_view b) {
  // ASCII on both sides (header names, schemes) needs no case tables.
  size_t i = 0;
  for (; i < a.size() && i < b.size(); ++i) {
    auto x = static_cast<unsigned char>(a[i]), y = static_cast<unsigned char>(b[i]);
    if ((x | y) >= 0x80) break;
    // Setting bit 0x20 makes both cases of a letter equal, but also pairs such as '@' and '`', so
    // the result must lie between 'a' and 'z' as well.
    if (x != y && ((x | 0x20) != (y | 0x20) || (x | 0x20) < 'a' || (x | 0x20) > 'z')) return false;
  }
  if (i == a.size() || i == b.size()) {
    if (a.size() == b.size()) return true;
    // One side ran out in ASCII: only the other's non-ASCII rest could fold
    // to nothing, which no lower-casing does.
    return false;
  }
  // Only ASCII bytes were passed so far, so i is the start of a character on both sides.
  return ToLowerUnicode(a.substr(i)) == ToLowerUnicode(b.substr(i));
}

std::vector<std::string> Split(std::string_view s, std::string_view sep) {
  std::vector<std::string> out;
  // An empty separator splits into single bytes, not characters, and empty text then gives no
  // parts. With a separator there is at least one part.
  if (sep.empty()) {
    for (char c : s) out.emplace_back(1, c);
    return out;
  }
  size_t start = 0;
  while (true) {
    size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      out.emplace_back(s.substr(start));
      return out;
    }
    out.emplace_back(s.substr(start, pos - start));
    start = pos + sep.size();
  }
}

std::string Join(const std::vector<std::string>& parts, std::string_view sep) {
  std::string out;
  for (size_t i = 0; i < parts.size(); i++) {
    if (i > 0) out += sep;
    out += parts[i];
  }
  return out;
}

bool HasPrefix(std::string_view s, std::string_view prefix) { return s.substr(0, prefix.size()) == prefix; }

bool HasSuffix(std::string_view s, std::string_view suffix) {
  // The size check must come first: for a shorter text the subtraction would wrap and substr would
  // throw.
  return s.size() >= suffix.size() && s.substr(s.size() - suffix.size()) == suffix;
}

std::string UnescapeMountField(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  auto octal = [](char c, char top) { return c >= '0' && c <= top; };
  for (size_t i = 0; i < s.size(); ++i) {
    // A first digit of at most 3 keeps the value within a byte (\377 is 255), and \040 gives 0*64
    // + 4*8 + 0 = 32, a blank. A backslash without three such digits is copied as it stands.
    if (s[i] == '\\' && i + 3 < s.size() && octal(s[i + 1], '3') && octal(s[i + 2], '7') && octal(s[i + 3], '7')) {
      out += static_cast<char>((s[i + 1] - '0') * 64 + (s[i + 2] - '0') * 8 + (s[i + 3] - '0'));
      i += 3;
      continue;
    }
    out += s[i];
  }
  return out;
}

}  // namespace tw
