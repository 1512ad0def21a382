// Waiting for a submitted changeset to be published: the changeset is polled
// with a growing delay until it is `submitted` with a commit, fails, or the
// time runs out.
#ifndef TW_CHANGESETS_PUBLISH_WAIT_H_
#define TW_CHANGESETS_PUBLISH_WAIT_H_

#include <functional>
#include <memory>
#include <ostream>
#include <string>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "base/time_format.h"
#include "cli/runner.h"
#include "rpc/conn.h"

namespace tarnwick::core::v1 {
class Changeset;
}

namespace tw::changesets {

// The tuning of the waits; a member overrides its built-in value only when
// set (a non-empty list, a positive duration, a present function).
struct changesetWaitConfig {
  std::vector<Duration> publishSteps;  // built in: 50, 100, 250, 500 ms, 1 s, 2 s
  Duration draftPublishCap{0};         // built in: 5 s
  Duration checkRetryDelay{0};         // built in: 5 s
  std::function<Err(const Context&, Duration)> sleep;  // built in: sleepWithContext
  // The clock of the check retry's deadline; built in: the steady clock.
  std::function<Clock::time_point()> now;
  // The wall clock of the offline CI daemon looks; built in: the system's.
  std::function<SysTime()> wallNow;
};

// The built-in tuning of a run of the binary: the real waits, shortened by
// TW_TEST_WAIT_SCALE when a test sets it.
changesetWaitConfig runnerWaitConfig(const cli::Runner& r);

// Waits the duration or until the context ends (then its error); a duration
// of zero or less only reports an ended context.
Err sleepWithContext(const Context& ctx, Duration d);

struct publishWaitRequest {
  std::string changesetID;
  std::string displayName;  // empty: the changeset's handle, else its id
  Duration timeout{0};
  bool progress = false;    // "changeset %s status: %s" lines on `progressOut`
  std::ostream* progressOut = nullptr;
  const changesetWaitConfig* config = nullptr;
};

struct publishWaitResult {
  std::unique_ptr<tarnwick::core::v1::Changeset> changeset;  // the final changeset read
  std::string mainCommitID;  // the head of refs/global/main after it landed (main-ref switch on)
};

// Polls GetChangeset (starting from `inHand` when given) until the
// changeset is `submitted` with a commit id: publish_timeout when the time
// runs out, publish_failed for any status but pending_publish and draft.
// With `readMainRef` it then reads the head of refs/global/main. `ctx`
// carries the bearer token.
Result<publishWaitResult> waitForChangesetSubmitted(const Context& ctx, const rpc::Conn& conn,
                                                    const publishWaitRequest& req,
                                                    const tarnwick::core::v1::Changeset* inHand, bool readMainRef);

// The changeset's commit id and the main line's head once it landed.
struct publishedCommits {
  std::string commitID;
  std::string mainCommitID;
};
Result<publishedCommits> waitForChangesetPublished(const Context& ctx, const rpc::Conn& conn,
                                                   const publishWaitRequest& req);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_PUBLISH_WAIT_H_
