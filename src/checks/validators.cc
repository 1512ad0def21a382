// Validators of image references, environment maps, setup commands and
// resource limits.
#include "checks/validators.h"

#include <cmath>
#include <cstdlib>
#include <limits>

#include <re2/re2.h>

#include "base/strings.h"
#include "base/text.h"

namespace tw::checks {
namespace {

// Compiled once for the process, read-only afterwards.
const RE2& digestPattern() {
  // Lower-case hex only, and exactly 64 digits.
  static const RE2 re("\\Asha256:[0-9a-f]{64}\\z");
  return re;
}
const RE2& tagPattern() {
  // At most 128 characters, the first of which cannot be '.' or '-'.
  static const RE2 re("\\A[A-Za-z0-9_][A-Za-z0-9._-]{0,127}\\z");
  return re;
}
const RE2& componentPattern() {
  // The optional group lets a single character pass; anything longer must also end in a letter or
  // digit, so "a-" fails.
  static const RE2 re("\\A[A-Za-z0-9](?:[A-Za-z0-9._-]*[A-Za-z0-9])?\\z");
  return re;
}
const RE2& registryHostPattern() {
  static const RE2 re("\\A[A-Za-z0-9](?:[A-Za-z0-9.-]*[A-Za-z0-9])?\\z");
  return re;
}
const RE2& envKeyPattern() {
  static const RE2 re("\\A[A-Za-z_][A-Za-z0-9_]*\\z");
  return re;
}
const RE2& cpusPattern() {
  static const RE2 re("\\A[0-9]+(?:\\.[0-9]+)?\\z");
  return re;
}

bool match(std::string_view s, const RE2& re) { return RE2::FullMatch(re2::StringPiece(s.data(), s.size()), re); }

// The length is spelled out because the set ends in a NUL, where a plain C string would stop.
bool hasWhitespaceOrControl(std::string_view s) { return s.find_first_of(std::string_view(" \t\r\n\v\f\0", 7)) != s.npos; }

bool hasCRLFOrNUL(std::string_view s) { return s.find_first_of(std::string_view("\r\n\0", 3)) != s.npos; }

// False for empty text, so callers need no separate test for a missing number.
bool allDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

Err validateImageRegistry(std::string_view authority) {
  std::string_view host = authority;
  size_t colon = authority.find(':');
  if (colon != std::string_view::npos) {
    host = authority.substr(0, colon);
    std::string_view port = authority.substr(colon + 1);
    // The split is at the first colon, so a second one ends up in the port and is refused here.
    if (host.empty() || port.empty() || port.find(':') != std::string_view::npos) {
      return Errorf("invalid registry authority {}", GoQuote(authority));
    }
    // Capping the length first keeps strtol from overflowing; 65536 then fails the range test.
    bool ok = allDigits(port) && port.size() <= 5;
    if (ok) {
      long n = std::strtol(std::string(port).c_str(), nullptr, 10);
      ok = n >= 1 && n <= 65535;
    }
    if (!ok) return Errorf("invalid registry port in {}", GoQuote(authority));
  }
  if (!match(host, registryHostPattern())) return Errorf("invalid registry host {}", GoQuote(host));
  return {};
}

}  // namespace

// Peels the reference from the right. "localhost:5000/app:1.2" followed by a digest loses the
// digest, then the tag "1.2", and leaves registry "localhost:5000" and component "app".
Err ValidateImageRef(std::string_view ref) {
  if (ref.empty()) return MakeError("image reference is empty");
  if (ref.size() > 512) return Errorf("image reference exceeds {} characters", 512);
  std::string q = GoQuote(ref);
  if (hasWhitespaceOrControl(ref)) return Errorf("image reference {} contains whitespace or control characters", q);
  if (ref[0] == '-') return Errorf("image reference {} must not start with '-'", q);
  if (ref.find("..") != std::string_view::npos) return Errorf("image reference {} must not contain '..'", q);

  std::string_view rest = ref;
  size_t at = ref.find('@');
  if (at != std::string_view::npos) {
    if (at == 0 || !match(ref.substr(at + 1), digestPattern())) {
      return Errorf("image reference {} has invalid digest", q);
    }
    rest = ref.substr(0, at);
  }

  std::string_view name = rest;
  size_t lastSlash = rest.rfind('/');
  size_t lastStart = lastSlash == std::string_view::npos ? 0 : lastSlash + 1;
  // Searching only after the last slash keeps the port in "localhost:5000/app" from being read as
  // a tag.
  size_t colon = rest.find(':', lastStart);
  if (colon != std::string_view::npos) {
    if (colon == lastStart || !match(rest.substr(colon + 1), tagPattern())) {
      return Errorf("image reference {} has invalid tag", q);
    }
    name = rest.substr(0, colon);
  }

  std::vector<std::string> parts = Split(name, "/");
  size_t first = 0;
  // A first part counts as a registry only when something follows it and it looks like a host; in
  // "library/nginx" both parts are ordinary components.
  if (parts.size() >= 2 && (parts[0].find_first_of(".:") != std::string::npos || parts[0] == "localhost")) {
    if (Err err = validateImageRegistry(parts[0])) return Wrap(err, fmt::format("image reference {}", q));
    first = 1;
  }
  for (size_t i = first; i < parts.size(); ++i) {
    if (!match(parts[i], componentPattern())) {
      return Errorf("image reference {} has invalid repository component {}", q, GoQuote(parts[i]));
    }
  }
  return {};
}

Err ValidateEnvKey(std::string_view name) {
  if (!match(name, envKeyPattern())) return Errorf("invalid env variable name {}", GoQuote(name));
  return {};
}

Err ValidateEnvMap(const std::map<std::string, std::string>& env) {
  for (const auto& [name, value] : env) {
    if (Err err = ValidateEnvKey(name)) return err;
    // The message names the variable and leaves its value out.
    if (hasCRLFOrNUL(value)) return Errorf("env variable {} value must not contain CR, LF, or NUL", GoQuote(name));
  }
  return {};
}

Err ValidateSetupCommands(const std::vector<std::string>& commands) {
  for (size_t i = 0; i < commands.size(); ++i) {
    // Tested before the blank check, so a command that is just a newline gets this message.
    if (hasCRLFOrNUL(commands[i])) return Errorf("setup[{}] must not contain CR, LF, or NUL", i);
    if (TrimSpace(commands[i]).empty()) return Errorf("setup[{}] is empty", i);
  }
  return {};
}

// "64kb" loses its suffix, leaving 64 with a unit of 1024, and gives 65536. Upper case works the
// same, and a bare number is bytes.
Result<int64_t> ParseMemoryBytes(std::string_view text) {
  if (text.empty()) return MakeError("memory limit is empty");
  Err invalid = Errorf("invalid memory limit {}", GoQuote(text));
  if (hasWhitespaceOrControl(text) || text[0] == '-') return invalid;
  std::string s = ToLowerASCII(text);
  struct Suffix {
    std::string_view text;
    int64_t unit;
  };
  // Longer suffixes must come first and "b" last: were "b" tried early, "1gb" would leave "1g" and
  // fail as a number.
  static constexpr Suffix kSuffixes[] = {{"gb", int64_t{1} << 30}, {"g", int64_t{1} << 30}, {"mb", int64_t{1} << 20},
                                         {"m", int64_t{1} << 20},  {"kb", int64_t{1} << 10}, {"k", int64_t{1} << 10},
                                         {"b", 1}};
  int64_t unit = 1;
  for (const Suffix& suf : kSuffixes) {
    if (HasSuffix(s, suf.text)) {
      unit = suf.unit;
      s.resize(s.size() - suf.text.size());
      break;
    }
  }
  if (!allDigits(s)) return invalid;
  int64_t n = 0;
  for (char c : s) {
    int d = c - '0';
    // Tested before multiplying, so n * 10 + d cannot exceed the 64-bit maximum.
    if (n > (std::numeric_limits<int64_t>::max() - d) / 10) return invalid;
    n = n * 10 + d;
  }
  // Refuses zero and guards the final product: in "g" the largest accepted count is 8589934591.
  if (n < 1 || n > std::numeric_limits<int64_t>::max() / unit) return invalid;
  return n * unit;
}

// 1610612736 is no whole number of gigabytes and prints as "1536m". Zero and negative numbers skip
// the larger units, so 0 gives "0b".
std::string FormatMemoryBytes(int64_t n) {
  if (n > 0 && n % (int64_t{1} << 30) == 0) return fmt::format("{}g", n >> 30);
  if (n > 0 && n % (int64_t{1} << 20) == 0) return fmt::format("{}m", n >> 20);
  if (n > 0 && n % 1024 == 0) return fmt::format("{}k", n >> 10);
  return fmt::format("{}b", n);
}

Result<double> ParseCPUs(std::string_view text) {
  if (text.empty()) return MakeError("cpus limit is empty");
  Err invalid = Errorf("invalid cpus limit {}", GoQuote(text));
  // The pattern comes first because strtod alone would also take "1e3", "inf" or leading spaces.
  if (!match(text, cpusPattern())) return invalid;
  double v = std::strtod(std::string(text).c_str(), nullptr);
  // "0.0" fits the pattern and is refused here, as is a digit string so long that it converts to
  // infinity.
  if (!std::isfinite(v) || v <= 0) return invalid;
  return v;
}

}  // namespace tw::checks
