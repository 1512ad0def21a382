// Flag values, flag sets and the flag parser.
#include "cli/command_flags.h"

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <limits>

#include <fmt/format.h>

namespace tw::cli {
namespace {

// `fn` is the Go function named in the message: "yes" given to parseBool reads `strconv.ParseBool:
// parsing "yes": invalid syntax`.
Err syntaxError(std::string_view fn, std::string_view text) {
  return Errorf("strconv.{}: parsing {}: invalid syntax", fn, GoQuote(text));
}

Result<bool> parseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "true" || s == "TRUE" || s == "True") return true;
  if (s == "0" || s == "f" || s == "F" || s == "false" || s == "FALSE" || s == "False") return false;
  return syntaxError("ParseBool", s);
}

// strconv.ParseInt(s, 0, bits): optional sign, then 0x/0o/0b or a leading 0
// for octal; underscores between digits are allowed with a prefix.
Result<int64_t> parseInt(std::string_view s, int bits) {
  std::string_view orig = s;
  if (s.empty()) return syntaxError("ParseInt", orig);
  bool neg = false;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  int base = 10;
  bool prefixed = false;
  // Picks the base and strips its prefix: `0x1F` is 31, `017` is 15, `0b101` is 5. A lone `0` is
  // too short for this branch and parses as decimal.
  if (s.size() >= 2 && s[0] == '0') {
    char p = static_cast<char>(s[1] | 0x20);
    if (p == 'x') base = 16, prefixed = true;
    else if (p == 'o') base = 8, prefixed = true;
    else if (p == 'b') base = 2, prefixed = true;
    else base = 8;
    if (prefixed) s.remove_prefix(2);
    else s.remove_prefix(1);
    if (!prefixed && s.empty()) return 0;
  }
  if (s.empty()) return syntaxError("ParseInt", orig);
  unsigned __int128 v = 0;
  // lastUnderscore tells whether the previous character was an underscore, which refuses a doubled
  // one and, after the loop, a trailing one: `0x1_F` passes, `0x1__F` and `0x1_` do not.
  bool overflow = false, lastUnderscore = true;
  for (char c : s) {
    int d;
    if (c == '_') {
      if (!prefixed && base != 8) return syntaxError("ParseInt", orig);
      if (lastUnderscore) return syntaxError("ParseInt", orig);
      lastUnderscore = true;
      continue;
    }
    lastUnderscore = false;
    if (c >= '0' && c <= '9') d = c - '0';
    else if ((c | 0x20) >= 'a' && (c | 0x20) <= 'z') d = (c | 0x20) - 'a' + 10;
    else return syntaxError("ParseInt", orig);
    // Catches digits too large for the base, such as the 8 in `08` or the `a` in `12a`.
    if (d >= base) return syntaxError("ParseInt", orig);
    // After an overflow the digits are no longer added up but still checked, so a bad character
    // later on is reported as a syntax error rather than a range error. The sum is at most 2^64
    // before each step, so the multiplication cannot overflow 128 bits.
    if (!overflow) {
      v = v * base + d;
      if (v > (static_cast<unsigned __int128>(1) << 64)) overflow = true;
    }
  }
  if (lastUnderscore) return syntaxError("ParseInt", orig);
  // Two's complement reaches one further below zero: with 32 bits the limit is 2147483648, which
  // is refused as a positive number and accepted after a minus sign.
  unsigned __int128 limit = static_cast<unsigned __int128>(1) << (bits - 1);
  if (overflow || (!neg && v >= limit) || (neg && v > limit)) {
    return Errorf("strconv.ParseInt: parsing {}: value out of range", GoQuote(orig));
  }
  return neg ? -static_cast<int64_t>(v) : static_cast<int64_t>(v);
}

// Storage shared by the flag values. p_ points at the caller's variable, which must outlive the
// flag, or at own_ when no target is given, so the subclasses need not ask which. Since p_ may
// point into the object itself, a copy would still refer to the original.
template <class T>
class boundValue : public FlagValue {
 protected:
  explicit boundValue(T* target) : p_(target ? target : &own_) {}
  T own_{};
  T* p_;
};

