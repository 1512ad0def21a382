// Intent patterns and lifetimes.
#include "pathintent/patterns.h"

#include <cstdint>
#include <limits>

#include "base/deadline.h"
#include "base/err.h"
#include "base/glob.h"
#include "base/repo_path.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::intents {

namespace {

// Tests decoded characters, not bytes. U+0085 is stored as C2 85 and must be refused, while the
// same byte 85 inside another letter's sequence must not be. NormalizePattern has already refused
// invalid UTF-8 when it gets here.
bool hasControl(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s.substr(i));
    char32_t r = d.rune;
    if (r < 0x20 || r == 0x7f || (r >= 0x80 && r <= 0x9f)) return true;
    // A decoded size of 0 still moves on by one byte, so the loop always ends.
    i += d.size == 0 ? 1 : d.size;
  }
  return false;
}

// Only opening characters count, so a text whose sole special character is "]" or "}" is plain
// here; a stray "}" is left to validGlobSyntax.
bool isGlobChar(char c) { return c == '*' || c == '?' || c == '[' || c == '{'; }

// A pattern for a message: quoted, or for a long one (a pattern may be
// megabytes) its ends with its length.
std::string shownPattern(std::string_view p) { return p.size() <= 160 ? GoQuote(p) : PathForMessage(p); }

}  // namespace

bool IsPlainPattern(std::string_view p) {
  for (char c : p) {
    if (isGlobChar(c)) return false;
  }
  return true;
}

// One pass with a brace depth. A class is jumped over whole, so braces inside it do not count:
// "[{]" leaves the depth at 0. A "]" outside a class is an ordinary character, which is why "[a]]"
// passes.
bool validGlobSyntax(std::string_view p) {
  size_t depth = 0;
  for (size_t i = 0; i < p.size(); i++) {
    char c = p[i];
    if (c == '[') {
      size_t k = i + 1;
      if (k < p.size() && (p[k] == '!' || p[k] == '^')) k++;
      // A "]" in first place closes an empty class.
      if (k >= p.size() || p[k] == ']') return false;
      // The search starts after the first member: in "[a]", k is 1 and the "]" is found at 2.
      size_t e = p.find(']', k + 1);
      if (e == std::string_view::npos) return false;
      i = e;
    } else if (c == '{') {
      depth++;
    } else if (c == '}') {
      if (depth == 0) return false;
      depth--;
    }
  }
  return depth == 0;
}

Result<std::string> NormalizePattern(std::string_view p) {
  std::string t = TrimSpace(p);
  if (t.empty()) return MakeError("intent pattern cannot be empty");
  if (!ValidUTF8(t)) return MakeError("intent pattern must be valid UTF-8");
  if (hasControl(t)) return MakeError("intent pattern cannot contain control characters");
  if (t.find('\\') != std::string::npos) return MakeError("intent pattern cannot contain backslashes");
  if (t[0] == '!') return MakeError("intent pattern negation ('!') is not supported");
  if (t[0] != '/') return Errorf("intent pattern {} must start with '/'", GoQuote(t));
  // Must be read from t, because the trailing slashes are gone from c by the time the suffix is
  // added.
  bool dirForm = t.back() == '/';
  std::string c;
  c.reserve(t.size());
  for (char ch : t) {
    if (ch == '/' && !c.empty() && c.back() == '/') continue;
    c.push_back(ch);
  }
  while (!c.empty() && c.back() == '/') c.pop_back();
  // "////" collapses to "/" and is then stripped to nothing.
  if (c.empty()) return MakeError("intent pattern cannot target root '/'");
  auto segs = Split(std::string_view(c).substr(1), "/");
  for (const auto& s : segs) {
    // Only a whole segment is refused, so a name such as "a..b" passes.
    if (s == "." || s == "..") {
      return Errorf("intent pattern {} cannot contain '.' or '..' traversal segments", GoQuote(p));
    }
  }
  if (dirForm && segs.back() != "**") c += "/**";
  if (!validGlobSyntax(c)) return Errorf("invalid glob syntax in intent pattern {}", shownPattern(p));
  // What the matcher cannot compile would never match anything: an intent
  // that warns no one. Refused with the matcher's reason.
  if (Err e = ValidateGlob(c)) {
    const auto* g = e.As<GlobSyntaxError>();
    return Errorf("invalid glob in intent pattern {}: {}", shownPattern(p), g != nullptr ? g->reason() : e.Text());
  }
  return c;
}

// Stops at the first segment with a glob character and drops that segment whole: "/acme/a[b]/c"
// gives "/acme", not "/acme/a". The result is rooted even when the input is not.
std::string StaticPrefix(std::string_view p) {
  if (!p.empty() && p[0] == '/') p.remove_prefix(1);
  if (p.empty()) return "";
  std::string out;
  size_t from = 0;
  while (from <= p.size()) {
    size_t slash = p.find('/', from);
    std::string_view seg = p.substr(from, slash == std::string_view::npos ? std::string_view::npos : slash - from);
    if (!IsPlainPattern(seg)) break;
    out += '/';
    out += seg;
    if (slash == std::string_view::npos) break;
    from = slash + 1;
  }
  return out;
}

