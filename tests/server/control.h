// Test-side control of a running test server: seeding, faults, journal.
// The in-process TestServer and a tw-testserver child process (through
// RemoteControl) offer the same operations.
#ifndef TW_TESTS_SERVER_CONTROL_H_
#define TW_TESTS_SERVER_CONTROL_H_

#include <chrono>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/json.h"
#include "base/result.h"
#include "server/fault.h"
#include "server/journal.h"

namespace grpc {
class Channel;
}

namespace tw::testserver {

class Controller {
 public:
  virtual ~Controller() = default;
  // Runs one control operation with JSON arguments (see README.md).
  virtual Result<Json> Control(const std::string& op, const Json& args) = 0;

  // Adds a seed document to the model (users, tokens, accounts, slices).
  Err Seed(const Json& doc);
  // Scripts a fault for a method (short name, full path or "*").
  Err ScriptFault(std::string_view method, const Fault& fault);
  Err ClearFaults();
  // The journal, or the entries of one method.
  Result<std::vector<JournalEntry>> Calls(std::string_view method = {});
  // The method's calls once at least `count` have ended; an error when the
  // time runs out first.
  Result<std::vector<JournalEntry>> WaitForCalls(std::string_view method, size_t count,
                                                 std::chrono::milliseconds timeout = std::chrono::seconds(10));
  Err ClearJournal();
  // The whole model as JSON.
  Result<Json> DumpModel();
  // What the health check answers for a service ("" is the server as a whole).
  Err SetServing(bool serving, std::string_view service = "");
};

// Controls a test server in another process over its control channel.
class RemoteControl : public Controller {
 public:
  // `rootCertPEM` non-empty: the server uses TLS with a certificate signed by it.
  explicit RemoteControl(const std::string& address, const std::string& rootCertPEM = "");
  ~RemoteControl() override;
  Result<Json> Control(const std::string& op, const Json& args) override;
  // The deadline of each operation (benchmarks that commit gigabytes raise it).
  void SetTimeout(std::chrono::seconds t) { timeout_ = t; }

 private:
  std::shared_ptr<grpc::Channel> channel_;
  std::chrono::seconds timeout_{30};
};

}  // namespace tw::testserver

#endif  // TW_TESTS_SERVER_CONTROL_H_
