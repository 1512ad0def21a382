// Lexer of the template language, following Go's text/template scanner.
#include "textout/template_lex.h"

#include <map>

#include <fmt/format.h>

#include "base/strings.h"
#include "base/text.h"

namespace tw::textout::tmpl {

namespace {

// Splits template text into a flat list of items with a state machine. Run calls step until the
// state is Done; each state function consumes input, may append items and returns the next state.
// Control starts in plain text, enters an action at a left delimiter, comes back to the action
// state after each token, and returns to text after a right delimiter or a comment. The states
// share a window from start_ to pos_: thisItem turns it into an item, ignore drops it, and both
// then move start_ up to pos_. An error is also an item, and it ends the run.
constexpr std::string_view kLeftDelim = "{{";
constexpr std::string_view kRightDelim = "}}";
constexpr std::string_view kLeftComment = "/*";
constexpr std::string_view kRightComment = "*/";
constexpr char kTrimMarker = '-';
constexpr size_t kTrimMarkerLen = 2;  // the marker and one space
// Lies above the highest Unicode code point, 0x10FFFF, so it cannot be mistaken for a rune of the
// input.
constexpr char32_t kEOF = 0xFFFFFFFF;

bool isSpace(char32_t r) { return r == ' ' || r == '\t' || r == '\r' || r == '\n'; }

bool isAlphaNumeric(char32_t r) {
  // Non-ASCII runes count as letters: names are map keys, never checked
  // against a Unicode class table.
  return r == '_' || (r >= 'a' && r <= 'z') || (r >= 'A' && r <= 'Z') || (r >= '0' && r <= '9') ||
         (r >= 0x80 && r != kEOF && r != kRuneError);
}

// The whitespace is part of the marker: "{{- 3}}" trims the text before it, while "{{-3}}" holds
// the number -3.
bool hasLeftTrimMarker(std::string_view s) { return s.size() >= 2 && s[0] == kTrimMarker && isSpace(s[1]); }
bool hasRightTrimMarker(std::string_view s) { return s.size() >= 2 && isSpace(s[0]) && s[1] == kTrimMarker; }

// Counts the whitespace at the end of s, for text that stands before a trimming left delimiter.
size_t rightTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isSpace(s[s.size() - 1 - n])) ++n;
  return n;
}

// Counts the whitespace at the start of s, for text that follows a trimming right delimiter.
size_t leftTrimLength(std::string_view s) {
  size_t n = 0;
  while (n < s.size() && isSpace(s[n])) ++n;
  return n;
}

// Go's %#U: U+0040 '@'.
std::string runeDescription(char32_t r) {
  std::string out = fmt::format("U+{:04X}", static_cast<uint32_t>(r));
  if (IsPrintRune(r)) {
    out += " '";
    AppendRune(out, r);
    out += "'";
  }
  return out;
}

// Words with an item type of their own. lexIdentifier looks here first and tests true and false
// separately, since those become Bool items.
const std::map<std::string, ItemType, std::less<>>& keywords() {
  static const auto* k = new std::map<std::string, ItemType, std::less<>>{
      {".", ItemType::Dot},         {"block", ItemType::Block}, {"break", ItemType::Break},
      {"continue", ItemType::Continue}, {"define", ItemType::Define}, {"else", ItemType::Else},
      {"end", ItemType::End},       {"if", ItemType::If},       {"range", ItemType::Range},
      {"nil", ItemType::Nil},       {"template", ItemType::Template}, {"with", ItemType::With},
  };
  return *k;
}

class Lexer {
 public:
  // Keeps only a view, so the input must outlive the lexer. The items hold their own copies of the
  // text.
  explicit Lexer(std::string_view input) : input_(input) {}

  std::vector<Item> Run() {
    State state = State::Text;
    while (state != State::Done) state = step(state);
    // Moves the list out, so a Lexer serves for a single run.
    return std::move(items_);
  }

