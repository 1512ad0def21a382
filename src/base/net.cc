// Small network helpers.
#include "base/net.h"

#include "base/deadline.h"
#include "base/http_transport.h"
#include "base/time_format.h"

namespace tw {

// On false, host and port may already be written: "[::1]:80:9" fails only at the last check. Empty
// parts pass, so ":80" gives an empty host and "h:" an empty port, which ParsePort then refuses.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port) {
  if (!s.empty() && s.front() == '[') {
    auto close = s.find(']');
    if (close == std::string_view::npos) return false;
    // The colon must directly follow the bracket, so "[::1]" and "[::1]x:80" both fail.
    if (close + 1 >= s.size() || s[close + 1] != ':') return false;
    host = std::string(s.substr(1, close - 1));
    port = std::string(s.substr(close + 2));
    return port.find(':') == std::string::npos;
  }
  auto colon = s.rfind(':');
  if (colon == std::string_view::npos) return false;
  std::string_view h = s.substr(0, colon);
  if (h.find(':') != std::string_view::npos) return false;  // bare IPv6
  host = std::string(h);
  port = std::string(s.substr(colon + 1));
  return true;
}

std::optional<uint16_t> ParsePort(std::string_view port) {
  // Five digits keep n at 99999 or less, so the sum cannot overflow; "000080" is refused for its
  // length.
  if (port.empty() || port.size() > 5) return std::nullopt;
  uint32_t n = 0;
  for (char c : port) {
    if (c < '0' || c > '9') return std::nullopt;
    n = n * 10 + static_cast<uint32_t>(c - '0');
  }
  if (n < 1 || n > 65535) return std::nullopt;
  return static_cast<uint16_t>(n);
}

Err ProbeTCP(const Context& ctx, const std::string& host, const std::string& port, Clock::duration limit) {
  httpinternal::Limits limits;
  limits.until = DeadlineAfter(Clock::now(), limit);
  limits.timeoutText = FormatDuration(std::chrono::duration_cast<Duration>(limit));
  // The earlier end wins: a 5 s limit under a context with 2 s left stops at 2 s, flagged as the
  // context's deadline.
  if (auto deadline = ctx.Deadline(); deadline && *deadline < limits.until) {
    limits.until = *deadline;
    limits.contextDeadline = true;
  }
  limits.ctx = ctx;
  auto conn = httpinternal::Conn::Dial(host, port, false, "", limits);
  if (!conn) return conn.error();
  return {};
}

}  // namespace tw
