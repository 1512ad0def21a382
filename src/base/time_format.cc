// Go-compatible duration texts and RFC 3339 time stamps.
#include "base/time_format.h"

#include <ctime>
#include <limits>

#include "base/text.h"

namespace tw {
namespace {

using namespace std::chrono;

constexpr uint64_t kNanosecond = 1;
constexpr uint64_t kMicrosecond = 1000 * kNanosecond;
constexpr uint64_t kMillisecond = 1000 * kMicrosecond;
constexpr uint64_t kSecond = 1000 * kMillisecond;
constexpr uint64_t kMinute = 60 * kSecond;
constexpr uint64_t kHour = 60 * kMinute;
// 2^63, the magnitude of the lowest int64_t and one more than the highest. Magnitudes are kept
// unsigned so that this value can be held.
constexpr uint64_t kMaxMagnitude = uint64_t(1) << 63;

// How Go's time package quotes a value in its errors: non-ASCII and
// control bytes as \x escapes, quotes and backslashes escaped.
std::string timeQuote(std::string_view s) {
  // Unlike GoQuote, this escapes printable non-ASCII text as well: é becomes \xc3\xa9.
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out = "\"";
  for (size_t i = 0; i < s.size();) {
    auto b = static_cast<unsigned char>(s[i]);
    if (b >= 0x80 || b < ' ') {
      // The width covers a whole character, whose bytes are then escaped one by one; an invalid
      // byte has width 1.
      size_t width = b >= 0x80 ? std::max<size_t>(DecodeRune(s.substr(i)).size, 1) : 1;
      for (size_t j = 0; j < width; ++j) {
        auto c = static_cast<unsigned char>(s[i + j]);
        out += "\\x";
        out += kHex[c >> 4];
        out += kHex[c & 0xF];
      }
      i += width;
      continue;
    }
    if (b == '"' || b == '\\') out += '\\';
    out += static_cast<char>(b);
    ++i;
  }
  return out + "\"";
}

// The fraction v / 10^prec as ".ddd" without trailing zeros (nothing when
// zero); v keeps the integer part.
std::string fracDigits(uint64_t& v, int prec) {
  // Digits are taken from the right, and zeros are skipped until the first other digit. With v =
  // 1500000000 and prec 9, eight zeros go, the 5 is kept, and v is left as 1. A prec of 0 leaves v
  // alone.
  std::string digits;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    int digit = static_cast<int>(v % 10);
    print = print || digit != 0;
    if (print) digits.insert(digits.begin(), static_cast<char>('0' + digit));
    v /= 10;
  }
  return print ? "." + digits : "";
}

Err invalidDuration(std::string_view orig) { return MakeError("time: invalid duration " + timeQuote(orig)); }

// Digits at the front of s; false on overflow past 2^63.
bool leadingInt(std::string_view& s, uint64_t& x) {
  size_t i = 0;
  x = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Tested before the multiplication, so x * 10 plus a digit cannot wrap. The second test
    // catches the last step: 9223372036854775808 passes and 9223372036854775809 fails.
    if (x > kMaxMagnitude / 10) return false;
    x = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (x > kMaxMagnitude) return false;
  }
  // With no digits in front, s is unchanged and x is 0, still with a true result; ParseDuration
  // tells the cases apart by the length of s.
  s.remove_prefix(i);
  return true;
}

// Fraction digits at the front of s; precision stops growing on overflow.
void leadingFraction(std::string_view& s, uint64_t& x, double& scale) {
  size_t i = 0;
  x = 0;
  scale = 1;
  bool overflow = false;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    // Digits that no longer fit are still consumed, so that the unit after them is found.
    if (overflow) continue;
    if (x > (kMaxMagnitude - 1) / 10) {
      overflow = true;
      continue;
    }
    uint64_t y = x * 10 + static_cast<uint64_t>(s[i] - '0');
    if (y > kMaxMagnitude) {
      overflow = true;
      continue;
    }
    x = y;
    // Grows in step with x, so that x / scale is the fraction: .25 gives 25 and 100.
    scale *= 10;
  }
  s.remove_prefix(i);
}

