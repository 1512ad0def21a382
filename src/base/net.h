// Small network helpers: host and port of a dial address, and a plain TCP
// connection probe.
#ifndef TW_BASE_NET_H_
#define TW_BASE_NET_H_

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"

namespace tw {

// Splits "host:port" / "[v6]:port" the way a dialer does; false when the
// text has no port or is a bare IPv6 address.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port);

// A port as dialers take it: decimal digits only, 1 to 65535. A larger
// number is refused rather than cut to 16 bits (99999 would reach 34463).
std::optional<uint16_t> ParsePort(std::string_view port);

// Connects to host:port over TCP (each address the name has) and closes the
// connection at once. Ends within `limit` or the context's deadline.
Err ProbeTCP(const Context& ctx, const std::string& host, const std::string& port, Clock::duration limit);

}  // namespace tw

#endif  // TW_BASE_NET_H_