class stringValue : public boundValue<std::string> {
 public:
  // Writes the default into the target at once, so the caller's variable is overwritten at
  // registration, before any parsing. The other value types do the same.
  stringValue(std::string* t, std::string def) : boundValue(t) { *p_ = std::move(def); }
  Err Set(std::string_view text) override {
    *p_ = std::string(text);
    return {};
  }
  std::string String() const override { return *p_; }
  std::string_view Type() const override { return "string"; }
  const std::string& get() const { return *p_; }
};

class boolValue : public boundValue<bool> {
 public:
  boolValue(bool* t, bool def) : boundValue(t) { *p_ = def; }
  Err Set(std::string_view text) override {
    auto v = parseBool(text);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return *p_ ? "true" : "false"; }
  std::string_view Type() const override { return "bool"; }
  bool get() const { return *p_; }
};

template <class T>
class intValue : public boundValue<T> {
 public:
  intValue(T* t, T def, std::string_view type) : boundValue<T>(t), type_(type) { *this->p_ = def; }
  Err Set(std::string_view text) override {
    // Parsed at the target's width: a value it cannot hold is refused, never
    // wrapped.
    auto v = parseInt(text, static_cast<int>(sizeof(T) * 8));
    if (!v) return v.error();
    *this->p_ = static_cast<T>(*v);
    return {};
  }
  std::string String() const override { return std::to_string(*this->p_); }
  std::string_view Type() const override { return type_; }
  int64_t get() const { return *this->p_; }

 private:
  // A view, not a copy: the text passed in must live as long as the flag, as the literals "int"
  // and "int64" do.
  std::string_view type_;
};

class durationValue : public boundValue<Duration> {
 public:
  durationValue(Duration* t, Duration def) : boundValue(t) { *p_ = def; }
  Err Set(std::string_view text) override {
    auto v = ParseDuration(text);
    if (!v) return v.error();
    *p_ = *v;
    return {};
  }
  std::string String() const override { return FormatDuration(*p_); }
  std::string_view Type() const override { return "duration"; }
  Duration get() const { return *p_; }
};

// Go's CSV writer over one record, as the array flag prints itself.
std::string csvField(const std::string& s) {
  // Quotes a field that holds a comma, quote or line break or starts with a blank, doubling inner
  // quotes: `a,b` becomes `"a,b"`. An empty field stays bare.
  bool quote = s.empty() ? false : (s.find_first_of(",\"\r\n") != std::string::npos || s[0] == ' ' || s[0] == '\t');
  if (!quote) return s;
  std::string out = "\"";
  for (char c : s) {
    if (c == '"') out += "\"\"";
    else out += c;
  }
  return out + "\"";
}

class stringArrayValue : public boundValue<std::vector<std::string>> {
 public:
  stringArrayValue(std::vector<std::string>* t, std::vector<std::string> def) : boundValue(t) {
    *p_ = std::move(def);
  }
  Err Set(std::string_view text) override {
    // The first value given replaces the defaults and later ones are appended: with default {a},
    // setting b and then c leaves {b, c}. Each text is one element, so commas do not split it.
    if (!changed_) p_->clear();
    changed_ = true;
    p_->emplace_back(text);
    return {};
  }
  std::string String() const override {
    std::string out = "[";
    for (size_t i = 0; i < p_->size(); ++i) {
      if (i) out += ",";
      out += csvField((*p_)[i]);
    }
    return out + "]";
  }
  std::string_view Type() const override { return "stringArray"; }
  const std::vector<std::string>& get() const { return *p_; }

 private:
  bool changed_ = false;
};

std::string flagNameForError(const Flag& f) {
  if (!f.Shorthand.empty() && f.ShorthandDeprecated.empty()) return "-" + f.Shorthand + ", --" + f.Name;
  return "--" + f.Name;
}