// Zero stands for an unknown unit. Microseconds may be spelled with u, the micro sign or the Greek
// letter mu.
uint64_t unitOf(std::string_view u) {
  if (u == "ns") return kNanosecond;
  if (u == "us" || u == "\u00B5s" || u == "\u03BCs") return kMicrosecond;
  if (u == "ms") return kMillisecond;
  if (u == "s") return kSecond;
  if (u == "m") return kMinute;
  if (u == "h") return kHour;
  return 0;
}

// Meant for values below 100; a hundreds digit would be dropped.
std::string twoDigits(unsigned v) {
  return std::string{static_cast<char>('0' + v / 10 % 10), static_cast<char>('0' + v % 10)};
}

// Whole seconds since 1970 and the nanoseconds past them, computed without
// going through a nanosecond count of seconds (which overflows near the
// ends of SysTime's range).
std::pair<int64_t, int64_t> splitSeconds(SysTime t) {
  int64_t ns = t.time_since_epoch().count();
  int64_t secs = ns / 1000000000, rem = ns % 1000000000;
  // Integer division rounds toward zero, so a time before 1970 can leave a negative remainder. One
  // nanosecond before 1970 becomes second -1 with 999999999 nanoseconds.
  if (rem < 0) {
    rem += 1000000000;
    --secs;
  }
  return {secs, rem};
}

std::string formatTime(SysTime t, int offsetSeconds, bool nano) {
  auto [secs, subsec] = splitSeconds(t);
  // Shifting by the offset first makes the calendar fields below those of the local clock, not of
  // UTC.
  sys_seconds local{seconds(secs + offsetSeconds)};
  // floor rounds toward the past, so the time of day is never negative: one second before 1970 is
  // 23:59:59 of the previous day.
  auto day = floor<days>(local);
  year_month_day ymd{day};
  hh_mm_ss<seconds> tod{local - day};
  std::string out;
  int y = static_cast<int>(ymd.year());
  if (y < 0) out += '-';
  // The sign is already written, so the padding counts digits alone.
  std::string year = std::to_string(std::abs(y));
  if (year.size() < 4) out.append(4 - year.size(), '0');
  out += year + "-" + twoDigits(unsigned(ymd.month())) + "-" + twoDigits(unsigned(ymd.day()));
  out += "T" + twoDigits(tod.hours().count()) + ":" + twoDigits(tod.minutes().count()) + ":" +
         twoDigits(static_cast<unsigned>(tod.seconds().count()));
  if (nano) {
    // A copy, since fracDigits changes its argument. The offset is in whole seconds and leaves the
    // fraction as it is.
    uint64_t ns = static_cast<uint64_t>(subsec);
    out += fracDigits(ns, 9);
  }
  if (offsetSeconds == 0) return out + "Z";
  // In minutes from here: 19800 seconds is 330, written +05:30, and -12600 is -210, written
  // -03:30.
  int off = offsetSeconds / 60;
  out += off < 0 ? '-' : '+';
  off = std::abs(off);
  return out + twoDigits(off / 60) + ":" + twoDigits(off % 60);
}

// Already in quotes, so parseError adds it without timeQuote.
constexpr const char* kRFC3339Layout = "\"2006-01-02T15:04:05Z07:00\"";

// rest is the input from the point where parsing stopped, and elem is the part of the layout that
// was expected there.
Err parseError(std::string_view value, std::string_view rest, std::string_view elem) {
  return MakeError("parsing time " + timeQuote(value) + " as " + kRFC3339Layout + ": cannot parse " + timeQuote(rest) +
                   " as " + timeQuote(elem));
}

Err rangeError(std::string_view value, const char* what) {
  return MakeError("parsing time " + timeQuote(value) + ": " + what + " out of range");
}

}  // namespace

