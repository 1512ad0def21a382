// Service containers of a check run: started in order on a private network
// made for the run (or the host's), each waited for until its readiness
// command answers, and removed with the network when the run ends.
#ifndef TW_CHECKEXEC_SERVICES_H_
#define TW_CHECKEXEC_SERVICES_H_

#include <memory>
#include <optional>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "checkexec/runner.h"
#include "checkexec/runtime.h"
#include "checks/plan.h"

namespace tw::checkexec {

// The services of one run.
struct runServices {
  RuntimeInfo rt;
  std::string network;  // "tarnwick-net-<16 digits>", or "host"
  std::vector<std::string> hosts;  // under host networking, every service's name
  std::vector<std::string> containers;  // every container started or tried

  // Starts one service and waits until it is ready: a failed-run result when
  // it does not start or become ready, an error when it cannot be prepared
  // or the caller's context ends.
  Result<std::optional<RunResult>> start(const Context& ctx, const checks::ServiceSpec& svc);
  // The errored result of a service, with its last log lines.
  RunResult failed(const std::string& reason, const std::string& container, const checks::ServiceSpec& svc) const;
  // Removes every recorded container, then the network; each removal has a
  // limit of its own, so this works after the run's context has ended.
  void stop() const;
};

struct startedServices {
  std::unique_ptr<runServices> services;  // none when the check has none
  std::string note;
  std::optional<RunResult> failed;
};

// Starts the check's services. On a failure the services started so far and
// the network are removed before it returns.
Result<startedServices> startServices(const Context& ctx, const RuntimeInfo& rt, const checks::CheckSpec& check);

Err validateServiceSpec(const checks::ServiceSpec& svc);
Result<std::vector<std::string>> serviceRunArgs(const std::string& container, const std::string& network,
                                                const std::string& envFilePath, const checks::ServiceSpec& svc);

}  // namespace tw::checkexec

#endif  // TW_CHECKEXEC_SERVICES_H_