// Both the parser and FlagSet::Set store values through here. Changed is set only after the value
// was accepted, so a refused one does not make the flag look given. A null `warnings` drops the
// deprecation note.
Err setFlag(Flag& f, std::string_view value, std::ostream* warnings) {
  if (Err e = f.Value->Set(value)) {
    return Errorf("invalid argument {} for {} flag: {}", GoQuote(value), GoQuote(flagNameForError(f)), e.Text());
  }
  f.Changed = true;
  if (!f.Deprecated.empty() && warnings) *warnings << "Flag --" << f.Name << " has been deprecated, " << f.Deprecated << "\n";
  return {};
}

}  // namespace

Flag& FlagSet::Add(std::string_view name, std::string_view shorthand, std::unique_ptr<FlagValue> value,
                   std::string_view usage) {
  // A clash is a mistake in the program, not in user input, so it aborts. Only this set is
  // searched; a name that exists in another command's set is allowed and resolved by the order in
  // FlagScope.
  if (Lookup(name) || shorthand.size() > 1 || (!shorthand.empty() && ShorthandLookup(shorthand[0]))) {
    std::fprintf(stderr, "flag redefined or bad shorthand: %.*s\n", static_cast<int>(name.size()), name.data());
    std::abort();
  }
  auto f = std::make_unique<Flag>();
  f->Name = std::string(name);
  f->Shorthand = std::string(shorthand);
  f->Usage = std::string(usage);
  // Must be read before `value` is moved away on the next line. The constructor has already stored
  // the default, so this is its printed form.
  f->DefValue = value->String();
  f->Value = std::move(value);
  flags_.push_back(std::move(f));
  // The reference stays good when more flags are added, because the vector holds owning pointers
  // rather than the flags.
  return *flags_.back();
}

Flag& FlagSet::String(std::string_view name, std::string_view shorthand, std::string def, std::string_view usage,
                      std::string* target) {
  return Add(name, shorthand, std::make_unique<stringValue>(target, std::move(def)), usage);
}

Flag& FlagSet::Bool(std::string_view name, std::string_view shorthand, bool def, std::string_view usage, bool* target) {
  Flag& f = Add(name, shorthand, std::make_unique<boolValue>(target, def), usage);
  // Makes a bare `--quiet` mean true and keeps it from taking the next argument, so in `--quiet
  // false` the word `false` is positional.
  f.NoOptDefVal = "true";
  return f;
}

Flag& FlagSet::Int(std::string_view name, std::string_view shorthand, int def, std::string_view usage, int* target) {
  return Add(name, shorthand, std::make_unique<intValue<int>>(target, def, "int"), usage);
}

Flag& FlagSet::Int64(std::string_view name, std::string_view shorthand, int64_t def, std::string_view usage,
                     int64_t* target) {
  return Add(name, shorthand, std::make_unique<intValue<int64_t>>(target, def, "int64"), usage);
}

Flag& FlagSet::DurationFlag(std::string_view name, std::string_view shorthand, Duration def, std::string_view usage,
                            Duration* target) {
  return Add(name, shorthand, std::make_unique<durationValue>(target, def), usage);
}

Flag& FlagSet::StringArray(std::string_view name, std::string_view shorthand, std::vector<std::string> def,
                           std::string_view usage, std::vector<std::string>* target) {
  return Add(name, shorthand, std::make_unique<stringArrayValue>(target, std::move(def)), usage);
}

Flag* FlagSet::Lookup(std::string_view name) const {
  for (auto& f : flags_) {
    if (f->Name == name) return f.get();
  }
  return nullptr;
}

Flag* FlagSet::ShorthandLookup(char c) const {
  for (auto& f : flags_) {
    if (f->Shorthand.size() == 1 && f->Shorthand[0] == c) return f.get();
  }
  return nullptr;
}

bool FlagSet::Changed(std::string_view name) const {
  Flag* f = Lookup(name);
  return f && f->Changed;
}

