// API key records, expiry parsing and error mapping.
#include "auth/api_keys.h"

#include <chrono>
#include <cstdio>
#include <limits>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/text.h"
#include "proto/core/v1/auth.pb.h"

namespace tw::auth {
namespace {

// The longest whole number of days whose length in nanoseconds fits int64.
constexpr int64_t kMaxKeyDays = 106751;

// Shared by the day-count and the duration branch of parseAPIKeyDuration; the too-long and
// too-short refusals have hints of their own.
const char* kDurationHint = "Use a positive duration or day count, such as 1h, 24h, or 7d.";

// strconv.ParseInt(s, 10, 64): an optional sign and decimal digits.
bool parseInt64(std::string_view s, int64_t* out) {
  if (s.empty()) return false;
  bool neg = false;
  size_t i = 0;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    i = 1;
  }
  if (i == s.size()) return false;
  uint64_t v = 0;
  // The magnitude is gathered unsigned, and a negative number may reach 2^63, one more than a
  // positive one, so that the lowest int64 can be read too.
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = s[i] - '0';
    // Tests before multiplying, so v never wraps. For a positive number with v at
    // 922337203685477580, a next digit of 7 just fits and an 8 is refused.
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

// Reads exactly n digits at pos. The length is checked before any character is touched, and out is
// written only on success.
bool digitsAt(std::string_view s, size_t pos, size_t n, int* out) {
  if (pos + n > s.size()) return false;
  int v = 0;
  for (size_t i = pos; i < pos + n; i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    v = v * 10 + (s[i] - '0');
  }
  *out = v;
  return true;
}

}  // namespace

// Reads fixed positions for date and time, then an optional fraction, then a required zone.
// Anything else, including lower-case letters or trailing text, gives nullopt, which callers treat
// as unreadable rather than as an error.
std::optional<KeyTime> parseKeyTime(std::string_view s) {
  using namespace std::chrono;
  int y, mo, d, h, mi, sec;
  // Twenty characters are the 19 of date and time plus at least a Z, which also makes the later
  // read of s[19] valid. The digit checks run left to right, so all six numbers are set once the
  // condition passes.
  if (s.size() < 20 || !digitsAt(s, 0, 4, &y) || s[4] != '-' || !digitsAt(s, 5, 2, &mo) || s[7] != '-' ||
      !digitsAt(s, 8, 2, &d) || s[10] != 'T' || !digitsAt(s, 11, 2, &h) || s[13] != ':' || !digitsAt(s, 14, 2, &mi) ||
      s[16] != ':' || !digitsAt(s, 17, 2, &sec)) {
    return std::nullopt;
  }
  year_month_day ymd{year(y), month(static_cast<unsigned>(mo)), day(static_cast<unsigned>(d))};
  // ok() refuses days the calendar lacks, such as 2025-02-30. A seconds value of 60 is refused as
  // well.
  if (!ymd.ok() || h > 23 || mi > 59 || sec > 59) return std::nullopt;
  size_t pos = 19;
  int64_t nanos = 0;
  if (s[pos] == '.') {
    size_t start = ++pos;
    int64_t scale = 100000000;
    // The first digit weighs 100000000 ns and each next one a tenth of that, so ".5" gives
    // 500000000. After nine digits the scale is 0, so further digits are accepted but add nothing.
    for (; pos < s.size() && s[pos] >= '0' && s[pos] <= '9'; pos++, scale /= 10) nanos += (s[pos] - '0') * scale;
    if (pos == start) return std::nullopt;
  }
  int offset = 0;
  if (pos < s.size() && s[pos] == 'Z') {
    pos++;
  } else if (pos < s.size() && (s[pos] == '+' || s[pos] == '-')) {
    int oh, om;
    if (!digitsAt(s, pos + 1, 2, &oh) || pos + 3 >= s.size() || s[pos + 3] != ':' || !digitsAt(s, pos + 4, 2, &om) ||
        oh > 23 || om > 59) {
      return std::nullopt;
    }
    // The offset is how far local time runs ahead of UTC, so it is subtracted below:
    // 13:30:00+01:00 gives 3600 and becomes 12:30:00 UTC.
    offset = (oh * 60 + om) * 60 * (s[pos] == '-' ? -1 : 1);
    pos += 6;
  } else {
    return std::nullopt;
  }
  if (pos != s.size()) return std::nullopt;
  sys_seconds t = sys_days(ymd) + hours(h) + minutes(mi) + seconds(sec) - seconds(offset);
  return KeyTime{t, nanos};
}

// Keys come out in the order added here. The id, name, created_at and active keys are always
// present, even when blank or false; the others vanish when empty.
Json apiKeyOutput::ToJSON() const {
  JSONObject o;
  o.Add("id", ID);
  o.Add("name", Name);
  o.Add("created_at", CreatedAt);
  o.AddOmitEmpty("last_used_at", LastUsedAt);
  o.AddOmitEmpty("expires_at", ExpiresAt);
  o.AddOmitEmpty("revoked_at", RevokedAt);
  o.Add("active", Active);
  o.AddOmitEmpty("slice_ids", SliceIDs);
  o.AddOmitEmpty("slices", Slices);
  o.AddOmitEmpty("max_role", MaxRole);
  o.AddOmitEmpty("parent_key_id", ParentKeyID);
  o.AddOmitEmpty("purpose", Purpose);
  o.AddOmitEmpty("daemon_id", DaemonID);
  o.AddOmitEmpty("conversation_id", ConversationID);
  return std::move(o).Build();
}

bool apiKeyActive(const std::string& expiresAt, const std::string& revokedAt, SysTime now) {
  // Any revocation text counts, whatever time it holds, and wins over an expiry still ahead.
  if (!revokedAt.empty()) return false;
  if (expiresAt.empty()) return true;
  auto exp = parseKeyTime(expiresAt);
  if (!exp) return true;
  auto nowSec = std::chrono::floor<std::chrono::seconds>(now);
  // Whole seconds decide first; fractions matter only within the same second. The comparison there
  // is strict, so a key is no longer active at the exact instant of its expiry. It compares raw
  // ticks with nanos, and so relies on SysTime counting nanoseconds.
  if (nowSec != exp->seconds) return nowSec < exp->seconds;
  return (now - nowSec).count() < exp->nanos;
}

apiKeyOutput apiKeyToOutput(const tarnwick::core::v1::ApiKey* key, SysTime now) {
  apiKeyOutput out;
  // The blank record keeps the default Active of true, since no expiry or revocation is known.
  if (key == nullptr) return out;
  out.ID = key->id();
  out.Name = key->name();
  out.CreatedAt = key->created_at();
  out.LastUsedAt = key->last_used_at();
  out.ExpiresAt = key->expires_at();
  out.RevokedAt = key->revoked_at();
  out.Active = apiKeyActive(out.ExpiresAt, out.RevokedAt, now);
  out.SliceIDs.assign(key->slice_ids().begin(), key->slice_ids().end());
  out.Slices.assign(key->slices().begin(), key->slices().end());
  out.MaxRole = key->max_role();
  out.ParentKeyID = key->parent_key_id();
  out.Purpose = key->purpose();
  out.DaemonID = key->daemon_id();
  out.ConversationID = key->conversation_id();
  return out;
}

apiKeyOutput apiKeyToOutput(const tarnwick::core::v1::ApiKey* key) {
  return apiKeyToOutput(key, Now());
}

Result<int64_t> parseAPIKeyDuration(const std::string& text) {
  std::string s = TrimSpace(text);
  if (s.empty()) return int64_t{0};
  std::string lowered = ToLowerASCII(s);
  // Day counts are handled here, in either case of the letter. Other text goes on with its case
  // unchanged, so "24H" is not taken as hours.
  if (lowered.back() == 'd') {
    int64_t days = 0;
    // The number is trimmed again, which lets "7 d" through. Fractions, zero, negatives and
    // numbers beyond int64 all end in this same refusal.
    if (!parseInt64(TrimSpace(std::string_view(s).substr(0, s.size() - 1)), &days) || days <= 0) {
      return Error("invalid_duration", "invalid --expires duration " + GoQuote(s), kDurationHint);
    }
    // Checked before the multiplication: 106751 days are 9223286400 seconds, while one more day
    // would exceed int64 when counted in nanoseconds.
    if (days > kMaxKeyDays) {
      return Error("invalid_duration",
                   "--expires duration " + GoQuote(s) + " exceeds maximum allowed days (" +
                       std::to_string(kMaxKeyDays) + ")",
                   "Use a shorter duration, such as 24h, 7d, or 365d.");
    }
    return days * 86400;
  }
  auto d = ParseDuration(s);
  if (!d) {
    return Error("invalid_duration", "invalid --expires duration " + GoQuote(s) + ": " + d.error().Text(),
                 kDurationHint);
  }
  // Must come before the cut to whole seconds, or 999ms would become 0, the value that means no
  // lifetime. Above the limit, 1.5s becomes 1.
  if (*d < std::chrono::seconds(1)) {
    return Error("invalid_duration", "key expiry duration must be at least 1s",
                 "Use a duration of at least 1s, such as 30m, 24h, or 7d.");
  }
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
}

std::string apiKeyDay(const std::string& timestamp) {
  auto t = parseKeyTime(timestamp);
  if (!t) return timestamp;
  // Floor, not truncation, so instants before 1970 also land on the day they belong to.
  std::chrono::year_month_day ymd(std::chrono::floor<std::chrono::days>(t->seconds));
  char buf[16];
  std::snprintf(buf, sizeof buf, "%04d-%02u-%02u", static_cast<int>(ymd.year()), static_cast<unsigned>(ymd.month()),
                static_cast<unsigned>(ymd.day()));
  return buf;
}

Err authKeysError(Err err) {
  if (!err) return err;
  // Errors that carry no status, and those with another code, are returned as they came. For
  // NotFound the server's message is kept and only the code and hint are new.
  const StatusError* st = StatusOf(err);
  if (st == nullptr || st->code != StatusCode::NotFound) return err;
  return Error("agent_not_found", st->message,
               "Pass --agent with the account name of an agent you own. Accept its claim first (tw claims list, "
               "tw claims accept), or sign in as the agent itself.");
}

}  // namespace tw::auth
