// Go-style value printing for templates.
#include "textout/template_fmt.h"

#include <algorithm>
#include <cmath>
#include <cstdio>

#include <fmt/format.h>

#include "base/text.h"
#include "base/number_format.h"

namespace tw::textout::tmpl {

namespace {

// One parsed set of flags, width and precision. For width and prec, -1 means not given, which
// differs from an explicit precision of 0.
struct Spec {
  bool plus = false, minus = false, sharp = false, zero = false, space = false;
  int width = -1;
  int prec = -1;
};

bool isInt(const Json& v) { return v.is_number_integer(); }

// A float that holds a whole number that fits an int64.
bool integralFloat(const Json& v, int64_t& out) {
  if (!v.is_number_float()) return false;
  double d = v.get<double>();
  // The bound lies just under 2^63, about 9.223e18, because casting a larger double to int64 is
  // undefined. 3.0 gives 3, while 3.5, NaN and infinities are refused.
  if (!std::isfinite(d) || std::trunc(d) != d || std::fabs(d) >= 9.2e18) return false;
  out = static_cast<int64_t>(d);
  return true;
}

// Counts the precision in runes and cuts only between them: "héllo" with 2 gives "hé", which is
// three bytes.
std::string truncateRunes(std::string_view s, int prec) {
  size_t off = 0;
  for (int i = 0; i < prec && off < s.size(); ++i) off += std::max<size_t>(1, DecodeRune(s.substr(off)).size);
  return std::string(s.substr(0, off));
}

// Pads to the width; zeros go after a sign for numbers.
std::string pad(std::string s, const Spec& sp, bool number) {
  if (sp.width < 0) return s;
  size_t n = RuneCount(s);
  if (n >= static_cast<size_t>(sp.width)) return s;
  size_t fill = static_cast<size_t>(sp.width) - n;
  if (sp.minus) return s + std::string(fill, ' ');
  if (sp.zero) {
    // Skips one sign character, so "-5" with width 5 and the zero flag becomes "-0005". Text is
    // filled from the very start.
    size_t at = number && !s.empty() && (s[0] == '+' || s[0] == '-' || s[0] == ' ') ? 1 : 0;
    return s.insert(at, std::string(fill, '0'));
  }
  return std::string(fill, ' ') + s;
}

// Expects digits without a sign. A minus comes first, then plus, which wins over space.
std::string withSign(std::string digits, bool negative, const Spec& sp) {
  if (negative) return "-" + digits;
  if (sp.plus) return "+" + digits;
  if (sp.space) return " " + digits;
  return digits;
}

std::string formatInt(int64_t v, char verb, const Spec& sp) {
  bool neg = v < 0;
  // Negates in unsigned arithmetic, because the smallest int64 has no positive counterpart and
  // negating it as signed would overflow.
  uint64_t u = neg ? 0 - static_cast<uint64_t>(v) : static_cast<uint64_t>(v);
  std::string digits;
  std::string prefix;
  switch (verb) {
    case 'x': digits = fmt::format("{:x}", u); if (sp.sharp) prefix = "0x"; break;
    case 'X': digits = fmt::format("{:X}", u); if (sp.sharp) prefix = "0X"; break;
    case 'o': digits = fmt::format("{:o}", u); if (sp.sharp) prefix = "0"; break;
    case 'b': digits = fmt::format("{:b}", u); break;
    default: digits = std::to_string(u); break;
  }
  // Precision is the least number of digits, without prefix or sign: 255 as %#.4x gives "0x00ff".
  if (sp.prec >= 0 && digits.size() < static_cast<size_t>(sp.prec)) {
    digits.insert(0, static_cast<size_t>(sp.prec) - digits.size(), '0');
  }
  return pad(withSign(prefix + digits, neg, sp), sp, sp.prec < 0);
}

std::string formatFloat(double d, char verb, const Spec& sp) {
  if (std::isnan(d) || std::isinf(d)) {
    // Go keeps the sign of +Inf; NaN gets one only when asked.
    std::string s = std::isnan(d) ? (sp.plus ? "+NaN" : sp.space ? " NaN" : "NaN") : d > 0 ? "+Inf" : "-Inf";
    if (std::isinf(d) && d > 0 && sp.space && !sp.plus) s = " Inf";
    // Zeros before Inf or NaN would make no sense, so the width is filled with spaces: positive
    // infinity as %06f gives "  +Inf".
    Spec noZero = sp;
    noZero.zero = false;
    return pad(s, noZero, false);
  }
  // signbit also catches negative zero, which a comparison with 0 would miss. The body is made
  // from the absolute value, and withSign adds the sign afterwards.
  bool neg = std::signbit(d);
  double a = std::fabs(d);
  std::string body;
  if ((verb == 'v' || verb == 'g' || verb == 'G') && sp.prec < 0) {
    body = FormatFloatG(a);
    if (verb == 'G') std::transform(body.begin(), body.end(), body.begin(), [](char c) { return c == 'e' ? 'E' : c; });
  } else {
    // The rest goes through the C formatter, which has no 'v', so that becomes 'g': 3.14159 as
    // %.2v gives "3.1". Without a precision 6 digits are used, except for hex, which then prints
    // the exact value.
    char cverb = verb == 'v' ? 'g' : verb == 'F' ? 'f' : verb;
    bool hex = cverb == 'a' || cverb == 'A';
    std::string cfmt = hex && sp.prec < 0 ? fmt::format("%{}", cverb)
                                           : fmt::format("%.{}{}", sp.prec >= 0 ? sp.prec : 6, cverb);
    // The first call only measures. The buffer gets one byte more for the terminating zero, which
    // pop_back removes again, and a negative result leaves an empty body.
    int n = std::snprintf(nullptr, 0, cfmt.c_str(), a);
    body.assign(static_cast<size_t>(std::max(n, 0)) + 1, '\0');
    std::snprintf(body.data(), body.size(), cfmt.c_str(), a);
    body.pop_back();
  }
  return pad(withSign(body, neg, sp), sp, true);
}

std::string quoteRune(int64_t r) {
  if (r == '\'') return "'\\''";
  std::string utf8;
  AppendRune(utf8, r < 0 || r > static_cast<int64_t>(kMaxRune) ? kRuneError : static_cast<char32_t>(r));
  std::string q = GoQuote(utf8);
  std::string inner = q.substr(1, q.size() - 2);
  // GoQuote escapes for double quotes, where \" is needed; between single quotes a plain \" isn't,
  // so the backslash is dropped. The single quote itself was handled at the top.
  if (inner == "\\\"") inner = "\"";
  return "'" + inner + "'";
}

// Reports a verb that doesn't fit as text in the output: %d with the string hi gives
// "%!d(string=hi)".
std::string badVerb(char32_t verb, const Json& v) {
  std::string out = "%!";
  AppendRune(out, verb);
  if (v.is_null()) return out + "(<nil>)";
  return out + "(" + GoTypeName(v) + "=" + FormatValue(v) + ")";
}

std::string formatArg(const Json& v, char32_t verb, const Spec& sp);

// Applies the verb and flags to each element and not to the whole, calling back into formatArg for
// nested values: [1,2] as %02d gives "[01 02]". Map keys go through the verb too, so {"a":1} as %d
// gives "map[%!d(string=a):1]".
std::string formatComposite(const Json& v, char32_t verb, const Spec& sp) {
  std::string out;
  if (v.is_array()) {
    out = "[";
    bool first = true;
    for (const Json& e : v) {
      if (!first) out += " ";
      first = false;
      out += formatArg(e, verb, sp);
    }
    return out + "]";
  }
  std::vector<std::string> keys;
  for (auto it = v.begin(); it != v.end(); ++it) keys.push_back(it.key());
  std::sort(keys.begin(), keys.end());
  out = "map[";
  for (size_t i = 0; i < keys.size(); ++i) {
    if (i > 0) out += " ";
    out += formatArg(Json(keys[i]), verb, sp) + ":" + formatArg(v[keys[i]], verb, sp);
  }
  return out + "]";
}

std::string formatArg(const Json& v, char32_t verb, const Spec& sp) {
  // Tested before the kinds are split up, so %T names the type of an array, object or null instead
  // of descending into it.
  if (verb == 'T') return pad(GoTypeName(v), sp, false);
  if (v.is_array() || v.is_object()) return formatComposite(v, verb, sp);
  if (v.is_null()) return verb == 'v' || verb == 's' ? pad("<nil>", sp, false) : badVerb(verb, v);
  if (v.is_boolean()) {
    if (verb == 'v' || verb == 't' || verb == 's') return pad(v.get<bool>() ? "true" : "false", sp, false);
    return badVerb(verb, v);
  }
  if (v.is_string()) {
    const std::string& s = v.get_ref<const std::string&>();
    switch (verb) {
      case 'v':
      case 's':
        return pad(sp.prec >= 0 ? truncateRunes(s, sp.prec) : s, sp, false);
      case 'q':
        return pad(GoQuote(sp.prec >= 0 ? truncateRunes(s, sp.prec) : s), sp, false);
      case 'x':
      case 'X': {
        std::string hex;
        for (unsigned char c : s) hex += verb == 'x' ? fmt::format("{:02x}", c) : fmt::format("{:02X}", c);
        return pad(hex, sp, false);
      }
      default:
        return badVerb(verb, v);
    }
  }
  int64_t i = 0;
  // Whole floats count as integers for the integer verbs: 3.0 as %d prints "3", while 3.5 is
  // reported as a bad verb. i is meaningful only when integral is true.
  bool integral = isInt(v) ? (i = v.get<int64_t>(), true) : integralFloat(v, i);
  switch (verb) {
    case 'v':
    case 's':
      return isInt(v) ? formatInt(i, 'd', sp) : formatFloat(v.get<double>(), 'v', sp);
    case 'd': case 'x': case 'X': case 'o': case 'b':
      if (integral) return formatInt(i, static_cast<char>(verb), sp);
      if (verb == 'x' || verb == 'X' || verb == 'b') return formatFloat(v.get<double>(), verb == 'b' ? 'a' : verb == 'x' ? 'a' : 'A', sp);
      return badVerb(verb, v);
    case 'c':
      if (!integral) return badVerb(verb, v);
      {
        std::string s;
        // A number outside the Unicode range becomes the replacement rune; checking first keeps
        // the cast from turning it into some other character.
        AppendRune(s, i < 0 || i > static_cast<int64_t>(kMaxRune) ? kRuneError : static_cast<char32_t>(i));
        return pad(s, sp, false);
      }
    case 'q':
      return integral ? pad(quoteRune(i), sp, false) : badVerb(verb, v);
    case 'U':
      return integral ? pad(fmt::format("U+{:04X}", i), sp, false) : badVerb(verb, v);
    case 'e': case 'E': case 'f': case 'F': case 'g': case 'G':
      // Integers are accepted here and converted, so 3 as %f gives "3.000000".
      return formatFloat(v.get<double>(), static_cast<char>(verb), sp);
    default:
      return badVerb(verb, v);
  }
}

bool isString(const Json* v) { return v && v->is_string(); }

}  // namespace

std::string GoTypeName(const Json& v) {
  switch (v.type()) {
    case Json::value_t::null: return "<nil>";
    case Json::value_t::boolean: return "bool";
    case Json::value_t::number_integer:
    // The JSON library stores non-negative parsed integers as a separate unsigned kind; both read
    // as int here, so the sign doesn't change the type name.
    case Json::value_t::number_unsigned: return "int";
    case Json::value_t::number_float: return "float64";
    case Json::value_t::string: return "string";
    case Json::value_t::array: return "[]interface {}";
    case Json::value_t::object: return "map[string]interface {}";
    default: return "<nil>";
  }
}

std::string FormatValue(const Json& v) { return formatArg(v, 'v', Spec{}); }

std::string Sprint(const std::vector<const Json*>& args) {
  std::string out;
  bool prevString = false;
  for (size_t i = 0; i < args.size(); ++i) {
    bool str = isString(args[i]);
    // A space goes between two operands only when neither is a string: 1, 2, "a", 3 gives "1 2a3".
    if (i > 0 && !str && !prevString) out += ' ';
    out += FormatValue(*args[i]);
    prevString = str;
  }
  return out;
}

std::string Sprintln(const std::vector<const Json*>& args) {
  std::string out;
  for (size_t i = 0; i < args.size(); ++i) {
    if (i > 0) out += ' ';
    out += FormatValue(*args[i]);
  }
  return out + "\n";
}

// Mistakes in the format or the arguments never fail the call; they show up in the output as "%!"
// notes. argNum is the next argument to use and i the next byte of the format.
std::string Sprintf(std::string_view format, const std::vector<const Json*>& args) {
  std::string out;
  size_t argNum = 0;
  size_t i = 0;
  auto readInt = [&](int& target) {
    int n = 0;
    bool any = false;
    // Stops once the number reaches 1000000, which keeps it from overflowing. Without digits the
    // target keeps its value and the result is false.
    while (i < format.size() && format[i] >= '0' && format[i] <= '9' && n < 1000000) {
      n = n * 10 + (format[i++] - '0');
      any = true;
    }
    if (any) target = n;
    return any;
  };
  // A '*' takes the width or precision from an integer argument.
  auto starArg = [&](int& target, Spec& sp, bool isWidth) {
    ++i;
    int64_t n = 0;
    if (argNum < args.size() && (isInt(*args[argNum]) ? (n = args[argNum]->get<int64_t>(), true)
                                                        : integralFloat(*args[argNum], n))) {
      // The clamp makes the value fit an int and safe to negate. A negative width means left
      // alignment, so -5 sets minus and a width of 5; a negative precision stays negative and
      // counts as not given.
      target = static_cast<int>(std::clamp<int64_t>(n, -1000000, 1000000));
      if (isWidth && target < 0) {
        sp.minus = true;
        target = -target;
      }
    } else {
      out += isWidth ? "%!(BADWIDTH)" : "%!(BADPREC)";
      target = -1;
    }
    // Moves on even when the argument was unusable or absent. argNum can thus pass args.size(),
    // which is why the later checks use >= and < instead of equality.
    ++argNum;
  };
  while (i < format.size()) {
    size_t pct = format.find('%', i);
    if (pct == std::string_view::npos) {
      out.append(format.substr(i));
      break;
    }
    out.append(format.substr(i, pct - i));
    i = pct + 1;
    Spec sp;
    // Flags may come in any order and repeat. A leading 0 is taken here as a flag, so %05d has the
    // zero flag and a width of 5.
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '+') sp.plus = true;
      else if (c == '-') sp.minus = true;
      else if (c == '#') sp.sharp = true;
      else if (c == '0') sp.zero = true;
      else if (c == ' ') sp.space = true;
      else break;
    }
    if (i < format.size() && format[i] == '*') {
      starArg(sp.width, sp, true);
    } else {
      readInt(sp.width);
    }
    if (i < format.size() && format[i] == '.') {
      ++i;
      if (i < format.size() && format[i] == '*') {
        starArg(sp.prec, sp, false);
      } else if (!readInt(sp.prec)) {
        // A dot without a number means precision 0, as in %.f, and not the default.
        sp.prec = 0;
      }
    }
    // Has to follow the width, since a negative * width also sets minus.
    if (sp.minus) sp.zero = false;
    if (i >= format.size()) {
      // The format ended inside a directive: "100%" gives "100%!(NOVERB)".
      out += "%!(NOVERB)";
      break;
    }
    DecodedRune d = DecodeRune(format.substr(i));
    i += std::max<size_t>(1, d.size);
    char32_t verb = d.rune;
    if (verb == '%') {
      out += '%';
      continue;
    }
    // The directive is noted and the rest of the format still runs: "%d %d" with only 1 gives "1
    // %!d(MISSING)".
    if (argNum >= args.size()) {
      out += "%!";
      AppendRune(out, verb);
      out += "(MISSING)";
      continue;
    }
    out += formatArg(*args[argNum++], verb, sp);
  }
  // Arguments left over are listed with their types: "%d" with 1 and "x" gives "1%!(EXTRA
  // string=x)".
  if (argNum < args.size()) {
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < args.size(); ++k) {
      if (k > argNum) out += ", ";
      out += args[k]->is_null() ? "<nil>" : GoTypeName(*args[k]) + "=" + FormatValue(*args[k]);
    }
    out += ")";
  }
  return out;
}

}  // namespace tw::textout::tmpl
