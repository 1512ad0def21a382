// What the automation command files share: one AutomationService call on a
// session, the group's server-error overrides, and the builders and run
// functions of each file. Included by .cc files only (generated headers).
#ifndef TW_AUTOMATION_INTERNAL_H_
#define TW_AUTOMATION_INTERNAL_H_

#include <functional>
#include <memory>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/time_format.h"
#include "cli/command.h"
#include "cli/errors.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "cli/session.h"
#include "proto/core/v1/automation.grpc.pb.h"
#include "rpc/call.h"

namespace tw::automation {

namespace api = tarnwick::core::v1;
using Args = std::vector<std::string>;

// One unary AutomationService call on the session's connection and context.
template <class Req, class Resp>
Result<Resp> automationCall(cli::Session& s, const char* method, const Req& req,
                            grpc::Status (api::AutomationService::Stub::*fn)(grpc::ClientContext*, const Req&, Resp*)) {
  auto& stub = s.Client<api::AutomationService>();
  return rpc::Call(s.Conn(), s.Ctx(), method,
                   [&](grpc::ClientContext& c, Resp* out) -> grpc::Status { return (stub.*fn)(&c, req, out); });
}

// Unimplemented: "this server does not run automations".
const cli::DomainErrorOverrides& automationErrorOverrides();
inline Err withAutomationHints(const Err& err) { return cli::WithDomainErrorHints(err, automationErrorOverrides()); }

// The waits between polls of a followed run (1.5 s, shortened by the test
// wait scale); tests replace it.
using followSleepFunc = std::function<Err(const Context&, Duration)>;
followSleepFunc defaultFollowSleep(const cli::Runner& r);

Err runAutomationList(const Context& ctx, const std::string& folderArg, const std::string& ref, const cli::Runner& r,
                      const cli::Options& opts);
Err runAutomationRuns(const Context& ctx, const std::string& account, const std::string& automation,
                      const std::string& changeset, int limit, const cli::Runner& r, const cli::Options& opts);
Err runAutomationShow(const Context& ctx, const std::string& runID, const cli::Runner& r, const cli::Options& opts);
Err runAutomationInspect(const Context& ctx, const std::string& ref, const std::string& account, const cli::Runner& r,
                         const cli::Options& opts);
Err runAutomationLogs(const Context& ctx, const std::string& runID, bool follow, const cli::Runner& r,
                      const cli::Options& opts, const followSleepFunc& sleep);
// Follows a run to its end on an open session: new chunks, details links,
// step progress; automation_failed for any end but succeeded.
Result<api::AutomationRun> followAutomationRun(cli::Session& s, const std::string& runID, const cli::Runner& r,
                                               const followSleepFunc& sleep);

struct runRequest {
  std::string account, automation, ref, changeset, fromChangeset;
  std::vector<std::string> inputs;
  bool yes = false, follow = false;
};
Err runAutomationRun(const Context& ctx, const runRequest& req, const cli::Runner& r, const cli::Options& opts,
                     const followSleepFunc& sleep);
Err runAutomationRunAction(const Context& ctx, const std::string& runID, const std::string& action,
                           const cli::Runner& r, const cli::Options& opts);

}  // namespace tw::automation

#endif  // TW_AUTOMATION_INTERNAL_H_