Err FlagSet::Set(std::string_view name, std::string_view value) {
  Flag* f = Lookup(name);
  if (!f) return Errorf("no such flag -{}", name);
  return setFlag(*f, value, nullptr);
}

std::vector<Flag*> FlagSet::Sorted() const {
  std::vector<Flag*> out;
  out.reserve(flags_.size());
  for (auto& f : flags_) out.push_back(f.get());
  std::sort(out.begin(), out.end(), [](const Flag* a, const Flag* b) { return a->Name < b->Name; });
  return out;
}

void FlagSet::VisitAll(const std::function<void(Flag&)>& fn) const {
  for (Flag* f : Sorted()) fn(*f);
}

std::string FlagSet::GetString(std::string_view name) const {
  Flag* f = Lookup(name);
  // The cast checks the flag's type: a missing flag and one of another type both give an empty
  // string. The other getters fall back to their zero value in the same way.
  auto* v = f ? dynamic_cast<stringValue*>(f->Value.get()) : nullptr;
  return v ? v->get() : std::string();
}

bool FlagSet::GetBool(std::string_view name) const {
  Flag* f = Lookup(name);
  auto* v = f ? dynamic_cast<boolValue*>(f->Value.get()) : nullptr;
  return v && v->get();
}

int64_t FlagSet::GetInt(std::string_view name) const {
  Flag* f = Lookup(name);
  if (!f) return 0;
  if (auto* v = dynamic_cast<intValue<int>*>(f->Value.get())) return v->get();
  if (auto* v = dynamic_cast<intValue<int64_t>*>(f->Value.get())) return v->get();
  return 0;
}

Duration FlagSet::GetDuration(std::string_view name) const {
  Flag* f = Lookup(name);
  auto* v = f ? dynamic_cast<durationValue*>(f->Value.get()) : nullptr;
  return v ? v->get() : Duration{0};
}

std::vector<std::string> FlagSet::GetStringArray(std::string_view name) const {
  Flag* f = Lookup(name);
  auto* v = f ? dynamic_cast<stringArrayValue*>(f->Value.get()) : nullptr;
  return v ? v->get() : std::vector<std::string>{};
}

Flag* FlagScope::Lookup(std::string_view name) const {
  for (const FlagSet* s : sets) {
    if (Flag* f = s->Lookup(name)) return f;
  }
  return nullptr;
}

Flag* FlagScope::ShorthandLookup(char c) const {
  for (const FlagSet* s : sets) {
    if (Flag* f = s->ShorthandLookup(c)) return f;
  }
  return nullptr;
}

