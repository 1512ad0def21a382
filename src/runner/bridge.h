// The loopback bridge a job's script calls while the job runs: artifacts
// and caches forwarded to the service with the run token, and the
// run-service endpoints under /tw/. Only the runner's own user is admitted,
// and only with the secret of this job's bridge, which its URL carries.
#ifndef TW_RUNNER_BRIDGE_H_
#define TW_RUNNER_BRIDGE_H_

#include <memory>
#include <string>

#include "base/result.h"
#include "runner/runner.h"

namespace tw::secretmask {
class Masker;
}

namespace tw::runner {

struct BridgeOptions {
  // Where uploads too large to hold are spooled (the job folder); empty:
  // the system's temporary folder.
  std::string spoolDir;
  // Admit a connection only when its peer socket belongs to this user
  // (read from /proc/net/tcp). Off only in tests of the routing.
  bool checkPeerUser = true;
};

class RunnerBridge {
 public:
  ~RunnerBridge();
  RunnerBridge(const RunnerBridge&) = delete;
  RunnerBridge& operator=(const RunnerBridge&) = delete;

  // "http://127.0.0.1:<port>/<secret>": every path the job calls lies
  // below it; a request without the secret is refused (403).
  const std::string& URL() const;
  void SetSpoolDir(std::string dir);
  // Stops listening, ends every open connection and waits for their tasks.
  void Close();

  struct Impl;

 private:
  explicit RunnerBridge(std::unique_ptr<Impl> impl);
  friend Result<std::unique_ptr<RunnerBridge>> startRunnerBridge(const RunnerHTTP&, const std::string&,
                                                                 std::shared_ptr<const secretmask::Masker>,
                                                                 BridgeOptions);
  std::unique_ptr<Impl> impl_;
};

// Listens on 127.0.0.1 (a port the system picks) and serves in the
// background.
Result<std::unique_ptr<RunnerBridge>> startRunnerBridge(const RunnerHTTP& h, const std::string& runToken,
                                                        std::shared_ptr<const secretmask::Masker> masker,
                                                        BridgeOptions opts = {});

// Whether the request target `*target` begins with the segment "/<secret>"
// (then a "/", a "?" or nothing); if so `*target` becomes the rest, rooted.
bool StripBridgeSecret(const std::string& secret, std::string* target);

// The run-service method of a path under /tw/, or "" when none; `relay`
// says whether the service's answer goes back to the job.
std::string BridgeEndpointMethod(const std::string& path, bool* relay);

}  // namespace tw::runner

#endif  // TW_RUNNER_BRIDGE_H_
