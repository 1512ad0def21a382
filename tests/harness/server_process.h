// tw-testserver as a child process: started, asked for its address, seeded,
// scripted and read through its control channel, stopped when done.
#ifndef TW_TESTS_HARNESS_SERVER_PROCESS_H_
#define TW_TESTS_HARNESS_SERVER_PROCESS_H_

#include <sys/types.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "server/control.h"

namespace tw::e2e {

struct ServerProcessOptions {
  std::vector<std::string> args;       // extra tw-testserver arguments (--seed, --tls-cert, ...)
  std::string tlsRootPEM;              // with TLS: the certificate to trust for the control channel
  std::chrono::milliseconds startTimeout{10000};
};

class ServerProcess : public testserver::Controller {
 public:
  static Result<std::unique_ptr<ServerProcess>> Start(const ServerProcessOptions& opts = {});
  ~ServerProcess() override;
  ServerProcess(const ServerProcess&) = delete;
  ServerProcess& operator=(const ServerProcess&) = delete;

  // "127.0.0.1:PORT", as the server printed it.
  const std::string& address() const { return address_; }
  pid_t pid() const { return pid_; }
  Result<Json> Control(const std::string& op, const Json& args) override;
  // Closes its standard input and waits for it to exit (killed after 5 s);
  // an error when it did not exit with 0.
  Err Stop();

 private:
  ServerProcess() = default;
  pid_t pid_ = -1;
  int stdinFd_ = -1;
  std::string address_;
  std::unique_ptr<testserver::RemoteControl> control_;
};

}  // namespace tw::e2e

#endif  // TW_TESTS_HARNESS_SERVER_PROCESS_H_
