// Inputs of manual and called automations, their value rules, and the
// manual policy.
#include <cerrno>
#include <cmath>
#include <cstdlib>

#include <re2/re2.h>

#include "automationspec/parse.h"
#include "automationspec/parse_internal.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::automationspec {
namespace {

constexpr size_t kMaxInputs = 32;
constexpr size_t kMaxInputDescription = 500;
constexpr size_t kMaxInputValue = 4096;
constexpr size_t kMaxConfirm = 240;

Err errorf(std::string message) { return MakeError(std::move(message)); }

// ^[a-zA-Z_][a-zA-Z0-9_-]*$
bool validInputName(std::string_view k) {
  if (k.empty()) return false;
  for (size_t i = 0; i < k.size(); ++i) {
    char c = k[i];
    bool letter = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
    // The index test keeps digits and - out of the first position only: a-1 passes, 1a and -a
    // fail.
    if (!letter && !(i > 0 && ((c >= '0' && c <= '9') || c == '-'))) return false;
  }
  return true;
}

RE2::Options patternOptions() {
  RE2::Options o;
  // RE2 logs a pattern it cannot compile unless told not to; callers here return the failure as a
  // message instead.
  o.set_log_errors(false);
  return o;
}

// A 64-bit float in decimal (sign, fraction, exponent), hexadecimal with a
// binary exponent, or the infinity and not-a-number words; out of range fails.
bool parsesAsFloat(const std::string& t) {
  if (t.empty()) return false;
  std::string_view v = t;
  if (v[0] == '+' || v[0] == '-') v.remove_prefix(1);
  std::string lower = ToLowerASCII(v);
  if (lower == "inf" || lower == "infinity" || lower == "nan") return true;
  // A lone sign leaves v empty, which must be tested before v[0] is read.
  if (v.empty() || !((v[0] >= '0' && v[0] <= '9') || v[0] == '.')) return false;
  bool hex = lower.size() > 1 && lower[0] == '0' && lower[1] == 'x';
  // strtod would read 0x10 as 16, but a hexadecimal value needs its binary exponent here: 0x1p4
  // passes.
  if (hex && lower.find('p') == std::string::npos) return false;
  for (char c : lower) {
    bool ok = (c >= '0' && c <= '9') || c == '.' || c == 'e' || c == '+' || c == '-' ||
              (hex && ((c >= 'a' && c <= 'f') || c == 'x' || c == 'p'));
    if (!ok) return false;
  }
  // strtod sets errno on a range error but does not clear it on success, so an old ERANGE would
  // otherwise be seen below.
  errno = 0;
  char* end = nullptr;
  double d = std::strtod(t.c_str(), &end);
  // An incomplete tail makes strtod stop early: in 1e it reads just the 1.
  if (end != t.c_str() + t.size()) return false;
  // Underflow can report ERANGE too, so infinity is required as well: 1e999 fails, while 1e-999
  // passes.
  if (errno == ERANGE && std::isinf(d)) return false;
  return true;
}

}  // namespace

// Different names can give the same result, as a-b and a_b both give INPUT_A_B; parseInputs
// refuses such pairs.
std::string InputEnvName(std::string_view name) {
  std::string n = TrimSpace(name);
  for (char& c : n) {
    if (c == '-') c = '_';
  }
  return "INPUT_" + ToUpperASCII(n);
}

Result<std::string> stringifyDefault(const rawValue& v) {
  if (!v.scalar) return errorf("must be a scalar string, boolean or number");
  return v.text;
}

// Returns the text to store, which can differ from the one passed in: a number is trimmed and a
// boolean becomes true or false, while choice and string values come back as given.
Result<std::string> validateInputValue(std::string_view name, const std::string& value, const InputSpec& spec) {
  const std::string qn = GoQuote(name);
  if (value.size() > kMaxInputValue) return errorf(fmt::format("input {} is larger than {} bytes", qn, kMaxInputValue));
  if (value.find('\0') != std::string::npos) return errorf("input " + qn + " contains NUL");
  if (spec.Type == "choice") {
    // Compared exactly, with no trimming or case folding, so A is refused when the options are a
    // and b.
    if (!contains(spec.Options, value)) {
      return errorf("input " + qn + " value " + GoQuote(value) + " must be one of " + Join(spec.Options, ", "));
    }
    return value;
  }
  if (spec.Type == "number") {
    std::string t = TrimSpace(value);
    if (!parsesAsFloat(t)) return errorf("input " + qn + " value " + GoQuote(value) + " must be a number");
    return t;
  }
  if (spec.Type == "string" && !spec.Pattern.empty()) {
    RE2 re(spec.Pattern, patternOptions());
    // parseOneInput refuses such a pattern, but a spec built elsewhere can still carry one.
    if (!re.ok()) return errorf("input " + qn + " has invalid pattern");
    // Matches anywhere in the value: the pattern v[0-9] accepts xv1y, and ^ and $ are needed to
    // cover the whole.
    if (!RE2::PartialMatch(value, re)) {
      return errorf("input " + qn + " value " + GoQuote(value) + " does not match " + spec.Pattern);
    }
    return value;
  }
  if (spec.Type == "boolean") {
    std::string b = ToLowerASCII(TrimSpace(value));
    if (b == "1" || b == "t" || b == "true") return std::string("true");
    if (b == "0" || b == "f" || b == "false") return std::string("false");
    return errorf("input " + qn + " value " + GoQuote(value) + " must be true or false");
  }
  return value;
}

