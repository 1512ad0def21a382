// Server address policy: dial target, TLS or plaintext, loopback tests, and
// the built-in server and web addresses with their environment overrides.
#ifndef TW_RPC_TARGET_POLICY_H_
#define TW_RPC_TARGET_POLICY_H_

#include <functional>
#include <string>
#include <string_view>

#include "base/context.h"
#include "base/err.h"

namespace tw::rpc {

// An environment lookup. Commands pass the Runner's Getenv so that a child
// runner's own map applies; an empty function reads the process environment.
using GetenvFunc = std::function<std::string(const std::string&)>;

// The process environment (unset and empty read the same).
std::string ProcessGetenv(const std::string& name);

// Built-in addresses of the hosted service.
inline constexpr std::string_view kDefaultServerAddr = "grpc.tarnwick.com:443";
inline constexpr std::string_view kDefaultWebURL = "https://app.tarnwick.com";

// Names a PEM file of extra certificate authorities trusted on top of the
// system store (private deployments, tests with a self-signed server).
inline constexpr std::string_view kTLSCAFileEnv = "TW_TLS_CA_FILE";

// The outcome of the target policy.
struct DialTarget {
  std::string target;            // address without scheme and one trailing "/"
  bool useTLS = false;
  bool plaintextChosen = false;  // plaintext forced by scheme, TW_TLS or insecure
};

// Turns an address into a dial target and decides TLS. The scheme prefixes
// grpcs:// and https:// force TLS, grpc:// and http:// plaintext; TW_TLS=1
// forces TLS; TW_TLS=0 forces plaintext except over an explicit TLS scheme;
// otherwise insecure gives plaintext, port 443 TLS, loopback plaintext and
// any other host TLS.
DialTarget resolveDialTargetPolicy(std::string_view address, bool insecureRequested,
                                   const GetenvFunc& getenv = {});

// Why `address` cannot be dialed as it stands ("port 99999 is outside 1 to
// 65535"), or "" when nothing is wrong with it. Judged on its dial target
// (surrounding blanks, the scheme and one trailing "/" removed); an empty
// address, and one that is no host:port (a bare IPv6 address, a name of
// gRPC's own such as dns:///host:443), are not judged here.
std::string ServerAddressProblem(std::string_view address);
// invalid_server_address when the address has a problem, before anything
// is dialed. `source` says where it came from ("TW_SERVER_ADDR", "--server",
// "the saved sign-in (path)") and `hint` how to mend it there; without
// them the words are general.
Err CheckServerAddress(std::string_view address, std::string_view source = {}, std::string hint = {});

// Whether two addresses name the same server: compared as dial targets
// (surrounding blanks, the scheme and one trailing "/" removed), ignoring
// case. grpc://h:50051 and h:50051 are one server; h and h:443 are not
// (names are never looked up and ports never filled in).
bool SameServer(std::string_view a, std::string_view b);

// The base of the server's plain HTTP endpoints for a server address: an
// http:// or https:// address as written less trailing "/"; otherwise
// http:// for a loopback host or when insecure, https:// with the host alone
// for port 443, and https:// with the address for any other port or none.
std::string serverHTTPBaseURL(std::string_view address, bool insecure);

// The host of an address (no port, no brackets); the whole text when it has
// no port.
std::string extractDialHost(std::string_view address);
// "localhost" in any case, 127.0.0.0/8 or ::1 (brackets and zone ignored).
// Names are never looked up.
bool isLoopbackHost(std::string_view host);
// Whether the address is dialed with TLS to a host that is not loopback.
bool serverUsesNonLoopbackTLS(std::string_view address, const GetenvFunc& getenv = {});

// The insecure value the run sequence put in the context.
bool insecureFromContext(const Context& ctx);
// The flag, or TW_INSECURE set to 1 or true (any case).
bool insecureTransportRequested(bool flag, const GetenvFunc& getenv = {});

// TW_SERVER_ADDR, TARNWICK_GRPC_ADDR, TARNWICK_SERVER_ADDR, else built-in.
std::string defaultServerAddr(const GetenvFunc& getenv = {});
// TW_WEB_URL, TARNWICK_WEB_URL, else built-in.
std::string defaultWebURL(const GetenvFunc& getenv = {});

// Calls `getenv`, or the process environment when it is empty.
std::string lookupEnv(const GetenvFunc& getenv, const std::string& name);

}  // namespace tw::rpc

#endif  // TW_RPC_TARGET_POLICY_H_
