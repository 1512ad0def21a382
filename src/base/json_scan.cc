// The forward JSON reader: strict JSON, no document tree.
#include "base/json_scan.h"

#include <charconv>
#include <cmath>
#include <cstdlib>
#include <string>

#include "base/text.h"

namespace tw {
namespace {

// The fast path leaves deep nesting to the general parser; the decoder goes
// further, on its own stack rather than the thread's.
constexpr size_t kScanFastMaxDepth = 256;
constexpr size_t kScanDecodeMaxDepth = 10000;

bool isScanDigit(char c) { return c >= '0' && c <= '9'; }

// Gives -1 for anything that is not a hex digit, so scanHex4 can tell a bad character from the
// digit 0.
int scanHexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

bool FieldMatch(std::string_view key, std::string_view field) {
  return key == field || EqualFoldASCII(key, field);
}

// The string mode also fixes the depth limit. Members initialise in declaration order, so replace_
// must stay declared ahead of maxDepth_, which reads it.
JSONScanner::JSONScanner(std::string_view text, JSONStrings strings)
    : text_(text),
      replace_(strings == JSONStrings::kReplace),
      maxDepth_(replace_ ? kScanDecodeMaxDepth : kScanFastMaxDepth) {
  // The general parser replaces invalid UTF-8; such text is left to it.
  if (!replace_ && !ValidUTF8(text)) ok_ = false;
}

// The shared reader.

bool JSONScanner::fault(const char* what) {
  // Only the pointer is kept, so `what` has to outlive the scanner; the callers pass string
  // literals. The constant false lets them write `return fault(...)`.
  what_ = what;
  return false;
}

void JSONScanner::SkipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    pos_++;
  }
}

bool JSONScanner::take(char c) {
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    pos_++;
    return true;
  }
  // Any character other than ':' and '{' gets the ',' message, so a caller taking a new one needs
  // its own text here.
  return fault(c == ':' ? "expected ':'" : c == '{' ? "expected '{'" : "expected ','");
}

// The result reports faults only; `more` tells a further member from the closing brace. A trailing
// comma, as in {"a":1,}, passes here with `more` true and is then refused by the key scan, which
// finds '}' instead of a quote.
bool JSONScanner::beginMember(bool& more) {
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == '}') {
    pos_++;
    // NextKey gets here without looking at depth_, so the test keeps the unsigned count from
    // wrapping below zero.
    if (depth_ > 0) depth_--;
    // The object just closed was a member of the one around it, if there is one, so that one's
    // next member needs a comma: in {"a":{},"b":1} the inner '}' makes the ',' before "b"
    // required.
    first_ = false;
    more = false;
    return true;
  }
  if (!first_) {
    if (pos_ >= text_.size() || text_[pos_] != ',') return fault("expected ',' or '}'");
    pos_++;
  }
  first_ = false;
  more = true;
  return true;
}

bool JSONScanner::scanMemberKey(std::string& key) {
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return fault("expected a member name");
  return scanString(key) && take(':');
}

// Moves the position only when all four digits are good, and sets no what_ on failure: the caller
// supplies the message.
bool JSONScanner::scanHex4(char32_t& out) {
  if (pos_ + 4 > text_.size()) return false;
  char32_t r = 0;
  for (size_t i = 0; i < 4; i++) {
    int v = scanHexValue(text_[pos_ + i]);
    if (v < 0) return false;
    r = (r << 4) | static_cast<char32_t>(v);
  }
  pos_ += 4;
  out = r;
  return true;
}