std::string FormatDuration(Duration d) {
  const bool neg = d.count() < 0;
  uint64_t u = static_cast<uint64_t>(d.count());
  // Negated as unsigned, because the lowest int64_t has no positive counterpart; its magnitude of
  // 2^63 fits in u.
  if (neg) u = ~u + 1;
  std::string out;
  if (u < kSecond) {
    if (u == 0) return "0s";
    int prec;
    const char* unit;
    if (u < kMicrosecond) {
      prec = 0;
      unit = "ns";
    } else if (u < kMillisecond) {
      prec = 3;
      unit = "\u00B5s";
    } else {
      prec = 6;
      unit = "ms";
    }
    // Must run before u is printed, since fracDigits cuts u down to the integer part. 1500000 ns
    // has prec 6, which gives ".5", leaves u at 1 and prints 1.5ms.
    std::string frac = fracDigits(u, prec);
    out = std::to_string(u) + frac + unit;
  } else {
    std::string frac = fracDigits(u, 9);
    // Built from the smallest unit up, each larger one put in front. 90.5 seconds gives "30.5s",
    // then "1m30.5s"; an exact hour keeps its zeros as 1h0m0s.
    out = std::to_string(u % 60) + frac + "s";
    u /= 60;
    if (u > 0) {
      out = std::to_string(u % 60) + "m" + out;
      u /= 60;
      // Hours are the largest unit: days differ in length.
      if (u > 0) out = std::to_string(u) + "h" + out;
    }
  }
  return neg ? "-" + out : out;
}

Result<Duration> ParseDuration(std::string_view orig) {
  std::string_view s = orig;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  // Zero is the one value accepted without a unit, with or without a sign.
  if (s == "0") return Duration(0);
  if (s.empty()) return invalidDuration(orig);
  uint64_t d = 0;
  // Each round takes one number with its unit and adds it to d, so 1h30m takes two rounds. Units
  // may come in any order and may repeat.
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) return invalidDuration(orig);
    size_t before = s.size();
    uint64_t v = 0;
    if (!leadingInt(s, v)) return invalidDuration(orig);
    // Digits may be missing on one side of the point but not on both: ".5s" and "5.s" are
    // accepted, ".s" is not.
    bool pre = before != s.size();
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      size_t at = s.size();
      leadingFraction(s, f, scale);
      post = at != s.size();
    }
    if (!pre && !post) return invalidDuration(orig);
    // The unit runs up to the next digit or point, so an unknown one is reported whole.
    size_t i = 0;
    while (i < s.size() && s[i] != '.' && !(s[i] >= '0' && s[i] <= '9')) ++i;
    if (i == 0) return MakeError("time: missing unit in duration " + timeQuote(orig));
    std::string_view u = s.substr(0, i);
    s.remove_prefix(i);
    uint64_t unit = unitOf(u);
    if (unit == 0) return MakeError("time: unknown unit " + timeQuote(u) + " in duration " + timeQuote(orig));
    // Checked by division, before a product that could wrap.
    if (v > kMaxMagnitude / unit) return invalidDuration(orig);
    v *= unit;
    // For 1.5h, f is 5 and scale is 10, so half an hour in nanoseconds is added to v.
    if (f > 0) {
      // A double is exact enough for fractions of an hour in nanoseconds.
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kMaxMagnitude) return invalidDuration(orig);
    }
    d += v;
    if (d > kMaxMagnitude) return invalidDuration(orig);
  }
  // A negative duration may reach 2^63, one further than a positive one, so it returns before the
  // stricter limit below.
  if (neg) return Duration(static_cast<int64_t>(~d + 1));
  if (d > kMaxMagnitude - 1) return invalidDuration(orig);
  return Duration(static_cast<int64_t>(d));
}

SysTime Now() { return time_point_cast<nanoseconds>(system_clock::now()); }

// The offset in force at t, so it can differ between two times in a zone with summer time. If the
// conversion fails it is 0, which the formatters write as Z.
int LocalOffset(SysTime t) {
  std::time_t secs = static_cast<std::time_t>(splitSeconds(t).first);
  std::tm tm{};
  if (!::localtime_r(&secs, &tm)) return 0;
  return static_cast<int>(tm.tm_gmtoff);
}

std::string FormatRFC3339(SysTime t, int offsetSeconds) { return formatTime(t, offsetSeconds, false); }

std::string FormatRFC3339Nano(SysTime t, int offsetSeconds) { return formatTime(t, offsetSeconds, true); }

// The first ten characters are the date, in UTC, as long as the year has four digits and no sign.
std::string FormatDate(SysTime t) { return formatTime(t, 0, false).substr(0, 10); }

