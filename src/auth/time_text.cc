// RFC 3339 parsing and formatting.
#include "auth/time_text.h"

#include <cstdio>

namespace tw::auth {
namespace {

// Reads exactly n ASCII digits starting at pos. Text that ends early or holds another character
// gives false and leaves *out untouched, so the value may be used only after true.
bool digits(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

bool leapYear(int y) { return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0; }

// m must be 1 to 12 because it indexes kDays directly; ParseRFC3339 tests the month before it
// calls this. February 2024 gives 29, February 1900 gives 28.
int daysIn(int y, int m) {
  static const int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
  return m == 2 && leapYear(y) ? 29 : kDays[m - 1];
}

}  // namespace

std::optional<SysTime> ParseRFC3339(std::string_view s) {
  int year, month, day, hour, minute, second;
  // The length test comes before the fixed indexes from s[4] to s[16]. The shortest full form is
  // 20 characters: nineteen up to the seconds, plus a Z.
  if (!digits(s, 0, 4, &year) || s.size() < 20 || s[4] != '-' || !digits(s, 5, 2, &month) || s[7] != '-' ||
      !digits(s, 8, 2, &day) || (s[10] != 'T' && s[10] != 't') || !digits(s, 11, 2, &hour) || s[13] != ':' ||
      !digits(s, 14, 2, &minute) || s[16] != ':' || !digits(s, 17, 2, &second)) {
    return std::nullopt;
  }
  if (month < 1 || month > 12 || day < 1 || day > daysIn(year, month) || hour > 23 || minute > 59 || second > 59) {
    return std::nullopt;
  }
  size_t pos = 19;
  int64_t nanos = 0;
  if (pos < s.size() && (s[pos] == '.' || s[pos] == ',')) {
    size_t start = ++pos;
    // The first fraction digit counts in units of this many nanoseconds, so ".5" adds 500000000.
    // After nine digits the scale is 0, and further digits are accepted but add nothing.
    int64_t scale = 100000000;
    while (pos < s.size() && s[pos] >= '0' && s[pos] <= '9') {
      nanos += (s[pos] - '0') * scale;
      scale /= 10;
      pos++;
    }
    if (pos == start) return std::nullopt;
  }
  if (pos >= s.size()) return std::nullopt;
  int offset = 0;
  if (s[pos] == 'Z' || s[pos] == 'z') {
    pos++;
  } else if (s[pos] == '+' || s[pos] == '-') {
    int oh, om;
    if (!digits(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digits(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // Seconds ahead of UTC, subtracted below: 14:05 with +01:00 gives 3600 and so 13:05 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  using namespace std::chrono;
  sys_days d = year_month_day{std::chrono::year(year), std::chrono::month(month), std::chrono::day(day)};
  SysTime t = d + hours(hour) + minutes(minute) + seconds(second) - seconds(offset);
  return t + nanoseconds(nanos);
}

std::string FormatRFC3339UTC(SysTime t) {
  using namespace std::chrono;
  // floor rounds toward the past where a plain cast rounds toward zero. Half a second before 1970
  // thus prints as 1969-12-31T23:59:59Z, and the time of day is never negative.
  auto secs = floor<seconds>(t);
  auto day = floor<days>(secs);
  year_month_day ymd(day);
  hh_mm_ss<seconds> hms(secs - day);
  char buf[32];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02uT%02d:%02d:%02dZ", static_cast<int>(ymd.year()),
                static_cast<unsigned>(ymd.month()), static_cast<unsigned>(ymd.day()),
                static_cast<int>(hms.hours().count()), static_cast<int>(hms.minutes().count()),
                static_cast<int>(hms.seconds().count()));
  return buf;
}

std::string FormatDateUTC(SysTime t) { return FormatRFC3339UTC(t).substr(0, 10); }

}  // namespace tw::auth
