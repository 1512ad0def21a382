// Address policy: schemes, TLS switches, loopback and the defaults.
#include "rpc/target_policy.h"

#include <gtest/gtest.h>

#include "base/coded_error.h"
#include "base/text.h"
#include "rpc/conn.h"
#include "rpc/test_server_util.h"

namespace tw::rpc {
namespace {

using testing::MapEnv;
using Env = std::map<std::string, std::string>;

// Runs the address policy through tables of addresses, switches and expected outcomes. Direct
// tests of functions that read the environment hand them a map, so variables set on the machine
// cannot change the result. The token, empty-address and undialable-address tests go through
// dialLazy instead, to check that a connection obeys the same policy. PolicyCase is one row of the
// first table: an address with its environment and flag, and the three DialTarget fields expected
// from it.
struct PolicyCase {
  const char* name;
  const char* address;
  Env env;
  bool insecure;
  std::string target;
  bool tls;
  bool plaintextChosen;
};

TEST(TargetPolicy, Table) {
  const PolicyCase kCases[] = {
      {"loopback name", "localhost:8080", {}, false, "localhost:8080", false, false},
      {"loopback v4", "127.0.0.1:9000", {}, false, "127.0.0.1:9000", false, false},
      {"loopback v4 range", "127.1.2.3:9000", {}, false, "127.1.2.3:9000", false, false},
      {"scheme beats loopback", "grpcs://localhost:8080", {}, false, "localhost:8080", true, false},
      {"https scheme", "https://example.com", {}, false, "example.com", true, false},
      {"port 443 on loopback", "localhost:443", {}, false, "localhost:443", true, false},
      {"port 443 on v6 loopback", "[::1]:443", {}, false, "[::1]:443", true, false},
      {"remote without port", "example.com", {}, false, "example.com", true, false},
      {"remote other port", "example.com:8080", {}, false, "example.com:8080", true, false},
      {"plain scheme", "grpc://example.com:8080", {}, false, "example.com:8080", false, true},
      {"http scheme", "http://localhost:1", {}, false, "localhost:1", false, true},
      {"insecure flag", "example.com:8080", {}, true, "example.com:8080", false, true},
      {"TW_INSECURE any case", "example.com:8080", {{"TW_INSECURE", " TRUE "}}, false, "example.com:8080", false, true},
      {"TW_INSECURE other value", "example.com:8080", {{"TW_INSECURE", "yes"}}, false, "example.com:8080", true, false},
      {"insecure does not beat grpcs", "grpcs://example.com", {}, true, "example.com", true, false},
      {"insecure does not beat TW_TLS=1", "example.com", {{"TW_TLS", "1"}}, true, "example.com", true, false},
      {"TW_TLS=1 beats grpc://", "grpc://localhost:1", {{"TW_TLS", "1"}}, false, "localhost:1", true, false},
      {"TW_TLS=true on loopback", "localhost:1", {{"TW_TLS", "True"}}, false, "localhost:1", true, false},
      {"TW_TLS=0 on remote", "example.com:443", {{"TW_TLS", "0"}}, false, "example.com:443", false, true},
      {"TW_TLS=yes changes nothing", "grpc://example.com:1", {{"TW_TLS", "yes"}}, false, "example.com:1", false, true},
      // An address that names TLS keeps it: a stray TW_TLS=0 must not send
      // the token and the data in clear.
      {"TW_TLS=FALSE keeps grpcs://", "grpcs://example.com:1", {{"TW_TLS", "FALSE"}}, false, "example.com:1", true,
       false},
      {"TW_TLS=0 keeps https://", "https://localhost:1", {{"TW_TLS", "0"}}, false, "localhost:1", true, false},
      {"one trailing slash", "localhost:8080/", {}, false, "localhost:8080", false, false},
      {"two trailing slashes lose one", "localhost:8080//", {}, false, "localhost:8080/", false, false},
      {"white space trimmed", "  grpc://localhost:1/ ", {}, false, "localhost:1", false, true},
      {"capital scheme not recognised", "GRPCS://localhost:1", {}, false, "GRPCS://localhost:1", true, false},
      {"bracketed v6 loopback", "[::1]", {}, false, "[::1]", false, false},
      {"v6 with zone", "::1%lo", {}, false, "::1%lo", false, false},
      {"empty", "", {}, false, "", false, false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DialTarget t = resolveDialTargetPolicy(c.address, c.insecure, MapEnv(c.env));
    EXPECT_EQ(c.target, t.target);
    EXPECT_EQ(c.tls, t.useTLS);
    EXPECT_EQ(c.plaintextChosen, t.plaintextChosen);
  }
}

TEST(TargetPolicy, ServerHTTPBaseURL) {
  struct Case {
    const char* addr;
    bool insecure;
    const char* want;
  } cases[] = {
      {" https://api.example.com// ", false, "https://api.example.com"},
      {"http://10.0.0.5:8080/", false, "http://10.0.0.5:8080"},
      {"localhost:9000", false, "http://localhost:9000"},
      {"127.0.0.1:7000", false, "http://127.0.0.1:7000"},
      {"[::1]:7000", false, "http://[::1]:7000"},
      {"example.com:7000", true, "http://example.com:7000"},
      {"grpc.example.com:443", false, "https://grpc.example.com"},
      {"[2001:db8::1]:443", false, "https://[2001:db8::1]"},
      {"example.com:8443", false, "https://example.com:8443"},
      {"example.com", false, "https://example.com"},
      {"example.com", true, "https://example.com"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.addr);
    EXPECT_EQ(serverHTTPBaseURL(c.addr, c.insecure), c.want);
  }
}

TEST(TargetPolicy, LoopbackHosts) {
  const std::pair<const char*, bool> kCases[] = {
      {"localhost", true},   {"LocalHost", true},      {"127.0.0.1", true}, {"127.255.0.9", true},
      {"::1", true},         {"[::1]", true},          {"::1%lo", true},    {"::ffff:127.0.0.1", true},
      {" localhost ", true}, {"", false},              {"128.0.0.1", false}, {"10.0.0.1", false},
      {"::2", false},        {"localhost.example", false}, {"example.com", false}, {"127.0.0.1.nip.io", false},
  };
  for (const auto& [host, want] : kCases) {
    SCOPED_TRACE(host);
    EXPECT_EQ(want, isLoopbackHost(host));
  }
}

TEST(TargetPolicy, ExtractDialHost) {
  // "::1" has no port to split off, so its colons must not be taken for one; "[::1]" shows the
  // brackets going without a port.
  const std::pair<const char*, const char*> kCases[] = {
      {"example.com:443", "example.com"}, {"example.com", "example.com"}, {"[::1]:8080", "::1"},
      {"[::1]", "::1"},                   {"::1", "::1"},                 {" 127.0.0.1:1 ", "127.0.0.1"},
  };
  for (const auto& [addr, want] : kCases) {
    SCOPED_TRACE(addr);
    EXPECT_EQ(want, extractDialHost(addr));
  }
}

TEST(TargetPolicy, NonLoopbackTLS) {
  EXPECT_TRUE(serverUsesNonLoopbackTLS("example.com:443", MapEnv({})));
  // TLS is used because of port 443, but the host is loopback, so the answer is still false.
  EXPECT_FALSE(serverUsesNonLoopbackTLS("localhost:443", MapEnv({})));
  EXPECT_FALSE(serverUsesNonLoopbackTLS("   ", MapEnv({})));
  EXPECT_FALSE(serverUsesNonLoopbackTLS("example.com:443", MapEnv({{"TW_TLS", "0"}})));
  EXPECT_FALSE(serverUsesNonLoopbackTLS("example.com", MapEnv({{"TW_INSECURE", "1"}})));
}

TEST(TargetPolicy, DefaultAddresses) {
  EXPECT_EQ(std::string(kDefaultServerAddr), defaultServerAddr(MapEnv({})));
  // A variable set to nothing counts as unset.
  EXPECT_EQ(std::string(kDefaultServerAddr), defaultServerAddr(MapEnv({{"TW_SERVER_ADDR", ""}})));
  EXPECT_EQ("b:1", defaultServerAddr(MapEnv({{"TARNWICK_GRPC_ADDR", "b:1"}, {"TARNWICK_SERVER_ADDR", "c:1"}})));
  // The leading blank survives; trimming is left to the functions that parse the address.
  EXPECT_EQ(" a:1", defaultServerAddr(MapEnv({{"TW_SERVER_ADDR", " a:1"}, {"TARNWICK_GRPC_ADDR", "b:1"}})));
  EXPECT_EQ("c:1", defaultServerAddr(MapEnv({{"TARNWICK_SERVER_ADDR", "c:1"}})));
  EXPECT_EQ(std::string(kDefaultWebURL), defaultWebURL(MapEnv({})));
  EXPECT_EQ("https://w", defaultWebURL(MapEnv({{"TARNWICK_WEB_URL", "https://w"}})));
  EXPECT_EQ("https://v", defaultWebURL(MapEnv({{"TW_WEB_URL", "https://v"}, {"TARNWICK_WEB_URL", "https://w"}})));
  EXPECT_TRUE(std::string(kDefaultServerAddr).ends_with(":443"));
  EXPECT_TRUE(std::string(kDefaultWebURL).starts_with("https://"));
}

TEST(TargetPolicy, InsecureSources) {
  EXPECT_FALSE(insecureFromContext(Context::Background()));
  EXPECT_TRUE(insecureFromContext(Context::Background().WithInsecure(true)));
  EXPECT_TRUE(insecureTransportRequested(true, MapEnv({})));
  EXPECT_TRUE(insecureTransportRequested(false, MapEnv({{"TW_INSECURE", "1"}})));
  // TW_INSECURE=0 adds nothing, and it could not cancel a flag that is true, since either source
  // is enough.
  EXPECT_FALSE(insecureTransportRequested(false, MapEnv({{"TW_INSECURE", "0"}})));
}

// Whether the bearer token may travel on a connection: never in clear to a
// remote host unless the user allowed plaintext explicitly.
TEST(TargetPolicy, TokenAllowedOnConnection) {
  struct Case {
    const char* name;
    const char* address;
    Env env;
    bool insecure;
    bool tls;
    bool tokenAllowed;
  };
  const Case kCases[] = {
      {"loopback plaintext", "127.0.0.1:1", {}, false, false, true},
      {"grpc:// to loopback", "grpc://localhost:1", {}, false, false, true},
      {"TLS to remote", "example.com:443", {}, false, true, true},
      {"TW_TLS=0 to remote", "example.com:443", {{"TW_TLS", "0"}}, false, false, false},
      {"grpc:// to remote", "grpc://example.com:1", {}, false, false, false},
      {"grpc:// to remote with --insecure", "grpc://example.com:1", {}, true, false, true},
      {"TW_TLS=0 to remote with TW_INSECURE", "example.com", {{"TW_TLS", "0"}, {"TW_INSECURE", "true"}}, false, false,
       true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    DialOptions opts;
    // The switches have to reach the connection through opts, since dialLazy takes no environment
    // argument of its own.
    opts.getenv = MapEnv(c.env);
    auto conn = dialLazy(c.address, c.insecure, opts);
    // The error text is read only on failure: the streamed part of a gtest assertion is not
    // evaluated when it holds.
    ASSERT_TRUE(conn.ok()) << conn.error().Text();
    EXPECT_EQ(c.tls, conn->UsesTLS());
    EXPECT_EQ(c.tokenAllowed, conn->TokenAllowed());
  }
}

TEST(TargetPolicy, SameServer) {
  struct Case {
    const char* a;
    const char* b;
    bool same;
  };
  const Case kCases[] = {
      {"127.0.0.1:50051", "127.0.0.1:50051", true},
      {"127.0.0.1:50051", " grpc://127.0.0.1:50051/ ", true},
      {"grpcs://Example.COM:443", "example.com:443", true},
      {"https://example.com:443/", "grpc://example.com:443", true},
      {"example.com", "example.com:443", false},
      {"localhost:50051", "127.0.0.1:50051", false},
      {"127.0.0.1:50051", "127.0.0.1:50052", false},
      {"grpc://grpc://h:1", "h:1", false},
  };
  for (const auto& c : kCases) {
    EXPECT_EQ(c.same, SameServer(c.a, c.b)) << c.a << " vs " << c.b;
    // Run both ways round, since the result must not depend on the order of the arguments.
    EXPECT_EQ(c.same, SameServer(c.b, c.a)) << c.b << " vs " << c.a;
  }
}

TEST(TargetPolicy, EmptyAddressIsRefused) {
  // Blanks alone trim down to an empty address. ServerAddressProblem reports nothing for that, so
  // the refusal has to come from dialLazy.
  auto conn = dialLazy("  ", false, {});
  ASSERT_FALSE(conn.ok());
  EXPECT_EQ("cannot dial an empty server address", conn.error().Text());
}

// A port is never cut to 16 bits: 127.0.0.1:65537 would reach port 1.
TEST(TargetPolicy, AddressesThatCannotBeDialed) {
  struct Case {
    std::string address, problem;
  };
  const Case kCases[] = {
      {"127.0.0.1:8080", ""},
      {"grpcs://example.com:443/", ""},
      {"[::1]:1", ""},
      {"[::1]", ""},
      {"::1", ""},
      {"example.com", ""},
      {"dns:///example.com:443", ""},
      {"127.0.0.1:65535", ""},
      {"127.0.0.1:65536", "port 65536 is outside 1 to 65535"},
      {"127.0.0.1:99999", "port 99999 is outside 1 to 65535"},
      {"grpc://localhost:0", "port 0 is outside 1 to 65535"},
      {"[::1]:123456", "port 123456 is outside 1 to 65535"},
      {"127.0.0.1:", "its port \"\" is not a number from 1 to 65535"},
      {"127.0.0.1:http", "its port \"http\" is not a number from 1 to 65535"},
      {"127.0.0.1:-1", "its port \"-1\" is not a number from 1 to 65535"},
      {"localhost:8080/x", "its port \"8080/x\" is not a number from 1 to 65535"},
      {":443", "it has no host before the port"},
      {"[::1", "it has a \"[\" without \"]\""},
      {"[::1]x", "it has text after \"]\" that is no port"},
      {"local host:1", "it holds a blank or a control character"},
      {"localhost:1\n2", "it holds a blank or a control character"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.address);
    EXPECT_EQ(c.problem, ServerAddressProblem(c.address));
    // No server is started here, so an accepted address must give a connection without reaching
    // anything.
    auto conn = dialLazy(c.address, false, {});
    if (c.problem.empty()) {
      EXPECT_TRUE(conn.ok()) << conn.error().Text();
      continue;
    }
    ASSERT_FALSE(conn.ok());
    auto coded = AsError(conn.error());
    ASSERT_TRUE(coded);
    EXPECT_EQ("invalid_server_address", coded->Code);
    EXPECT_EQ("server address " + GoQuote(c.address) + " is not valid: " + c.problem, coded->Message);
  }
  // With a source and a hint, both appear in the text; the blanks around the address are trimmed
  // before it is quoted, and the given hint replaces the general one.
  Err named = CheckServerAddress(" 127.0.0.1:99999 ", "TW_SERVER_ADDR", "Unset it.");
  EXPECT_EQ("server address \"127.0.0.1:99999\" from TW_SERVER_ADDR is not valid: port 99999 is outside 1 to "
            "65535\nhint: Unset it.",
            named.Text());
}

}  // namespace
}  // namespace tw::rpc
