// Waiting for required checks while submitting: the retry loop around a
// submission that the server refuses while a required check has no result,
// the watch that prints how the checks of the submitted changesets progress
// and stops at the first failing required one, and the watch that warns
// when the CI daemon a queued check waits for is offline.
#ifndef TW_CHANGESETS_CHECK_WATCH_H_
#define TW_CHANGESETS_CHECK_WATCH_H_

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <ostream>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "changesets/publish_wait.h"
#include "cli/output.h"
#include "base/time_format.h"
#include "cli/runner.h"
#include "cli/user_config.h"
#include "proto/core/v1/check.pb.h"
#include "rpc/conn.h"

namespace tarnwick::core::v1 {
class Changeset;
class SubmitStackResponse;
}

namespace tw::changesets {

// "" for zero or less, "999ms" below a second, "61.3s" from there on.
std::string formatCheckRunDuration(int64_t ms);
// failed, errored or canceled, trimmed and in any case.
bool isFailedCheckStatus(std::string_view status);

// The checks the local check configuration makes required for a changeset.
using requiredChecksFunc =
    std::function<std::set<std::string>(const Context&, const tarnwick::core::v1::Changeset&)>;

// Follows the required checks of the changesets one retry loop submits.
class checkProgressWatch {
 public:
  // `out` null: nothing is printed, everything else still happens.
  checkProgressWatch(std::ostream* out, requiredChecksFunc required);

  // Reads the changeset once (its current patchset and required checks),
  // then lists its runs each time and hands the latest ones to observe.
  // Read and list failures are silent.
  Err poll(const Context& ctx, const rpc::Conn* conn, const std::string& changesetID, const std::string& pending);
  // Prints the status changes and fails with required_check_failed at the
  // first failing run of a required or the pending check.
  Err observe(const std::string& changesetID, const std::string& pending, const std::set<std::string>& required,
              const std::vector<tarnwick::core::v1::CheckRun>& latest);
  // The run whose failure ended the wait, or null.
  const tarnwick::core::v1::CheckRun* failingRun() const { return failing_ ? &*failing_ : nullptr; }

 private:
  struct watchedChangesetChecks {
    std::string patchsetID;
    std::set<std::string> required;
    bool loaded = false;
  };
  std::ostream* out_;
  requiredChecksFunc required_;
  std::map<std::string, watchedChangesetChecks> watched_;
  std::map<std::string, std::map<std::string, std::string>> lastStatus_;
  std::optional<tarnwick::core::v1::CheckRun> failing_;
};

// Warns once per offline spell of a CI daemon that a queued run of the
// awaited check waits for it. Lives for one wait.
class checkDaemonWatch {
 public:
  // `now` is the wall clock (the looks' interval and the last-seen ages).
  checkDaemonWatch(std::ostream* out, std::function<SysTime()> now);
  // Lists the changeset's runs of every patchset and notes them: at most
  // every 30 s unless forced (the awaited check changed). Every failure
  // only makes it print less.
  void look(const Context& ctx, const rpc::Conn* conn, const std::string& changesetID, const std::string& checkName,
            bool forced, const cli::UserConfig& cfg);
  // Warns about the offline daemons that queued runs of the check wait
  // for; an online daemon may be warned about again later.
  void note(const std::vector<tarnwick::core::v1::CheckRun>& runs, const std::string& checkName, SysTime at);

 private:
  std::ostream* out_;
  std::function<SysTime()> now_;
  std::optional<SysTime> lastLook_;
  std::map<std::string, bool> warned_;
};

// " (last seen 14:05 UTC, 3m ago)": the time alone on the look's UTC date,
// else with the date; the age in whole minutes, hours (below 48) or days;
// empty when the text is no RFC 3339 time.
std::string lastSeenPhrase(const std::string& lastSeen, SysTime at);

// What one submission attempt found: the required check the server said
// has no result yet (empty: none) and the changeset it belongs to.
struct pendingCheck {
  std::string name;
  std::string changesetID;
};
// One submission attempt, given the time left until the deadline.
using submitAttemptFunc = std::function<Result<pendingCheck>(Duration left)>;

struct checkWaitEnv {
  cli::Runner runner;
  cli::Options opts;
  cli::UserConfig user;  // its token goes with the check reads
  const changesetWaitConfig* config = nullptr;
  requiredChecksFunc required;
};

// Calls the attempt until it names no pending check or the time runs out
// (then no error: the caller reads its last attempt), printing and
// watching the pending check meanwhile; required_check_failed (after the
// failing run's log tail) when a required check fails. `ctx` carries the
// bearer token.
Err retrySubmitWhileChecksPending(const Context& ctx, const rpc::Conn& conn, Duration timeout,
                                  const submitAttemptFunc& attempt, const checkWaitEnv& env);

// The run's log tail (the last 30 lines) under a header on the runner's
// standard error, or a line naming the run when its log cannot be read or
// is blank; nothing without a run.
void printCheckRunLogTail(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                          const tarnwick::core::v1::CheckRun* run, const cli::UserConfig& cfg);

// When the message names a failing required check ("required check "X" is
// failing"), the tail of that check's latest run on standard error. Quiet,
// blank inputs and lookup failures print nothing.
void reportSingleFailingCheck(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                              const std::string& changesetID, const std::string& message, const cli::UserConfig& cfg,
                              const cli::Options& opts);

// reportSingleFailingCheck for each entry of a tree submission's answer,
// with its blocked reason in display form.
void reportFailingChecks(const cli::Runner& r, const Context& ctx, const rpc::Conn& conn,
                         const tarnwick::core::v1::SubmitStackResponse* resp, const cli::UserConfig& cfg,
                         const cli::Options& opts);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_CHECK_WATCH_H_
