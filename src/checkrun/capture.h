// What changesets take from local checks: the runs bundled with a captured
// patchset (checks left to the slice's CI daemon are not bundled), and the
// checks the workspace's check files make required for a changeset.
#ifndef TW_CHECKRUN_CAPTURE_H_
#define TW_CHECKRUN_CAPTURE_H_

#include <set>
#include <string>
#include <utility>
#include <vector>

#include "base/context.h"
#include "base/result.h"
#include "checkrun/workspace_checks.h"
#include "cli/output.h"
#include "cli/runner.h"
#include "proto/core/v1/changeset.pb.h"
#include "wsmeta/workspace_meta.h"

namespace tw::checkrun {

namespace v1 = tarnwick::core::v1;

// Results that ran here become bundled runs; those that could not run here
// (no container runtime, files outside the slice) are left to the daemon.
// Both keep the results' order.
std::pair<std::vector<v1::BundledCheckRun>, std::vector<WorkspaceCheckResult>> bundleWorkspaceResults(
    const std::vector<WorkspaceCheckResult>& results);

// Runs the checks the changed paths trigger in the runner's workspace and
// returns the bundled runs, printing a line for each unless quiet or
// machine output is asked for. No changed paths: nothing. The check files
// come through `configReader` when given, else from the workspace on disk.
Result<std::vector<v1::BundledCheckRun>> captureBundledCheckRuns(const cli::Runner& r, const Context& ctx,
                                                                 const cli::Options& opts,
                                                                 const wsmeta::WorkspaceConfig& binding,
                                                                 const std::vector<std::string>& changedPaths,
                                                                 checks::TreeReader* configReader = nullptr);

void printCaptureCheckSummary(std::ostream& out, const v1::BundledCheckRun& run);

// The required checks that a plan over the workspace on disk names for the
// changeset's current patchset, with and without the binding's account
// prefix. Any failure leaves the set as it stands.
std::set<std::string> workspaceRequiredChecksForChangeset(const cli::Runner& r, const Context& ctx,
                                                          const v1::Changeset& cs);

}  // namespace tw::checkrun

#endif  // TW_CHECKRUN_CAPTURE_H_