 private:
  enum class State { Text, LeftDelim, Comment, RightDelim, InsideAction, Space, Quote, RawQuote, Char, Number,
                     Identifier, Field, Variable, Done };

  State step(State s) {
    switch (s) {
      case State::Text: return lexText();
      case State::LeftDelim: return lexLeftDelim();
      case State::Comment: return lexComment();
      case State::RightDelim: return lexRightDelim();
      case State::InsideAction: return lexInsideAction();
      case State::Space: return lexSpace();
      case State::Quote: return lexQuote();
      case State::RawQuote: return lexRawQuote();
      case State::Char: return lexChar();
      case State::Number: return lexNumber();
      case State::Identifier: return lexIdentifier();
      case State::Field: return lexFieldOrVariable(ItemType::Field);
      case State::Variable: return lexFieldOrVariable(ItemType::Variable);
      case State::Done: break;
    }
    return State::Done;
  }

  // Consumes one rune and remembers its width for backup. At the end of input the width is 0,
  // which makes a following backup do nothing.
  char32_t next() {
    if (pos_ >= input_.size()) {
      width_ = 0;
      return kEOF;
    }
    DecodedRune d = DecodeRune(input_.substr(pos_));
    width_ = d.size;
    pos_ += d.size;
    if (d.rune == '\n') ++line_;
    return d.rune;
  }
  // Undoes the last next, including its line count. It works for one step only: the width is
  // cleared, so a second call, or a call after peek, has no effect.
  void backup() {
    if (width_ > 0) {
      pos_ -= width_;
      if (input_[pos_] == '\n') --line_;
      width_ = 0;
    }
  }
  char32_t peek() {
    char32_t r = next();
    backup();
    return r;
  }
  bool accept(std::string_view valid) {
    char32_t r = next();
    // The ASCII test comes before the cast to char; otherwise a larger rune could be cut down to a
    // byte that happens to be in valid.
    if (r != kEOF && r < 0x80 && valid.find(static_cast<char>(r)) != std::string_view::npos) return true;
    backup();
    return false;
  }
  void acceptRun(std::string_view valid) {
    while (accept(valid)) {
    }
  }

  // Turns the window into an item with the position and line of its start, then opens an empty
  // window at pos_. line_ must already include the newlines inside the window, or the next item
  // gets a wrong line.
  Item thisItem(ItemType t) {
    Item i{t, start_, std::string(input_.substr(start_, pos_ - start_)), startLine_};
    start_ = pos_;
    startLine_ = line_;
    return i;
  }
  State emitItem(Item i, State next) {
    items_.push_back(std::move(i));
    return next;
  }
  // For tokens inside an action, which all continue in InsideAction. Delimiters and text choose
  // their next state themselves.
  State emit(ItemType t) { return emitItem(thisItem(t), State::InsideAction); }
  void ignore() {
    // Keep the line count right for skipped text.
    for (size_t i = start_; i < pos_; ++i) {
      if (input_[i] == '\n') ++startLine_;
    }
    // The count is rebuilt from the start of the window, so it is right whether pos_ was moved by
    // next or set directly.
    line_ = startLine_;
    start_ = pos_;
  }
  // Reports the start of the current token rather than the place where scanning stopped. Returning
  // Done makes the error the last item.
  State errorf(std::string message) {
    items_.push_back(Item{ItemType::Error, start_, std::move(message), startLine_});
    return State::Done;
  }

  // Whether a right delimiter (with or without trim marker) starts here.
  std::pair<bool, bool> atRightDelim() const {
    std::string_view rest = input_.substr(pos_);
    if (hasRightTrimMarker(rest) && HasPrefix(rest.substr(kTrimMarkerLen), kRightDelim)) return {true, true};
    if (HasPrefix(rest, kRightDelim)) return {true, false};
    return {false, false};
  }