// Decodes into `out`, whose old content is dropped. After a fault `out` may hold the part read so
// far, so it counts only when the result is true.
bool JSONScanner::scanString(std::string& out) {
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return fault("expected a string");
  pos_++;
  out.clear();
  for (;;) {
    // Copy the plain run up to the next quote, escape or control byte (and,
    // when invalid UTF-8 is replaced, the next non-ASCII byte).
    size_t start = pos_;
    while (pos_ < text_.size()) {
      auto b = static_cast<unsigned char>(text_[pos_]);
      // In exact mode non-ASCII bytes stay in the plain run, because the constructor has already
      // checked the whole text as UTF-8.
      if (b == '"' || b == '\\' || b < 0x20 || (b >= 0x80 && replace_)) break;
      pos_++;
    }
    out.append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return fault("unterminated string");
    auto b = static_cast<unsigned char>(text_[pos_]);
    if (b == '"') {
      pos_++;
      return true;
    }
    if (b < 0x20) return fault("control character in string");
    if (b >= 0x80) {
      auto d = DecodeRune(text_.substr(pos_));
      // The size tells a bad byte from a real U+FFFD in the text, which decodes to the same rune
      // but takes three bytes.
      if (d.rune == kRuneError && d.size == 1) {
        AppendRune(out, kRuneError);
      } else {
        out.append(text_.substr(pos_, d.size));
      }
      pos_ += d.size;
      continue;
    }
    // A backslash escape.
    pos_++;
    if (pos_ >= text_.size()) return fault("unterminated string");
    switch (text_[pos_++]) {
      case '"': out += '"'; break;
      case '\\': out += '\\'; break;
      case '/': out += '/'; break;
      case 'b': out += '\b'; break;
      case 'f': out += '\f'; break;
      case 'n': out += '\n'; break;
      case 'r': out += '\r'; break;
      case 't': out += '\t'; break;
      case 'u': {
        char32_t r = 0;
        if (!scanHex4(r)) return fault("invalid \\u escape");
        if (r >= 0xD800 && r < 0xDC00) {
          // A high surrogate pairs with a following low one.
          size_t save = pos_;
          char32_t lo = 0;
          if (text_.substr(pos_, 2) == "\\u" && (pos_ += 2, scanHex4(lo)) && lo >= 0xDC00 && lo < 0xE000) {
            r = 0x10000 + ((r - 0xD800) << 10) + (lo - 0xDC00);
          } else {
            pos_ = save;
            if (!replace_) return fault("lone surrogate in string");
            r = kRuneError;
          }
        } else if (r >= 0xDC00 && r < 0xE000) {
          if (!replace_) return fault("lone surrogate in string");
          r = kRuneError;
        }
        AppendRune(out, r);
        break;
      }
      default:
        // The switch has already stepped over the letter, so this puts the fault's offset on the
        // letter itself.
        pos_--;
        return fault("invalid escape in string");
    }
  }
}

// The view points into the scanned text and is valid only as long as the caller's buffer. An
// escape is a fault here because its decoded form does not exist in the text.
bool JSONScanner::scanStringView(std::string_view* out) {
  SkipSpace();
  if (pos_ >= text_.size() || text_[pos_] != '"') return fault("expected a string");
  size_t start = ++pos_;
  while (pos_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      std::string_view view = text_.substr(start, pos_ - start);
      // Text that is not checked whole is checked here: a view never holds
      // what a copy would have replaced.
      if (replace_ && !ValidUTF8(view)) return fault("invalid UTF-8 in string");
      *out = view;
      pos_++;
      return true;
    }
    if (c == '\\' || c < 0x20) return fault("escape in string");
    pos_++;
  }
  return fault("unterminated string");
}

bool JSONScanner::scanBool(bool& out) {
  SkipSpace();
  // Near the end substr gives just what is left, so a cut-off "tru" compares unequal instead of
  // reading too far.
  if (text_.substr(pos_, 4) == "true") {
    pos_ += 4;
    out = true;
    return true;
  }
  if (text_.substr(pos_, 5) == "false") {
    pos_ += 5;
    out = false;
    return true;
  }
  return fault("expected true or false");
}

bool JSONScanner::scanNumber(std::string_view& lit) {
  // -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
  SkipSpace();
  size_t start = pos_;
  if (pos_ < text_.size() && text_[pos_] == '-') pos_++;
  if (pos_ >= text_.size() || !isScanDigit(text_[pos_])) return fault("expected a number");
  // A leading zero ends the integer part: 012 yields the literal 0 and leaves "12" for whoever
  // reads next to refuse.
  if (text_[pos_] == '0') {
    pos_++;
  } else {
    while (pos_ < text_.size() && isScanDigit(text_[pos_])) pos_++;
  }
  if (pos_ < text_.size() && text_[pos_] == '.') {
    pos_++;
    if (pos_ >= text_.size() || !isScanDigit(text_[pos_])) return fault("expected a digit after '.'");
    while (pos_ < text_.size() && isScanDigit(text_[pos_])) pos_++;
  }
  if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
    pos_++;
    if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) pos_++;
    if (pos_ >= text_.size() || !isScanDigit(text_[pos_])) return fault("expected a digit in the exponent");
    while (pos_ < text_.size() && isScanDigit(text_[pos_])) pos_++;
  }
  lit = text_.substr(start, pos_ - start);
  // A number too large for a double is refused, as the parser refuses it;
  // only a fraction, an exponent or 19 digits and more can be one.
  if (lit.size() > 19 || lit.find_first_of(".eE") != std::string_view::npos) {
    // strtod needs a terminated string, which a view into the middle of the text is not.
    std::string copy(lit);
    // Only overflow is refused: 1e400 becomes infinite and fails, while 1e-400 underflows towards
    // zero and passes.
    if (std::isinf(std::strtod(copy.c_str(), nullptr))) {
      // Back to the first character, so that the reported offset is that of the number and not of
      // what follows it.
      pos_ = start;
      return fault("number out of range");
    }
  }
  return true;
}