// The order matters: the type decides whether options and pattern are allowed, and the default
// comes last because validateInputValue reads the type, options and pattern already stored in the
// spec.
Result<InputSpec> parseOneInput(std::string_view name, const rawInputSpec& raw) {
  const std::string qn = GoQuote(name);
  InputSpec in;
  in.Type = TrimSpace(raw.type);
  if (in.Type.empty()) in.Type = "string";
  if (in.Type != "string" && in.Type != "choice" && in.Type != "boolean" && in.Type != "number") {
    return errorf("input " + qn + ": unknown type " + GoQuote(in.Type) + " (use string, choice, boolean or number)");
  }
  in.Description = TrimSpace(raw.description);
  if (in.Description.size() > kMaxInputDescription) {
    return errorf(fmt::format("input {}: description is longer than {} bytes", qn, kMaxInputDescription));
  }
  if (in.Type == "choice") {
    if (raw.options.empty()) return errorf("input " + qn + ": choice input requires options");
    for (const std::string& o : raw.options) {
      if (o.find('\0') != std::string::npos) return errorf("input " + qn + ": option contains NUL");
      // Options keep their spaces and first-seen order: [b, a, b, ''] becomes b, a and the empty
      // text.
      appendOnce(in.Options, o);
    }
  } else if (!raw.options.empty()) {
    return errorf("input " + qn + ": options only apply to choice inputs");
  }
  in.Pattern = TrimSpace(raw.pattern);
  if (!in.Pattern.empty()) {
    if (in.Type != "string") return errorf("input " + qn + ": pattern only applies to string inputs");
    RE2 re(in.Pattern, patternOptions());
    if (!re.ok()) return errorf("input " + qn + ": invalid pattern " + GoQuote(in.Pattern) + ": " + re.error());
  }
  in.Required = raw.required;
  // default: '' is not null, so it is stored as an empty default with HasDefault true.
  if (!raw.default_.null) {
    auto text = stringifyDefault(raw.default_);
    if (!text) return errorf("input " + qn + ": default: " + text.error().Text());
    auto v = validateInputValue(name, *text, in);
    if (!v) return errorf("input " + qn + " default: " + v.error().Text());
    in.Default = std::move(*v);
    in.HasDefault = true;
  }
  return in;
}

Result<std::map<std::string, InputSpec>> parseInputs(const std::map<std::string, rawInputSpec>& raw) {
  std::map<std::string, InputSpec> out;
  if (raw.empty()) return out;
  if (raw.size() > kMaxInputs) return errorf(fmt::format("inputs: at most {} inputs are allowed", kMaxInputs));
  std::map<std::string, std::string> envNames;
  for (const auto& [name, spec] : raw) {
    if (!validInputName(name)) return errorf("input " + GoQuote(name) + ": names must match ^[a-zA-Z_][a-zA-Z0-9_-]*$");
    std::string env = InputEnvName(name);
    // The map is walked in byte order, where - comes before _, so with a-b and a_b the message
    // names a_b as the one that collides.
    if (auto it = envNames.find(env); it != envNames.end()) {
      return errorf("input " + GoQuote(name) + " collides with input " + GoQuote(it->second) + " (both map to " + env +
                    ")");
    }
    envNames.emplace(env, name);
    auto in = parseOneInput(name, spec);
    if (!in) return in.error();
    out.emplace(name, std::move(*in));
  }
  return out;
}

Result<std::optional<ManualPolicy>> parseManualPolicy(const std::optional<rawManualPolicy>& raw,
                                                      const std::vector<std::string>& events) {
  // An absent policy is an empty optional; manual: {} passes on and gives a policy with default
  // values.
  if (!raw) return std::optional<ManualPolicy>();
  if (!contains(events, "manual")) return errorf("manual policy requires manual in on");
  ManualPolicy p;
  for (const std::string& r : raw->roles) {
    std::string role = ToLowerASCII(TrimSpace(r));
    if (role != "admin" && role != "writer") return errorf("manual.roles " + GoQuote(role) + " (use admin or writer)");
    appendOnce(p.Roles, role);
  }
  p.RequireHuman = raw->require_human;
  p.Confirm = TrimSpace(raw->confirm);
  // Measured after trimming, in bytes: 240 bytes with blanks around them still pass.
  if (p.Confirm.size() > kMaxConfirm) return errorf(fmt::format("manual.confirm is longer than {} bytes", kMaxConfirm));
  return std::optional<ManualPolicy>(std::move(p));
}

}  // namespace tw::automationspec