  // Tells whether a word, field or variable may end here, without consuming anything. It keeps
  // input such as "a+b" from being read as separate tokens with no space between them.
  bool atTerminator() {
    char32_t r = peek();
    if (isSpace(r)) return true;
    switch (r) {
      case kEOF: case '.': case ',': case '|': case ':': case ')': case '(':
        return true;
      default:
        break;
    }
    return HasPrefix(input_.substr(pos_), kRightDelim);
  }

  State lexText() {
    size_t x = input_.find(kLeftDelim, pos_);
    if (x != std::string_view::npos) {
      // When the delimiter is right at pos_, as between two adjacent actions, there is no text to
      // emit or trim.
      if (x > pos_) {
        pos_ = x;
        size_t trim = 0;
        if (hasLeftTrimMarker(input_.substr(pos_ + kLeftDelim.size()))) {
          // A trim marker in the coming action removes whitespace from the text already passed, so
          // it has to be looked up before the text item is made.
          trim = rightTrimLength(input_.substr(start_, pos_ - start_));
        }
        pos_ -= trim;
        // pos_ was moved without next, so the newlines are counted here. Trimmed ones are left for
        // ignore below.
        for (size_t i = start_; i < pos_; ++i) line_ += input_[i] == '\n';
        Item item = thisItem(ItemType::Text);
        pos_ += trim;
        ignore();
        // Text made only of trimmed whitespace leaves no item.
        if (!item.val.empty()) items_.push_back(std::move(item));
      }
      return State::LeftDelim;
    }
    pos_ = input_.size();
    if (pos_ > start_) {
      for (size_t i = start_; i < pos_; ++i) line_ += input_[i] == '\n';
      items_.push_back(thisItem(ItemType::Text));
    }
    // The window is empty by now, so the final item has no text and stands at the end of the
    // input.
    items_.push_back(thisItem(ItemType::EOF_));
    return State::Done;
  }

  State lexLeftDelim() {
    pos_ += kLeftDelim.size();
    bool trim = hasLeftTrimMarker(input_.substr(pos_));
    size_t after = trim ? kTrimMarkerLen : 0;
    // A comment opens directly after the delimiter or its trim marker. It produces no item, not
    // even for its delimiters.
    if (HasPrefix(input_.substr(pos_ + after), kLeftComment)) {
      pos_ += after;
      ignore();
      return State::Comment;
    }
    // The item is taken before the marker is skipped, so its text is the bare delimiter.
    Item i = thisItem(ItemType::LeftDelim);
    pos_ += after;
    ignore();
    // Parentheses are balanced within one action, so the count starts afresh.
    parenDepth_ = 0;
    return emitItem(std::move(i), State::InsideAction);
  }

  State lexComment() {
    pos_ += kLeftComment.size();
    size_t x = input_.find(kRightComment, pos_);
    if (x == std::string_view::npos) return errorf("unclosed comment");
    pos_ = x + kRightComment.size();
    auto [delim, trim] = atRightDelim();
    // Nothing but an optional trim marker may stand between the end of the comment and the right
    // delimiter.
    if (!delim) return errorf("comment ends before closing delimiter");
    if (trim) pos_ += kTrimMarkerLen;
    pos_ += kRightDelim.size();
    // Whitespace after the trimmed delimiter is skipped here, before lexText can see it. The
    // ignore below counts its newlines.
    if (trim) pos_ += leftTrimLength(input_.substr(pos_));
    ignore();
    return State::Text;
  }

  State lexRightDelim() {
    auto [delim, trim] = atRightDelim();
    if (trim) {
      pos_ += kTrimMarkerLen;
      // Drops the space and hyphen, so that the item holds only the delimiter.
      ignore();
    }
    pos_ += kRightDelim.size();
    Item i = thisItem(ItemType::RightDelim);
    if (trim) {
      pos_ += leftTrimLength(input_.substr(pos_));
      ignore();
    }
    return emitItem(std::move(i), State::Text);
  }