// Checks and passes over one value of any type without recursion: nesting grows the `open` string,
// not the call stack. Each outer round reads one value or enters one container; the inner loop
// then closes what ends there and takes the separator before the next value.
bool JSONScanner::skipAny() {
  // The open containers, '{' or '[', innermost last.
  std::string open;
  for (;;) {
    // A value.
    SkipSpace();
    // At the end of the text the '\0' matches no branch and falls through to scanNumber, which
    // reports the fault.
    char c = pos_ < text_.size() ? text_[pos_] : '\0';
    if (c == '{' || c == '[') {
      pos_++;
      // Objects the caller has opened count too: with a limit of 256 and depth_ at 2, a container
      // inside 254 open ones is refused.
      if (depth_ + open.size() >= maxDepth_) return fault("nested too deeply");
      SkipSpace();
      // An empty container is finished at once and never pushed. After the push a value or key
      // must follow, which is why [1,] fails: the ']' after the comma is read as a value.
      if (pos_ < text_.size() && text_[pos_] == (c == '{' ? '}' : ']')) {
        pos_++;
      } else {
        open.push_back(c);
        if (c == '[') continue;
        // Keys and strings are decoded into scratch_ only to check them; the content is thrown
        // away.
        if (!scanMemberKey(scratch_)) return false;
        continue;
      }
    } else if (c == '"') {
      if (!scanString(scratch_)) return false;
    } else if (c == 't' || c == 'f') {
      bool b = false;
      if (!scanBool(b)) return false;
    } else if (c == 'n') {
      if (!ConsumeNull()) return fault("invalid literal");
    } else {
      std::string_view lit;
      if (!scanNumber(lit)) return false;
    }
    // What follows a value: closings, then a separator before the next one.
    for (;;) {
      if (open.empty()) return true;
      bool object = open.back() == '{';
      SkipSpace();
      if (pos_ < text_.size() && text_[pos_] == (object ? '}' : ']')) {
        pos_++;
        open.pop_back();
        // The closed container is itself a finished value of its parent, so the same checks run
        // again: in {"a":[1]} the ']' is followed straight by the '}'.
        continue;
      }
      if (pos_ >= text_.size() || text_[pos_] != ',') return fault(object ? "expected ',' or '}'" : "expected ',' or ']'");
      pos_++;
      if (object && !scanMemberKey(scratch_)) return false;
      break;
    }
  }
}

// The fast path.

char JSONScanner::peek() {
  SkipSpace();
  if (!ok_ || pos_ >= text_.size()) return 0;
  return text_[pos_];
}

// A failure here or in the other fast-path calls clears ok_ for good, and later ones then return
// false without reading, so a caller may test ok() once after a run of calls.
bool JSONScanner::beginObject() {
  if (!ok_ || !take('{')) return fail();
  depth_++;
  first_ = true;
  return true;
}

bool JSONScanner::nextMember(std::string* key) {
  bool more = false;
  if (!ok_ || depth_ == 0 || !beginMember(more)) return fail();
  // The end of the object leaves ok_ true. Since a failure also returns false, a caller's member
  // loop has to check ok() afterwards.
  if (!more) return false;
  return (scanString(*key) && take(':')) || fail();
}

bool JSONScanner::nextMemberView(std::string_view* key) {
  bool more = false;
  if (!ok_ || depth_ == 0 || !beginMember(more)) return fail();
  if (!more) return false;
  return (scanStringView(key) && take(':')) || fail();
}

bool JSONScanner::readString(std::string* out) { return (ok_ && scanString(*out)) || fail(); }

