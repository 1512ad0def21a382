// Capturing an agent's edits as a patchset without questions: the workspace's
// open current changeset gets a new patchset, otherwise a new one-changeset
// dependency tree is started. Used by the hidden `cs capture` and, in
// process, by the agent daemon after each turn (captureCallback).
#ifndef TW_CHANGESETS_CAPTURE_H_
#define TW_CHANGESETS_CAPTURE_H_

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <string>

#include "base/context.h"
#include "base/result.h"
#include "cli/output.h"
#include "cli/runner.h"

namespace tw::changesets {

struct captureResult {
  std::string Outcome;  // captured, no_changes or unchanged_patchset
  std::string ChangesetID;
  std::string PatchsetID;
  int64_t PatchsetNumber = 0;

  // "captured changeset HANDLE patchset N", whatever the outcome.
  std::string Summary() const;
};

// What one capture measured; written as one line on standard error when
// verbose, debug or trace output is on.
struct captureDiagnostics {
  std::string Result = "captured";
  int64_t Files = 0, HashedBytes = 0, ChangedPaths = 0, UniqueBlobs = 0, RemoteHits = 0, UploadedBlobs = 0,
          UploadedBytes = 0, HashWorkers = 0, UploadWorkers = 0;
  std::chrono::nanoseconds Walk{0}, Hash{0}, Diff{0}, BlobStatus{0}, Upload{0}, Checks{0}, Update{0}, Total{0};
};
void writeCaptureDiagnostics(const cli::Runner& r, const captureDiagnostics& d);

// One capture of the runner's workspace. `title` names a changeset it
// creates; `skipChecks` bundles no local check runs.
Result<captureResult> captureChangeset(const cli::Runner& r, const Context& ctx, const cli::Options& opts,
                                       const std::string& title, bool skipChecks);

// tw cs capture.
Err runChangesetCapture(const cli::Runner& r, const Context& ctx, const cli::Options& opts, const std::string& title,
                        bool noChecks);

// The agent daemon's changeset capture: a child runner for the
// conversation's folder and environment (standard output discarded,
// standard error the daemon's), checks always on, the diagnostics line
// always written. True with the summary exactly when it captured.
struct captureCallbackResult {
  bool captured = false;
  std::string summary;
};
using captureCallbackFunc = std::function<Result<captureCallbackResult>(
    const Context& ctx, const std::string& folder, const std::map<std::string, std::string>& env,
    const std::string& title)>;
captureCallbackFunc changesetCaptureCallback(const cli::Runner& daemon);

}  // namespace tw::changesets

#endif  // TW_CHANGESETS_CAPTURE_H_
