// The automation runner's shared pieces: the claimed job, the HTTP side
// (claim, run-service calls with their retry schedule) and the waits.
#ifndef TW_RUNNER_RUNNER_H_
#define TW_RUNNER_RUNNER_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/err.h"
#include "base/http_client.h"
#include "base/json.h"
#include "base/result.h"

namespace tw::secretmask {
class Masker;
}

namespace tw::runner {

using Duration = std::chrono::nanoseconds;

// One job as the claim endpoint returns it.
struct runnerClaimJob {
  std::string run_id{};
  std::string run_token{};
  std::string account{};
  std::string automation_id{};
  std::string folder{};
  std::string event_kind{};
  std::string commit_id{};
  std::string definition_commit_id{};
  std::string target_ref{};
  std::string event_json{};
  std::string script{};
  std::string checkout{};
  std::string working_dir{};
  std::map<std::string, std::string> env{};
  std::map<std::string, std::string> secrets{};
  std::map<std::string, std::string> inputs{};
  int64_t timeout_ms = 0;
};

// Decodes a claim answer; anything but a JSON object of that shape fails.
Result<runnerClaimJob> ParseClaimJob(std::string_view body);

// Waits d unless the context ends first (then its error). Injected so unit
// tests never wait for real; runs of the binary scale it.
using WaitFunc = std::function<Err(const Context& ctx, Duration d)>;
// Real waits multiplied by scale (1: as they are).
WaitFunc ScaledWait(double scale);

// What the runner and its bridge share during a job, read only.
struct RunnerHTTP {
  const HttpClient* client = nullptr;
  std::string base;  // the HTTP base address, no trailing "/"
  WaitFunc wait;
};

// The one client of the runner: a 60 s limit per exchange, body included,
// connections kept between exchanges.
HttpClientOptions RunnerClientOptions();

// The waits before attempts 2 to 6 of a run-service call, and whether an
// answer's status is tried again.
const std::vector<Duration>& RPCRetryWaits();
bool RPCRetryStatus(int status);
// Whether the server refused a call for good: an answer such as 400 that
// no retry or later start changes (not a sign-in problem, not a busy one).
bool ReportRefusedForGood(const Err& err);
// The same for the bridge's forwarded requests.
const std::vector<Duration>& ForwardRetryWaits();
bool ForwardRetryStatus(int status);

// The error kept for an answer that is not a success: its first bytes.
inline constexpr size_t kErrorBodyBytes = 4096;
// How much of a run-service answer a caller that relays it may keep.
inline constexpr size_t kRelayBodyBytes = 1 << 20;

// A failed run-service call: "<method> HTTP <status>: <start of the answer>".
class RunnerRPCError : public ErrorNode {
 public:
  RunnerRPCError(std::string method, int status, std::string body)
      : method_(std::move(method)), status_(status), body_(std::move(body)) {}
  std::string Text() const override;
  int status() const { return status_; }

 private:
  std::string method_;
  int status_;
  std::string body_;
};

// POSTs the body (members sorted) to /tarnwick.core.v1.AutomationRunService/
// <method> with the retry schedule. With `answer`, a success's body (at most
// kRelayBodyBytes) is kept there.
Err callRunnerRPC(const Context& ctx, const RunnerHTTP& h, const std::string& method, const Json& body,
                  std::string* answer = nullptr);
// The same with the body already encoded (members sorted).
Err callRunnerRPCEncoded(const Context& ctx, const RunnerHTTP& h, const std::string& method,
                         const std::string& payload, std::string* answer = nullptr);

struct ClaimRequest {
  std::string token;  // the user's bearer token
  std::string account;
  std::string daemonID;
  std::vector<std::string> labels;
};

// POST /automation-runner/claim: a job, or nullopt when none is queued.
Result<std::optional<runnerClaimJob>> claimRunnerJob(const Context& ctx, const RunnerHTTP& h,
                                                     const ClaimRequest& req);

// "HTTP 503: <first bytes, trimmed>".
Err HTTPStatusError(int status, std::string_view body);

}  // namespace tw::runner

#endif  // TW_RUNNER_RUNNER_H_