bool JSONScanner::readStringView(std::string_view* out) { return (ok_ && scanStringView(out)) || fail(); }

bool JSONScanner::readInt64(int64_t* out) {
  std::string_view lit;
  if (!ok_ || !scanNumber(lit)) return fail();
  // A leading zero ends the literal; digits after it are no number.
  if (pos_ < text_.size() && isScanDigit(text_[pos_])) return fail();
  // from_chars stops at '.' or 'e', so 1.5 and even 1e3 fail the end-pointer test. `out` may
  // already hold the leading digits then, so use it only on success.
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), *out);
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) return fail();
  return true;
}

bool JSONScanner::skipValue() { return (ok_ && skipAny()) || fail(); }

bool JSONScanner::skipValue(std::string_view* raw) {
  // White space goes first so that the returned text starts at the value itself.
  SkipSpace();
  size_t start = pos_;
  if (!skipValue()) return false;
  *raw = text_.substr(start, pos_ - start);
  return true;
}

bool JSONScanner::finish() {
  SkipSpace();
  // The depth test catches an object whose members were not read through to the closing brace.
  if (!ok_ || pos_ != text_.size() || depth_ != 0) return fail();
  return true;
}

// The decoder.

Err JSONScanner::Syntax(std::string_view what) const {
  // With nothing left to read, `what` is dropped: whatever was expected, the text was cut short.
  if (pos_ >= text_.size()) return MakeError("invalid JSON: unexpected end of input");
  return Errorf("invalid JSON at offset {}: {}", pos_, what);
}

Err JSONScanner::TypeError(std::string_view field, std::string_view want) const {
  return Errorf("invalid JSON: member {} must be {}", GoQuote(field), want);
}

Err JSONScanner::Expect(char c) {
  SkipSpace();
  if (pos_ < text_.size() && text_[pos_] == c) {
    pos_++;
    return {};
  }
  return Syntax(std::string("expected '") + c + "'");
}

// Sets no what_ when it returns false, since a missing null is often no error; skipAny adds its
// own message. Leading white space is taken either way.
bool JSONScanner::ConsumeNull() {
  SkipSpace();
  if (text_.substr(pos_, 4) == "null") {
    pos_ += 4;
    return true;
  }
  return false;
}

bool JSONScanner::AtEnd() {
  SkipSpace();
  return pos_ >= text_.size();
}

Err JSONScanner::ExpectEnd() {
  if (AtEnd()) return {};
  return Syntax("unexpected data after the value");
}

// The decoder methods neither set nor consult ok_, so the caller must stop at the first Err. With
// a limit of 10000 the 10001st open object is refused.
Err JSONScanner::BeginObject() {
  if (Err e = Expect('{')) return e;
  if (++depth_ > maxDepth_) return Syntax("nested too deeply");
  first_ = true;
  return {};
}

// `key` is left as it was when `more` comes back false.
Err JSONScanner::NextKey(std::string& key, bool& more) {
  if (!beginMember(more)) return Syntax(what_);
  if (more && !scanMemberKey(key)) return Syntax(what_);
  return {};
}

Err JSONScanner::String(std::string& out) {
  if (!scanString(out)) return Syntax(what_);
  return {};
}

Err JSONScanner::Bool(bool& out) {
  if (!scanBool(out)) return Syntax(what_);
  return {};
}

Err JSONScanner::Int64(int64_t& out) {
  std::string_view lit;
  if (!scanNumber(lit)) return Syntax(what_);
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size()) {
    // The literal is already consumed here, so the message quotes the number instead of giving an
    // offset.
    return Errorf("invalid JSON: number {} is not a 64-bit integer", lit);
  }
  return {};
}

Err JSONScanner::Uint64(uint64_t& out, uint64_t max) {
  std::string_view lit;
  if (!scanNumber(lit)) return Syntax(what_);
  auto r = std::from_chars(lit.data(), lit.data() + lit.size(), out);
  // from_chars takes no minus sign for an unsigned type, so -1 fails here. The limit is tested
  // after the store: with max 255, the text 300 leaves 300 in `out` along with the error.
  if (r.ec != std::errc() || r.ptr != lit.data() + lit.size() || out > max) {
    return Errorf("invalid JSON: number {} is out of range for an unsigned integer up to {}", lit, max);
  }
  return {};
}

Err JSONScanner::SkipValue() {
  if (!skipAny()) return Syntax(what_);
  return {};
}

}  // namespace tw
