// Go-compatible float printing on top of the shortest round-trip digits
// that std::to_chars produces.
#include "base/number_format.h"

#include <charconv>
#include <cmath>
#include <cstdlib>

namespace tw {
namespace {

// The shortest digits that read back: value = 0.digits × 10^dp. Zero has no
// digits.
struct Decimal {
  std::string digits;
  int dp = 0;
};

Decimal shortestDecimal(double v) {
  Decimal d;
  if (v == 0) return d;
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, std::fabs(v), std::chars_format::scientific);
  std::string_view s(buf, res.ptr - buf);  // "d[.ddd]e±XX"
  size_t e = s.find('e');
  for (char c : s.substr(0, e)) {
    if (c != '.') d.digits += c;
  }
  while (d.digits.size() > 1 && d.digits.back() == '0') d.digits.pop_back();
  d.dp = std::atoi(std::string(s.substr(e + 1)).c_str()) + 1;
  return d;
}

// Go's %e with `prec` digits after the point.
std::string formatE(bool neg, const Decimal& d, int prec) {
  std::string out;
  if (neg) out += '-';
  out += d.digits.empty() ? '0' : d.digits[0];
  if (prec > 0) {
    out += '.';
    int nd = static_cast<int>(d.digits.size());
    for (int i = 1; i <= prec; ++i) out += i < nd ? d.digits[i] : '0';
  }
  out += 'e';
  int exp = d.digits.empty() ? 0 : d.dp - 1;
  out += exp < 0 ? '-' : '+';
  exp = std::abs(exp);
  if (exp < 10) out += '0';
  out += std::to_string(exp);
  return out;
}

// Go's %f with `prec` digits after the point.
std::string formatF(bool neg, const Decimal& d, int prec) {
  std::string out;
  if (neg) out += '-';
  int nd = static_cast<int>(d.digits.size());
  if (d.dp > 0) {
    for (int i = 0; i < d.dp; ++i) out += i < nd ? d.digits[i] : '0';
  } else {
    out += '0';
  }
  if (prec > 0) {
    out += '.';
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out += (j >= 0 && j < nd) ? d.digits[j] : '0';
    }
  }
  return out;
}

}  // namespace

std::string FormatFloat(double v, char format) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  const bool neg = std::signbit(v);
  const Decimal d = shortestDecimal(v);
  const int nd = static_cast<int>(d.digits.size());
  switch (format) {
    case 'e':
      return formatE(neg, d, nd > 0 ? nd - 1 : 0);
    case 'f':
      return formatF(neg, d, nd - d.dp > 0 ? nd - d.dp : 0);
    default: {
      // Shortest %g decides with a precision of 6, whatever the digit count.
      int exp = d.dp - 1;
      if (exp < -4 || exp >= 6) return formatE(neg, d, nd > 0 ? nd - 1 : 0);
      return formatF(neg, d, nd - d.dp > 0 ? nd - d.dp : 0);
    }
  }
}

std::string FormatFloatG(double v) { return FormatFloat(v, 'g'); }

std::string FormatJSONFloat(double v) {
  const double a = std::fabs(v);
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    std::string s = FormatFloat(v, 'e');
    // "1e-07" → "1e-7", as Go's encoder writes it.
    size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') s.erase(n - 2, 1);
    return s;
  }
  return FormatFloat(v, 'f');
}

}  // namespace tw
