// The forward JSON reader: strict JSON, no document tree.
#include "base/json_scan.h"

#include <limits>

#include "base/text.h"

namespace tw {
namespace {

constexpr size_t kMaxSkipDepth = 256;

bool isDigit(char c) { return c >= '0' && c <= '9'; }

}  // namespace

JSONScanner::JSONScanner(std::string_view text) : text_(text) {
  // The general parser replaces invalid UTF-8; such text is left to it.
  if (!ValidUTF8(text)) ok_ = false;
}

void JSONScanner::skipSpace() {
  while (pos_ < text_.size()) {
    char c = text_[pos_];
    if (c != ' ' && c != '\n' && c != '\r' && c != '\t') return;
    pos_++;
  }
}

bool JSONScanner::take(char c) {
  skipSpace();
  if (!ok_ || pos_ >= text_.size() || text_[pos_] != c) return fail();
  pos_++;
  return true;
}

char JSONScanner::peek() {
  skipSpace();
  if (!ok_ || pos_ >= text_.size()) return 0;
  return text_[pos_];
}

bool JSONScanner::beginObject() {
  if (!take('{')) return false;
  first_.push_back(true);
  return true;
}

bool JSONScanner::beginMember() {
  if (!ok_ || first_.empty()) return fail();
  if (peek() == '}') {
    pos_++;
    first_.pop_back();
    return false;
  }
  if (!first_.back() && !take(',')) return false;
  first_.back() = false;
  return true;
}

bool JSONScanner::nextMember(std::string* key) {
  return beginMember() && readString(key) && take(':');
}

bool JSONScanner::nextMemberView(std::string_view* key) {
  return beginMember() && readStringView(key) && take(':');
}

bool JSONScanner::readStringView(std::string_view* out) {
  if (!take('"')) return false;
  size_t start = pos_;
  while (pos_ < text_.size()) {
    auto c = static_cast<unsigned char>(text_[pos_]);
    if (c == '"') {
      *out = text_.substr(start, pos_ - start);
      pos_++;
      return true;
    }
    if (c == '\\' || c < 0x20) return fail();
    pos_++;
  }
  return fail();
}

bool JSONScanner::readHex4(uint32_t* out) {
  if (pos_ + 4 > text_.size()) return fail();
  uint32_t v = 0;
  for (int i = 0; i < 4; i++) {
    char c = text_[pos_++];
    v <<= 4;
    if (isDigit(c)) v |= static_cast<uint32_t>(c - '0');
    else if (c >= 'a' && c <= 'f') v |= static_cast<uint32_t>(c - 'a' + 10);
    else if (c >= 'A' && c <= 'F') v |= static_cast<uint32_t>(c - 'A' + 10);
    else return fail();
  }
  *out = v;
  return true;
}

bool JSONScanner::readString(std::string* out) {
  if (!take('"')) return false;
  out->clear();
  for (;;) {
    // Copy the plain run up to the next quote, escape or control byte.
    size_t start = pos_;
    while (pos_ < text_.size()) {
      auto c = static_cast<unsigned char>(text_[pos_]);
      if (c == '"' || c == '\\' || c < 0x20) break;
      pos_++;
    }
    out->append(text_.data() + start, pos_ - start);
    if (pos_ >= text_.size()) return fail();
    char c = text_[pos_++];
    if (c == '"') return true;
    if (c != '\\' || pos_ >= text_.size()) return fail();
    switch (text_[pos_++]) {
      case '"': out->push_back('"'); break;
      case '\\': out->push_back('\\'); break;
      case '/': out->push_back('/'); break;
      case 'b': out->push_back('\b'); break;
      case 'f': out->push_back('\f'); break;
      case 'n': out->push_back('\n'); break;
      case 'r': out->push_back('\r'); break;
      case 't': out->push_back('\t'); break;
      case 'u': {
        uint32_t cp = 0;
        if (!readHex4(&cp)) return false;
        if (cp >= 0xD800 && cp <= 0xDBFF) {
          uint32_t low = 0;
          if (pos_ + 2 > text_.size() || text_[pos_] != '\\' || text_[pos_ + 1] != 'u') return fail();
          pos_ += 2;
          if (!readHex4(&low) || low < 0xDC00 || low > 0xDFFF) return fail();
          cp = 0x10000 + ((cp - 0xD800) << 10) + (low - 0xDC00);
        } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
          return fail();
        }
        AppendRune(*out, static_cast<char32_t>(cp));
        break;
      }
      default:
        return fail();
    }
  }
}

