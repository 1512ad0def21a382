// A self-signed TLS certificate for loopback servers in tests.
#ifndef TW_TESTS_HARNESS_TEST_CERT_H_
#define TW_TESTS_HARNESS_TEST_CERT_H_

#include <string>
#include <vector>

#include "base/result.h"

namespace tw::e2e {

struct TestCert {
  std::string certPEM;  // also the root to trust: the certificate signs itself
  std::string keyPEM;
};

// An EC P-256 certificate valid for a day, for the given DNS names and IP
// addresses (subject alternative names).
Result<TestCert> MakeTestCert(const std::vector<std::string>& dnsNames = {"localhost"},
                              const std::vector<std::string>& ips = {"127.0.0.1", "::1"});

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_TEST_CERT_H_