// Only the static prefix is compared, so it has to be taken from the canonical pattern. One
// containing root is enough, and the canonical pattern is returned, not the text as given.
Result<std::string> ValidateSlicePattern(std::string_view p, const std::vector<std::string>& roots) {
  auto canon = NormalizePattern(p);
  if (!canon) return canon.error();
  std::string prefix = StaticPrefix(*canon);
  if (prefix.empty()) return Errorf("intent pattern {} must have a non-glob path prefix within the slice", GoQuote(p));
  if (!roots.empty()) {
    for (const auto& root : roots) {
      auto r = canonicalize(root);
      // A root that cannot be made canonical is skipped so that later ones still get their turn.
      // If no root contains the prefix, the pattern is refused.
      if (!r) continue;
      if (Contains(r->path, prefix)) return canon;
    }
    return Errorf("intent pattern {} prefix {} is outside slice included paths", GoQuote(p), GoQuote(prefix));
  }
  if (auto bounds = Canonical(prefix); !bounds) {
    return Errorf("intent pattern {} prefix {} is outside slice bounds: {}", GoQuote(p), GoQuote(prefix),
                  bounds.error().Text());
  }
  return canon;
}

// The first "d" splits the text. "2d12h" gives n = 2, so 48h, and the rest "12h" makes 60h. In
// "1h1d" the day part is "1h1", which fails on the "h".
Result<Duration> ParseDuration(std::string_view s) {
  std::string t = TrimSpace(s);
  if (t.empty()) return MakeError("duration cannot be empty");
  Duration d{};
  size_t dpos = t.find('d');
  if (dpos == std::string::npos) {
    // The qualified name is needed: plain ParseDuration would call this function again.
    auto parsed = tw::ParseDuration(t);
    if (!parsed) return Errorf("invalid duration {}: {}", GoQuote(t), parsed.error().Text());
    d = *parsed;
  } else {
    std::string_view days = std::string_view(t).substr(0, dpos);
    if (days.empty()) return Errorf("invalid duration {}", GoQuote(t));
    int64_t n = 0;
    for (char c : days) {
      if (c < '0' || c > '9') return Errorf("invalid duration {}", GoQuote(t));
      // Tested before multiplying, so n never overflows. For the digit 8 the bound is
      // 922337203685477579; a larger n is refused.
      if (n > (std::numeric_limits<int64_t>::max() - (c - '0')) / 10) return Errorf("invalid duration {}", GoQuote(t));
      n = n * 10 + (c - '0');
    }
    if (n <= 0) return Errorf("invalid duration {}", GoQuote(t));
    // A day count that fits in n can still be too long as a Duration, as 106752 days is.
    auto total = CheckedDuration(n, std::chrono::hours(24));
    if (!total) return Errorf("duration {} overflows", GoQuote(t));
    std::string_view rest = std::string_view(t).substr(dpos + 1);
    if (!rest.empty()) {
      auto extra = tw::ParseDuration(rest);
      // A negative rest is refused even when the sum would stay positive, as in "1d-1h".
      if (!extra || extra->count() < 0) return Errorf("invalid duration {}", GoQuote(t));
      // The sum can overflow as well as the product.
      total = CheckedAdd(*total, *extra);
      if (!total) return Errorf("duration {} overflows", GoQuote(t));
    }
    d = *total;
  }
  if (d.count() <= 0) return Errorf("intent duration {} must be positive", GoQuote(t));
  if (d > kMaxIntentLifetime) return Errorf("intent duration {} exceeds maximum 7d", GoQuote(t));
  return d;
}

// Rounds to whole seconds below a minute and to whole minutes from there on, halves up. The unit
// is chosen before rounding, so 59.6 seconds reads "60s", not "1m".
std::string FormatRemaining(Duration d) {
  int64_t ns = d.count();
  if (ns <= 0) return "expired";
  constexpr int64_t kSecond = 1000000000, kMinute = 60 * kSecond;
  if (ns < kMinute) {
    int64_t s = ns / kSecond + (ns % kSecond >= kSecond / 2 ? 1 : 0);
    // 400ms rounds to 0 and is lifted to 1, so time that is still left never reads "0s".
    if (s < 1) s = 1;
    return std::to_string(s) + "s";
  }
  // Comparing the remainder, instead of adding half a minute first, keeps the largest Duration
  // from overflowing.
  int64_t m = ns / kMinute + (ns % kMinute >= kMinute / 2 ? 1 : 0);
  // 26h40m is 1600 minutes: 1 day, 2 hours and 40 minutes. Minutes are dropped once there is a
  // day, so it reads "1d2h".
  int64_t days = m / 1440, hours = (m % 1440) / 60, mins = m % 60;
  if (days > 0 && hours > 0) return std::to_string(days) + "d" + std::to_string(hours) + "h";
  if (days > 0) return std::to_string(days) + "d";
  if (hours > 0 && mins > 0) return std::to_string(hours) + "h" + std::to_string(mins) + "m";
  if (hours > 0) return std::to_string(hours) + "h";
  return std::to_string(mins) + "m";
}

}  // namespace tw::intents
