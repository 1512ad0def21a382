// Shared setup of the connection-layer end-to-end tests: tw-testserver
// processes (plaintext or TLS with a certificate made for the test) seeded
// with one user, environment sign-in with a distinctive token, the JSON error
// document, the server journal and the RPC trace file.
#ifndef TW_TESTS_E2E_TRANSPORT_TRANSPORT_E2E_H_
#define TW_TESTS_E2E_TRANSPORT_TRANSPORT_E2E_H_

#include <arpa/inet.h>
#include <ifaddrs.h>
#include <netinet/in.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "base/json.h"
#include "harness/test_cert.h"
#include "harness/tw_fixture.h"

namespace tw::e2e {

class TransportE2E : public TwTest {
 protected:
  // Distinctive, so a leak anywhere is found by a plain search.
  static constexpr const char* kToken = "twtok-Qz81xPmL4v-e2e";

  TransportE2E() {
    SetEnv("TW_TEST_WAIT_SCALE", "0");
    SetEnv("TW_WEB_URL", "http://127.0.0.1:8082");
  }

  // A plaintext tw-testserver with alice signed in through TW_TOKEN.
  ServerProcess* StartPlain(std::vector<std::string> args = {}) {
    ServerProcessOptions opts;
    opts.args = std::move(args);
    ServerProcess* s = StartServerProcess(opts);
    if (s != nullptr) seedAlice(*s);
    return s;
  }

  // A TLS tw-testserver whose certificate (for localhost, 127.0.0.1 and ::1)
  // is written to caFile(); TW_SERVER_ADDR is left bare.
  ServerProcess* StartTLS() {
    auto cert = MakeTestCert();
    if (!cert) {
      ADD_FAILURE() << cert.error().Text();
      return nullptr;
    }
    return StartTLSWith(*cert, "server");
  }

  // A TLS tw-testserver with the given certificate, written to
  // certDir()/NAME.pem (the file to trust) and NAME.key.
  ServerProcess* StartTLSWith(const TestCert& cert, const std::string& name, std::vector<std::string> args = {}) {
    WriteFile(certDir() / (name + ".pem"), cert.certPEM);
    WriteFile(certDir() / (name + ".key"), cert.keyPEM);
    ServerProcessOptions opts;
    opts.args = {"--tls-cert", (certDir() / (name + ".pem")).string(), "--tls-key",
                 (certDir() / (name + ".key")).string()};
    opts.args.insert(opts.args.end(), args.begin(), args.end());
    opts.tlsRootPEM = cert.certPEM;
    ServerProcess* s = StartServerProcess(opts);
    if (s != nullptr) seedAlice(*s);
    return s;
  }

  std::filesystem::path certDir() { return MakeDir("certs"); }
  std::filesystem::path caFile() { return certDir() / "server.pem"; }
  std::filesystem::path tracePath() { return MakeDir("trace") / "rpc.jsonl"; }

  static std::string Port(const ServerProcess& s) {
    const std::string& a = s.address();
    return a.substr(a.rfind(':') + 1);
  }

  // tw rpc call METHOD [args...] signed in through the environment.
  RunResult Call(const std::string& method, std::vector<std::string> args = {}, EnvMap env = {}) {
    std::vector<std::string> argv = {"rpc", "call", method};
    argv.insert(argv.end(), args.begin(), args.end());
    env.emplace("TW_TOKEN", kToken);
    return Tw(argv, Opts(std::move(env)));
  }

  static RunOptions Opts(EnvMap env) {
    RunOptions o;
    o.env = std::move(env);
    return o;
  }

  // The journal of one method; fails the test when it cannot be read.
  static std::vector<testserver::JournalEntry> Calls(ServerProcess& s, const std::string& method) {
    auto calls = s.Calls(method);
    if (!calls) {
      ADD_FAILURE() << calls.error().Text();
      return {};
    }
    return *calls;
  }

  // The error member of the JSON error document on standard error.
  static Json ErrorDoc(const RunResult& r) {
    auto j = ParseJSON(r.err);
    EXPECT_TRUE(j && j->is_object() && j->contains("error") && j->size() == 1) << r.Describe();
    return j && j->contains("error") ? (*j)["error"] : Json();
  }

  // The trace file's lines, each parsed (null for a line that is no JSON).
  std::vector<Json> TraceLines() {
    std::vector<Json> out;
    std::string text = ReadFile(tracePath());
    size_t start = 0;
    while (start < text.size()) {
      size_t nl = text.find('\n', start);
      EXPECT_NE(std::string::npos, nl) << "the trace ends without a line break";
      if (nl == std::string::npos) nl = text.size();
      auto j = ParseJSON(text.substr(start, nl - start));
      out.push_back(j ? *j : Json());
      start = nl + 1;
    }
    return out;
  }

  // An IPv4 address of this machine outside 127.0.0.0/8, or "".
  static std::string NonLoopbackIPv4() {
    ifaddrs* list = nullptr;
    if (getifaddrs(&list) != 0) return "";
    std::string found;
    for (ifaddrs* a = list; a != nullptr && found.empty(); a = a->ifa_next) {
      if (a->ifa_addr == nullptr || a->ifa_addr->sa_family != AF_INET) continue;
      auto* in = reinterpret_cast<sockaddr_in*>(a->ifa_addr);
      if ((ntohl(in->sin_addr.s_addr) >> 24) == 127) continue;
      char buf[INET_ADDRSTRLEN];
      if (inet_ntop(AF_INET, &in->sin_addr, buf, sizeof buf)) found = buf;
    }
    freeifaddrs(list);
    return found;
  }

  static int Mode(const std::filesystem::path& p) {
    struct stat st;
    return ::stat(p.c_str(), &st) == 0 ? static_cast<int>(st.st_mode & 07777) : -1;
  }

 private:
  static void seedAlice(ServerProcess& s) {
    Json doc = {{"users", Json::array({Json{{"username", "alice"}, {"token", kToken}}})}};
    if (Err e = s.Seed(doc)) ADD_FAILURE() << e.Text();
  }
};

}  // namespace tw::e2e

#endif  // TW_TESTS_E2E_TRANSPORT_TRANSPORT_E2E_H_