  State lexInsideAction() {
    // Tested before anything is consumed, because a trimmed delimiter begins with a space that
    // would otherwise be read as a Space item.
    if (atRightDelim().first) {
      if (parenDepth_ == 0) return State::RightDelim;
      return errorf("unclosed left paren");
    }
    char32_t r = next();
    if (r == kEOF) return errorf("unclosed action");
    if (isSpace(r)) {
      backup();  // the space may belong to " -}}"
      return State::Space;
    }
    switch (r) {
      case '=': return emit(ItemType::Assign);
      case ':':
        // A colon is valid only as the first half of a declaration.
        if (next() != '=') return errorf("expected :=");
        return emit(ItemType::Declare);
      case '|': return emit(ItemType::Pipe);
      case '"': return State::Quote;
      case '`': return State::RawQuote;
      case '$': return State::Variable;
      case '\'': return State::Char;
      case '(':
        ++parenDepth_;
        return emit(ItemType::LeftParen);
      case ')':
        // Catches ")(" as well, where the totals match but the order is wrong.
        if (--parenDepth_ < 0) return errorf("unexpected right paren");
        return emit(ItemType::RightParen);
      default:
        break;
    }
    if (r == '.') {
      // ".field" unless a digit follows, which makes a number.
      if (pos_ < input_.size() && (input_[pos_] < '0' || input_[pos_] > '9')) return State::Field;
      // The dot goes back so that scanNumber reads it: ".5" is a number, ".name" a field.
      backup();
      return State::Number;
    }
    // A sign always starts a number here; there are no arithmetic operators.
    if (r == '+' || r == '-' || (r >= '0' && r <= '9')) {
      backup();
      return State::Number;
    }
    if (isAlphaNumeric(r)) {
      backup();
      return State::Identifier;
    }
    // Other printable ASCII, such as a comma, passes through as a Char item for the parser to
    // judge. Control characters and undecodable input end in the error below.
    if (r < 0x80 && r > 0x20 && r < 0x7f) return emit(ItemType::Char);
    return errorf("unrecognized character in action: " + runeDescription(r));
  }

  State lexSpace() {
    size_t n = 0;
    while (isSpace(peek())) {
      next();
      ++n;
    }
    // A space may start a trim-marked right delimiter " -}}".
    std::string_view rest = input_.substr(pos_ - 1);
    if (hasRightTrimMarker(rest) && HasPrefix(rest.substr(kTrimMarkerLen), kRightDelim)) {
      // The last space belongs to the delimiter and is given back. For three spaces before "-}}",
      // the Space item holds two and the third opens the trimmed delimiter.
      pos_ -= 1;
      // That character was counted by next if it was a newline, so the count has to be undone as
      // well.
      if (input_[pos_] == '\n') --line_;
      if (n == 1) return State::RightDelim;
    }
    return emit(ItemType::Space);
  }

  State lexIdentifier() {
    while (true) {
      char32_t r = next();
      if (isAlphaNumeric(r)) continue;
      backup();
      std::string_view word = input_.substr(start_, pos_ - start_);
      // A name must be followed by a terminator, so "foo#" is an error instead of two tokens.
      if (!atTerminator()) return errorf("bad character " + runeDescription(r));
      auto it = keywords().find(word);
      if (it != keywords().end()) return emit(it->second);
      if (word == "true" || word == "false") return emit(ItemType::Bool);
      return emit(ItemType::Identifier);
    }
  }

  State lexFieldOrVariable(ItemType t) {
    // Called with the dot or dollar sign already consumed. Alone, a dot is the Dot item, while a
    // lone dollar sign is still a Variable.
    if (atTerminator()) return emit(t == ItemType::Variable ? ItemType::Variable : ItemType::Dot);
    char32_t r;
    while (true) {
      r = next();
      if (!isAlphaNumeric(r)) {
        backup();
        break;
      }
    }
    // r still holds the rune that ended the name, although it was put back.
    if (!atTerminator()) return errorf("bad character " + runeDescription(r));
    return emit(t);
  }