namespace {

// Go's %q of a byte: a quoted character literal of the rune with that value.
std::string quoteByte(char ch) {
  auto c = static_cast<unsigned char>(ch);
  if (c == '\'') return "'\\''";
  if (c == '\\') return "'\\\\'";
  // Encodes the byte as the two-byte UTF-8 form of the code point with that value: 0xE9 becomes
  // 0xC3 0xA9, printed as é.
  if (c >= 0x80) return std::string("'") + static_cast<char>(0xC0 | (c >> 6)) + static_cast<char>(0x80 | (c & 0x3F)) + "'";
  if (c < 0x20 || c == 0x7f) {
    // Borrows GoQuote's escape and swaps its double quotes for single ones: `"\t"` becomes `'\t'`.
    std::string q = GoQuote(std::string_view(&ch, 1));
    return "'" + q.substr(1, q.size() - 2) + "'";
  }
  return std::string("'") + ch + "'";
}

Err parseLong(const FlagScope& scope, const std::string& s, const std::vector<std::string>& in, size_t* i,
              ParsedArgs* out, std::ostream* warnings) {
  std::string_view name = std::string_view(s).substr(2);
  if (name.empty() || name[0] == '-' || name[0] == '=') return Errorf("bad flag syntax: {}", s);
  std::string_view value;
  bool hasValue = false;
  // Splits at the first `=`, so `--msg=a=b` has the value `a=b`. hasValue keeps `--msg=` with an
  // empty value apart from `--msg` with none.
  if (auto eq = name.find('='); eq != std::string_view::npos) {
    value = name.substr(eq + 1);
    name = name.substr(0, eq);
    hasValue = true;
  }
  Flag* f = scope.Lookup(name);
  if (!f) {
    if (name == "help") {
      out->help = true;
      return {};
    }
    return Errorf("unknown flag: --{}", name);
  }
  if (hasValue) return setFlag(*f, value, warnings);
  if (!f->NoOptDefVal.empty()) return setFlag(*f, f->NoOptDefVal, warnings);
  if (*i + 1 < in.size()) {
    // Advancing the caller's index keeps the value from being parsed again as an argument. It is
    // taken even when it starts with a dash, so `--limit -5` sets -5.
    ++*i;
    return setFlag(*f, in[*i], warnings);
  }
  return Errorf("flag needs an argument: {}", s);
}

Err parseShort(const FlagScope& scope, const std::string& s, const std::vector<std::string>& in, size_t* i,
               ParsedArgs* out, std::ostream* warnings) {
  std::string_view shorthands = std::string_view(s).substr(1);
  // Takes one letter per round until a flag uses up the rest. For `-qn5`, with q a bool and n an
  // int, q gets "true" and leaves `n5`, then n gets `5`.
  while (!shorthands.empty()) {
    char c = shorthands[0];
    Flag* f = scope.ShorthandLookup(c);
    if (!f) {
      if (c == 'h') {
        out->help = true;
        shorthands.remove_prefix(1);
        continue;
      }
      return Errorf("unknown shorthand flag: {} in -{}", quoteByte(c), shorthands);
    }
    std::string_view value;
    std::string_view rest = shorthands.substr(1);
    // The order of these cases matters: `=` gives even a bool a value, as in `-q=false`; a flag
    // with NoOptDefVal leaves the rest as further letters; others take the rest, and only when
    // there is none the next argument.
    if (shorthands.size() > 2 && shorthands[1] == '=') {
      value = shorthands.substr(2);
      rest = {};
    } else if (!f->NoOptDefVal.empty()) {
      value = f->NoOptDefVal;
    } else if (shorthands.size() > 1) {
      value = shorthands.substr(1);
      rest = {};
    } else if (*i + 1 < in.size()) {
      ++*i;
      value = in[*i];
    } else {
      return Errorf("flag needs an argument: {} in -{}", quoteByte(c), shorthands);
    }
    if (!f->ShorthandDeprecated.empty() && warnings) {
      *warnings << "Flag shorthand -" << f->Shorthand << " has been deprecated, " << f->ShorthandDeprecated << "\n";
    }
    if (Err e = setFlag(*f, value, warnings)) return e;
    shorthands = rest;
  }
  return {};
}

}  // namespace

Err ParseFlags(const FlagScope& scope, const std::vector<std::string>& in, ParsedArgs* out, std::ostream* warnings) {
  for (size_t i = 0; i < in.size(); ++i) {
    const std::string& s = in[i];
    if (s.size() < 2 || s[0] != '-') {
      out->args.push_back(s);
      continue;
    }
    if (s[1] == '-') {
      if (s.size() == 2) {
        // Counted before the remaining arguments are appended: `a -- b -c` gives args {a, b, -c}
        // and argsLenAtDash 1.
        out->argsLenAtDash = static_cast<int>(out->args.size());
        out->args.insert(out->args.end(), in.begin() + static_cast<std::ptrdiff_t>(i) + 1, in.end());
        return {};
      }
      // The first error ends parsing; flags set before it keep their new values.
      if (Err e = parseLong(scope, s, in, &i, out, warnings)) return e;
    } else {
      if (Err e = parseShort(scope, s, in, &i, out, warnings)) return e;
    }
  }
  return {};
}

}  // namespace tw::cli