// The whole text is checked for form first and for ranges after, so a malformed zone is reported
// before a month of 13, though a zone offset out of range comes before both.
Result<SysTime> ParseRFC3339(std::string_view value, int* offsetSeconds) {
  std::string_view s = value;
  size_t pos = 0;
  // Fixed-width digit fields and the separators between them.
  auto number = [&](size_t width, const char* elem, int& out) -> Err {
    out = 0;
    for (size_t i = 0; i < width; ++i) {
      // pos moves only once the whole field is read, so the error quotes the text from the start
      // of the field.
      if (pos + i >= s.size() || s[pos + i] < '0' || s[pos + i] > '9') return parseError(value, s.substr(pos), elem);
      out = out * 10 + (s[pos + i] - '0');
    }
    pos += width;
    return {};
  };
  auto literal = [&](char c) -> Err {
    if (pos >= s.size() || s[pos] != c) return parseError(value, s.substr(pos), std::string(1, c));
    ++pos;
    return {};
  };
  int year, month, day, hour, minute, second;
  // The element names are the matching pieces of the layout, so an error names the field as the
  // layout writes it.
  if (Err e = number(4, "2006", year)) return e;
  if (Err e = literal('-')) return e;
  if (Err e = number(2, "01", month)) return e;
  if (Err e = literal('-')) return e;
  if (Err e = number(2, "02", day)) return e;
  if (Err e = literal('T')) return e;
  if (Err e = number(2, "15", hour)) return e;
  if (Err e = literal(':')) return e;
  if (Err e = number(2, "04", minute)) return e;
  if (Err e = literal(':')) return e;
  if (Err e = number(2, "05", second)) return e;

  int64_t nanos = 0;
  // A point counts only with a digit after it; otherwise it is left for the zone check, which
  // rejects it.
  if (pos + 1 < s.size() && s[pos] == '.' && s[pos + 1] >= '0' && s[pos + 1] <= '9') {
    ++pos;
    int digits = 0;
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; ++pos, ++digits) {
      // Digits past the ninth are consumed but dropped, so the value is cut and not rounded.
      // Shorter fractions are filled up below: .5 becomes 500000000.
      if (digits < 9) nanos = nanos * 10 + (s[pos] - '0');
    }
    for (; digits < 9; ++digits) nanos *= 10;
  }

  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    ++pos;
  } else {
    if (pos >= s.size() || (s[pos] != '+' && s[pos] != '-')) return parseError(value, s.substr(pos), "Z07:00");
    bool west = s[pos] == '-';
    size_t zoneAt = pos;
    ++pos;
    int oh, om;
    // The errors of the single fields are discarded, so that the message quotes the zone from its
    // sign on.
    if (number(2, "Z07:00", oh) || literal(':') || number(2, "Z07:00", om)) {
      return parseError(value, s.substr(zoneAt), "Z07:00");
    }
    if (oh > 23 || om > 59) return rangeError(value, "time zone offset");
    offset = (oh * 60 + om) * 60 * (west ? -1 : 1);
  }
  if (pos != s.size()) {
    return MakeError("parsing time " + timeQuote(value) + ": extra text: " + timeQuote(s.substr(pos)));
  }

  // Checked before ymd.ok(), which also fails on a bad month and would put the blame on the day.
  if (month < 1 || month > 12) return rangeError(value, "month");
  year_month_day ymd{std::chrono::year(year), std::chrono::month(static_cast<unsigned>(month)),
                     std::chrono::day(static_cast<unsigned>(day))};
  // ok() knows month lengths and leap years, so 2023-02-29 is refused.
  if (day < 1 || !ymd.ok()) return rangeError(value, "day");
  if (hour > 23) return rangeError(value, "hour");
  if (minute > 59) return rangeError(value, "minute");
  // A leap second written as 60 is refused too.
  if (second > 59) return rangeError(value, "second");

  // Nanoseconds since 1970 in 64 bits reach from 1677 to 2262.
  sys_seconds secs = sys_days(ymd) + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  // Four-digit years reach beyond what 64 bits of nanoseconds hold, so the product is formed in
  // 128 bits and then compared.
  __int128 total = static_cast<__int128>(secs.time_since_epoch().count()) * 1000000000 + nanos;
  if (total > std::numeric_limits<int64_t>::max() || total < std::numeric_limits<int64_t>::min()) {
    return rangeError(value, "year");
  }
  // Optional for the caller, and written only on success.
  if (offsetSeconds) *offsetSeconds = offset;
  return SysTime(nanoseconds(static_cast<int64_t>(total)));
}

}  // namespace tw
