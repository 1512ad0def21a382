// Server address policy: schemes, TLS switches, loopback tests and defaults.
#include "rpc/target_policy.h"

#include <arpa/inet.h>

#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "base/coded_error.h"
#include "base/net.h"
#include "base/strings.h"
#include "base/text.h"

namespace tw::rpc {

namespace {

// Turns a server address, as a user or the environment gives it, into a dial target with a TLS
// decision, and answers related questions about addresses. resolveDialTargetPolicy is the centre:
// ServerAddressProblem judges the target it yields, and serverUsesNonLoopbackTLS reads its TLS
// decision. Environment reads go through lookupEnv, so a caller's own map can stand in for the
// process environment. serverHTTPBaseURL and SameServer do their own parsing and do not follow the
// TLS switches.
constexpr std::string_view kTLSSchemes[] = {"grpcs://", "https://"};
constexpr std::string_view kPlainSchemes[] = {"grpc://", "http://"};

// A value such as "yes" is neither true nor false here, so as TW_TLS it leaves the decision to the
// other rules.
bool isTrueSwitch(const std::string& v) {
  std::string s = ToLowerASCII(TrimSpace(v));
  return s == "1" || s == "true";
}

bool isFalseSwitch(const std::string& v) {
  std::string s = ToLowerASCII(TrimSpace(v));
  return s == "0" || s == "false";
}

}  // namespace

std::string serverHTTPBaseURL(std::string_view address, bool insecure) {
  std::string addr = TrimSpace(address);
  if (HasPrefix(addr, "http://") || HasPrefix(addr, "https://")) {
    while (!addr.empty() && addr.back() == '/') addr.pop_back();
    return addr;
  }
  std::string host, port;
  if (!SplitHostPort(addr, host, port)) return "https://" + addr;
  if (host == "localhost" || host == "127.0.0.1" || host == "::1" || insecure) return "http://" + addr;
  if (port == "443") return "https://" + (host.find(':') != std::string::npos ? "[" + host + "]" : host);
  return "https://" + addr;
}

std::string ProcessGetenv(const std::string& name) {
  const char* v = std::getenv(name.c_str());
  return v ? std::string(v) : std::string();
}

std::string lookupEnv(const GetenvFunc& getenv, const std::string& name) {
  return getenv ? getenv(name) : ProcessGetenv(name);
}

DialTarget resolveDialTargetPolicy(std::string_view address, bool insecureRequested,
                                   const GetenvFunc& getenv) {
  std::string target = TrimSpace(address);
  bool forceTLS = false;
  bool forcePlain = false;
  bool schemeTLS = false;
  bool stripped = false;
  for (auto scheme : kTLSSchemes) {
    if (!stripped && target.starts_with(scheme)) {
      target.erase(0, scheme.size());
      forceTLS = schemeTLS = stripped = true;
    }
  }
  for (auto scheme : kPlainSchemes) {
    if (!stripped && target.starts_with(scheme)) {
      target.erase(0, scheme.size());
      forcePlain = stripped = true;
    }
  }
  if (target.ends_with('/')) target.pop_back();

  std::string tls = lookupEnv(getenv, "TW_TLS");
  if (isTrueSwitch(tls)) {
    forceTLS = true;
    forcePlain = false;
  } else if (isFalseSwitch(tls) && !schemeTLS) {
    // An address that spells out grpcs:// or https:// keeps TLS: a leftover
    // TW_TLS=0 must not silently send the token and data in clear.
    forceTLS = false;
    forcePlain = true;
  }

  bool insecure = insecureTransportRequested(insecureRequested, getenv);
  DialTarget out;
  out.target = target;
  // Insecure loses to a forced TLS. Plaintext that a loopback host gets by default leaves this
  // false, so the field tells a request from a default.
  out.plaintextChosen = forcePlain || (!forceTLS && insecure);
  if (forceTLS) {
    out.useTLS = true;
  } else if (out.plaintextChosen) {
    out.useTLS = false;
  } else {
    std::string host, port;
    // The port is looked at before the host, so "localhost:443" gets TLS although it is loopback.
    if (SplitHostPort(target, host, port) && port == "443") {
      out.useTLS = true;
    } else if (target.empty()) {
      // An empty host is not loopback, so without this branch an empty target would ask for TLS.
      out.useTLS = false;
    } else {
      out.useTLS = !isLoopbackHost(extractDialHost(target));
    }
  }
  return out;
}

std::string ServerAddressProblem(std::string_view address) {
  // The lookup that finds nothing keeps the process environment out; only the target is used,
  // which the switches do not change.
  const std::string target = resolveDialTargetPolicy(address, false, [](const std::string&) { return ""; }).target;
  for (char c : target) {
    // Without the cast, bytes of 0x80 and up would be negative where char is signed and be taken
    // for control characters.
    if (static_cast<unsigned char>(c) <= 0x20 || c == 0x7f) return "it holds a blank or a control character";
  }
  // Brackets are checked before the split, because a failed split below counts as no problem.
  if (target.starts_with('[')) {
    size_t close = target.find(']');
    if (close == std::string::npos) return "it has a \"[\" without \"]\"";
    if (close + 1 < target.size() && target[close + 1] != ':') return "it has text after \"]\" that is no port";
  }
  std::string host, port;
  if (!SplitHostPort(target, host, port)) return "";
  if (host.empty()) return "it has no host before the port";
  if (ParsePort(port)) return "";
  // Separates "99999", a number out of range, from "http", "-1" or an empty port.
  bool digits = !port.empty() && port.find_first_not_of("0123456789") == std::string::npos;
  if (digits) return "port " + port + " is outside 1 to 65535";
  return "its port " + GoQuote(port) + " is not a number from 1 to 65535";
}

Err CheckServerAddress(std::string_view address, std::string_view source, std::string hint) {
  std::string problem = ServerAddressProblem(address);
  if (problem.empty()) return {};
  std::string from = source.empty() ? "" : " from " + std::string(source);
  if (hint.empty()) {
    hint = "A server address is host:port with a port from 1 to 65535, such as " + std::string(kDefaultServerAddr) +
           "; tw doctor shows the address in use.";
  }
  return Err(Error("invalid_server_address",
                   fmt::format("server address {}{} is not valid: {}", GoQuote(TrimSpace(address)), from, problem),
                   std::move(hint)));
}

bool SameServer(std::string_view a, std::string_view b) {
  auto target = [](std::string_view address) {
    std::string t = ToLowerASCII(TrimSpace(address));
    bool stripped = false;
    auto strip = [&](const auto& schemes) {
      for (std::string_view scheme : schemes) {
        if (!stripped && t.starts_with(scheme)) {
          t.erase(0, scheme.size());
          stripped = true;
        }
      }
    };
    strip(kTLSSchemes);
    strip(kPlainSchemes);
    if (t.ends_with('/')) t.pop_back();
    return t;
  };
  return target(a) == target(b);
}

std::string extractDialHost(std::string_view address) {
  std::string s = TrimSpace(address);
  std::string host, port;
  if (!SplitHostPort(s, host, port)) host = s;
  while (!host.empty() && host.front() == '[') host.erase(0, 1);
  while (!host.empty() && host.back() == ']') host.pop_back();
  return host;
}

bool isLoopbackHost(std::string_view hostIn) {
  std::string host;
  for (char c : hostIn) {
    if (c != '[' && c != ']') host.push_back(c);
  }
  host = TrimSpace(host);
  // inet_pton takes no zone, so "::1%lo" is cut to "::1".
  if (auto pct = host.find('%'); pct != std::string::npos) host.resize(pct);
  if (host.empty()) return false;
  if (ToLowerASCII(host) == "localhost") return true;
  in_addr v4{};
  if (inet_pton(AF_INET, host.c_str(), &v4) == 1) {
    return (ntohl(v4.s_addr) >> 24) == 127;
  }
  in6_addr v6{};
  if (inet_pton(AF_INET6, host.c_str(), &v6) == 1) {
    if (IN6_IS_ADDR_LOOPBACK(&v6)) return true;
    // An IPv4-mapped loopback (::ffff:127.x.y.z) is loopback too.
    return IN6_IS_ADDR_V4MAPPED(&v6) && v6.s6_addr[12] == 127;
  }
  return false;
}

bool serverUsesNonLoopbackTLS(std::string_view address, const GetenvFunc& getenv) {
  // With TW_TLS=1 a blank address would otherwise come out as TLS to a host that is not loopback.
  if (TrimSpace(address).empty()) return false;
  // The insecure argument is false, so only TW_INSECURE can ask for it here, not a command's flag.
  DialTarget t = resolveDialTargetPolicy(address, false, getenv);
  return t.useTLS && !isLoopbackHost(extractDialHost(t.target));
}

bool insecureFromContext(const Context& ctx) { return ctx.Insecure(); }

bool insecureTransportRequested(bool flag, const GetenvFunc& getenv) {
  return flag || isTrueSwitch(lookupEnv(getenv, "TW_INSECURE"));
}

std::string defaultServerAddr(const GetenvFunc& getenv) {
  for (const char* name : {"TW_SERVER_ADDR", "TARNWICK_GRPC_ADDR", "TARNWICK_SERVER_ADDR"}) {
    std::string v = lookupEnv(getenv, name);
    // An empty variable falls through to the next name; a value is returned as it stands, blanks
    // included.
    if (!v.empty()) return v;
  }
  return std::string(kDefaultServerAddr);
}

std::string defaultWebURL(const GetenvFunc& getenv) {
  for (const char* name : {"TW_WEB_URL", "TARNWICK_WEB_URL"}) {
    std::string v = lookupEnv(getenv, name);
    if (!v.empty()) return v;
  }
  return std::string(kDefaultWebURL);
}

}  // namespace tw::rpc