bool JSONScanner::readInt64(int64_t* out) {
  skipSpace();
  if (!ok_) return false;
  bool negative = pos_ < text_.size() && text_[pos_] == '-';
  if (negative) pos_++;
  size_t start = pos_;
  uint64_t v = 0;
  while (pos_ < text_.size() && isDigit(text_[pos_])) {
    auto d = static_cast<uint64_t>(text_[pos_] - '0');
    if (v > (std::numeric_limits<uint64_t>::max() - d) / 10) return fail();
    v = v * 10 + d;
    pos_++;
  }
  size_t digits = pos_ - start;
  if (digits == 0 || (digits > 1 && text_[start] == '0')) return fail();
  if (pos_ < text_.size() && (text_[pos_] == '.' || text_[pos_] == 'e' || text_[pos_] == 'E')) return fail();
  constexpr auto kMax = static_cast<uint64_t>(std::numeric_limits<int64_t>::max());
  if (negative) {
    if (v > kMax + 1) return fail();
    *out = v == kMax + 1 ? std::numeric_limits<int64_t>::min() : -static_cast<int64_t>(v);
  } else {
    if (v > kMax) return fail();
    *out = static_cast<int64_t>(v);
  }
  return true;
}

bool JSONScanner::skipValue(std::string_view* raw) {
  skipSpace();
  size_t start = pos_;
  if (!skipValue()) return false;
  *raw = text_.substr(start, pos_ - start);
  return true;
}

bool JSONScanner::skipValue() {
  // Open containers: true for an object, false for an array.
  std::vector<bool> open;
  std::string scratch;
  bool needValue = true;
  for (;;) {
    if (needValue) {
      char c = peek();
      if (c == '{' || c == '[') {
        if (open.size() >= kMaxSkipDepth) return fail();
        pos_++;
        open.push_back(c == '{');
        char next = peek();
        if (next == (c == '{' ? '}' : ']')) {
          pos_++;
          open.pop_back();
          needValue = false;
        } else if (c == '{') {
          if (!readString(&scratch) || !take(':')) return false;
        }
      } else if (c == '"') {
        if (!readString(&scratch)) return false;
        needValue = false;
      } else if (c == 't' || c == 'f' || c == 'n') {
        std::string_view word = c == 't' ? "true" : c == 'f' ? "false" : "null";
        if (text_.substr(pos_, word.size()) != word) return fail();
        pos_ += word.size();
        needValue = false;
      } else if (c == '-' || isDigit(c)) {
        // Strict number grammar: -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
        if (text_[pos_] == '-') pos_++;
        size_t start = pos_;
        while (pos_ < text_.size() && isDigit(text_[pos_])) pos_++;
        if (pos_ == start || (pos_ - start > 1 && text_[start] == '0')) return fail();
        if (pos_ < text_.size() && text_[pos_] == '.') {
          size_t frac = ++pos_;
          while (pos_ < text_.size() && isDigit(text_[pos_])) pos_++;
          if (pos_ == frac) return fail();
        }
        if (pos_ < text_.size() && (text_[pos_] == 'e' || text_[pos_] == 'E')) {
          pos_++;
          if (pos_ < text_.size() && (text_[pos_] == '+' || text_[pos_] == '-')) pos_++;
          size_t exp = pos_;
          while (pos_ < text_.size() && isDigit(text_[pos_])) pos_++;
          if (pos_ == exp) return fail();
        }
        needValue = false;
      } else {
        return fail();
      }
      continue;
    }
    if (open.empty()) return true;
    char c = peek();
    if (c == ',') {
      pos_++;
      if (open.back() && (!readString(&scratch) || !take(':'))) return false;
      needValue = true;
    } else if (c == (open.back() ? '}' : ']')) {
      pos_++;
      open.pop_back();
    } else {
      return fail();
    }
  }
}

bool JSONScanner::finish() {
  skipSpace();
  if (!ok_ || pos_ != text_.size() || !first_.empty()) return fail();
  return true;
}

}  // namespace tw
