// API key records, expiry parsing and error mapping.
#include "auth/api_keys.h"

#include <chrono>
#include <limits>

#include "base/coded_error.h"
#include "base/strings.h"
#include "base/text.h"
#include "cli/command_flags.h"
#include "proto/core/v1/auth.pb.h"

namespace tw::auth {
namespace {

// The longest whole number of days whose length in nanoseconds fits int64.
constexpr int64_t kMaxKeyDays = 106751;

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
  const uint64_t limit = neg ? uint64_t(1) << 63 : (uint64_t(1) << 63) - 1;
  for (; i < s.size(); i++) {
    if (s[i] < '0' || s[i] > '9') return false;
    uint64_t d = s[i] - '0';
    if (v > (limit - d) / 10) return false;
    v = v * 10 + d;
  }
  *out = neg ? static_cast<int64_t>(0 - v) : static_cast<int64_t>(v);
  return true;
}

}  // namespace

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
  if (!revokedAt.empty()) return false;
  if (expiresAt.empty()) return true;
  auto exp = ParseRFC3339(expiresAt);
  if (!exp) return true;
  return now < *exp;
}

apiKeyOutput apiKeyToOutput(const tarnwick::core::v1::ApiKey* key, SysTime now) {
  apiKeyOutput out;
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
  return apiKeyToOutput(key, std::chrono::system_clock::now());
}

Result<int64_t> parseAPIKeyDuration(const std::string& text) {
  std::string s = TrimSpace(text);
  if (s.empty()) return int64_t{0};
  std::string lowered = ToLowerASCII(s);
  if (lowered.back() == 'd') {
    int64_t days = 0;
    if (!parseInt64(TrimSpace(std::string_view(s).substr(0, s.size() - 1)), &days) || days <= 0) {
      return Error("invalid_duration", "invalid --expires duration " + GoQuote(s), kDurationHint);
    }
    if (days > kMaxKeyDays) {
      return Error("invalid_duration",
                   "--expires duration " + GoQuote(s) + " exceeds maximum allowed days (" +
                       std::to_string(kMaxKeyDays) + ")",
                   "Use a shorter duration, such as 24h, 7d, or 365d.");
    }
    return days * 86400;
  }
  auto d = cli::ParseDuration(s);
  if (!d) {
    return Error("invalid_duration", "invalid --expires duration " + GoQuote(s) + ": " + d.error().Text(),
                 kDurationHint);
  }
  if (*d < std::chrono::seconds(1)) {
    return Error("invalid_duration", "key expiry duration must be at least 1s",
                 "Use a duration of at least 1s, such as 30m, 24h, or 7d.");
  }
  return static_cast<int64_t>(std::chrono::duration_cast<std::chrono::seconds>(*d).count());
}

std::string apiKeyDay(const std::string& timestamp) {
  auto t = ParseRFC3339(timestamp);
  if (!t) return timestamp;
  return FormatDateUTC(*t);
}

Err authKeysError(Err err) {
  if (!err) return err;
  const StatusError* st = StatusOf(err);
  if (st == nullptr || st->code != StatusCode::NotFound) return err;
  return Error("agent_not_found", st->message,
               "Pass --agent with the account name of an agent you own. Accept its claim first (tw claims list, "
               "tw claims accept), or sign in as the agent itself.");
}

}  // namespace tw::auth
