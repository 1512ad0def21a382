// Small network helpers: host and port of a dial address, and a plain TCP
// connection probe.
#ifndef TW_BASE_NET_H_
#define TW_BASE_NET_H_

#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"

namespace tw {

// Splits "host:port" / "[v6]:port" the way a dialer does; false when the
// text has no port or is a bare IPv6 address.
bool SplitHostPort(std::string_view s, std::string& host, std::string& port);

// Connects to host:port over TCP (each address the name has) and closes the
// connection at once. Ends within `limit` or the context's deadline.
Err ProbeTCP(const Context& ctx, const std::string& host, const std::string& port, Clock::duration limit);

}  // namespace tw

#endif  // TW_BASE_NET_H_