  State lexChar() {
    while (true) {
      char32_t r = next();
      if (r == '\\') {
        r = next();
        // An escaped character is skipped whole, so \' does not close the constant. After a
        // backslash, a newline or the end of input falls through to the error. Whether the escape
        // is valid is not checked here.
        if (r != kEOF && r != '\n') continue;
      }
      if (r == kEOF || r == '\n') return errorf("unterminated character constant");
      if (r == '\'') break;
    }
    return emit(ItemType::CharConstant);
  }

  State lexNumber() {
    if (!scanNumber()) {
      return errorf("bad number syntax: " + GoQuote(input_.substr(start_, pos_ - start_)));
    }
    return emit(ItemType::Number);
  }

  // Finds the extent of a number and checks only its rough shape; the value is not computed, and a
  // lone sign passes.
  bool scanNumber() {
    accept("+-");
    std::string_view digits = "0123456789_";
    if (accept("0")) {
      if (accept("xX")) {
        digits = "0123456789abcdefABCDEF_";
      } else if (accept("oO")) {
        digits = "01234567_";
      } else if (accept("bB")) {
        digits = "01_";
      }
    }
    acceptRun(digits);
    if (accept(".")) acceptRun(digits);
    // The length of the digit set tells the base: 11 characters is decimal, 23 is hexadecimal.
    // Changing either set means changing these tests. In hexadecimal e is a digit, so the exponent
    // is marked by p, as in 0x1p-2.
    if (digits.size() == 11 && accept("eE")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (digits.size() == 23 && accept("pP")) {
      accept("+-");
      acceptRun("0123456789_");
    }
    if (isAlphaNumeric(peek())) {
      // Takes in the offending character so that the message shows it: "12ab" is reported as
      // "12a".
      next();
      return false;
    }
    return true;
  }

  State lexQuote() {
    while (true) {
      char32_t r = next();
      if (r == '\\') {
        r = next();
        // Skipping the escaped character keeps \" from ending the string. The item retains its
        // quotes and escapes undecoded.
        if (r != kEOF && r != '\n') continue;
      }
      if (r == kEOF || r == '\n') return errorf("unterminated quoted string");
      if (r == '"') break;
    }
    return emit(ItemType::String);
  }

  // Backslashes have no meaning here and newlines are allowed; next counts them, so the following
  // item gets the right line.
  State lexRawQuote() {
    while (true) {
      char32_t r = next();
      if (r == kEOF) return errorf("unterminated raw quoted string");
      if (r == '`') break;
    }
    return emit(ItemType::RawString);
  }

  // The window satisfies start_ <= pos_. line_ belongs to pos_ and startLine_ to start_. width_ is
  // the size of the last rune read, or 0 when there is nothing to undo.
  std::string_view input_;
  size_t pos_ = 0;
  size_t start_ = 0;
  size_t width_ = 0;
  int line_ = 1;
  int startLine_ = 1;
  int parenDepth_ = 0;
  std::vector<Item> items_;
};

}  // namespace

std::string Item::String() const {
  switch (type) {
    case ItemType::EOF_:
      return "EOF";
    case ItemType::Error:
      return val;
    default:
      break;
  }
  // Depends on the order of ItemType: every type declared after Keyword is shown as a word in
  // angle brackets, such as <range>.
  if (type > ItemType::Keyword) return "<" + val + ">";
  // Long texts are cut to ten runes, as Go's %.10q does.
  size_t off = 0;
  int runes = 0;
  while (off < val.size() && runes < 10) {
    // Advances by whole runes, so the cut never splits a multi-byte character. "hello world!" is
    // cut after "hello worl".
    off += DecodeRune(std::string_view(val).substr(off)).size;
    ++runes;
  }
  if (off < val.size()) return GoQuote(std::string_view(val).substr(0, off)) + "...";
  return GoQuote(val);
}

std::vector<Item> Lex(std::string_view input) { return Lexer(input).Run(); }

}  // namespace tw::textout::tmpl
