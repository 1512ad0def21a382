// The strict flat-object JSON reader.
#include "lazyfs/json_scan.h"

#include <charconv>

#include "base/text.h"

namespace tw::lazyfs {
namespace {

// Decodes JSON by moving one cursor, pos_, forward over the input view, with no token list or tree
// between the text and the caller's variables. The value readers skip leading white space and
// leave the cursor just past what they took. An object is read with BeginObject, then NextKey
// until `more` is false, and the caller must read or skip one value after each key, since the next
// NextKey expects a comma or closing brace there. Open objects and arrays share depth_, which this
// limit bounds because SkipValue recurses.
constexpr int kMaxDepth = 10000;

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\r'; }
bool isDigit(char c) { return c >= '0' && c <= '9'; }

int hexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool FieldMatch(std::string_view key, std::string_view field) {
  return key == field || EqualFoldASCII(key, field);
}

void JSONScan::SkipSpace() {
  while (pos_ < in_.size() && isSpace(in_[pos_])) ++pos_;
}

// At the end of the input the text in `what` gives way to the end-of-input message, so callers
// pass one text for both a wrong character and a missing one.
Err JSONScan::Syntax(std::string_view what) const {
  if (pos_ >= in_.size()) return MakeError("invalid JSON: unexpected end of input");
  return Errorf("invalid JSON at offset {}: {}", pos_, what);
}

Err JSONScan::TypeError(std::string_view field, std::string_view want) const {
  return Errorf("invalid JSON: member {} must be {}", GoQuote(field), want);
}

Err JSONScan::Expect(char c) {
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == c) {
    ++pos_;
    return {};
  }
  return Syntax(std::string("expected '") + c + "'");
}

bool JSONScan::Consume(char c) {
  SkipSpace();
  if (pos_ < in_.size() && in_[pos_] == c) {
    ++pos_;
    return true;
  }
  return false;
}

bool JSONScan::ConsumeNull() {
  SkipSpace();
  // substr clips near the end of the input, so a cut-off "nul" just fails to match. No word
  // boundary is checked: after "nullx" the x is left for the next reader.
  if (in_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

bool JSONScan::AtEnd() {
  SkipSpace();
  return pos_ >= in_.size();
}

Err JSONScan::ExpectEnd() {
  if (AtEnd()) return {};
  return Syntax("unexpected data after the value");
}

Err JSONScan::BeginObject() {
  if (Err e = Expect('{')) return e;
  // Level 10000 is still accepted and 10001 refused; NextKey gives the level back at the closing
  // brace.
  if (++depth_ > kMaxDepth) return Syntax("nested too deeply");
  // The first member comes without a comma before it.
  first_ = true;
  return {};
}

Err JSONScan::NextKey(std::string& key, bool& more) {
  SkipSpace();
  if (Consume('}')) {
    --depth_;
    more = false;
    // Back in an enclosing object, this value was already a member, so a comma must follow it.
    // Left true after an empty object, the flag would let {"a":{} "b":1} through.
    first_ = false;
    return {};
  }
  if (!first_) {
    // A closing brace was ruled out above, so after this comma a name must follow and {"a":1,}
    // fails.
    if (!Consume(',')) return Syntax("expected ',' or '}'");
    SkipSpace();
  }
  first_ = false;
  if (pos_ >= in_.size() || in_[pos_] != '"') return Syntax("expected a member name");
  if (Err e = String(key)) return e;
  if (Err e = Expect(':')) return e;
  more = true;
  return {};
}

char JSONScan::peekType() {
  SkipSpace();
  return pos_ < in_.size() ? in_[pos_] : '\0';
}

Err JSONScan::String(std::string& out) {
  SkipSpace();
  if (pos_ >= in_.size() || in_[pos_] != '"') return Syntax("expected a string");
  ++pos_;
  out.clear();
  // Plain ASCII runs are copied in one piece.
  for (;;) {
    size_t start = pos_;
    while (pos_ < in_.size()) {
      // Unsigned, because a plain char may be signed and bytes from 0x80 up would then compare as
      // below 0x20.
      auto b = static_cast<unsigned char>(in_[pos_]);
      if (b == '"' || b == '\\' || b < 0x20 || b >= 0x80) break;
      ++pos_;
    }
    out.append(in_.substr(start, pos_ - start));
    if (pos_ >= in_.size()) return Syntax("unterminated string");
    auto b = static_cast<unsigned char>(in_[pos_]);
    if (b == '"') {
      ++pos_;
      return {};
    }
    if (b < 0x20) return Syntax("control character in string");
    if (b >= 0x80) {
      auto d = DecodeRune(in_.substr(pos_));
      // Size 1 marks a bad byte, which becomes U+FFFD; a U+FFFD properly written in the input
      // takes three bytes and is copied as it stands.
      if (d.rune == kRuneError && d.size == 1) {
        AppendRune(out, kRuneError);
      } else {
        out.append(in_.substr(pos_, d.size));
      }
      pos_ += d.size;
      continue;
    }
    // A backslash escape.
    ++pos_;
    if (pos_ >= in_.size()) return Syntax("unterminated string");
    char c = in_[pos_++];
    switch (c) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        auto hex4 = [&](char32_t& r) -> bool {
          if (pos_ + 4 > in_.size()) return false;
          r = 0;
          for (int i = 0; i < 4; ++i) {
            int v = hexValue(in_[pos_ + i]);
            if (v < 0) return false;
            r = (r << 4) | static_cast<char32_t>(v);
          }
          pos_ += 4;
          return true;
        };
        char32_t r;
        if (!hex4(r)) return Syntax("invalid \\u escape");
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with a following low one; alone it is
          // U+FFFD.
          size_t save = pos_;
          char32_t lo;
          if (in_.substr(pos_, 2) == "\\u" && (pos_ += 2, hex4(lo)) && lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            pos_ = save;
            r = kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          r = kRuneError;
        }
        AppendRune(out, r);
        break;
      }
      default:
        --pos_;
        return Syntax("invalid escape in string");
    }
  }
}

Err JSONScan::Bool(bool& out) {
  SkipSpace();
  if (in_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return {};
  }
  if (in_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return {};
  }
  return Syntax("expected true or false");
}

Err JSONScan::numberLiteral(std::string_view& lit) {
  SkipSpace();
  size_t start = pos_;
  if (pos_ < in_.size() && in_[pos_] == '-') ++pos_;
  if (pos_ >= in_.size() || !isDigit(in_[pos_])) return Syntax("expected a number");
  // A leading zero ends the integer part: of 012 only the 0 is taken, and 12 is left where a
  // comma, a bracket or the end should come.
  if (in_[pos_] == '0') {
    ++pos_;
  } else {
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && in_[pos_] == '.') {
    ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return Syntax("expected a digit after '.'");
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  if (pos_ < in_.size() && (in_[pos_] == 'e' || in_[pos_] == 'E')) {
    ++pos_;
    if (pos_ < in_.size() && (in_[pos_] == '+' || in_[pos_] == '-')) ++pos_;
    if (pos_ >= in_.size() || !isDigit(in_[pos_])) return Syntax("expected a digit in the exponent");
    while (pos_ < in_.size() && isDigit(in_[pos_])) ++pos_;
  }
  lit = in_.substr(start, pos_ - start);
  return {};
}

Err JSONScan::Int64(int64_t& out) {
  std::string_view lit;
  if (Err e = numberLiteral(lit)) return e;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  // from_chars stops at the first character that is no part of an integer, so 1.0 and 1e3 end
  // early and are refused, as is 9223372036854775808, one past the maximum.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
    return Errorf("invalid JSON: number {} is not a 64-bit integer", lit);
  }
  return {};
}

Err JSONScan::Uint64(uint64_t& out, uint64_t max) {
  std::string_view lit;
  if (Err e = numberLiteral(lit)) return e;
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  // from_chars takes no minus sign for an unsigned type, so even -0 is refused. A value above max
  // has already been stored in `out` when the error returns.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || out > max) {
    return Errorf("invalid JSON: number {} is out of range for an unsigned integer up to {}", lit, max);
  }
  return {};
}

Err JSONScan::SkipValue() {
  char c = peekType();
  switch (c) {
    case '"': {
      std::string tmp;
      return String(tmp);
    }
    case '{': {
      if (Err e = BeginObject()) return e;
      std::string key;
      bool more = true;
      for (;;) {
        if (Err e = NextKey(key, more)) return e;
        if (!more) return {};
        if (Err e = SkipValue()) return e;
      }
    }
    case '[': {
      ++pos_;
      if (++depth_ > kMaxDepth) return Syntax("nested too deeply");
      // The empty array needs its own test: SkipValue would take the bracket for a bad number,
      // which is also why [1,] fails.
      if (Consume(']')) {
        --depth_;
        return {};
      }
      for (;;) {
        if (Err e = SkipValue()) return e;
        if (Consume(']')) {
          --depth_;
          return {};
        }
        if (!Consume(',')) return Syntax("expected ',' or ']'");
      }
    }
    case 't':
    case 'f': {
      bool b;
      return Bool(b);
    }
    case 'n':
      if (ConsumeNull()) return {};
      return Syntax("invalid literal");
    default: {
      std::string_view lit;
      return numberLiteral(lit);
    }
  }
}

}  // namespace tw::lazyfs
